#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "card/CardWorker.h"

namespace dodar {
namespace {

TEST(CardWorker, RunsTasksInOrderOnItsOwnThread) {
  std::mutex m;
  std::vector<int> order;
  std::promise<std::thread::id> ran;
  {
    CardWorker worker;
    for (int i = 0; i < 5; ++i)
      worker.post([&, i] {
        std::lock_guard lock(m);
        order.push_back(i);
      });
    worker.post([&] { ran.set_value(std::this_thread::get_id()); });
    auto id = ran.get_future();
    ASSERT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(id.get(), std::this_thread::get_id());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The running task holds on until the destructor has dropped the queued one (its captures are
// destroyed then), so the destructor is known to be waiting for a task that is still running.
TEST(CardWorker, DestructionWaitsForTheRunningTaskAndDropsTheRest) {
  std::atomic<int> finished{0};
  std::atomic<bool> droppedWhileRunning{false};
  std::promise<void> started;
  std::promise<void> dropped;
  auto droppedFuture = dropped.get_future();
  {
    CardWorker worker;
    worker.post([&] {
      started.set_value();
      droppedWhileRunning = droppedFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      ++finished;
    });
    std::shared_ptr<void> guard(nullptr, [&](void*) { dropped.set_value(); });
    worker.post([&, guard] { finished += 100; });
    guard.reset();  // the queued task holds the only reference now
    started.get_future().wait();
  }
  EXPECT_TRUE(droppedWhileRunning.load());
  EXPECT_EQ(finished.load(), 1);
}

TEST(CardWorker, AThrowingTaskDoesNotStopTheWorker) {
  CardWorker worker;
  std::promise<void> done;
  worker.post([] { throw std::runtime_error("card task"); });
  worker.post([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace dodar
