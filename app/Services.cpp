/*
 * Holds the process-wide main queue, alert presenter and browser service behind one mutex and
 * hands out shared copies of them; ManualMainQueue is a queue whose tasks run only when its owner
 * drains it.
 */
#include "app/Services.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/Log.h"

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
  // The caller gets its own shared_ptr, so the queue stays alive even if another thread replaces
  // it.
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
  if (auto q = services::mainQueue()) {
    q->post(std::move(task));
  } else {
    // Without a queue the task is not kept for later; it is logged and lost.
    logLine("main queue missing: task dropped");
  }
}

void showAlert(const std::string& text) {
  // The text is logged whether or not a presenter is set.
  log("[alert] ", text);
  if (auto p = services::alertPresenter()) p->present(text);
}

struct ManualMainQueue::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
};

std::shared_ptr<ManualMainQueue::State> ManualMainQueue::makeState() {
  return std::make_shared<State>();
}

void ManualMainQueue::post(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  // Notified after the lock is released, so a woken waiter does not block on it at once.
  state_->cv.notify_all();
}

std::size_t ManualMainQueue::drain() {
  std::size_t ran = 0;
  for (;;) {
    Task next;
    {
      std::lock_guard lock(state_->mutex);
      // The lock is released before each task runs, so a task can post more tasks, and this same
      // drain runs them too.
      if (state_->tasks.empty()) return ran;
      next = std::move(state_->tasks.front());
      state_->tasks.pop_front();
    }
    next();
    ++ran;
  }
}

std::size_t ManualMainQueue::waitAndDrain(int timeoutMs) {
  {
    std::unique_lock lock(state_->mutex);
    // The predicate guards against spurious wakeups; on a timeout with nothing queued, drain()
    // returns 0.
    state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !state_->tasks.empty(); });
  }
  return drain();
}

}  // namespace dodar
