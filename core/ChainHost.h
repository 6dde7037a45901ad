#pragma once
// Whoever runs a server chain, as the chain sees it. Every call comes on the main thread.
#include <functional>
#include <memory>
#include <string>

namespace dodar {

class ChainHost {
 public:
  virtual ~ChainHost() = default;
  virtual void alert(const std::string& text) = 0;
  virtual void openScreen(const std::string& identifier) = 0;  // a segue
  // False when no browser took the address.
  virtual bool openPage(const std::string& url) = 0;
  virtual void terminate() = 0;
  // Once per attempt, when it has ended (a superseded attempt never ends this way).
  virtual void ended() = 0;
};

// The host over the application's seams: alerts through showAlert, pages and the end of the
// application through the browser service; the owner's own reactions to a segue, to the
// application ending and to the end of an attempt.
struct ServicesHostCallbacks {
  std::function<void(const std::string&)> openScreen;
  std::function<void()> ended;
  std::function<void()> terminating;  // just before the application is asked to end
};
std::shared_ptr<ChainHost> makeServicesHost(ServicesHostCallbacks callbacks = {});

}  // namespace dodar
