#pragma once
// A participant who answers the last-try question the same way every time, and counts the asks.
#include <atomic>

#include "card/CardFlows.h"

namespace dodar::test {

class PinAnswers : public PinConfirmation {
 public:
  explicit PinAnswers(bool goOn) : goOn_(goOn) {}
  bool confirmLastTry() override {
    ++asked;
    return goOn_;
  }
  std::atomic<int> asked{0};

 private:
  const bool goOn_;
};

}  // namespace dodar::test
