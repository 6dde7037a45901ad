#pragma once
// A main queue that tests and benchmarks drain themselves, on the thread of their choice.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/Services.h"

namespace dodar {

class ManualMainQueue : public MainQueue {
 public:
  void post(Task task) override;
  // Runs queued tasks (including ones they post) until none is left; returns how many ran.
  std::size_t drain();
  // Waits up to timeoutMs for at least one task, then drains. Returns how many ran.
  std::size_t waitAndDrain(int timeoutMs);

 private:
  struct State;
  std::shared_ptr<State> state_ = makeState();
  static std::shared_ptr<State> makeState();
};

namespace test {

// Runs the main queue until `done` holds; false when the limit passes first.
bool runUntil(ManualMainQueue& queue, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs the main queue until nothing more can happen: the transport has nothing queued or running
// (`transportIdle`) and the queue is empty. The transport is asked first, so a completion that
// posts to the queue just before it goes idle is still found in the queue. False on time-out.
bool settle(ManualMainQueue& queue, const std::function<bool()>& transportIdle,
            std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace test
}  // namespace dodar
