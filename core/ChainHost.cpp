/*
 * A ChainHost whose base afterAlerts only posts the callback to the main queue, and a concrete
 * host that sends alerts to showAlert, pages and termination to the browser service, and segues,
 * terminations and attempt endings to the owner's optional callbacks.
 */
#include "core/ChainHost.h"

#include "core/Services.h"

namespace dodar {

void ChainHost::afterAlerts(std::function<void()> then) {
  postToMain(std::move(then));
}

namespace {

class ServicesHost : public ChainHost {
 public:
  explicit ServicesHost(ServicesHostCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

  void alert(const std::string& text) override { showAlert(text); }
  void openScreen(const std::string& identifier) override {
    if (callbacks_.openScreen) callbacks_.openScreen(identifier);
  }
  // False also when there is no browser service at all.
  bool openPage(const std::string& url) override {
    auto browser = services::browserService();
    return browser && browser->openUrl(url);
  }
  void terminate() override {
    // The owner hears of the end before the browser service is asked to terminate the application.
    if (callbacks_.terminating) callbacks_.terminating();
    if (auto browser = services::browserService()) browser->terminate();
  }
  void ended() override {
    if (callbacks_.ended) callbacks_.ended();
  }
  void afterAlerts(std::function<void()> then) override { whenAlertsClosed(std::move(then)); }

 private:
  ServicesHostCallbacks callbacks_;
};

}  // namespace

std::shared_ptr<ChainHost> makeServicesHost(ServicesHostCallbacks callbacks) {
  return std::make_shared<ServicesHost>(std::move(callbacks));
}

}  // namespace dodar
