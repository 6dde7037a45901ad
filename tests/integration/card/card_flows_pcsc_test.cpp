// The four card flows through the real pcscd, the virtual reader and the card simulator.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "card/CardFlows.h"
#include "tests/integration/card/CardStack.h"
#include "tests/support/CardFailures.h"
#include "tests/support/CardMessages.h"
#include "tests/support/PinAnswers.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

using test::err;
using test::fails;
using test::failureOf;
using test::kCardInUse;
using test::kCardReadFailed;
using test::kCheckCardSet;
using test::kLocked;
using test::kNoEntry;
using test::kNoReader;
using test::kNoSignPin;
using test::kNotMyNumberCard;
using test::kNoUserPin;
using test::kReaderReadFailed;
using test::kRegistError;
using test::pinsSeenByTheCard;
using test::wrongEntry;
using test::wrongPin;
using Kind = CardFailureKind;
using Failures = std::vector<std::optional<CardFailure>>;

class PcscFlows : public test::ServicesFixture {
 protected:
  void start(const std::string& persona, const std::string& options = "") {
    p = test::loadTestPersona(persona);
    ASSERT_EQ(test::cardStack("start --persona " + test::personaPath(persona) + " " + options), 0);
  }
  // The flows only return their messages: nothing is shown while they run.
  void TearDown() override {
    EXPECT_TRUE(alerts->texts().empty());
    test::ServicesFixture::TearDown();
  }

  sim::Persona p;
  std::shared_ptr<CardReader> reader = makePcscCardReader();
  test::LogCapture log;
};

// Runs all four flows against one persona. The sign flow reports gender as a word ("男性") while the
// user flow reports it as a code ("1"), so the two flows are checked against different forms of
// the same fact.
TEST_F(PcscFlows, AllFourFlowsSucceed) {
  start("yamada-taro");
  // The certificates are made from the same pki cache that card-stack uses, so the comparisons
  // below are against the bytes the running simulator serves.
  const auto certs = test::servedCerts(p);

  auto sign = authencationSign(*reader, "abc123");
  ASSERT_TRUE(sign);
  EXPECT_EQ(sign->face.str_name, p.name);
  EXPECT_EQ(sign->face.str_birth, p.dob);
  EXPECT_EQ(sign->face.str_gender, "男性");
  EXPECT_EQ(sign->face.str_address, p.address);

  auto user = authencationUser(*reader, p.birth_code, p.due_year, p.sec_code);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->face.str_name, p.name);
  EXPECT_EQ(user->face.str_address, p.address);
  EXPECT_EQ(user->face.str_birth, p.dob);
  EXPECT_EQ(user->face.str_gender, "1");

  auto cert = authencationCert(*reader, p.user_pin);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->certificate, certs.auth);

  // The VAV read is given the user PIN with two more digits appended and still has to return the
  // authentication certificate.
  auto vav = readVAVUser(*reader, p.user_pin + "56");
  ASSERT_TRUE(vav);
  EXPECT_EQ(vav->certificate, certs.auth);

  // With no reader named, the flows go to the first virtual reader, and the log records both its
  // name and the success status word.
  EXPECT_TRUE(log.contains("Virtual PCD 00 00"));
  EXPECT_TRUE(log.contains("9000"));
}

// Uses a persona whose long address pushes the birth date deep into the card-face file. Sign and
// user flows again report gender in their two forms, "女性" and "2".
TEST_F(PcscFlows, LongAddressAndZeroPadding) {
  start("sato-hanako");
  auto user = authencationUser(*reader, p.birth_code, p.due_year, p.sec_code);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->face.str_address, p.address);
  EXPECT_EQ(user->face.str_birth, p.dob);  // past the first 256 bytes of the file
  EXPECT_EQ(user->face.str_gender, "2");
  auto sign = authencationSign(*reader, p.sign_pin);
  ASSERT_TRUE(sign);
  EXPECT_EQ(sign->face.str_address, p.address);
  EXPECT_EQ(sign->face.str_gender, "女性");
  auto cert = authencationCert(*reader, p.user_pin);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->certificate, test::servedCerts(p).auth);
}

// Each wrong secret costs one try, and the failure carries the 63Cx status word whose low digit is
// the number of tries left, with that digit in full width in the message.
TEST_F(PcscFlows, WrongSecretsWithTriesLeft) {
  start("yamada-taro");
  // The cert and VAV flows both verify the user PIN. The cert flow's wrong try leaves 2 (0x63C2),
  // so the VAV flow, running next against the same card, is left with 1 (0x63C1).
  EXPECT_EQ((Failures{
                failureOf(authencationSign(*reader, "WRONG9")),
                failureOf(authencationUser(*reader, "550315", "2030", "0000")),
                failureOf(authencationCert(*reader, "9999")),
                failureOf(readVAVUser(*reader, std::string("9999"))),
            }),
            (Failures{
                fails(Kind::wrongPin, "verify", wrongPin("４"), 0x63C4, 4),
                fails(Kind::wrongPin, "verify", wrongEntry("９"), 0x63C9, 9),
                fails(Kind::wrongPin, "verify", wrongPin("２"), 0x63C2, 2),
                fails(Kind::wrongPin, "verify", wrongPin("１"), 0x63C1, 1),
            }));
  EXPECT_TRUE(log.contains("暗証番号が異なります"));
  // The log may say the PIN was wrong, but the wrong secret itself must never be written there.
  EXPECT_FALSE(log.containsText("WRONG9"));
}

// The first wrong cert PIN spends the last try and is reported as 63C0. The correct PIN that
// follows is met with 6983 and is neither asked about nor sent. The entry for the user flow goes
// the same way, which is why the answers are asked twice in all.
TEST_F(PcscFlows, TheLastTryThenTheLock) {
  start("takahashi-kaoru");  // one try left on the user PIN and the combined entry
  test::PinAnswers goOn(true);
  EXPECT_EQ((Failures{
                failureOf(authencationCert(*reader, "0000", goOn)),
                failureOf(authencationCert(*reader, p.user_pin, goOn)),  // locked: not sent
                failureOf(authencationUser(*reader, "000000", "0000", "0000", goOn)),
                failureOf(authencationUser(*reader, p.birth_code, p.due_year, p.sec_code, goOn)),
            }),
            (Failures{
                fails(Kind::pinLocked, "verify", kLocked, 0x63C0),  // the try spent was the last
                fails(Kind::pinLocked, "verify", kLocked, 0x6983),
                fails(Kind::pinLocked, "verify", kLocked, 0x63C0),
                fails(Kind::pinLocked, "verify", kLocked, 0x6983),
            }));
  EXPECT_EQ(goOn.asked, 2);  // once for the user PIN, once for the entry
  EXPECT_TRUE(log.contains("result 63c0"));

  // This persona's sign PIN is locked from the start, so the sign flow ends with 6983 without
  // asking anything.
  start("suzuki-locked");
  EXPECT_EQ(failureOf(authencationSign(*reader, p.sign_pin)), fails(Kind::pinLocked, "verify", kLocked, 0x6983));

  // The confirmation screen's read tells the same.
  start("takahashi-kaoru");
  // The persona is restarted with one try left, so the VAV flow goes through the same two steps:
  // the last try is spent, then the lock is reported.
  EXPECT_EQ(failureOf(readVAVUser(*reader, std::string("0000"), goOn)), fails(Kind::pinLocked, "verify", kLocked, 0x63C0));
  EXPECT_EQ(failureOf(readVAVUser(*reader, p.user_pin, goOn)), fails(Kind::pinLocked, "verify", kLocked, 0x6983));
}

// Before a PIN from the launch URL is sent the card is asked for the tries left, in each mode's
// flow: three left verifies as before; one left asks, and only "go on" sends the PIN; none left
// ends with the lock and sends nothing; a card that does not answer the query verifies as before.
TEST_F(PcscFlows, TriesCheckBeforeThePin) {
  // Declared locally because the namespace-level Flow is declared only further down the file.
  enum class Flow { sign, user, cert, vav };
  struct Case {
    const char* what;
    const char* options;
    bool goOn;
    // How many times the flow asked whether to go on at the last try.
    int asked;
    // Whether the simulator logged exactly one VERIFY carrying a PIN since this start.
    bool pinSent;
    std::optional<CardFailure> failure;  // no value: handed over
  } cases[] = {
      {"three left", "", false, 0, true, std::nullopt},
      {"one left, stop", "--tries user=1 --tries sign=1 --tries entry=1", false, 1, false,
       fails(Kind::lastTryKept, "verify", std::nullopt, 0x63C1, 1)},
      {"one left, go on", "--tries user=1 --tries sign=1 --tries entry=1", true, 1, true, std::nullopt},
      {"none left", "--tries user=0 --tries sign=0 --tries entry=0", true, 0, false,
       fails(Kind::pinLocked, "verify", kLocked, 0x6983)},
      {"no query, one left", "--tries user=1 --tries sign=1 --tries entry=1 --empty-verify 6A86", false, 0, true, std::nullopt},
      {"no such PIN", "--empty-verify 6A88", true, 0, false, std::nullopt},
  };
  // Every case runs in every flow, and the stack is restarted before each run, so each one starts
  // from the tries its options set.
  for (const Flow flow : {Flow::sign, Flow::user, Flow::cert, Flow::vav}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " / flow " + std::to_string(static_cast<int>(flow)));
      // The options are appended raw to the card-stack command, e.g. "--tries user=1 --tries
      // sign=1 --tries entry=1".
      start("yamada-taro", std::string("--verbose ") + c.options);
      test::PinAnswers answers(c.goOn);
      std::optional<CardFailure> failure;
      switch (flow) {
        case Flow::sign:
          failure = failureOf(authencationSign(*reader, p.sign_pin, answers));
          break;
        case Flow::user:
          failure = failureOf(authencationUser(*reader, p.birth_code, p.due_year, p.sec_code, answers));
          break;
        case Flow::cert:
          failure = failureOf(authencationCert(*reader, p.user_pin, answers));
          break;
        case Flow::vav:
          failure = failureOf(readVAVUser(*reader, p.user_pin, answers));
          break;
      }
      // The expected message for a missing PIN depends on the flow: the user flow says to check
      // the card set, the others say it is not a My Number card. That is why this case cannot live
      // in the table.
      if (std::string(c.what) == "no such PIN") {
        // A card without the PIN is not the card the secret belongs to.
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind, Kind::wrongCard);
        EXPECT_EQ(failure->sw, 0x6A88);
        EXPECT_EQ(failure->message, flow == Flow::user ? kCheckCardSet : kNotMyNumberCard);
      } else {
        EXPECT_EQ(failure, c.failure);
      }
      EXPECT_EQ(answers.asked, c.asked);
      // pinsSeenByTheCard counts only lines after the latest persona line of the simulator's log,
      // so each restart starts the count again and it can only be 0 or 1 here.
      EXPECT_EQ(pinsSeenByTheCard(), c.pinSent ? 1u : 0u);
    }
  }
  // Stopping at the last try keeps it: the next read asks again.
  start("yamada-taro", "--verbose --tries user=1");
  test::PinAnswers stop(false);
  const auto kept = fails(Kind::lastTryKept, "verify", std::nullopt, 0x63C1, 1);
  EXPECT_EQ(failureOf(authencationCert(*reader, "0000", stop)), kept);
  EXPECT_EQ(failureOf(authencationCert(*reader, "0000", stop)), kept);
  EXPECT_EQ(stop.asked, 2);
  EXPECT_EQ(pinsSeenByTheCard(), 0u);
}

// Namespace-level flow selector for runFlow and for the tests after it.
enum class Flow { sign, user, cert, vav };

// Runs one flow with the persona's correct secrets and no answers object. It returns the flow's
// failure, or nullopt when the flow succeeded.
std::optional<CardFailure> runFlow(Flow flow, CardReader& reader, const sim::Persona& p) {
  switch (flow) {
    case Flow::sign:
      return failureOf(authencationSign(reader, p.sign_pin));
    case Flow::user:
      return failureOf(authencationUser(reader, p.birth_code, p.due_year, p.sec_code));
    case Flow::cert:
      return failureOf(authencationCert(reader, p.user_pin));
    case Flow::vav:
      return failureOf(readVAVUser(reader, p.user_pin));
  }
  // Not reached for any enumerator; it gives the function a return value on every path.
  return std::nullopt;
}

// Each fault makes one step of one flow fail. An --fail-apdu option pairs a command prefix with
// the status word the simulator answers. For example, "00B0=6B00" fails the user flow's read
// binary, which is reported with err("102").
TEST_F(PcscFlows, EachCheckedStepEndsWithItsErrorCode) {
  struct Case {
    Flow flow;
    const char* fault;
    CardFailure failure;
  } cases[] = {
      {Flow::sign, "--unknown-card", fails(Kind::wrongCard, "select application", err("001"), 0x6A82)},
      {Flow::sign, "--fail-apdu 0020009B=6A80", fails(Kind::statusWord, "verify", err("002"), 0x6A80)},
      {Flow::user, "--unknown-card", fails(Kind::wrongCard, "select application", kCheckCardSet, 0x6A82)},
      {Flow::user, "--fail-apdu 00B0=6B00", fails(Kind::statusWord, "read binary", err("102"), 0x6B00)},
      {Flow::user, "--fail-apdu 00A4020C020015=6A82", fails(Kind::statusWord, "select file", err("103"), 0x6A82)},
      {Flow::user, "--fail-apdu 00200080=6A80", fails(Kind::statusWord, "verify", err("104"), 0x6A80)},
      {Flow::user, "--fail-apdu 00A4020C020002=6A82", fails(Kind::statusWord, "select file", err("105"), 0x6A82)},
      {Flow::cert, "--unknown-card", fails(Kind::wrongCard, "select application", err("303"), 0x6A82)},
      {Flow::cert, "--fail-apdu 00200098=6A80", fails(Kind::statusWord, "verify", err("304"), 0x6A80)},
      {Flow::cert, "--fail-apdu 00A4020C02000A=6A82", fails(Kind::statusWord, "select file", err("305"), 0x6A82)},
      {Flow::vav, "--unknown-card", fails(Kind::wrongCard, "select application", kNotMyNumberCard, 0x6A82)},
      {Flow::vav, "--fail-apdu 00A4020C02000A=6A82", fails(Kind::statusWord, "select file", err("ERR-006"), 0x6A82)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    start("yamada-taro", std::string("--verbose ") + c.fault);
    EXPECT_EQ(runFlow(c.flow, *reader, p), c.failure);
    // A card that is not an Individual Number Card never receives a secret.
    if (c.failure.kind == Kind::wrongCard) {
      EXPECT_EQ(pinsSeenByTheCard(), 0u);
    }
  }
}

// An empty secret from the launch URL is none: nothing reaches the card.
TEST_F(PcscFlows, EmptySecretsReachNoCard) {
  // Each flow answers an empty secret with its own message, all as noPinEntry at the verify step
  // without a status word.
  start("yamada-taro", "--verbose");
  EXPECT_EQ((Failures{
                failureOf(authencationSign(*reader, "")),
                failureOf(authencationUser(*reader, "", "", "")),
                failureOf(authencationCert(*reader, "")),
                failureOf(readVAVUser(*reader, std::string())),
            }),
            (Failures{
                fails(Kind::noPinEntry, "verify", kNoSignPin),
                fails(Kind::noPinEntry, "verify", kNoEntry),
                fails(Kind::noPinEntry, "verify", kNoUserPin),
                fails(Kind::noPinEntry, "verify", kRegistError),
            }));
  // The count covers all four flows together: none of them sent a VERIFY with a PIN.
  EXPECT_EQ(pinsSeenByTheCard(), 0u);
}

// Removes the card partway through each flow. The removeAfter number sets the point, and the
// trailing comments tie each number to the step being read.
TEST_F(PcscFlows, CardRemovedMidRead) {
  struct Case {
    Flow flow;
    int removeAfter;
    CardFailure failure;
  } cases[] = {
      {Flow::sign, 10, fails(Kind::transmitFailed, "read binary", kCardReadFailed)},  // during the certificate read
      {Flow::user, 8, fails(Kind::transmitFailed, "read binary", kCheckCardSet)},     // the card-face read
      {Flow::cert, 12, fails(Kind::transmitFailed, "read binary", kCardReadFailed)},
      {Flow::vav, 15, fails(Kind::transmitFailed, "read binary", kRegistError)},
      {Flow::cert, 2, fails(Kind::transmitFailed, "verify", err("304"))},  // at the tries check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("flow " + std::to_string(static_cast<int>(c.flow)) + " after " + std::to_string(c.removeAfter));
    start("yamada-taro", "--remove-after " + std::to_string(c.removeAfter));
    EXPECT_EQ(runFlow(c.flow, *reader, p), c.failure);
    // Every removal case must leave the same log text, whatever message the participant is given.
    EXPECT_TRUE(log.containsText("card transmit failed"));
  }
}

// The card sits only in the second virtual reader. The flow finds it there, and the first reader's
// name never appears in the log.
TEST_F(PcscFlows, CardInTheSecondReaderOnly) {
  start("yamada-taro", "--reader 1");
  auto cert = authencationCert(*reader, p.user_pin);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(log.contains("Virtual PCD 00 01"));
  EXPECT_FALSE(log.contains("Virtual PCD 00 00"));
}

// Each flow's words for a card that is not there to read.
Failures noCardInAnyFlow(CardReader& reader, const sim::Persona& p) {
  return {runFlow(Flow::sign, reader, p), runFlow(Flow::user, reader, p), runFlow(Flow::cert, reader, p),
          runFlow(Flow::vav, reader, p)};
}
// Only the user flow speaks of the reader failing to read; the others use their own card-read or
// registration messages.
const Failures kNoCardInAnyFlow{
    fails(Kind::noCard, "connect", kCardReadFailed),
    fails(Kind::noCard, "connect", kReaderReadFailed),
    fails(Kind::noCard, "connect", kCardReadFailed),
    fails(Kind::noCard, "connect", kRegistError),
};

// The card is pulled and reinserted while the stack keeps running, and the same reader object
// succeeds once the card is back.
TEST_F(PcscFlows, NoCardThenPulledAndInsertedAtRunTime) {
  start("yamada-taro");
  ASSERT_EQ(test::cardStack("pull"), 0);
  EXPECT_EQ(noCardInAnyFlow(*reader, p), kNoCardInAnyFlow);
  EXPECT_TRUE(log.contains("Virtual PCD 00 00"));  // no card anywhere: the first reader
  ASSERT_EQ(test::cardStack("insert"), 0);
  EXPECT_TRUE(authencationCert(*reader, p.user_pin));
}

// A card the reader sees but cannot power (pcscd answers SCARD_W_UNPOWERED_CARD) is told to the
// participant as a missing card in every mode, not taken for a refused session.
TEST_F(PcscFlows, MuteCardGetsTheNoCardMessage) {
  // With the card mute, every flow fails at connect as noCard, and the log must not show it as a
  // refused session.
  start("yamada-taro", "--mute");
  EXPECT_EQ(noCardInAnyFlow(*reader, p), kNoCardInAnyFlow);
  EXPECT_TRUE(log.contains("Virtual PCD 00 00"));
  EXPECT_FALSE(log.containsText("card session refused"));
}

TEST_F(PcscFlows, SessionRefusedWhileAnotherProgramHoldsTheCard) {
  start("yamada-taro");
  // A second reader object connects first and keeps the connection, so the fixture's reader is
  // refused while it is held.
  auto other = makePcscCardReader();
  auto held = other->connect("Virtual PCD 00 00");
  ASSERT_EQ(held.status, CardStatus::ok);
  EXPECT_EQ(runFlow(Flow::user, *reader, p), fails(Kind::sessionRefused, "connect", kCardInUse));
  EXPECT_EQ(runFlow(Flow::cert, *reader, p), fails(Kind::sessionRefused, "connect", kCardInUse));
  EXPECT_TRUE(log.containsText("card session refused"));
  // Dropping the held connection frees the card, and the next cert read succeeds.
  held.connection.reset();
  EXPECT_TRUE(authencationCert(*reader, p.user_pin));
}

TEST_F(PcscFlows, SlowCardStillReads) {
  // The simulator is slowed by a delay, and the certificate read must still return the served
  // certificate unchanged.
  start("yamada-taro", "--delay-ms 15");
  auto cert = authencationCert(*reader, p.user_pin);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->certificate, test::servedCerts(p).auth);
}

TEST_F(PcscFlows, NoSmartCardService) {
  // With the stack stopped, there is no smart-card service and the cert flow fails at connect as
  // noReader.
  ASSERT_EQ(test::cardStack("stop"), 0);
  EXPECT_EQ(failureOf(authencationCert(*reader, "1234")), fails(Kind::noReader, "connect", kNoReader));
  start("yamada-taro");  // leave the stack as the fixture expects it
}

}  // namespace
}  // namespace dodar
