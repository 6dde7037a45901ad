// The cohort number check over real TLS against the server simulator: every fixture answer in
// both modes, the mismatch count, and every fault class, with what the participant sees and what
// the server received.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/Deployment.h"
#include "net/CohortCheck.h"
#include "net/HttpTransport.h"
#include "sim/servers/ServerSim.h"
#include "tests/support/EntryMessages.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/ServerMessages.h"
#include "tests/support/TestSupport.h"

namespace dodar::test {
namespace {

using namespace std::chrono_literals;
using sim::ServerKind;

const std::string kConfirm = "ConfirmSegue";
const std::string kPath = std::string("/") + sim::kCheckCohortV2;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The real transport; it remembers the time-out each request asked for and can shorten it, so a
// reply slower than the time-out needs no ten-second wait.
class WatchedTransport : public HttpTransport {
 public:
  explicit WatchedTransport(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}
  void post(HttpRequest request, std::function<void(HttpReply)> done) override {
    {
      std::lock_guard lock(mutex_);
      timeouts_.push_back(request.timeout);
      if (cap_.count() > 0 && request.timeout > cap_) request.timeout = cap_;
    }
    inner_->post(std::move(request), std::move(done));
  }
  void capTimeouts(std::chrono::seconds cap) {
    std::lock_guard lock(mutex_);
    cap_ = cap;
  }
  std::vector<std::chrono::seconds> timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }

 private:
  std::shared_ptr<HttpTransport> inner_;
  mutable std::mutex mutex_;
  std::chrono::seconds cap_{0};
  std::vector<std::chrono::seconds> timeouts_;
};

class CohortCheckTest : public ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    server = std::make_unique<sim::ServerSim>();
    CurlTransportOptions t;
    t.trustedCaPem = readFile(DODAR_TESTPKI_DIR "/ca.pem");
    t.connectTo.push_back(std::string(deployment::kNorlHost) +
                          ":443:127.0.0.1:" + std::to_string(server->port(ServerKind::Dodar)));
    transport = std::make_shared<WatchedTransport>(makeCurlTransport(t));
  }

  void TearDown() override {
    check.reset();
    transport.reset();
    server.reset();
    ServicesFixture::TearDown();
  }

  // A new entry screen on the same servers and transport.
  void screen(const std::string& authflg) {
    check.reset();
    server->clearScenarios();
    server->clearRecord();
    SessionState::shared().update([&](SessionValues& v) { v.AUTHFLG = authflg; });
    host = std::make_shared<RecordingHost>();
    check = std::make_unique<CohortCheck>(transport, host);
    shown = 0;
  }

  // One press of "next" that passed the screen's checks, to the end of the check. No request may
  // follow the end.
  void press(const std::string& cohort, const std::string& birth) {
    const int before = host->endedCount();
    check->checkCohortNo({cohort, birth, shown});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (host->endedCount() == before && std::chrono::steady_clock::now() < deadline) mainQueue->waitAndDrain(50);
    ASSERT_EQ(host->endedCount(), before + 1) << "the check did not end";
    shown = check->qrmissmatch();
    const std::size_t received = server->record().size();
    std::this_thread::sleep_for(100ms);
    mainQueue->drain();
    EXPECT_EQ(server->record().size(), received) << "a request after the check ended";
    for (const auto& e : server->record()) EXPECT_TRUE(e.accepted()) << e.path << ": " << e.error;
  }

  std::unique_ptr<sim::ServerSim> server;
  std::shared_ptr<WatchedTransport> transport;
  std::shared_ptr<RecordingHost> host;
  std::unique_ptr<CohortCheck> check;
  OptInt shown;
};

struct FixtureCase {
  std::string cohort;
  std::string birth;
  std::optional<std::string> alert;        // registration; nullopt: the confirmation screen
  std::optional<std::string> familyAlert;  // mode "8"
};

TEST_F(CohortCheckTest, EveryFixtureAnswerInBothModes) {
  const std::vector<FixtureCase> cases = {
      {"VAV100001", "19800315", std::nullopt, std::nullopt}, {"VAV100002", "19921105", std::nullopt, std::nullopt},
      {"QRV100001", "19800315", std::nullopt, std::nullopt}, {"VAV200001", "19800315", kMsgAlready, std::nullopt},
      {"VAV300001", "19800315", kMsgError1, kMsgError1},     {"VAV999999", "19800315", kMsgError2, kMsgError2},
      {"VAV100001", "19800316", kMsgError3, kMsgError3},     {"VAV300004", "19800315", kMsgError4, kMsgError4},
      {"VAV300005", "19800315", kMsgError6, std::nullopt},   {"VAV300006", "19800315", kMsgError0, kMsgError0},
      {"VAV300007", "19800315", kMsgError7, kMsgError7},     {"VAV300008", "19800315", kMsgError8, kMsgError8},
  };
  for (const std::string authflg : {"1", "2", "8"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.cohort + " " + c.birth + ", AUTHFLG " + authflg);
      screen(authflg);
      press(c.cohort, c.birth);
      const auto expected = authflg == "8" ? c.familyAlert : c.alert;
      if (expected) {
        EXPECT_EQ(host->alerts(), std::vector<std::string>{*expected});
        EXPECT_TRUE(host->screens().empty());
      } else {
        EXPECT_TRUE(host->alerts().empty()) << host->alerts().front();
        EXPECT_EQ(host->screens(), std::vector<std::string>{kConfirm});
      }
      const auto record = server->record();
      ASSERT_EQ(record.size(), 1u);
      EXPECT_EQ(record[0].path, kPath);
      EXPECT_EQ(record[0].fieldNames(), (std::vector<std::string>{"cohort_no", "birth_ym", "linkflg"}));
      EXPECT_EQ(record[0].field("cohort_no"), c.cohort);
      EXPECT_EQ(record[0].field("birth_ym"), c.birth);
      EXPECT_EQ(record[0].field("linkflg"), authflg == "8" ? "1" : "0");
    }
  }
  for (const auto timeout : transport->timeouts()) EXPECT_EQ(timeout, 10s);
}

TEST_F(CohortCheckTest, FiveMismatchesOnOneScreen) {
  screen("1");
  for (int i = 0; i < 6; ++i) press("VAV100002", "19921106");
  EXPECT_EQ(host->alerts(), (std::vector<std::string>{kMsgError3, kMsgError3, kMsgError3, kMsgError3, msgError5(), msgError5()}));
  EXPECT_EQ(shown, 4);
  // The right date of birth still goes through on the same screen.
  press("VAV100002", "19921105");
  EXPECT_EQ(host->screens(), std::vector<std::string>{kConfirm});
  EXPECT_EQ(server->record().size(), 7u);
}

struct FaultCase {
  const char* what;
  nlohmann::json scenario;
  std::string alert;
};

TEST_F(CohortCheckTest, EveryFaultShowsItsMessageAndNeverMovesOn) {
  const std::vector<FaultCase> cases = {
      {"connection reset", {{"fault", "reset"}}, kCommunicationFailed},
      {"body shorter than announced", {{"fault", "short_body"}}, kCommunicationFailed},
      {"slower than the time-out", {{"delay_ms", 4000}}, kCommunicationFailed},
      {"HTTP 500 page", {{"fault", "http500"}}, kRegistrationError},
      {"not JSON", {{"fault", "not_json"}}, kRegistrationError},
      {"not UTF-8", {{"fault", "not_utf8"}}, kRegistrationError},
      {"not an object", {{"fault", "not_object"}}, kRegistrationError},
      {"truncated JSON", {{"fault", "truncated"}}, kRegistrationError},
      {"no result", {{"set", {{"result", nullptr}}}}, kRegistrationError},
      {"result not text", {{"set", {{"result", 0}}}}, kRegistrationError},
      {"unknown result", {{"set", {{"result", "MAINTENANCE"}}}}, kRegistrationError + "MAINTENANCE"},
      {"ERROR without a code", {{"set", {{"result", "ERROR"}, {"error", nullptr}}}}, kMsgError0},
  };
  transport->capTimeouts(2s);
  for (const std::string authflg : {"1", "8"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", AUTHFLG " + authflg);
      screen(authflg);
      server->setScenario(sim::kCheckCohortV2, sim::scenarioFromJson(c.scenario));
      press("VAV100001", "19800315");
      EXPECT_EQ(host->alerts(), std::vector<std::string>{c.alert});
      EXPECT_TRUE(host->screens().empty());
    }
  }
  // A reply of more than a megabyte is read like any other.
  screen("1");
  server->setScenario(sim::kCheckCohortV2, sim::scenarioFromJson({{"fault", "huge"}}));
  press("VAV100001", "19800315");
  EXPECT_TRUE(host->alerts().empty());
  EXPECT_EQ(host->screens(), std::vector<std::string>{kConfirm});
}

TEST_F(CohortCheckTest, AnUntrustedServerIsAFailedTransfer) {
  server.reset();
  sim::ServerSimOptions options;
  options.cert = sim::CertChoice::Untrusted;
  server = std::make_unique<sim::ServerSim>(options);
  CurlTransportOptions t;
  t.trustedCaPem = readFile(DODAR_TESTPKI_DIR "/ca.pem");
  t.connectTo.push_back(std::string(deployment::kNorlHost) + ":443:127.0.0.1:" + std::to_string(server->port(ServerKind::Dodar)));
  transport = std::make_shared<WatchedTransport>(makeCurlTransport(t));
  screen("1");
  press("VAV100001", "19800315");
  EXPECT_EQ(host->alerts(), std::vector<std::string>{kCommunicationFailed});
  EXPECT_TRUE(host->screens().empty());
  EXPECT_TRUE(server->record().empty());
}

}  // namespace
}  // namespace dodar::test
