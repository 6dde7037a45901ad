#pragma once
// Between the launch URLs the application receives and the session they would change. A launch
// URL names one task (mode and secrets); the entry and confirmation screens, and every journey in
// flight, serve the launch they were opened for and read the session. A new launch applied under
// them would mix the two (a family-link entry screen asking for the e-mail address of a
// registration), so while any of them is there a new launch URL is refused and the participant is
// told why. With the card screen alone and idle, the new launch simply takes over.
#include <functional>
#include <string>
#include <vector>

namespace dodar {

class Journeys;

class LaunchGate {
 public:
  using Apply = std::function<void(const std::vector<std::string>&)>;

  // `journeys` outlives the gate. `apply` puts launch URLs into the session.
  LaunchGate(Journeys& journeys, Apply apply);

  // Main thread. The launch URL of the start-up passes, as nothing can be open or running yet.
  void operator()(const std::vector<std::string>& urls) const;

 private:
  Journeys* journeys_;
  Apply apply_;
};

}  // namespace dodar
