#pragma once
// Seams between the core and the platform. Each has the real implementation installed by the
// application at start-up (ui/ provides the Qt ones); tests install their own.
#include <functional>
#include <memory>
#include <string>

#include "core/MainQueue.h"

namespace dodar {

// Shows a message with one close button. present() may be called from any thread, returns at
// once and never tells the caller how the message was closed.
class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  virtual void present(const std::string& text) = 0;
  // Main thread: `then` runs on the main thread once every message presented so far has been
  // closed; with none open, in a later turn of the main queue. This one knows of none open.
  virtual void whenAlertsClosed(std::function<void()> then);
};

// Opens a page in the participant's default browser and ends the application.
class BrowserService {
 public:
  virtual ~BrowserService() = default;
  // False when the platform could not hand the address to a browser.
  virtual bool openUrl(const std::string& url) = 0;
  virtual void terminate() = 0;
};

namespace services {
void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);
void setBrowserService(std::shared_ptr<BrowserService> browser);
std::shared_ptr<AlertPresenter> alertPresenter();
std::shared_ptr<BrowserService> browserService();
}  // namespace services

// Every message to the participant goes through here: logged as shown, then presented.
void showAlert(const std::string& text);

// Main thread: `then` runs once the participant has closed every message shown so far (see
// AlertPresenter::whenAlertsClosed); without a presenter, in a later turn of the main queue.
void whenAlertsClosed(std::function<void()> then);

}  // namespace dodar
