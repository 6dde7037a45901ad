// The registration chain and the family link over real TLS against the server simulator: what the
// servers receive at every step, and every result code and failure class of every step with what
// the participant then sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/Deployment.h"
#include "net/RegistrationChain.h"
#include "sim/servers/ServerSim.h"
#include "tests/support/SimServerFixture.h"
#include "tests/support/SimTransport.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/ServerMessages.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ServerAddresses.h"

namespace dodar::test {
namespace {

using namespace std::chrono_literals;

using namespace registrationSteps;

const std::string kYamada = "DODAR TEST YAMADA-TARO";  // registered before: "21"
const std::string kYamadaId = "RZ1000000000070";
const std::string kYamadaHash = "38317d2a3e721c14849323d292edaf0cfd704707e1593b0dd6ac57a1cc83cf4e";
const std::string kNewcomer = "DODAR TEST NEWCOMER";  // a new participant: "00"

const std::string kFinish = std::string("https://") + deployment::kNorlHost + "/app/pc/finish.php";
const std::string kFinishLink = std::string("https://") + deployment::kNorlHost + "/app/pc/finish_link.php";

ConfirmationValues yamada() {
  return {"山田　太郎",     "19800315",        "1",          "東京都千代田区千代田１－１",
          "ヤマダ　タロウ", "taro@example.jp", "0312345678", "VAV100001"};
}

class RegistrationOverTls : public SimServerFixture<TimeoutWatchingTransport> {
 protected:
  void TearDown() override {
    chain.reset();
    SimServerFixture<TimeoutWatchingTransport>::TearDown();
  }

  // A visit as the portal starts it: the mode, and in a family link the parent's account and own
  // cohort number (the simulator's SATO-HANAKO) and the linked person's name.
  void launch(const std::string& mode) {
    chain.reset();
    SessionState::shared().reset();
    SessionState::shared().update([&](SessionValues& v) {
      v.AUTHFLG = mode;
      if (mode == "8") {
        v.VEMRAID = "VR1000000001";
        v.SELFCNO = "D0012345";
        v.MYNAME = "佐藤　花子";
        v.LINKNAME = "山田　太郎";
      }
    });
    server->clearScenarios();
    server->clearRecord();
    postedBefore = transport->posted();
    host = std::make_shared<RecordingHost>();
    chain = std::make_unique<RegistrationChain>(transport, host);
  }

  void scenario(const std::string& path, const nlohmann::json& j) { server->setScenario(path, sim::scenarioFromJson(j)); }

  // One press of the registration button, run to its end on the manual main queue; afterwards no
  // further request may reach the servers.
  void regist(const std::string& commonName, ConfirmationValues values = yamada()) {
    chain->registUserData(makeAuthCertificate(commonName), std::move(values));
    ASSERT_TRUE(runUntil(*mainQueue, [this] { return host->endedCount() > 0; })) << "the chain did not report its end";
    const std::size_t sent = transport->posted();
    // Nothing waits for the terms check: its reply may come after the end, and changes nothing.
    ASSERT_TRUE(settle(*mainQueue, [this] { return transport->idle(); }));
    EXPECT_EQ(transport->posted(), sent) << "a request after the chain ended";
    ASSERT_EQ(server->record().size(), sent - postedBefore);
    EXPECT_EQ(host->endedCount(), 1);
    for (const auto& e : server->record()) EXPECT_TRUE(e.accepted()) << e.path << ": " << e.error;
  }

  // Request paths in arrival order; a request that arrived twice shows twice.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& e : server->record()) out.push_back(e.path.substr(1));
    return out;
  }
  // The normal chain's last two requests are sent together and may arrive in either order.
  static std::vector<std::string> inSendOrder(std::vector<std::string> p) {
    if (p.size() == 4 && p[2] == kLink2 && p[3] == kKiyaku) std::swap(p[2], p[3]);
    return p;
  }

  std::size_t postedBefore = 0;
  std::shared_ptr<RecordingHost> host;
  std::unique_ptr<RegistrationChain> chain;
};

TEST_F(RegistrationOverTls, NormalModeForANewAndARegisteredParticipant) {
  struct Case {
    std::string mode;
    std::string commonName;
  } cases[] = {{"1", kNewcomer}, {"2", kYamada}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commonName);
    launch(c.mode);
    regist(c.commonName);
    EXPECT_EQ(inSendOrder(paths()), (std::vector<std::string>{kRegist, kExtension, kKiyaku, kLink2}));
    EXPECT_TRUE(host->alerts().empty());
    EXPECT_EQ(host->pages(), std::vector<std::string>{kFinish});
    EXPECT_EQ(host->terminated(), 1);

    const auto id = chain->strvemraid();
    const auto hash = chain->strHash();
    ASSERT_TRUE(id && hash);
    if (c.commonName == kYamada) {
      EXPECT_EQ(*id, kYamadaId);
      EXPECT_EQ(*hash, kYamadaHash);
    } else {
      EXPECT_EQ(id->rfind("RZ9", 0), 0u) << *id;
      EXPECT_EQ(hash->size(), 64u);
    }
    const auto regist = server->record(kRegist).at(0);
    EXPECT_EQ(regist.fieldNames(), (std::vector<std::string>{"system_cd", "api_key", "commonName", "dateOfBirth", "gender",
                                                             "address", "commonNameKana", "mailaddress", "authfile"}));
    EXPECT_EQ(regist.field("commonName"), "山田　太郎");
    EXPECT_EQ(regist.field("commonNameKana"), "ヤマダ　タロウ");
    const auto ext = server->record(kExtension).at(0);
    EXPECT_EQ(ext.field("user_id"), *id);
    EXPECT_EQ(ext.field("hash"), *hash);
    EXPECT_EQ(ext.field("extension1"), "VAV100001");
    EXPECT_EQ(ext.field("extension4"), "ヤマダ　タロウ");
    EXPECT_EQ(server->record(kKiyaku).at(0).field("cohort_no"), "VAV100001");
    const auto link = server->record(kLink2).at(0);
    EXPECT_EQ(link.field("user_id"), *id);
    EXPECT_EQ(link.field("name"), "山田　太郎");
    EXPECT_EQ(link.field("tel"), "0312345678");
    EXPECT_EQ(SessionState::shared().snapshot().VEMRAID, *id);
  }
  EXPECT_EQ(transport->timeouts(),
            (std::map<std::string, std::chrono::seconds>{{kRegist, 10s}, {kExtension, 60s}, {kKiyaku, 60s}, {kLink2, 60s}}));
}

TEST_F(RegistrationOverTls, FamilyLinkJoinsTheParentsAccount) {
  launch("8");
  ConfirmationValues values = yamada();
  values.stremail = "";
  values.strtel = "";
  regist(kYamada, values);
  EXPECT_EQ(paths(), (std::vector<std::string>{kRegist, kJoin, kLink, kParent}));
  EXPECT_TRUE(host->alerts().empty());
  EXPECT_EQ(host->pages(), std::vector<std::string>{kFinishLink});
  EXPECT_EQ(host->terminated(), 1);

  const auto join = server->record(kJoin).at(0);
  EXPECT_EQ(join.field("link_flg"), "1");
  EXPECT_EQ(join.field("user_id"), "VR1000000001");
  EXPECT_EQ(join.field("combine_user_id"), kYamadaId);
  const auto link = server->record(kLink).at(0);
  EXPECT_EQ(link.field("name"), "山田　太郎");  // the linked person's name from the launch
  EXPECT_EQ(link.field("mail_address"), "");
  const auto parent = server->record(kParent).at(0);
  EXPECT_EQ(parent.fieldNames(), (std::vector<std::string>{"cohortno", "cohortno_chd", "tid", "pid", "hash"}));
  EXPECT_EQ(parent.field("cohortno"), "D0012345");
  EXPECT_EQ(parent.field("cohortno_chd"), "VAV100001");
  EXPECT_EQ(parent.field("tid"), kYamadaId);
  EXPECT_EQ(parent.field("pid"), "VR1000000001");
  EXPECT_EQ(parent.field("hash"), kYamadaHash);
  EXPECT_EQ(transport->timeouts(),
            (std::map<std::string, std::chrono::seconds>{{kRegist, 10s}, {kJoin, 60s}, {kLink, 60s}, {kParent, 60s}}));
}

struct StopCase {
  std::string what;
  std::string endpoint;
  nlohmann::json scenario;
  bool stops;         // false: the chain goes on to the finish page
  std::string alert;  // when it stops: the exact alert, or its beginning with `prefixOnly`
  bool prefixOnly = false;
};

class RegistrationStops : public RegistrationOverTls {
 protected:
  void runCases(const std::string& mode, const std::vector<StopCase>& cases) {
    transport->capTimeouts(2s);
    const std::vector<std::string> full = mode == "8" ? std::vector<std::string>{kRegist, kJoin, kLink, kParent}
                                                      : std::vector<std::string>{kRegist, kExtension, kKiyaku, kLink2};
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + " " + c.endpoint + ": " + c.what);
      launch(mode);
      scenario(c.endpoint, c.scenario);
      regist(kYamada);
      const auto at = std::find(full.begin(), full.end(), c.endpoint);
      std::vector<std::string> upTo(full.begin(), at + 1);
      if (c.endpoint == kLink2) upTo = full;
      if (c.stops) {
        EXPECT_EQ(inSendOrder(paths()), upTo);
        const auto texts = host->alerts();
        ASSERT_EQ(texts.size(), 1u);
        if (c.prefixOnly) {
          EXPECT_EQ(texts[0].rfind(c.alert, 0), 0u) << texts[0];
        } else {
          EXPECT_EQ(texts[0], c.alert);
        }
        EXPECT_TRUE(host->pages().empty());
        EXPECT_EQ(host->terminated(), 0);
      } else {
        EXPECT_EQ(inSendOrder(paths()), full);
        EXPECT_TRUE(host->alerts().empty());
        EXPECT_EQ(host->pages(), std::vector<std::string>{mode == "8" ? kFinishLink : kFinish});
        EXPECT_EQ(host->terminated(), 1);
      }
    }
  }

  // A link step: its success value goes on, another result stops with it, an unreadable reply
  // stops with the empty result, a failed transfer goes on as if it had succeeded.
  static std::vector<StopCase> linkCases(const std::string& endpoint, const std::string& foreign) {
    return {
        {"another result", endpoint, {{"set", {{"result", foreign}}}}, true, kRegistrationError + foreign},
        {"ERROR", endpoint, {{"set", {{"result", "ERROR"}, {"error", "101"}}}}, true, kRegistrationError + "ERROR"},
        {"no result", endpoint, {{"set", {{"result", nullptr}}}}, true, kRegistrationError},
        {"non-text result", endpoint, {{"set", {{"result", 0}}}}, true, kRegistrationError},
        {"HTTP 500", endpoint, {{"fault", "http500"}}, true, kRegistrationError},
        {"not JSON", endpoint, {{"fault", "not_json"}}, true, kRegistrationError},
        {"not UTF-8", endpoint, {{"fault", "not_utf8"}}, true, kRegistrationError},
        {"not an object", endpoint, {{"fault", "not_object"}}, true, kRegistrationError},
        {"cut JSON", endpoint, {{"fault", "truncated"}}, true, kRegistrationError},
        {"huge reply", endpoint, {{"fault", "huge"}}, false, ""},
        {"short body", endpoint, {{"fault", "short_body"}}, false, ""},
        {"reset", endpoint, {{"fault", "reset"}}, false, ""},
        {"time-out", endpoint, {{"delay_ms", 3000}}, false, ""},
    };
  }
};

TEST_F(RegistrationStops, AtTheRegistration) {
  const std::string r = kRegist;
  const std::vector<StopCase> cases{
      {"revoked 20", r, {{"set", {{"result", "20"}}}}, true, kRegistrationError + "20"},
      {"revoked 24", r, {{"set", {{"result", "24"}}}}, true, kRegistrationError + "24"},
      {"02", r, {{"set", {{"result", "02"}}}}, true, kRegistrationError + "02"},
      {"new participant's 00", r, {{"set", {{"result", "00"}}}}, false, ""},
      {"21 without ids", r, {{"set", {{"user_id", nullptr}, {"Hash", nullptr}}}}, true, kRegistrationError + "21"},
      {"non-text result: the layout's stands", r, {{"set", {{"result", 21}}}}, true, kRegistrationError, true},
      // Not JSON: the fixed positions are all there is (of an HTML page, some letters).
      {"HTTP 500", r, {{"fault", "http500"}}, true, kRegistrationError + "h1"},
      {"not JSON", r, {{"fault", "not_json"}}, true, kRegistrationError + "ンテ"},
      {"not UTF-8", r, {{"fault", "not_utf8"}}, true, kRegistrationError},
      {"not an object", r, {{"fault", "not_object"}}, true, kRegistrationError + "\"2"},
      {"cut JSON, cut hash", r, {{"fault", "truncated"}}, true, kRegistrationError + "21"},
      {"huge reply", r, {{"fault", "huge"}}, false, ""},
      {"short body", r, {{"fault", "short_body"}}, true, kCommunicationFailed},
      {"reset", r, {{"fault", "reset"}}, true, kCommunicationFailed},
      {"time-out", r, {{"delay_ms", 3000}}, true, kCommunicationFailed},
  };
  runCases("1", cases);
  runCases("8", cases);
}

TEST_F(RegistrationStops, AtTheExtensionWrite) {
  auto cases = linkCases(kExtension, "02");
  cases.push_back({"SUCCESS", kExtension, {{"set", {{"result", "SUCCESS"}}}}, true, kRegistrationError + "SUCCESS"});
  runCases("1", cases);
}

TEST_F(RegistrationStops, AtTheCohortLink) {
  runCases("1", linkCases(kLink2, "success"));
  runCases("8", linkCases(kLink, "00"));
}

TEST_F(RegistrationStops, AtThePartnerServiceJoin) {
  runCases("8", linkCases(kJoin, "02"));
}

TEST_F(RegistrationStops, AtTheParentLink) {
  runCases("8", linkCases(kParent, "ALREADY"));
}

TEST_F(RegistrationStops, TheTermsCheckNeverStopsIt) {
  std::vector<StopCase> cases;
  for (auto c : linkCases(kKiyaku, "ERROR")) {
    c.stops = false;
    cases.push_back(c);
  }
  runCases("1", cases);
}

TEST_F(RegistrationOverTls, TheFinishPageOpensWhileTheTermsCheckIsStillOut) {
  launch("1");
  scenario(kKiyaku, {{"hold", true}});
  chain->registUserData(makeAuthCertificate(kYamada), yamada());
  // Its reply is held until the page has opened: nothing may wait for it.
  ASSERT_TRUE(runUntil(*mainQueue, [this] { return host->terminated() > 0; }));
  EXPECT_EQ(host->pages(), std::vector<std::string>{kFinish});
  EXPECT_EQ(host->endedCount(), 1);  // nothing waits for the terms check
  // The page may open before the terms check has even reached the server (nothing orders the two);
  // its reply, held there, cannot have come back yet.
  ASSERT_TRUE(server->waitForHeld(kKiyaku, 1, 30s));
  EXPECT_EQ(host->endedCount(), 1);
  // Its late reply changes nothing.
  server->release(kKiyaku);
  ASSERT_TRUE(settle(*mainQueue, [this] { return transport->idle(); }));
  EXPECT_EQ(server->record(kKiyaku).size(), 1u);
  EXPECT_EQ(host->endedCount(), 1);
  EXPECT_TRUE(host->alerts().empty());
}

// The application ends right after opening the page: chain and transport go while the terms
// check is in flight (under the sanitizers: no crash, no leak).
TEST_F(RegistrationOverTls, EndingWithTheTermsCheckInFlightIsClean) {
  launch("1");
  scenario(kKiyaku, {{"hold", true}});  // released only by the simulator's stop
  chain->registUserData(makeAuthCertificate(kYamada), yamada());
  ASSERT_TRUE(runUntil(*mainQueue, [this] { return host->terminated() > 0; }));
  ASSERT_EQ(host->terminated(), 1);
  EXPECT_EQ(transport->timeouts().count(kKiyaku), 1u);
  EXPECT_EQ(host->endedCount(), 1);
  chain.reset();
  transport.reset();
  mainQueue->drain();
  EXPECT_EQ(host->endedCount(), 1);
}

}  // namespace
}  // namespace dodar::test
