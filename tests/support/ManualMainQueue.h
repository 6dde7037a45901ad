#pragma once
// A main queue that tests and benchmarks drain themselves, on the thread of their choice.
#include <cstddef>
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

}  // namespace dodar
