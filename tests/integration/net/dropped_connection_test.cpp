// The chains over a connection that dies under a request. Every request that rides a connection
// an earlier request of the same run left open is dropped once by the server after it was read
// (closed, or reset, before any reply byte): it reaches the server once, and the step's own rule
// for a failed transfer applies, as the participant sees it.
#include <gtest/gtest.h>

#include <map>

#include "core/Deployment.h"
#include "net/CohortCheck.h"
#include "net/RegistrationChain.h"
#include "net/SignInChain.h"
#include "sim/servers/ServerSim.h"
#include "tests/support/SimTransport.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/ServerMessages.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ServerAddresses.h"

namespace dodar::test {
namespace {

using namespace std::chrono_literals;

const std::string kMyPage = std::string("https://") + deployment::kNorlHost + "/app/pc/mypage.php?";
const std::string kFinish = std::string("https://") + deployment::kNorlHost + "/app/pc/finish.php";
const std::string kFinishLink = std::string("https://") + deployment::kNorlHost + "/app/pc/finish_link.php";

// A sign-in; a registration (mode "1") or a family link (mode "8"), each after the entry screen's
// cohort number check, as the application runs them.
enum class Journey { SignIn, Registration, FamilyLink };

struct Case {
  const char* what;
  Journey journey;
  std::string dropped;  // the endpoint whose first request the server drops once read
  std::string rides;    // the endpoint answered just before on the same connection
  bool stops;           // true: stops with the communication-failure alert; false: goes on as on success
};

class DroppedConnection : public ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    server = std::make_unique<sim::ServerSim>();
  }
  void TearDown() override {
    server.reset();
    ServicesFixture::TearDown();
  }

  // Drains the main queue until the host has heard `count` ends.
  void waitForEnds(const RecordingHost& host, int count) {
    runUntil(*mainQueue, [&] { return host.endedCount() >= count; });
    ASSERT_EQ(host.endedCount(), count) << "the chain did not report its end";
  }

  // One application run with its own transport, so every reused connection was made in this run.
  void run(Journey journey, const std::shared_ptr<RecordingHost>& host) {
    auto transport = makeCurlTransport(simTransportOptions(*server));
    if (journey == Journey::SignIn) {
      SignInChain chain(transport, host);
      chain.uploadData(makeAuthCertificate("DODAR TEST SATO-HANAKO"));
      waitForEnds(*host, 1);
      return;
    }
    const bool family = journey == Journey::FamilyLink;
    SessionState::shared().update([&](SessionValues& v) {
      v.AUTHFLG = family ? "8" : "1";
      if (family) {
        v.VEMRAID = "VR1000000001";
        v.SELFCNO = "D0012345";
        v.MYNAME = "佐藤　花子";
        v.LINKNAME = "山田　太郎";
      }
    });
    CohortCheck check(transport, host);
    check.checkCohortNo({"VAV100001", "19800315", std::nullopt});
    waitForEnds(*host, 1);
    ASSERT_EQ(host->screens(), std::vector<std::string>{"ConfirmSegue"});
    RegistrationChain chain(transport, host);
    chain.registUserData(makeAuthCertificate("DODAR TEST YAMADA-TARO"),
                         {"山田　太郎", "19800315", "1", "東京都千代田区千代田１－１", "ヤマダ　タロウ", "taro@example.jp",
                          "0312345678", "VAV100001"});
    waitForEnds(*host, 2);
  }

  std::unique_ptr<sim::ServerSim> server;
};

TEST_F(DroppedConnection, ARequestOnAReusedConnectionReachesTheServerOnceAndItsStepDecides) {
  const std::vector<Case> cases{
      {"sign-in: authentication confirmation after the certificate upload", Journey::SignIn, endpoint::kAuthConfirm,
       endpoint::kCertificateAuthentication, true},
      {"sign-in: terms-log check after the registration check", Journey::SignIn, endpoint::kCheckLoginKiyaku, endpoint::kCheckRegist,
       false},
      {"registration: extension write after the registration", Journey::Registration, endpoint::kWriteUserExtension,
       endpoint::kUserIDRegistEx2, false},
      {"registration: terms check after the cohort number check", Journey::Registration, endpoint::kCheckKiyaku,
       endpoint::kCheckCohortV2, false},
      {"family link: partner-service join after the registration", Journey::FamilyLink, endpoint::kUserIDJoin,
       endpoint::kUserIDRegistEx2, false},
      {"family link: cohort link after the cohort number check", Journey::FamilyLink, endpoint::kLinkCohortNo,
       endpoint::kCheckCohortV2, false},
      {"family link: parent link after the cohort link", Journey::FamilyLink, endpoint::kLinkParentV2, endpoint::kLinkCohortNo, false},
  };
  for (const auto& c : cases) {
    for (const char* fault : {"close", "reset"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + fault);
      SessionState::shared().reset();
      server->clearRecord();
      server->clearScenarios();
      server->setScenario(c.dropped, sim::scenarioFromJson({{"fault", fault}, {"times", 1}}));
      auto host = std::make_shared<RecordingHost>();
      run(c.journey, host);
      if (HasFatalFailure()) return;

      std::map<std::string, int> arrivals;
      for (const auto& e : server->record()) ++arrivals[e.path.substr(1)];
      for (const auto& [path, count] : arrivals) EXPECT_EQ(count, 1) << path << " arrived more than once";
      const auto dropped = server->record(c.dropped);
      const auto before = server->record(c.rides);
      ASSERT_FALSE(dropped.empty());
      ASSERT_FALSE(before.empty());
      EXPECT_EQ(dropped.front().fault, fault);
      EXPECT_EQ(dropped.front().clientPort, before.back().clientPort) << "not on the connection left open";

      const auto pages = host->pages();
      if (c.stops) {
        EXPECT_EQ(host->alerts(), std::vector<std::string>{kCommunicationFailed});
        EXPECT_TRUE(pages.empty());
      } else {
        EXPECT_TRUE(host->alerts().empty());
        ASSERT_EQ(pages.size(), 1u);
        if (c.journey == Journey::SignIn) {
          EXPECT_EQ(pages[0].rfind(kMyPage, 0), 0u) << pages[0];
        } else {
          EXPECT_EQ(pages[0], c.journey == Journey::FamilyLink ? kFinishLink : kFinish);
        }
      }
    }
  }
}

}  // namespace
}  // namespace dodar::test
