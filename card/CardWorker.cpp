#include "card/CardWorker.h"

#include <exception>

#include "core/Log.h"

namespace dodar {

CardWorker::CardWorker() : thread_([this] { run(); }) {}

CardWorker::~CardWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void CardWorker::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void CardWorker::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      if (task) task();
    } catch (const std::exception& e) {
      // A task that throws must not take the worker (and with it every later card read) down.
      log("card task failed: ", e.what());
    }
  }
}

}  // namespace dodar
