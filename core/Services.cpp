/*
 * Keeps the platform seams (main queue, alert presenter, browser) in one process-wide registry
 * behind a single mutex. Each setter replaces its seam, and each getter returns a shared_ptr copy
 * so the caller keeps the object alive after the lock is released. postToMain, showAlert and
 * whenAlertsClosed use whichever seam is installed at the time of the call and fall back to
 * logging or to the main queue when none is.
 */
#include "core/Services.h"

#include <mutex>

#include "core/Log.h"

namespace dodar {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<MainQueue> queue;
  std::shared_ptr<AlertPresenter> presenter;
  std::shared_ptr<BrowserService> browser;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

namespace services {
void setMainQueue(std::shared_ptr<MainQueue> queue) {
  std::lock_guard lock(registry().mutex);
  registry().queue = std::move(queue);
}
void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
  std::lock_guard lock(registry().mutex);
  registry().presenter = std::move(presenter);
}
void setBrowserService(std::shared_ptr<BrowserService> browser) {
  std::lock_guard lock(registry().mutex);
  registry().browser = std::move(browser);
}
std::shared_ptr<MainQueue> mainQueue() {
  std::lock_guard lock(registry().mutex);
  return registry().queue;
}
std::shared_ptr<AlertPresenter> alertPresenter() {
  std::lock_guard lock(registry().mutex);
  return registry().presenter;
}
std::shared_ptr<BrowserService> browserService() {
  std::lock_guard lock(registry().mutex);
  return registry().browser;
}
}  // namespace services

void postToMain(Task task) {
  // The getter releases the lock before post runs, so a queue whose post touches the registry
  // cannot deadlock on the mutex.
  if (auto q = services::mainQueue()) {
    q->post(std::move(task));
  } else {
    logLine("main queue missing: task dropped");
  }
}

// This base version counts no open alerts, so it defers `then` to a later main-queue turn.
void AlertPresenter::whenAlertsClosed(std::function<void()> then) {
  postToMain(std::move(then));
}

void showAlert(const std::string& text) {
  // Logged before presenting, so the text reaches the console even with no presenter installed.
  log("[alert] ", text);
  if (auto p = services::alertPresenter()) p->present(text);
}

void whenAlertsClosed(std::function<void()> then) {
  if (auto p = services::alertPresenter()) {
    p->whenAlertsClosed(std::move(then));
  } else {
    postToMain(std::move(then));
  }
}

}  // namespace dodar
