#pragma once
// One thread for card work: tasks run one at a time in the order posted, never on the GUI thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace dodar {

class CardWorker {
 public:
  CardWorker();
  // Lets the running task finish, drops tasks not yet started, and joins.
  ~CardWorker();
  CardWorker(const CardWorker&) = delete;
  CardWorker& operator=(const CardWorker&) = delete;

  // Callable from any thread; returns at once.
  void post(std::function<void()> task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the members it uses exist
};

}  // namespace dodar
