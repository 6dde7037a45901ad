#pragma once
// The screen that owns a server chain, as the chain sees it. Every call comes on the main thread.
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
  // Once per attempt, when nothing of it is in flight any more: the screen may go idle.
  virtual void ended() = 0;
};

// A host over the application's seams (alerts, the browser service), with the screen's own
// reactions for a segue and for the end of an attempt.
struct ServicesHostCallbacks {
  std::function<void(const std::string&)> openScreen;
  std::function<void()> ended;
};
std::shared_ptr<ChainHost> makeServicesHost(ServicesHostCallbacks callbacks = {});

}  // namespace dodar
