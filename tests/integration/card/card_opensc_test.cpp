// OpenSC, an independent PC/SC client, recognises the simulated card as an Individual Number Card.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/integration/card/CardStack.h"

namespace {

// Runs the command through the shell with stderr merged into stdout, so opensc-tool's error text
// appears in the failure messages. If popen fails, the result is an empty string, which the find
// checks below then report as a failure.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  // fgets stops at a newline or after 511 characters, so a long line is appended over several
  // passes, in order.
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

TEST(OpenSc, NamesTheJpkiDriverAndTalksToTheCard) {
  ASSERT_EQ(dodar::test::cardStack("start --persona " + dodar::test::personaPath("yamada-taro")), 0);
  // Each run is wrapped in timeout 30, so a hung tool or daemon fails the test instead of blocking
  // it.
  const std::string driver = run("timeout 30 opensc-tool --reader 0 --name");
  EXPECT_NE(driver.find("jpki"), std::string::npos) << driver;
  const std::string select =
      run("timeout 30 opensc-tool --reader 0 --send-apdu 00:A4:04:0C:0A:D3:92:F0:00:26:01:00:00:00:01 "
          "--send-apdu 00:A4:02:0C:02:00:0A --send-apdu 00:B0:00:00:04");
  EXPECT_NE(select.find("Received (SW1=0x90, SW2=0x00):\n30 82"), std::string::npos) << select;
  const std::string atr = run("timeout 30 opensc-tool --reader 0 --atr");
  EXPECT_NE(atr.find("3b:e0:00:ff:81:31:fe:45:14"), std::string::npos) << atr;
}

}  // namespace
