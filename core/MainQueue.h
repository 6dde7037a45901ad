#pragma once
// The main (GUI) thread's queue, the one seam the chains and the card worker need to hand work
// back. The application installs the Qt one at start-up; tests install their own.
#include <functional>
#include <memory>

namespace dodar {

using Task = std::function<void()>;

// post() may be called from any thread and returns at once.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void post(Task task) = 0;
};

namespace services {
void setMainQueue(std::shared_ptr<MainQueue> queue);
std::shared_ptr<MainQueue> mainQueue();
}  // namespace services

// Runs the task on the main thread later (dropped with a console line when no queue is installed).
void postToMain(Task task);

}  // namespace dodar
