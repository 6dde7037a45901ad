// The whole registration as the screens run it, without the screens: the card face read through
// the real pcscd and the card simulator (mode "1" and "8" from the input support application, "2"
// from the signature certificate), the confirmation read of the user-authentication certificate,
// then the registration chain over TLS against the server simulator to the finish page.
#include <gtest/gtest.h>

#include "card/CardFlows.h"
#include "net/RegistrationChain.h"
#include "tests/integration/card/CardStack.h"
#include "tests/support/CardFailures.h"
#include "tests/support/CardMessages.h"
#include "tests/support/PinAnswers.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/ServerAddresses.h"
#include "tests/support/ServerMessages.h"
#include "tests/support/SimServerFixture.h"
#include "tests/support/SimTransport.h"
#include "tests/support/TestSupport.h"

namespace dodar::test {
namespace {

using namespace std::chrono_literals;

const std::string kFinish = std::string("https://") + deployment::kNorlHost + "/app/pc/finish.php";
const std::string kFinishLink = std::string("https://") + deployment::kNorlHost + "/app/pc/finish_link.php";

class RegistrationThroughTheCard : public SimServerFixture<> {
 protected:
  void TearDown() override {
    chain.reset();
    SimServerFixture<>::TearDown();
  }

  void start(const std::string& persona, const std::string& mode, const std::string& options = "") {
    p = loadTestPersona(persona);
    ASSERT_EQ(cardStack("start --persona " + personaPath(persona) + " " + options), 0);
    SessionState::shared().reset();
    SessionState::shared().update([&](SessionValues& v) {
      v.AUTHFLG = mode;
      if (mode == "8") {  // the portal's parent account (SATO-HANAKO) and its own cohort number
        v.VEMRAID = "VR1000000001";
        v.SELFCNO = "D0012345";
        v.LINKNAME = p.name;
      }
    });
    server->clearScenarios();
    server->clearRecord();
    host = std::make_shared<RecordingHost>();
    chain = std::make_unique<RegistrationChain>(transport, host);
  }

  // The card-reading screen's read for the mode, then what the participant typed on the entry screen.
  std::optional<ConfirmationValues> readCardFace(const std::string& mode, const std::string& cohort) {
    CardFaceData face;
    if (mode == "2") {
      auto read = authencationSign(*reader, p.sign_pin);
      if (!read) return std::nullopt;
      face = read->face;
    } else {
      auto read = authencationUser(*reader, p.birth_code, p.due_year, p.sec_code);
      if (!read) return std::nullopt;
      face = read->face;
    }
    const bool familyLink = mode == "8";
    return ConfirmationValues{face.str_name,
                              face.str_birth,
                              face.str_gender,
                              face.str_address,
                              "テスト　カナ",
                              familyLink ? "" : "holder@example.jp",
                              familyLink ? "" : "09012345678",
                              cohort};
  }

  // The registration button: the confirmation read, then the chain to its end; the read's failure
  // where it ended there.
  PinAnswers goOn{true};  // the participant goes on at the last try
  std::optional<CardFailure> press(const ConfirmationValues& values, const OptText& pinEntry) {
    auto read = readVAVUser(*reader, pinEntry, goOn);
    if (!read) return read.failure();
    chain->registUserData(read->certificate, values);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (host->endedCount() == 0 && std::chrono::steady_clock::now() < deadline) mainQueue->waitAndDrain(50);
    EXPECT_EQ(host->endedCount(), 1);
    for (const auto& e : server->record()) EXPECT_TRUE(e.accepted()) << e.path << ": " << e.error;
    return std::nullopt;
  }

  sim::Persona p;
  std::shared_ptr<CardReader> reader = makePcscCardReader();
  std::shared_ptr<RecordingHost> host;
  std::unique_ptr<RegistrationChain> chain;
};

TEST_F(RegistrationThroughTheCard, EveryModeFromTheCardToTheFinishPage) {
  struct Case {
    std::string mode;
    std::string persona;
    std::string cohort;
    std::string gender;  // as the card face read hands it on
    std::vector<std::string> paths;
    std::string page;
  } cases[] = {
      {"1",
       "yamada-taro",
       "VAV100001",
       "1",
       {endpoint::kUserIDRegistEx2, endpoint::kWriteUserExtension, endpoint::kCheckKiyaku, endpoint::kLinkCohortNoV2},
       kFinish},
      {"2",
       "sato-hanako",
       "VAV100002",
       "女性",
       {endpoint::kUserIDRegistEx2, endpoint::kWriteUserExtension, endpoint::kCheckKiyaku, endpoint::kLinkCohortNoV2},
       kFinish},
      {"8",
       "yamada-taro",
       "VAV100001",
       "1",
       {endpoint::kUserIDRegistEx2, endpoint::kUserIDJoin, endpoint::kLinkCohortNo, endpoint::kLinkParentV2},
       kFinishLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + c.mode + " " + c.persona);
    start(c.persona, c.mode);
    const auto values = readCardFace(c.mode, c.cohort);
    ASSERT_TRUE(values);
    ASSERT_EQ(press(*values, p.user_pin + "56"), std::nullopt);  // the screen keeps the first four characters
    EXPECT_TRUE(alerts->texts().empty());
    EXPECT_TRUE(host->alerts().empty());
    EXPECT_EQ(host->pages(), std::vector<std::string>{c.page});
    EXPECT_EQ(host->terminated(), 1);

    // Nothing waits for the terms check: it may reach the server after the chain has ended.
    EXPECT_TRUE(server->waitForRecord(c.paths.size(), 20s));
    std::multiset<std::string> sent;
    for (const auto& e : server->record()) sent.insert(e.path.substr(1));
    EXPECT_EQ(sent, std::multiset<std::string>(c.paths.begin(), c.paths.end()));
    const auto regist = server->record(endpoint::kUserIDRegistEx2).at(0);
    EXPECT_EQ(regist.participant, p.id);  // matched by the card's certificate
    const Bytes auth = servedCerts(p).auth;
    EXPECT_EQ(regist.field("authfile"), std::string(auth.begin(), auth.end()));
    EXPECT_EQ(regist.field("commonName"), p.name);
    EXPECT_EQ(regist.field("address"), p.address);
    EXPECT_EQ(regist.field("dateOfBirth"), p.dob);
    EXPECT_EQ(regist.field("gender"), c.gender);
  }
}

// The read's failure as the flow returns it. That such a read registers nothing is the
// application's decision: tests/integration/app/registration_journey_pcsc_test.cpp.
TEST_F(RegistrationThroughTheCard, AFailedConfirmationReadEndsWithItsFailure) {
  struct Case {
    std::string what;
    std::string persona;
    std::string options;
    OptText pin;  // no value: the persona's own
    CardFailure failure;
  } cases[] = {
      {"wrong PIN, tries left", "yamada-taro", "", std::string("9999"),
       fails(CardFailureKind::wrongPin, "verify", wrongPin("２"), 0x63C2, 2)},
      {"wrong PIN, the last try", "takahashi-kaoru", "", std::string("9999"),
       fails(CardFailureKind::pinLocked, "verify", kLocked, 0x63C0)},
      {"locked PIN", "suzuki-locked", "", std::nullopt, fails(CardFailureKind::pinLocked, "verify", kLocked, 0x6983)},
      {"certificate file refused", "yamada-taro", "--fail-apdu 00A4020C02000A=6A82", std::nullopt,
       fails(CardFailureKind::statusWord, "select file", err("ERR-006"), 0x6A82)},
      {"card pulled during the read", "yamada-taro", "--remove-after 8", std::nullopt,
       fails(CardFailureKind::transmitFailed, "read binary", kRegistError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.persona, "1", c.options);
    const ConfirmationValues values{p.name, p.dob, p.gender, p.address, "テスト", "a@example.jp", "0312345678", "VAV100001"};
    EXPECT_EQ(press(values, c.pin ? c.pin : OptText(p.user_pin)), c.failure);
    EXPECT_TRUE(alerts->texts().empty());  // told by the caller, not by the flow
  }
}

// A card of another kind swapped in after the card-face read: the registration button sends it
// no PIN and registers nothing.
TEST_F(RegistrationThroughTheCard, AForeignCardSwappedInGetsNoPin) {
  for (const std::string mode : {"1", "2", "8"}) {
    SCOPED_TRACE("mode " + mode);
    start("yamada-taro", mode, "--verbose");
    const auto values = readCardFace(mode, "VAV100001");
    ASSERT_TRUE(values);
    ASSERT_EQ(cardStack("sim --persona " + personaPath("yamada-taro") + " --verbose --unknown-card"), 0);
    EXPECT_EQ(press(*values, p.user_pin), fails(CardFailureKind::wrongCard, "select application", kNotMyNumberCard, 0x6A82));
    EXPECT_EQ(pinsSeenByTheCard(), 0u);
    EXPECT_TRUE(server->record().empty());
  }
}

TEST_F(RegistrationThroughTheCard, AServerFailureAfterTheCardReadIsTold) {
  start("yamada-taro", "8");
  server->setScenario(endpoint::kLinkParentV2, sim::scenarioFromJson({{"set", {{"result", "ERROR"}, {"error", "102"}}}}));
  const auto values = readCardFace("8", "VAV100001");
  ASSERT_TRUE(values);
  ASSERT_EQ(press(*values, p.user_pin), std::nullopt);
  EXPECT_EQ(host->alerts(), std::vector<std::string>{kRegistrationError + "ERROR"});
  EXPECT_TRUE(host->pages().empty());
  EXPECT_EQ(server->record().size(), 4u);
}

}  // namespace
}  // namespace dodar::test
