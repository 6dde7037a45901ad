// The cohort number check over real TLS against the server simulator: every fixture answer in
// both modes, the mismatch count, and every fault class, with what the participant sees and what
// the server received.
#include <gtest/gtest.h>

#include "core/Deployment.h"
#include "net/CohortCheck.h"
#include "net/HttpTransport.h"
#include "sim/servers/ServerSim.h"
#include "tests/support/EntryMessages.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/ServerMessages.h"
#include "tests/support/SimServerFixture.h"
#include "tests/support/SimTransport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ServerAddresses.h"

namespace dodar::test {
namespace {

using namespace std::chrono_literals;
using sim::ServerKind;

const std::string kConfirm = "ConfirmSegue";
const std::string kPath = std::string("/") + endpoint::kCheckCohortV2;

// The fixture uses TimeoutWatchingTransport, which lists the time-out of each request in order and
// can cap those time-outs for the fault cases.
class CohortCheckTest : public SimServerFixture<TimeoutWatchingTransport> {
 protected:

  void TearDown() override {
    // The check is destroyed before the base fixture's teardown runs, so it never outlives
    // anything that teardown ends.
    check.reset();
    SimServerFixture<TimeoutWatchingTransport>::TearDown();
  }

  // A new entry screen on the same servers and transport.
  void screen(const std::string& authflg) {
    // The old check goes first. Then the server's scenarios and record are cleared, so each case
    // starts with no fault and an empty record.
    check.reset();
    server->clearScenarios();
    server->clearRecord();
    // AUTHFLG is set in the shared session before the check is built. The request's linkflg
    // follows it: "8" sends "1", and every other mode sends "0".
    SessionState::shared().update([&](SessionValues& v) { v.AUTHFLG = authflg; });
    host = std::make_shared<RecordingHost>();
    check = std::make_unique<CohortCheck>(transport, host);
    // A new screen starts with no mismatch count. The first press passes shown unset.
    shown = 0;
  }

  // One press of "next" that passed the screen's checks, to the end of the check. No request may
  // follow the end: once every reply is handled, the count sent is the count at the end.
  void press(const std::string& cohort, const std::string& birth) {
    // The count is taken before the press, so the wait sees this press's end and not an earlier
    // one.
    const int before = host->endedCount();
    check->checkCohortNo({cohort, birth, shown});
    ASSERT_TRUE(runUntil(*mainQueue, [&] { return host->endedCount() > before; })) << "the check did not end";
    // Exactly one end per press, even if the wait ran past a second report.
    ASSERT_EQ(host->endedCount(), before + 1);
    // The check's mismatch count goes back into the next press, as the screen would pass it on.
    shown = check->qrmissmatch();
    // Any post made after the end would raise posted() once the transport goes idle, so the count
    // is compared after settling.
    const std::size_t sent = transport->posted();
    ASSERT_TRUE(settle(*mainQueue, [this] { return transport->idle(); }));
    EXPECT_EQ(transport->posted(), sent) << "a request after the check ended";
    for (const auto& e : server->record()) EXPECT_TRUE(e.accepted()) << e.path << ": " << e.error;
  }

  std::shared_ptr<RecordingHost> host;
  std::unique_ptr<CohortCheck> check;
  OptInt shown;
};

// The alert is for modes 1 and 2, and familyAlert is for mode 8. nullopt means no alert and a move
// to the confirmation screen.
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
      // For example, VAV200001 shows kMsgAlready in modes 1 and 2, but in mode 8 it moves on to
      // kConfirm.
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
      // The field names are compared in order, so the request carries exactly these three fields.
      EXPECT_EQ(record[0].fieldNames(), (std::vector<std::string>{"cohort_no", "birth_ym", "linkflg"}));
      EXPECT_EQ(record[0].field("cohort_no"), c.cohort);
      EXPECT_EQ(record[0].field("birth_ym"), c.birth);
      EXPECT_EQ(record[0].field("linkflg"), authflg == "8" ? "1" : "0");
    }
  }
  // No time-out was capped here, so every request of the test was sent with a 10 s limit.
  for (const auto timeout : transport->timeoutsInOrder()) EXPECT_EQ(timeout, 10s);
}

TEST_F(CohortCheckTest, FiveMismatchesOnOneScreen) {
  screen("1");
  // Six presses with the wrong birth date: the first four show kMsgError3, and the fifth and sixth
  // show msgError5(). The count handed back stays at 4.
  for (int i = 0; i < 6; ++i) press("VAV100002", "19921106");
  EXPECT_EQ(host->alerts(), (std::vector<std::string>{kMsgError3, kMsgError3, kMsgError3, kMsgError3, msgError5(), msgError5()}));
  EXPECT_EQ(shown, 4);
  // The right date of birth still goes through on the same screen.
  press("VAV100002", "19921105");
  EXPECT_EQ(host->screens(), std::vector<std::string>{kConfirm});
  // All seven presses, including those that showed msgError5(), reached the server.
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
  // With time-outs capped at 2 s, the 4000 ms delay case is longer than the limit and ends as a
  // communication failure without waiting 10 s.
  transport->capTimeouts(2s);
  for (const std::string authflg : {"1", "8"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", AUTHFLG " + authflg);
      screen(authflg);
      server->setScenario(endpoint::kCheckCohortV2, sim::scenarioFromJson(c.scenario));
      press("VAV100001", "19800315");
      EXPECT_EQ(host->alerts(), std::vector<std::string>{c.alert});
      EXPECT_TRUE(host->screens().empty());
    }
  }
  // A reply of more than a megabyte is read like any other.
  screen("1");
  // A reply of more than a megabyte still passes through to the confirmation screen.
  server->setScenario(endpoint::kCheckCohortV2, sim::scenarioFromJson({{"fault", "huge"}}));
  press("VAV100001", "19800315");
  EXPECT_TRUE(host->alerts().empty());
  EXPECT_EQ(host->screens(), std::vector<std::string>{kConfirm});
}

TEST_F(CohortCheckTest, AnUntrustedServerIsAFailedTransfer) {
  // The fixture's server is replaced by one whose certificate the test CA does not vouch for, and
  // the transport is rebuilt for its address. The TLS handshake fails before any request is
  // recorded, so the record stays empty.
  server.reset();
  sim::ServerSimOptions options;
  options.cert = sim::CertChoice::Untrusted;
  server = std::make_unique<sim::ServerSim>(options);
  transport = std::make_shared<TimeoutWatchingTransport>(makeCurlTransport(simTransportOptions(*server)));
  screen("1");
  press("VAV100001", "19800315");
  EXPECT_EQ(host->alerts(), std::vector<std::string>{kCommunicationFailed});
  EXPECT_TRUE(host->screens().empty());
  EXPECT_TRUE(server->record().empty());
}

}  // namespace
}  // namespace dodar::test
