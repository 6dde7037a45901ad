/*
 * Posted tasks sit in a mutex-guarded deque and run only when a caller drains them. post appends
 * under the lock and wakes any waiter. drain takes one task at a time and runs it outside the
 * lock, so a task may post more, and those run in the same drain. runUntil and settle repeat drain
 * and a short waitAndDrain until their condition holds or the deadline passes.
 */
#include "tests/support/ManualMainQueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace dodar {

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
  state_->cv.notify_all();
}

std::size_t ManualMainQueue::drain() {
  std::size_t ran = 0;
  for (;;) {
    Task next;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->tasks.empty()) return ran;
      next = std::move(state_->tasks.front());
      state_->tasks.pop_front();
    }
    // Runs without the lock held, so the task can call post without deadlocking.
    next();
    ++ran;
  }
}

std::size_t ManualMainQueue::waitAndDrain(int timeoutMs) {
  {
    std::unique_lock lock(state_->mutex);
    // The predicate ignores spurious wakeups. After the timeout this falls through anyway, and
    // drain may then return 0.
    state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !state_->tasks.empty(); });
  }
  return drain();
}

namespace test {

bool runUntil(ManualMainQueue& queue, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  queue.drain();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    queue.waitAndDrain(5);
  }
  return true;
}

bool settle(ManualMainQueue& queue, const std::function<bool()>& transportIdle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool idle = transportIdle();
    if (queue.drain() == 0 && idle) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // When the transport was idle but drain ran tasks, this loops again without waiting, because
    // those tasks may have restarted the transport.
    if (!idle) queue.waitAndDrain(5);
  }
}

}  // namespace test

}  // namespace dodar
