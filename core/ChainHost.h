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
  // `then` runs on the main thread once the participant has closed every alert shown so far, so
  // that nothing the journey does next (a page, the end of the application) takes a message away
  // unread. With none open: in a later turn of the main queue, which is all this one knows of.
  virtual void afterAlerts(std::function<void()> then);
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
