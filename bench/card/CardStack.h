#pragma once
// The card stack (pcscd, the virtual reader and the card simulator with a persona) for the
// benchmarks that start from the key press: up for the whole run once one needs it, stopped at exit.
// Needs DODAR_CARD_SIM, DODAR_CARD_WAIT and DODAR_SOURCE_DIR from the build.
#include <chrono>
#include <cstdlib>
#include <string>

#ifdef DODAR_CARD_SIM
namespace dodar::bench {

inline int cardStack(const std::string& args) {
  ::setenv("DODAR_CARD_SIM", DODAR_CARD_SIM, 1);
  ::setenv("DODAR_CARD_WAIT", DODAR_CARD_WAIT, 1);
  return std::system((std::string(DODAR_SOURCE_DIR) + "/scripts/card-stack " + args).c_str());
}

class CardStack {
 public:
  static bool up(std::chrono::milliseconds apduDelay) {
    static CardStack stack(apduDelay);
    return stack.up_;
  }
  ~CardStack() {
    if (up_) cardStack("stop");
  }
  CardStack(const CardStack&) = delete;
  CardStack& operator=(const CardStack&) = delete;

 private:
  explicit CardStack(std::chrono::milliseconds apduDelay)
      : up_(cardStack(std::string("start --persona ") + DODAR_SOURCE_DIR + "/sim/card/personas/yamada-taro.persona --delay-ms " +
                      std::to_string(apduDelay.count())) == 0) {}
  bool up_;
};

}  // namespace dodar::bench
#endif
