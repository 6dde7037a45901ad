// The four card flows through the real pcscd, the virtual reader and the card simulator.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "card/CardFlows.h"
#include "tests/integration/card/CardStack.h"
#include "tests/support/CardMessages.h"
#include "tests/support/PinAnswers.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

using test::err;
using test::kCardReadFailed;
using test::kCheckCardSet;
using test::kLocked;
using test::kNoReader;
using test::kReaderReadFailed;
using test::kRegistError;

class PcscFlows : public test::ServicesFixture {
 protected:
  void start(const std::string& persona, const std::string& options = "") {
    p = test::loadTestPersona(persona);
    ASSERT_EQ(test::cardStack("start --persona " + test::personaPath(persona) + " " + options), 0);
  }
  std::vector<std::string> shown() const { return alerts->texts(); }

  sim::Persona p;
  std::shared_ptr<CardReader> reader = makePcscCardReader();
  test::LogCapture log;
};

TEST_F(PcscFlows, AllFourFlowsSucceed) {
  start("yamada-taro");
  const auto certs = test::servedCerts(p);

  auto sign = authencationSign(*reader, "abc123");
  ASSERT_TRUE(sign.has_value());
  EXPECT_EQ(sign->face.str_name, p.name);
  EXPECT_EQ(sign->face.str_birth, p.dob);
  EXPECT_EQ(sign->face.str_gender, "男性");
  EXPECT_EQ(sign->face.str_address, p.address);

  auto user = authencationUser(*reader, p.birth_code, p.due_year, p.sec_code);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->face.str_name, p.name);
  EXPECT_EQ(user->face.str_address, p.address);
  EXPECT_EQ(user->face.str_birth, p.dob);
  EXPECT_EQ(user->face.str_gender, "1");

  auto cert = authencationCert(*reader, p.user_pin);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->certificate, certs.auth);

  auto vav = readVAVUser(*reader, p.user_pin + "56");
  ASSERT_TRUE(vav.has_value());
  EXPECT_EQ(vav->certificate, certs.auth);

  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(log.contains("Virtual PCD 00 00"));
  EXPECT_TRUE(log.contains("9000"));
}

TEST_F(PcscFlows, LongAddressAndZeroPadding) {
  start("sato-hanako");
  auto user = authencationUser(*reader, p.birth_code, p.due_year, p.sec_code);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->face.str_address, p.address);
  EXPECT_EQ(user->face.str_birth, p.dob);  // past the first 256 bytes of the file
  EXPECT_EQ(user->face.str_gender, "2");
  auto sign = authencationSign(*reader, p.sign_pin);
  ASSERT_TRUE(sign.has_value());
  EXPECT_EQ(sign->face.str_address, p.address);
  EXPECT_EQ(sign->face.str_gender, "女性");
  auto cert = authencationCert(*reader, p.user_pin);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->certificate, test::servedCerts(p).auth);
}

TEST_F(PcscFlows, WrongSecretsWithTriesLeft) {
  start("yamada-taro");
  EXPECT_FALSE(authencationSign(*reader, "WRONG9").has_value());
  EXPECT_FALSE(authencationUser(*reader, "550315", "2030", "0000").has_value());
  EXPECT_FALSE(authencationCert(*reader, "9999").has_value());
  EXPECT_FALSE(readVAVUser(*reader, std::string("9999")).has_value());
  EXPECT_EQ(shown(), (std::vector<std::string>{"暗証番号に誤りがあります（残り４回）",
                                               "入力欄①②③のいずれかの入力情報に誤りがあります（残り９回）",
                                               "暗証番号に誤りがあります（残り２回）", "暗証番号に誤りがあります（残り１回）"}));
  EXPECT_TRUE(log.contains("暗証番号が異なります"));
  EXPECT_FALSE(log.containsText("WRONG9"));
}

TEST_F(PcscFlows, TheLastTryThenTheLock) {
  start("takahashi-kaoru");  // one try left on the user PIN and the combined entry
  test::PinAnswers goOn(true);
  EXPECT_FALSE(authencationCert(*reader, "0000", goOn).has_value());       // 63C0
  EXPECT_FALSE(authencationCert(*reader, p.user_pin, goOn).has_value());   // locked: not sent
  EXPECT_FALSE(authencationUser(*reader, "000000", "0000", "0000").has_value());
  EXPECT_FALSE(authencationUser(*reader, p.birth_code, p.due_year, p.sec_code).has_value());
  EXPECT_EQ(shown(), (std::vector<std::string>{err("304"), kLocked, err("104"), kLocked}));
  EXPECT_TRUE(log.contains("result 63c0"));

  start("suzuki-locked");
  EXPECT_FALSE(authencationSign(*reader, p.sign_pin).has_value());
  EXPECT_EQ(shown().back(), kLocked);

  // The confirmation screen's read tells the same.
  start("takahashi-kaoru");
  EXPECT_FALSE(readVAVUser(*reader, std::string("0000"), goOn).has_value());
  EXPECT_FALSE(readVAVUser(*reader, p.user_pin, goOn).has_value());
  const auto all = shown();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], kRegistError);  // 63C0 has no message of its own
  EXPECT_EQ(all.back(), kLocked);
}

// VERIFY commands with a PIN the simulator has seen so far (its console shows them as "<pin>").
std::size_t pinsSeenByTheCard() {
  std::ifstream in(test::stateDir() + "/sim.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto start = all.rfind("dodar-card-sim: persona");  // this simulator's lines only
  std::size_t count = 0;
  for (auto pos = all.find(" <pin> <", start == std::string::npos ? 0 : start); pos != std::string::npos;
       pos = all.find(" <pin> <", pos + 1))
    ++count;
  return count;
}

// Before a PIN from the launch URL is sent the card is asked for the tries left, in each mode's
// flow: three left verifies as before; one left asks, and only "go on" sends the PIN; none left
// shows the lock and sends nothing; a card that does not answer the query verifies as before.
TEST_F(PcscFlows, TriesCheckBeforeThePin) {
  enum class Flow { sign, cert, vav };
  struct Case {
    const char* what;
    const char* options;
    bool goOn;
    int asked;
    bool pinSent;
    bool handedOver;
    std::optional<std::string> alert;
  } cases[] = {
      {"three left", "", false, 0, true, true, std::nullopt},
      {"one left, stop", "--tries user=1 --tries sign=1", false, 1, false, false, std::nullopt},
      {"one left, go on", "--tries user=1 --tries sign=1", true, 1, true, true, std::nullopt},
      {"none left", "--tries user=0 --tries sign=0", true, 0, false, false, kLocked},
      {"no query, one left", "--tries user=1 --tries sign=1 --empty-verify 6A86", false, 0, true, true, std::nullopt},
  };
  for (const Flow flow : {Flow::sign, Flow::cert, Flow::vav}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + " / flow " + std::to_string(static_cast<int>(flow));
      start("yamada-taro", std::string("--verbose ") + c.options);
      test::PinAnswers answers(c.goOn);
      const auto before = shown().size();
      bool handedOver = false;
      switch (flow) {
        case Flow::sign: handedOver = authencationSign(*reader, p.sign_pin, answers).has_value(); break;
        case Flow::cert: handedOver = authencationCert(*reader, p.user_pin, answers).has_value(); break;
        case Flow::vav: handedOver = readVAVUser(*reader, p.user_pin, answers).has_value(); break;
      }
      EXPECT_EQ(handedOver, c.handedOver) << what;
      EXPECT_EQ(answers.asked, c.asked) << what;
      EXPECT_EQ(pinsSeenByTheCard(), c.pinSent ? 1u : 0u) << what;
      if (c.alert) {
        ASSERT_EQ(shown().size(), before + 1) << what;
        EXPECT_EQ(shown().back(), *c.alert) << what;
      } else {
        EXPECT_EQ(shown().size(), before) << what;
      }
    }
  }
  // Stopping at the last try keeps it: the next read asks again.
  start("yamada-taro", "--verbose --tries user=1");
  test::PinAnswers stop(false);
  EXPECT_FALSE(authencationCert(*reader, "0000", stop).has_value());
  EXPECT_FALSE(authencationCert(*reader, "0000", stop).has_value());
  EXPECT_EQ(stop.asked, 2);
  EXPECT_EQ(pinsSeenByTheCard(), 0u);
}

TEST_F(PcscFlows, EachCheckedStepShowsItsErrorCode) {
  enum class Flow { sign, user, cert, vav };
  struct Case {
    Flow flow;
    const char* fault;
    const char* message;  // error code of the alert
  } cases[] = {
      {Flow::sign, "--unknown-card", "001"},
      {Flow::sign, "--fail-apdu 0020009B=6A80", "002"},
      {Flow::user, "--unknown-card", "101"},
      {Flow::user, "--fail-apdu 00B0=6B00", "102"},
      {Flow::user, "--fail-apdu 00A4020C020015=6A82", "103"},
      {Flow::user, "--fail-apdu 00200080=6A80", "104"},
      {Flow::user, "--fail-apdu 00A4020C020002=6A82", "105"},
      {Flow::cert, "--unknown-card", "303"},
      {Flow::cert, "--fail-apdu 00200098=6A80", "304"},
      {Flow::cert, "--fail-apdu 00A4020C02000A=6A82", "305"},
      {Flow::vav, "--fail-apdu 00A4020C02000A=6A82", "ERR-006"},
  };
  for (const auto& c : cases) {
    start("yamada-taro", c.fault);
    const auto before = shown().size();
    bool handedOver = false;
    switch (c.flow) {
      case Flow::sign: handedOver = authencationSign(*reader, p.sign_pin).has_value(); break;
      case Flow::user: handedOver = authencationUser(*reader, p.birth_code, p.due_year, p.sec_code).has_value(); break;
      case Flow::cert: handedOver = authencationCert(*reader, p.user_pin).has_value(); break;
      case Flow::vav: handedOver = readVAVUser(*reader, p.user_pin).has_value(); break;
    }
    EXPECT_FALSE(handedOver) << c.fault;
    ASSERT_EQ(shown().size(), before + 1) << c.fault;
    EXPECT_EQ(shown().back(), err(c.message)) << c.fault;
  }
}

TEST_F(PcscFlows, CardRemovedMidRead) {
  struct Case {
    int flow;
    int removeAfter;
    std::string message;
  } cases[] = {
      {0, 10, kCardReadFailed},  // sign: during the certificate read
      {1, 7, kCheckCardSet},     // user: the card-face read
      {2, 12, kCardReadFailed},  // cert
      {3, 15, kRegistError},     // confirmation screen
      {2, 2, err("304")},        // cert: at VERIFY
  };
  for (const auto& c : cases) {
    start("yamada-taro", "--remove-after " + std::to_string(c.removeAfter));
    bool handedOver = true;
    switch (c.flow) {
      case 0: handedOver = authencationSign(*reader, p.sign_pin).has_value(); break;
      case 1: handedOver = authencationUser(*reader, p.birth_code, p.due_year, p.sec_code).has_value(); break;
      case 2: handedOver = authencationCert(*reader, p.user_pin).has_value(); break;
      default: handedOver = readVAVUser(*reader, p.user_pin).has_value(); break;
    }
    EXPECT_FALSE(handedOver) << c.flow;
    ASSERT_FALSE(shown().empty());
    EXPECT_EQ(shown().back(), c.message) << c.flow << " after " << c.removeAfter;
    EXPECT_TRUE(log.containsText("card transmit failed")) << c.flow;
  }
}

TEST_F(PcscFlows, CardInTheSecondReaderOnly) {
  start("yamada-taro", "--reader 1");
  auto cert = authencationCert(*reader, p.user_pin);
  ASSERT_TRUE(cert.has_value());
  EXPECT_TRUE(log.contains("Virtual PCD 00 01"));
  EXPECT_FALSE(log.contains("Virtual PCD 00 00"));
}

TEST_F(PcscFlows, NoCardThenPulledAndInsertedAtRunTime) {
  start("yamada-taro");
  ASSERT_EQ(test::cardStack("pull"), 0);
  EXPECT_FALSE(authencationSign(*reader, p.sign_pin).has_value());
  EXPECT_FALSE(authencationUser(*reader, p.birth_code, p.due_year, p.sec_code).has_value());
  EXPECT_FALSE(authencationCert(*reader, p.user_pin).has_value());
  EXPECT_FALSE(readVAVUser(*reader, p.user_pin).has_value());
  EXPECT_EQ(shown(), (std::vector<std::string>{kCardReadFailed, kReaderReadFailed, kCardReadFailed, kRegistError}));
  EXPECT_TRUE(log.contains("Virtual PCD 00 00"));  // no card anywhere: the first reader
  ASSERT_EQ(test::cardStack("insert"), 0);
  EXPECT_TRUE(authencationCert(*reader, p.user_pin).has_value());
}

// A card the reader sees but cannot power (pcscd answers SCARD_W_UNPOWERED_CARD) is told to the
// participant as a missing card in every mode, not taken for a refused session.
TEST_F(PcscFlows, MuteCardGetsTheNoCardMessage) {
  start("yamada-taro", "--mute");
  EXPECT_FALSE(authencationSign(*reader, p.sign_pin).has_value());
  EXPECT_FALSE(authencationUser(*reader, p.birth_code, p.due_year, p.sec_code).has_value());
  EXPECT_FALSE(authencationCert(*reader, p.user_pin).has_value());
  EXPECT_FALSE(readVAVUser(*reader, p.user_pin).has_value());
  EXPECT_EQ(shown(), (std::vector<std::string>{kCardReadFailed, kReaderReadFailed, kCardReadFailed, kRegistError}));
  EXPECT_TRUE(log.contains("Virtual PCD 00 00"));
  EXPECT_FALSE(log.containsText("card session refused"));
}

TEST_F(PcscFlows, SessionRefusedWhileAnotherProgramHoldsTheCard) {
  start("yamada-taro");
  auto other = makePcscCardReader();
  auto held = other->connect("Virtual PCD 00 00");
  ASSERT_EQ(held.status, CardStatus::ok);
  EXPECT_FALSE(authencationUser(*reader, p.birth_code, p.due_year, p.sec_code).has_value());
  EXPECT_EQ(shown(), (std::vector<std::string>{kCheckCardSet}));
  EXPECT_FALSE(authencationCert(*reader, p.user_pin).has_value());
  EXPECT_EQ(shown().size(), 1u);  // this flow ends silently
  EXPECT_TRUE(log.containsText("card session refused"));
  held.connection.reset();
  EXPECT_TRUE(authencationCert(*reader, p.user_pin).has_value());
}

TEST_F(PcscFlows, SlowCardStillReads) {
  start("yamada-taro", "--delay-ms 15");
  auto cert = authencationCert(*reader, p.user_pin);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->certificate, test::servedCerts(p).auth);
}

TEST_F(PcscFlows, NoSmartCardService) {
  ASSERT_EQ(test::cardStack("stop"), 0);
  EXPECT_FALSE(authencationCert(*reader, "1234").has_value());
  EXPECT_EQ(shown(), (std::vector<std::string>{kNoReader}));
  start("yamada-taro");  // leave the stack as the fixture expects it
}

}  // namespace
}  // namespace dodar
