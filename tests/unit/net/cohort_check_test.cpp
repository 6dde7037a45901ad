// The cohort number check over a scripted transport: the request, every reply of the decision
// table in both modes, the mismatch count, and every way a reply can be unusable.
#include <gtest/gtest.h>

#include "tests/support/ServerAddresses.h"
#include "net/CohortCheck.h"
#include "tests/support/EntryMessages.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/ServerMessages.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ScriptedTransport.h"

namespace dodar {
namespace {

using test::jsonReply;

// The check's endpoint path, appended to test::dodarBase() in the URL the request must use.
const std::string kPath = test::endpoint::kCheckCohortV2;
// The screen the host must be asked to open when a reply lets the entry go on.
const std::string kConfirm = "ConfirmSegue";

class CohortCheckTest : public test::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    fresh();
  }

  // A new entry screen: its own check, host and transport.
  void fresh() {
    // The old check is destroyed before the members are replaced, so each fresh screen starts with
    // a new check, host and transport and nothing recorded.
    check.reset();
    transport = std::make_shared<test::ScriptedTransport>();
    host = std::make_shared<test::RecordingHost>();
    check = std::make_unique<CohortCheck>(transport, host);
  }

  // Writes AUTHFLG into the shared session state, which the check reads; it is separate from
  // fresh(), so a test sets it after.
  void mode(const std::string& authflg) {
    SessionState::shared().update([&](SessionValues& v) { v.AUTHFLG = authflg; });
  }

  // One press of "next" that reached the check, run to its end on the manual main queue.
  void press(CohortCheckInput input = {"VAV123456", "19800101", 0}) {
    // Counting ended calls before and after makes every press assert that the check ended exactly
    // once.
    const int before = host->endedCount();
    check->checkCohortNo(std::move(input));
    // Runs the main queue until the transport is idle, failing the test if it never settles.
    ASSERT_TRUE(test::settle(*mainQueue, [this] { return transport->idle(); }));
    ASSERT_EQ(host->endedCount(), before + 1) << "the check did not end once";
  }

  std::unique_ptr<CohortCheck> check;
  std::shared_ptr<test::ScriptedTransport> transport;
  std::shared_ptr<test::RecordingHost> host;
};

TEST_F(CohortCheckTest, SendsTheThreeFieldsToTheApplicationServer) {
  // AUTHFLG "8" is the only mode sent with linkflg 1; "1", "2", the empty value and "7" all send
  // 0.
  for (const auto& [authflg, linkflg] :
       std::vector<std::pair<std::string, std::string>>{{"1", "0"}, {"2", "0"}, {"8", "1"}, {"", "0"}, {"7", "0"}}) {
    SCOPED_TRACE("AUTHFLG " + authflg);
    fresh();
    mode(authflg);
    transport->answer(kPath, jsonReply(R"({"result":"SUCCESS"})"));
    // Captures the console while the request and reply are logged, for the three lines checked
    // below.
    test::LogCapture console;
    press({"QRV000123", "昭和55年1月1日", 0});
    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, test::dodarBase() + kPath);
    // A 10 s timeout and a single Content-Type header naming the multipart boundary.
    EXPECT_EQ(requests[0].timeout, std::chrono::seconds(10));
    ASSERT_EQ(requests[0].headers.size(), 1u);
    EXPECT_EQ(requests[0].headers[0].first, "Content-Type");
    EXPECT_EQ(requests[0].headers[0].second, "multipart/form-data; charset=UTF-8; boundary=*****");
    // The body is parsed back into fields; a body that is not valid multipart fails the test here.
    const auto fields = test::readMultipart(requests[0].body);
    ASSERT_TRUE(fields);
    // No system code, no API key: only the three fields, in this order.
    EXPECT_EQ(test::fieldsText(*fields), "cohort_no=QRV000123\nbirth_ym=昭和55年1月1日\nlinkflg=" + linkflg + "\n");
    EXPECT_TRUE(console.contains("-- header --"));
    EXPECT_TRUE(console.contains("-- body --"));
    EXPECT_TRUE(console.contains("*** レスポンス ***"));
  }
}

// One reply and the alert it should give; in a row with familyDiffers set, mode "8" expects
// familyAlert instead, and nullopt there means the confirmation screen opens.
struct ReplyCase {
  const char* what;
  HttpReply reply;
  std::optional<std::string> alert;  // nullopt: the confirmation screen opens
  std::optional<std::string> familyAlert = {};
  bool familyDiffers = false;  // true: mode "8" expects familyAlert
};

TEST_F(CohortCheckTest, EveryReplyGivesItsOutcomeInBothModes) {
  // Prefix of the alert for a result the table does not know, with the result text appended:
  // "PENDING" gives regError + "PENDING".
  const std::string regError = test::kRegistrationError;
  auto j = [](std::string_view body) { return jsonReply(body); };
  // Rows cover each result and error code, codes outside the table or not text, bodies that are
  // not a JSON object with a text result, and transfers that failed or timed out.
  const std::vector<ReplyCase> cases = {
      {"SUCCESS", j(R"({"result":"SUCCESS"})"), std::nullopt},
      {"SUCCESS with an error code beside it", j(R"({"result":"SUCCESS","error":"003"})"), std::nullopt},
      {"ALREADY", j(R"({"result":"ALREADY"})"), test::kMsgAlready, std::nullopt, true},
      {"001", j(R"({"result":"ERROR","error":"001"})"), test::kMsgError1},
      {"002", j(R"({"result":"ERROR","error":"002"})"), test::kMsgError2},
      {"003", j(R"({"result":"ERROR","error":"003"})"), test::kMsgError3},
      {"004", j(R"({"result":"ERROR","error":"004"})"), test::kMsgError4},
      {"005", j(R"({"result":"ERROR","error":"005"})"), test::kMsgError6, std::nullopt, true},
      {"006, not in the table", j(R"({"result":"ERROR","error":"006"})"), test::kMsgError0},
      {"007", j(R"({"result":"ERROR","error":"007"})"), test::kMsgError7},
      {"008", j(R"({"result":"ERROR","error":"008"})"), test::kMsgError8},
      {"empty code", j(R"({"result":"ERROR","error":""})"), test::kMsgError0},
      {"ERROR without a code", j(R"({"result":"ERROR"})"), test::kMsgError0},
      {"ERROR with a numeric code", j(R"({"result":"ERROR","error":3})"), test::kMsgError0},
      {"unknown result", j(R"({"result":"PENDING","error":"001"})"), regError + "PENDING"},
      {"lower-case success", j(R"({"result":"success"})"), regError + "success"},
      {"empty result", j(R"({"result":""})"), regError},
      {"indented JSON with escapes", j("{\n  \"error\" : \"\\u0030\\u0030\\u0032\",\n  \"result\" : \"ERROR\"\n}\n"),
       test::kMsgError2},
      {"not JSON", j("<html><body>Internal Server Error</body></html>"), regError},
      {"HTTP 500 with a page", jsonReply("<html>500</html>", 500), regError},
      {"empty body", j(""), regError},
      {"truncated JSON", j(R"({"result":"SUCC)"), regError},
      {"not UTF-8", j("{\"result\":\"\xff\xfe\"}"), regError},
      {"not an object", j(R"(["SUCCESS"])"), regError},
      {"a bare text", j(R"("SUCCESS")"), regError},
      {"no result", j(R"({"error":"001"})"), regError},
      {"result not text", j(R"({"result":1})"), regError},
      {"result null", j(R"({"result":null})"), regError},
      {"transfer failed", test::transferFailure("Connection reset by peer"), test::kCommunicationFailed},
      {"timed out", test::transferFailure("Operation timed out after 10000 milliseconds"), test::kCommunicationFailed},
  };
  // Every row runs in mode "1" and in mode "8".
  for (const std::string authflg : {"1", "8"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", AUTHFLG " + authflg);
      fresh();
      mode(authflg);
      transport->answer(kPath, c.reply);
      press();
      // Example: ALREADY has familyDiffers set and familyAlert nullopt, so mode "8" expects the
      // confirmation screen while mode "1" expects kMsgAlready.
      const auto expected = (authflg == "8" && c.familyDiffers) ? c.familyAlert : c.alert;
      // A failure alerts once and opens no screen; a success alerts nothing and opens only the
      // confirmation screen.
      if (expected) {
        EXPECT_EQ(host->alerts(), std::vector<std::string>{*expected});
        EXPECT_TRUE(host->screens().empty()) << "moved on after a failure";
      } else {
        EXPECT_TRUE(host->alerts().empty()) << host->alerts().front();
        EXPECT_EQ(host->screens(), std::vector<std::string>{kConfirm});
      }
      // No row opens a page or terminates the application.
      EXPECT_TRUE(host->pages().empty());
      EXPECT_EQ(host->terminated(), 0);
    }
  }
}

TEST_F(CohortCheckTest, FourMismatchesThenTheContactDesk) {
  transport->answer(kPath, jsonReply(R"({"result":"ERROR","error":"003"})"));
  OptInt shown = 0;  // the screen's count, handed in and taken back as the screen does
  // Each press hands in the count taken back from the last: presses with 0, 1, 2 and 3 get
  // kMsgError3 and raise it to 4; the fifth and sixth hand in 4, get the contact-desk alert, and
  // the count stays 4.
  for (int press = 0; press < 6; ++press) {
    this->press({"VAV123456", "19800101", shown});
    shown = check->qrmissmatch();
  }
  const std::vector<std::string> expected{test::kMsgError3, test::kMsgError3,  test::kMsgError3,
                                          test::kMsgError3, test::msgError5(), test::msgError5()};
  EXPECT_EQ(host->alerts(), expected);
  EXPECT_EQ(shown, 4);
  EXPECT_TRUE(host->screens().empty());
  // The contact-desk message carries the deployment's telephone number on its own line.
  EXPECT_NE(test::msgError5().find("（TEL）" + std::string(deployment::kContactTel) + "\n"), std::string::npos);
}

TEST_F(CohortCheckTest, OnlyMismatchesCountAndTheScreensCountIsWhatCounts) {
  // Other replies between mismatches leave the count alone.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {R"({"result":"ERROR","error":"003"})", test::kMsgError3},
      {R"({"result":"ERROR","error":"002"})", test::kMsgError2},
      {R"({"result":"ERROR","error":"003"})", test::kMsgError3},
      {"not json", test::kRegistrationError},
  };
  OptInt shown = 0;
  // 003 raises the count to 1, 002 leaves it, 003 raises it to 2, and an unparsable body leaves
  // it, so it ends at 2.
  for (const auto& [body, alert] : replies) {
    transport->answer(kPath, jsonReply(body));
    press({"VAV123456", "19800101", shown});
    shown = check->qrmissmatch();
    EXPECT_EQ(host->alerts().back(), alert);
  }
  EXPECT_EQ(shown, 2);

  // A new entry screen starts from nothing; a screen that has shown four already gets the desk.
  transport->answer(kPath, jsonReply(R"({"result":"ERROR","error":"003"})"));
  // A count of 4 handed in gives the desk alert at once and stays 4; a count of 0 counts this
  // mismatch as 1; no count at all behaves as 0.
  press({"VAV123456", "19800101", 4});
  EXPECT_EQ(host->alerts().back(), test::msgError5());
  EXPECT_EQ(check->qrmissmatch(), 4);
  press({"VAV123456", "19800101", 0});
  EXPECT_EQ(host->alerts().back(), test::kMsgError3);
  EXPECT_EQ(check->qrmissmatch(), 1);
  press({"VAV123456", "19800101", std::nullopt});
  EXPECT_EQ(host->alerts().back(), test::kMsgError3);
  EXPECT_EQ(check->qrmissmatch(), 1);
}

TEST_F(CohortCheckTest, AbsentValuesAreNeverSent) {
  // A missing cohort number, a missing birth value and the third cohort value each send nothing
  // and alert the registration error.
  for (const CohortCheckInput& input :
       {CohortCheckInput{std::nullopt, "19800101", 0}, CohortCheckInput{"VAV123456", std::nullopt, 0},
        CohortCheckInput{"VAV--*****", "19800101", 0}}) {
    fresh();
    transport->answer(kPath, jsonReply(R"({"result":"SUCCESS"})"));
    press(input);
    EXPECT_TRUE(transport->requests().empty());
    EXPECT_EQ(host->alerts(), std::vector<std::string>{test::kRegistrationError});
    EXPECT_TRUE(host->screens().empty());
  }
}

TEST_F(CohortCheckTest, TheScreenGoingAwayMidCheckIsQuiet) {
  transport->answer(kPath, jsonReply(R"({"result":"SUCCESS"})"));
  transport->hold(kPath);
  check->checkCohortNo({"VAV123456", "19800101", 0});
  // Waits until the request is parked in the transport, so the check is destroyed with its request
  // in flight.
  ASSERT_TRUE(test::runUntil(*mainQueue, [this] { return transport->parked() == 1; }));
  check.reset();
  // The reply comes after the check is gone: it opens no screen, alerts nothing, and the host is
  // never told the check ended.
  transport->release(kPath);
  ASSERT_TRUE(test::settle(*mainQueue, [this] { return transport->idle(); }));
  EXPECT_TRUE(host->screens().empty());
  EXPECT_TRUE(host->alerts().empty());
  EXPECT_EQ(host->endedCount(), 0);
}

}  // namespace
}  // namespace dodar
