#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

TEST(CardWorker, DestructionWaitsForTheRunningTaskAndDropsTheRest) {
  std::atomic<int> finished{0};
  std::promise<void> started;
  {
    CardWorker worker;
    worker.post([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++finished;
    });
    worker.post([&] { finished += 100; });
    started.get_future().wait();
  }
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
