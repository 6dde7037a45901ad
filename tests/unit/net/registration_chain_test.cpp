// The confirmation screen's chain over a scripted transport: every request's fields, and one table
// of outcomes per step of both the normal chain and the family link.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/ServerAddresses.h"
#include "net/RegistrationChain.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/ServerMessages.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ScriptedTransport.h"

namespace dodar {
namespace {

using test::jsonReply;
using test::kCommunicationFailed;
using test::kRegistrationError;
using test::transferFailure;

using namespace test::registrationSteps;

// Fills the 15-character user_id span at characters 28–42 exactly, so the fixed-position reading
// finds it whole.
const std::string kId = "V20240000000042";                                                     // 15 characters
// Fills the 64-character Hash span at characters 53–116; the upper-case tail means each equality
// check also shows the case came through unchanged.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";  // 64
// Mode "8" starts with this as the session's VEMRAID, and it differs from kId, so a request's
// fields show which of the two accounts it names.
const std::string kPortalId = "V-PORTAL-PARENT";

// Goes out as the registration's file part and comes back from bCert(); the normal-mode test also
// finds its hex form in the log between two lines of stars.
const Bytes kCert{0x30, 0x82, 0x01, 0x0A, 0x0D, 0x0A, 0x2D, 0x2D, 0x00, 0xFF};

// A reply laid out for the fixed positions: result at characters 13–14, user_id at 28–42 and Hash
// at 53–116, and valid JSON besides (the servers write "\r\n" and compact JSON instead of the
// two spaces).
std::string layoutReply(const std::string& result, const std::string& id = kId, const std::string& hash = kHash,
                        const std::string& resultKey = "result") {
  // Worked positions for resultKey "result": the prefix {"result":  " is 13 characters, so the
  // result sits at 13–14, user_id at 28–42 and Hash at 53–116, 119 characters in all; another
  // resultKey keeps these positions only if it also has six letters, as "status" does.
  return "{\"" + resultKey + "\":  \"" + result + "\",\"user_id\":\"" + id + "\",\"Hash\":\"" + hash + "\"}";
}
// The same layout, but not JSON: only the positions can be read.
std::string fixedOnlyReply(const std::string& result, const std::string& id = kId, const std::string& hash = kHash) {
  // Swapping the opening brace for 'X' breaks the JSON while every character keeps its position.
  return "X" + layoutReply(result, id, hash).substr(1);
}

// Gives a transferred reply with a raw byte body, for bodies that are not valid UTF-8 and so
// cannot come from a string built for jsonReply.
HttpReply bytesReply(Bytes body, long status = 200) {
  HttpReply r;
  r.transferred = true;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The requests' expected fields show where each value goes: name, birth date, gender, address and
// kana to the registration; the cohort number, mail and telephone to the extension and link steps.
ConfirmationValues confirmed() {
  return {"山田 太郎", "19800123", "1", "東京都千代田区千代田1-1", "ヤマダ タロウ", "taro@example.jp", "0312345678", "VAV123456"};
}

// What a step's reply leads to.
enum class Then {
  goesOn,       // the next step follows
  asOnSuccess,  // a failed transfer that the chain treats like success
  stops,        // the attempt ends with the alert
};
// One row of a step table; alert is the single message expected when then is Then::stops, and the
// other two outcomes expect no alert at all.
struct StepCase {
  std::string what;
  HttpReply reply;
  Then then;
  std::string alert;  // for Then::stops
};

// mainQueue comes from ServicesFixture; every attempt gets its own transport and host, so recorded
// paths and alerts never carry over between cases.
class RegistrationChainTest : public test::ServicesFixture {
 protected:
  // The chain is declared after the transport and host it is built over, so it is constructed last
  // and destroyed first.
  struct Attempt {
    std::shared_ptr<test::ScriptedTransport> transport = std::make_shared<test::ScriptedTransport>();
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    std::unique_ptr<RegistrationChain> chain = std::make_unique<RegistrationChain>(transport, host);
  };

  // A fresh session as the launch URL leaves it in the mode, and every server answering success.
  std::unique_ptr<Attempt> attempt(const std::string& mode) {
    // Resets first so the values a previous case wrote, such as the VEMRAID stored once a finish
    // page opened, do not reach this attempt.
    SessionState::shared().reset();
    SessionState::shared().update([&](SessionValues& v) {
      v.AUTHFLG = mode;
      // Only the family link reads the portal account and these names, so only mode "8" gets them.
      if (mode == "8") {
        v.VEMRAID = kPortalId;
        v.SELFCNO = "C-OWN-0001";
        v.MYNAME = "山田 花子";
        v.LINKNAME = "山田 一郎";
      }
    });
    auto a = std::make_unique<Attempt>();
    auto& t = *a->transport;
    // Each server gets its own success word: the registration, extension and join take "00", while
    // the terms check, both cohort links and the parent link take "SUCCESS".
    t.answer(kRegist, jsonReply(layoutReply("00")));
    t.answer(kExtension, jsonReply(R"({"result":"00"})"));
    t.answer(kKiyaku, jsonReply(R"({"result":"SUCCESS"})"));
    t.answer(kLink2, jsonReply(R"({"result":"SUCCESS"})"));
    t.answer(kJoin, jsonReply(R"({"result":"00"})"));
    t.answer(kLink, jsonReply(R"({"result":"SUCCESS"})"));
    t.answer(kParent, jsonReply(R"({"result":"SUCCESS"})"));
    return a;
  }

  // The paths a complete attempt sends, in order; mode "8" replaces the extension write, terms
  // check and cohort link with the join, link and parent link.
  static std::vector<std::string> fullChain(const std::string& mode) {
    if (mode == "8") return {kRegist, kJoin, kLink, kParent};
    return {kRegist, kExtension, kKiyaku, kLink2};
  }
  static std::string finishPage(const std::string& mode) {
    return test::dodarBase() + (mode == "8" ? "app/pc/finish_link.php" : "app/pc/finish.php");
  }

  // Runs the main queue until nothing is left to deliver but held replies.
  void settle(const Attempt& a) { ASSERT_TRUE(test::settle(*mainQueue, [&a] { return a.transport->idle(); })); }
  // Runs until at least n held requests are parked, then settles and checks that no further
  // request was parked meanwhile.
  void settleUntilParked(const Attempt& a, std::size_t n) {
    ASSERT_TRUE(test::runUntil(*mainQueue, [&] { return a.transport->parked() >= n; }));
    settle(a);
    ASSERT_EQ(a.transport->parked(), n);
  }

  // When the body does not parse, the failure is recorded and an empty field list is compared
  // instead, so the case still reports its field mismatch.
  static std::string fieldsText(const HttpRequest& r) {
    auto f = test::readMultipart(r.body);
    EXPECT_TRUE(f) << "body not in the multipart format";
    return test::fieldsText(f.value_or(std::vector<test::Field>{}));
  }

  // One table of a step: all other servers answer success, this one as the case says.
  void runStepTable(const std::string& mode, const std::string& step, const std::vector<StepCase>& cases) {
    // The step must belong to this mode's chain; a step from the other mode fails the table at
    // once.
    const auto chain = fullChain(mode);
    const auto at = std::find(chain.begin(), chain.end(), step);
    ASSERT_NE(at, chain.end());
    // The paths expected when this step stops the attempt: every step up to it. For example, the
    // join in mode "8" gives {kRegist, kJoin}.
    std::vector<std::string> upToStep(chain.begin(), at + 1);
    if (step == kExtension) upToStep = {kRegist, kExtension};
    if (step == kLink2) upToStep = chain;  // the terms check went out beside it

    // A fresh attempt per case restores every other server's success reply and the session the
    // mode starts from.
    for (const auto& c : cases) {
      auto a = attempt(mode);
      a->transport->answer(step, c.reply);
      a->chain->registUserData(kCert, confirmed());
      settle(*a);
      const std::string what = mode + " " + step + ": " + c.what;
      // Whatever the outcome, the host sees exactly one end of the attempt.
      EXPECT_EQ(a->host->endedCount(), 1) << what;
      // goesOn and asOnSuccess are checked alike: both must send the whole chain and open the
      // finish page.
      if (c.then == Then::stops) {
        EXPECT_EQ(a->transport->paths(), upToStep) << what;
        EXPECT_EQ(a->host->alerts(), std::vector<std::string>{c.alert}) << what;
        EXPECT_TRUE(a->host->pages().empty()) << what;
        EXPECT_EQ(a->host->terminated(), 0) << what;
      } else {
        EXPECT_EQ(a->transport->paths(), chain) << what;
        EXPECT_TRUE(a->host->alerts().empty()) << what;
        EXPECT_EQ(a->host->pages(), std::vector<std::string>{finishPage(mode)}) << what;
        EXPECT_EQ(a->host->terminated(), 1) << what;
      }
    }
  }
};

// Modes "1" and "2" take the same path, so both are checked against one expectation.
TEST_F(RegistrationChainTest, NormalModeRegistersWritesTheExtensionLinksAndOpensTheFinishPage) {
  for (const std::string mode : {"1", "2"}) {
    auto a = attempt(mode);
    test::LogCapture log;
    a->chain->registUserData(kCert, confirmed());
    settle(*a);

    const auto requests = a->transport->requests();
    ASSERT_EQ(a->transport->paths(), fullChain(mode));
    // The registration and extension write go to the rurez base; the terms check and cohort link
    // go to the dodar base.
    EXPECT_EQ(requests[0].url, test::rurezBase() + kRegist);
    EXPECT_EQ(requests[1].url, test::rurezBase() + kExtension);
    EXPECT_EQ(requests[2].url, test::dodarBase() + kKiyaku);
    EXPECT_EQ(requests[3].url, test::dodarBase() + kLink2);
    // Only the registration waits 10 seconds; every later request waits 60.
    EXPECT_EQ(requests[0].timeout, std::chrono::seconds(10));
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].timeout, std::chrono::seconds(60));
    for (const auto& r : requests) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].first, "Content-Type");
      EXPECT_EQ(r.headers[0].second, "multipart/form-data; charset=UTF-8; boundary=*****");
    }
    // Only the two rurez requests begin with system_cd and api_key; the dodar requests carry just
    // their own fields.
    const std::string keys = "system_cd=5919\napi_key=" + test::kApiKey + "\n";
    EXPECT_EQ(fieldsText(requests[0]),
              keys +
                  "commonName=山田 太郎\ndateOfBirth=19800123\ngender=1\naddress=東京都千代田区千代田1-1\n"
                  "commonNameKana=ヤマダ タロウ\nmailaddress=taro@example.jp\nauthfile(file)=" +
                  test::toString(kCert) + "\n");
    // The extension write sends the user_id and hash that the registration reply gave, then the
    // cohort number, mail, telephone and kana as extension1 to extension4.
    EXPECT_EQ(fieldsText(requests[1]), keys + "user_id=" + kId + "\nhash=" + kHash +
                                           "\nextension1=VAV123456\nextension2=taro@example.jp\nextension3=0312345678\n"
                                           "extension4=ヤマダ タロウ\n");
    EXPECT_EQ(fieldsText(requests[2]), "cohort_no=VAV123456\n");
    EXPECT_EQ(fieldsText(requests[3]), "cohort_no=VAV123456\nuser_id=" + kId + "\nmail_address=taro@example.jp\nhash=" + kHash +
                                           "\nname=山田 太郎\ngender=1\ntel=0312345678\n");

    EXPECT_EQ(a->host->pages(), std::vector<std::string>{finishPage(mode)});
    EXPECT_EQ(a->host->terminated(), 1);
    EXPECT_TRUE(a->host->alerts().empty());
    EXPECT_EQ(a->host->endedCount(), 1);

    // After success the chain keeps the certificate and the id and hash read from the reply, and
    // the session holds the same id and hash.
    EXPECT_EQ(a->chain->bCert(), kCert);
    EXPECT_EQ(a->chain->strvemraid(), kId);
    EXPECT_EQ(a->chain->strHash(), kHash);
    const auto s = SessionState::shared().snapshot();
    EXPECT_EQ(s.VEMRAID, kId);
    EXPECT_EQ(s.HASH, kHash);

    const auto lines = log.lines();
    const auto pos = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    // The certificate's hex form is logged between two lines of ten stars; pos gives the first
    // match, so the line after it is the hex.
    const auto stars = pos("**********");
    ASSERT_LT(stars + 2, static_cast<long>(lines.size()));
    EXPECT_EQ(lines[stars + 1], bytesConvertToHexstring(kCert));
    EXPECT_EQ(lines[stars + 2], "**********");
    EXPECT_TRUE(log.contains("00"));
    EXPECT_TRUE(log.contains(kId));
    EXPECT_TRUE(log.contains(kHash));
    // Both log lines must be present and in this order; a line that is missing gets the position
    // lines.size(), which the second check rules out.
    EXPECT_LT(pos("利用規約のリビジョン情報の取得"), pos("コホートVEMRAID連携"));
    EXPECT_LT(pos("コホートVEMRAID連携"), static_cast<long>(lines.size()));
    // That log line belongs only to the family link's join, and the other belongs only to a
    // browser that failed to open.
    EXPECT_FALSE(log.contains("連携登録"));
    EXPECT_FALSE(log.contains("ひらけなかった"));
  }
}

TEST_F(RegistrationChainTest, FamilyLinkJoinsLinksTheCohortAndTheParentAndOpensTheLinkFinishPage) {
  auto a = attempt("8");
  ConfirmationValues values = confirmed();
  values.stremail = "";  // the entry screen's hidden rows hand over what they hold
  values.strtel = "";
  test::LogCapture log;
  a->chain->registUserData(kCert, values);
  settle(*a);

  const auto requests = a->transport->requests();
  ASSERT_EQ(a->transport->paths(), fullChain("8"));  // no extension write, no terms check
  EXPECT_EQ(requests[1].url, test::rurezBase() + kJoin);
  EXPECT_EQ(requests[2].url, test::dodarBase() + kLink);
  EXPECT_EQ(requests[3].url, test::dodarBase() + kParent);
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].timeout, std::chrono::seconds(60));

  // An empty mail address still goes out, as an empty field.
  EXPECT_NE(fieldsText(requests[0]).find("\nmailaddress=\nauthfile(file)="), std::string::npos);
  // The join and the parent link name the portal's account the attempt started with, although the
  // registration reply replaced the session's VEMRAID with the new id.
  EXPECT_EQ(fieldsText(requests[1]), "system_cd=5919\napi_key=" + test::kApiKey + "\nlink_flg=1\nuser_id=" + kPortalId +
                                         "\ncombine_user_id=" + kId + "\n");
  // The family link's cohort link names LINKNAME rather than the confirmed name, sends an empty
  // mail address and no telephone field.
  EXPECT_EQ(fieldsText(requests[2]),
            "cohort_no=VAV123456\nuser_id=" + kId + "\nmail_address=\nhash=" + kHash + "\nname=山田 一郎\ngender=1\n");
  // The parent link pairs the session's own cohort number with the confirmed one, and the new id
  // (tid) with the portal account (pid).
  EXPECT_EQ(fieldsText(requests[3]),
            "cohortno=C-OWN-0001\ncohortno_chd=VAV123456\ntid=" + kId + "\npid=" + kPortalId + "\nhash=" + kHash + "\n");
  EXPECT_EQ(SessionState::shared().snapshot().VEMRAID, kId);

  EXPECT_EQ(a->host->pages(), std::vector<std::string>{finishPage("8")});
  EXPECT_EQ(a->host->terminated(), 1);
  EXPECT_TRUE(a->host->alerts().empty());
  EXPECT_EQ(a->host->endedCount(), 1);

  const auto lines = log.lines();
  const auto pos = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  // The join logs the portal account and then the new id between two lines of seven stars.
  const auto join = pos("*******");
  ASSERT_LT(join + 3, static_cast<long>(lines.size()));
  EXPECT_EQ(lines[join + 1], kPortalId);
  EXPECT_EQ(lines[join + 2], kId);
  EXPECT_EQ(lines[join + 3], "*******");
  EXPECT_LT(pos("連携登録"), pos("コホートVEMRAID連携"));
  EXPECT_LT(pos("コホートVEMRAID連携"), static_cast<long>(lines.size()));
  EXPECT_FALSE(log.contains("利用規約のリビジョン情報の取得"));
}

TEST_F(RegistrationChainTest, RegistrationReplies) {
  // The lone byte 0xE9 is not valid UTF-8, so the body cannot be read as text at all.
  const Bytes latin1{'{', '"', 'r', 'e', 's', 'u', 'l', 't', '"', ':', '"', 0xE9, '"', '}'};
  const std::string layout = layoutReply("00");
  // Worked examples: "\r\n" plus the layout with its two spaces erased keeps every position, since
  // 2 + 117 = 119. The 120 zeros put "00" at 13–14, but the JSON's "99" decides. Cutting the fixed
  // layout to 116 characters loses the hash's last character, so the reply stops with "00". A
  // failed transfer alerts communication failure instead of a registration error.
  const std::vector<StepCase> cases{
      {"laid out, 00", jsonReply(layout), Then::goesOn, ""},
      {"laid out, 21 (registered before)", jsonReply(layoutReply("21")), Then::goesOn, ""},
      {"line break and compact JSON", jsonReply("\r\n" + layoutReply("21").erase(10, 2)), Then::goesOn, ""},
      {"line break and cut JSON", jsonReply("\r\n" + layoutReply("00").erase(10, 2).substr(0, 120)), Then::goesOn, ""},
      {"compact JSON, not laid out", jsonReply(R"({"result":"00","user_id":"U-1","Hash":"H-1"})"), Then::goesOn, ""},
      {"indented JSON", jsonReply("{\n  \"result\": \"21\",\n  \"user_id\": \"U-1\",\n  \"Hash\": \"H-1\"\n}\n"), Then::goesOn,
       ""},
      {"fixed layout only", jsonReply(fixedOnlyReply("00")), Then::goesOn, ""},
      {"fixed layout, no result key", jsonReply(layoutReply("21", kId, kHash, "status")), Then::goesOn, ""},
      {"HTTP 500 with a laid-out body", jsonReply(layout, 500), Then::goesOn, ""},
      {"revoked 20", jsonReply(layoutReply("20")), Then::stops, kRegistrationError + "20"},
      {"revoked 24", jsonReply(layoutReply("24")), Then::stops, kRegistrationError + "24"},
      {"02", jsonReply(layoutReply("02")), Then::stops, kRegistrationError + "02"},
      {"JSON says 99 where the layout holds 00", jsonReply("{\"x\":\"" + std::string(120, '0') + R"(","result":"99"})"),
       Then::stops, kRegistrationError + "99"},
      {"fixed layout only, 10", jsonReply(fixedOnlyReply("10")), Then::stops, kRegistrationError + "10"},
      {"00 without ids, too short", jsonReply(R"({"result":"00"})"), Then::stops, kRegistrationError + "00"},
      {"cut before the hash", jsonReply(fixedOnlyReply("00").substr(0, 116)), Then::stops, kRegistrationError + "00"},
      {"empty body", jsonReply(""), Then::stops, kRegistrationError},
      {"HTTP 500 page", jsonReply("<h1>500</h1>", 500), Then::stops, kRegistrationError},
      {"not UTF-8", bytesReply(latin1), Then::stops, kRegistrationError},
      {"not an object", jsonReply(R"(["00"])"), Then::stops, kRegistrationError},
      {"non-text result", jsonReply(R"({"result":0})"), Then::stops, kRegistrationError},
      {"time-out", transferFailure("Operation timed out after 10000 milliseconds"), Then::stops, kCommunicationFailed},
      {"reset", transferFailure("Recv failure: Connection reset by peer"), Then::stops, kCommunicationFailed},
  };
  // The registration opens both chains, so the same table must give the same outcomes in either
  // mode.
  runStepTable("1", kRegist, cases);
  runStepTable("8", kRegist, cases);
}

TEST_F(RegistrationChainTest, RegistrationValuesComeFromTheLayoutAndTheJsonKeysInTurn) {
  struct Case {
    std::string what;
    std::string body;
    OptText strvemraid, strHash;  // no value: as the fixed layout gives them
    OptText VEMRAID, HASH;        // the session's, afterwards (written only once the finish page opened)
  };
  // Differs from kId, so a value that matches it can only have been read from the fixed positions
  // of that body.
  const std::string otherId = "V99999999999999";
  // In "no result key", the layout's result key is "status", so the JSON read stops at the first
  // key and strvemraid keeps the fixed reading of otherId.
  const std::vector<Case> cases{
      {"layout and JSON agree", layoutReply("00"), kId, kHash, kId, kHash},
      {"fixed layout only: the session keeps its values", fixedOnlyReply("00"), kId, kHash, kPortalId, std::nullopt},
      {"JSON keys replace the layout's", layoutReply("00").insert(1, R"("x":1,)"), kId, kHash, kId, kHash},
      {"compact JSON", R"({"result":"00","user_id":"U-1","Hash":"H-1"})", "U-1", "H-1", "U-1", "H-1"},
      // Stopped without a hash: nothing of the attempt reaches the session.
      {"user_id only", R"({"result":"00","user_id":"U-1"})", "U-1", "", kPortalId, std::nullopt},
      // Each key is looked at only when the one before it was there.
      {"no result key", layoutReply("00", otherId, kHash, "status"), otherId, kHash, kPortalId, std::nullopt},
      {"no user_id key", "{\"result\":\"00\",\"Hash\":\"H-1\",\"pad\":\"" + std::string(120, '.') + "\"}", std::nullopt,
       std::nullopt, kPortalId, std::nullopt},
  };
  // Runs in mode "8", so a session VEMRAID still equal to kPortalId shows that the attempt wrote
  // nothing to it.
  for (const auto& c : cases) {
    auto a = attempt("8");
    a->transport->answer(kRegist, jsonReply(c.body));
    a->chain->registUserData(kCert, confirmed());
    settle(*a);
    // A case without an expected value is compared against what the fixed positions yield for that
    // same body.
    const auto fixed = readRegistrationPositions(c.body);
    EXPECT_EQ(a->chain->strvemraid(), c.strvemraid.value_or(fixed.vemraid)) << c.what;
    EXPECT_EQ(a->chain->strHash(), c.strHash.value_or(fixed.hash)) << c.what;
    const auto s = SessionState::shared().snapshot();
    EXPECT_EQ(s.VEMRAID, c.VEMRAID) << c.what;
    EXPECT_EQ(s.HASH, c.HASH) << c.what;
  }
}

TEST_F(RegistrationChainTest, FixedPositionsCountCharactersAndNeverReadPastTheText) {
  // The layout without JSON, so every case here is read only by position.
  const std::string layout = fixedOnlyReply("00");
  struct Case {
    std::string what;
    std::string text;
    RegistrationReplyPositions expected;
  };
  // Worked boundaries: the hash ends at character 116, so 117 characters hold it and 116 do not;
  // the id ends at 42, so 43 hold it; the result ends at 14, so 14 characters give nothing. In the
  // multi-byte case, 6 characters plus 7 spaces put "21" at 13, and 13 spaces bring the id to 28.
  const std::vector<Case> cases{
      {"exactly laid out", layout, {"00", kId, kHash}},
      {"117 characters", layout.substr(0, 117), {"00", kId, kHash}},
      {"116 characters", layout.substr(0, 116), {"00", kId, ""}},
      {"43 characters", layout.substr(0, 43), {"00", kId, ""}},
      {"42 characters", layout.substr(0, 42), {"00", "", ""}},
      {"14 characters", layout.substr(0, 14), {"", "", ""}},
      {"empty", "", {"", "", ""}},
      // Japanese text before the positions counts one per character, not per byte.
      {"multi-byte characters",
       "結果コード：" + std::string(7, ' ') + "21" + std::string(13, ' ') + kId + std::string(10, ' ') + kHash,
       {"21", kId, kHash}},
      // The servers' line break before the JSON counts as two characters.
      {"line break first", "\r\n" + layoutReply("21").erase(10, 2), {"21", kId, kHash}},
      // A letter with a combining accent counts as the two characters it is made of.
      {"combining characters", "e\xCC\x81" + layout.substr(2), {"00", kId, kHash}},
  };
  for (const auto& c : cases) {
    const auto got = readRegistrationPositions(c.text);
    EXPECT_EQ(got.result, c.expected.result) << c.what;
    EXPECT_EQ(got.vemraid, c.expected.vemraid) << c.what;
    EXPECT_EQ(got.hash, c.expected.hash) << c.what;
  }
}

// Only the normal chain writes the extension, so the table runs in mode "1" alone.
TEST_F(RegistrationChainTest, ExtensionWriteReplies) {
  const std::vector<StepCase> cases{
      {"00", jsonReply(R"({"result":"00"})"), Then::goesOn, ""},
      {"00 with HTTP 500", jsonReply(R"({"result":"00"})", 500), Then::goesOn, ""},
      {"02", jsonReply(R"({"result":"02"})"), Then::stops, kRegistrationError + "02"},
      {"99", jsonReply(R"({"result":"99"})"), Then::stops, kRegistrationError + "99"},
      {"SUCCESS is not this server's success", jsonReply(R"({"result":"SUCCESS"})"), Then::stops, kRegistrationError + "SUCCESS"},
      {"no result", jsonReply(R"({"status":"00"})"), Then::stops, kRegistrationError},
      {"non-text result", jsonReply(R"({"result":0})"), Then::stops, kRegistrationError},
      {"not JSON", jsonReply("<html>busy</html>", 500), Then::stops, kRegistrationError},
      {"not UTF-8", bytesReply({'{', '"', 0xFF, '"', '}'}), Then::stops, kRegistrationError},
      {"not an object", jsonReply(R"("00")"), Then::stops, kRegistrationError},
      {"time-out", transferFailure("Operation timed out"), Then::asOnSuccess, ""},
      {"reset", transferFailure("Connection reset by peer"), Then::asOnSuccess, ""},
  };
  runStepTable("1", kExtension, cases);
}

// The link replies share their reading: only "result" counts, and a failed transfer goes on.
std::vector<StepCase> linkCases(const std::string& success, const std::string& foreign) {
  return {
      {success, jsonReply("{\"result\":\"" + success + "\"}"), Then::goesOn, ""},
      {success + " indented, with more keys", jsonReply("{\n  \"result\" : \"" + success + "\",\n  \"msg\" : \"ok\"\n}"),
       Then::goesOn, ""},
      {success + " with HTTP 500", jsonReply("{\"result\":\"" + success + "\"}", 500), Then::goesOn, ""},
      {foreign, jsonReply("{\"result\":\"" + foreign + "\"}"), Then::stops, kRegistrationError + foreign},
      {"ERROR", jsonReply(R"({"result":"ERROR","error":"001"})"), Then::stops, kRegistrationError + "ERROR"},
      {"no result", jsonReply(R"({})"), Then::stops, kRegistrationError},
      {"non-text result", jsonReply(R"({"result":true})"), Then::stops, kRegistrationError},
      {"not JSON", jsonReply("Service Unavailable", 503), Then::stops, kRegistrationError},
      {"not UTF-8", bytesReply({'{', '"', 0xC3, '"', '}'}), Then::stops, kRegistrationError},
      {"not an object", jsonReply("[]"), Then::stops, kRegistrationError},
      {"time-out", transferFailure("Operation timed out"), Then::asOnSuccess, ""},
      {"reset", transferFailure("Connection reset by peer"), Then::asOnSuccess, ""},
  };
}

TEST_F(RegistrationChainTest, CohortLinkRepliesInTheNormalMode) {
  // The normal mode's cohort link accepts only upper-case "SUCCESS"; "success" stops it.
  runStepTable("1", kLink2, linkCases("SUCCESS", "success"));
}

TEST_F(RegistrationChainTest, PartnerServiceJoinReplies) {
  // The join accepts "00", so "SUCCESS", the success word of the link servers, stops it.
  runStepTable("8", kJoin, linkCases("00", "SUCCESS"));
}

TEST_F(RegistrationChainTest, CohortLinkRepliesInTheFamilyLink) {
  // The family link's cohort link takes "SUCCESS" and stops on the join's "00".
  runStepTable("8", kLink, linkCases("SUCCESS", "00"));
}

TEST_F(RegistrationChainTest, ParentLinkReplies) {
  // The parent link stops on any word other than "SUCCESS", including "ALREADY".
  runStepTable("8", kParent, linkCases("SUCCESS", "ALREADY"));
}

TEST_F(RegistrationChainTest, TheTermsCheckNeverChangesTheOutcome) {
  std::vector<StepCase> cases;
  // Every link case is turned into goesOn, the stopping ones included, so no reply to the terms
  // check may alter the chain.
  for (auto& c : linkCases("SUCCESS", "NG")) cases.push_back({c.what, c.reply, Then::goesOn, ""});
  runStepTable("1", kKiyaku, cases);
}

TEST_F(RegistrationChainTest, TheFinishPageDoesNotWaitForTheTermsCheck) {
  auto a = attempt("1");
  // Holding the terms check keeps its reply parked until release.
  a->transport->hold(kKiyaku);
  a->chain->registUserData(kCert, confirmed());
  settleUntilParked(*a, 1);
  EXPECT_EQ(a->host->pages(), std::vector<std::string>{finishPage("1")});
  EXPECT_EQ(a->host->terminated(), 1);
  EXPECT_EQ(a->host->endedCount(), 1);  // with the terms check still out
  EXPECT_EQ(a->transport->parked(), 1u);

  // The application ends with the terms check in flight: its late reply finds the chain gone.
  a->chain.reset();
  a->transport->release(kKiyaku);
  settle(*a);
  EXPECT_EQ(a->host->endedCount(), 1);
  EXPECT_TRUE(a->host->alerts().empty());
}

// A message shown before the finish page (by this chain or anyone) is closed by the participant
// before the page opens and the application ends; the attempt is live until then.
TEST_F(RegistrationChainTest, TheFinishPageWaitsUntilEveryMessageIsClosed) {
  for (const std::string mode : {"1", "8"}) {
    auto a = attempt(mode);
    // From here on, alerts stay open until closeAlert is called, one per call.
    a->host->holdAlerts();
    a->host->alert("earlier message");
    a->host->alert("another");
    a->chain->registUserData(kCert, confirmed());
    settle(*a);
    EXPECT_EQ(a->transport->paths(), fullChain(mode)) << mode;
    EXPECT_TRUE(a->host->pages().empty()) << mode;
    // With both earlier messages open, the chain has sent every request but is still running,
    // waiting to open the page.
    EXPECT_TRUE(a->chain->running()) << mode;

    a->host->closeAlert();
    settle(*a);
    EXPECT_TRUE(a->host->pages().empty()) << mode << ": one is still open";

    a->host->closeAlert();
    settle(*a);
    EXPECT_EQ(a->host->pages(), std::vector<std::string>{finishPage(mode)}) << mode;
    EXPECT_EQ(a->host->terminated(), 1) << mode;
    EXPECT_EQ(a->host->endedCount(), 1) << mode;
  }
}

TEST_F(RegistrationChainTest, AChainDestroyedAtAnyStepSendsNothingMore) {
  struct Case {
    std::string mode;
    std::vector<std::string> held;
    std::size_t sent;
  };
  // In mode "1" the terms check and cohort link go out together, so both are held and four
  // requests are already sent.
  const std::vector<Case> cases{
      {"1", {kRegist}, 1}, {"1", {kExtension}, 2}, {"1", {kKiyaku, kLink2}, 4}, {"8", {kRegist}, 1},
      {"8", {kJoin}, 2},   {"8", {kLink}, 3},      {"8", {kParent}, 4},
  };
  for (const auto& c : cases) {
    auto a = attempt(c.mode);
    for (const auto& path : c.held) a->transport->hold(path);
    a->chain->registUserData(kCert, confirmed());
    settleUntilParked(*a, c.held.size());
    // The chain is destroyed while its request is parked; the release that follows must not lead
    // to another request, page or alert.
    a->chain.reset();
    for (const auto& path : c.held) a->transport->release(path);
    settle(*a);
    EXPECT_EQ(a->transport->paths().size(), c.sent) << c.mode << " " << c.held.back();
    EXPECT_TRUE(a->host->pages().empty()) << c.mode << " " << c.held.back();
    EXPECT_TRUE(a->host->alerts().empty());
    // A destroyed chain never reports the attempt as ended.
    EXPECT_EQ(a->host->endedCount(), 0);
  }
}

TEST_F(RegistrationChainTest, AbsentOrInjectingValuesAreNeverSent) {
  struct Case {
    std::string what;
    std::string mode;
    std::function<void(ConfirmationValues&)> edit;
    std::function<void(SessionValues&)> session;
    std::vector<std::string> sent;
  };
  // Leaves the values as attempt() and confirmed() set them.
  const auto none = [](auto&) {};
  // sent lists the requests that go out before the missing value is noticed. A kana carrying
  // "\r\n--*****" would open a new part under the "*****" boundary, so it is refused before the
  // registration.
  const std::vector<Case> cases{
      {"no name", "1", [](ConfirmationValues& v) { v.strname.reset(); }, none, {}},
      {"kana that would add a part", "1", [](ConfirmationValues& v) { *v.strkana += "\r\n--*****\r\nX"; }, none, {}},
      {"no cohort number", "1", [](ConfirmationValues& v) { v.strcohort.reset(); }, none, {kRegist}},
      {"no telephone", "1", [](ConfirmationValues& v) { v.strtel.reset(); }, none, {kRegist}},
      {"no portal account to join", "8", none, [](SessionValues& s) { s.VEMRAID.reset(); }, {kRegist}},
      {"no linked person's name", "8", none, [](SessionValues& s) { s.LINKNAME.reset(); }, {kRegist, kJoin}},
      {"no own cohort number", "8", none, [](SessionValues& s) { s.SELFCNO.reset(); }, {kRegist, kJoin, kLink}},
  };
  for (const auto& c : cases) {
    auto a = attempt(c.mode);
    SessionState::shared().update(c.session);
    ConfirmationValues values = confirmed();
    c.edit(values);
    a->chain->registUserData(kCert, values);
    settle(*a);
    EXPECT_EQ(a->transport->paths(), c.sent) << c.what;
    // Every refusal shows the bare registration error, without a result code.
    EXPECT_EQ(a->host->alerts(), std::vector<std::string>{kRegistrationError}) << c.what;
    EXPECT_TRUE(a->host->pages().empty()) << c.what;
    EXPECT_EQ(a->host->endedCount(), 1) << c.what;
  }
}

TEST_F(RegistrationChainTest, FinishPagesDefaultAbsentValuesAndKeepPresentOnes) {
  for (const std::string mode : {"1", "8"}) {
    auto a = attempt(mode);
    // Absent text values must come out as "" and an absent BOSHILINKFLG as 0, while LINKNO's
    // "C201" must stay as set.
    SessionState::shared().update([&](SessionValues& v) {
      v.MYNAME.reset();
      v.SELFCNO = mode == "8" ? OptText("C-OWN-0001") : std::nullopt;
      v.LINKID.reset();
      v.LINKNO = "C201";
      v.BOSHILINKFLG.reset();
    });
    a->transport->answer(kRegist, jsonReply(fixedOnlyReply("00")));  // VEMRAID is not written
    // Mode "1" has no portal account, so its VEMRAID becomes "", while mode "8" keeps kPortalId
    // because the fixed-only reply is not written to the session.
    if (mode == "1") SessionState::shared().update([](SessionValues& v) { v.VEMRAID.reset(); });
    a->chain->registUserData(kCert, confirmed());
    settle(*a);
    ASSERT_EQ(a->host->pages().size(), 1u) << mode;
    const auto s = SessionState::shared().snapshot();
    EXPECT_EQ(s.VEMRAID, mode == "8" ? OptText(kPortalId) : OptText("")) << mode;
    EXPECT_EQ(s.MYNAME, "") << mode;
    EXPECT_EQ(s.LINKID, "") << mode;
    EXPECT_EQ(s.LINKNAME, mode == "8" ? "山田 一郎" : "") << mode;
    EXPECT_EQ(s.SELFCNO, mode == "8" ? "C-OWN-0001" : "") << mode;
    EXPECT_EQ(s.LINKNO, "C201") << mode;
    EXPECT_EQ(s.BOSHILINKFLG, 0) << mode;
  }
}

TEST_F(RegistrationChainTest, WithoutABrowserTheApplicationStaysOpen) {
  for (const std::string mode : {"1", "8"}) {
    auto a = attempt(mode);
    // The host still records the page it was asked to open, but reports that opening failed.
    a->host->setOpenSucceeds(false);
    test::LogCapture log;
    a->chain->registUserData(kCert, confirmed());
    settle(*a);
    EXPECT_EQ(a->host->pages(), std::vector<std::string>{finishPage(mode)});
    // The application does not terminate; the participant gets an alert naming the page's URL
    // instead.
    EXPECT_EQ(a->host->terminated(), 0);
    EXPECT_TRUE(log.contains("ひらけなかった"));
    EXPECT_EQ(a->host->alerts(), std::vector<std::string>{test::kNoBrowser + finishPage(mode)});
    EXPECT_EQ(a->host->endedCount(), 1);
  }
}

TEST_F(RegistrationChainTest, ASecondAttemptSendsNothingOfTheFirst) {
  auto a = attempt("1");
  // The first attempt stops at the extension write with "02".
  a->transport->answer(kExtension, jsonReply(R"({"result":"02"})"));
  a->chain->registUserData(kCert, confirmed());
  settle(*a);
  ASSERT_EQ(a->host->alerts(), std::vector<std::string>{kRegistrationError + "02"});

  // The retry's registration answers without identifiers: the first attempt's must not be used.
  a->transport->answer(kRegist, jsonReply(R"({"result":"21"})"));
  const Bytes other{0x30, 0x03, 0x02, 0x01, 0x07};
  a->chain->registUserData(other, confirmed());
  settle(*a);
  EXPECT_EQ(a->transport->paths(), (std::vector<std::string>{kRegist, kExtension, kRegist}));
  EXPECT_EQ(a->host->alerts(), (std::vector<std::string>{kRegistrationError + "02", kRegistrationError + "21"}));
  // The retry's certificate replaces the first one, and each attempt reports its own end.
  EXPECT_EQ(a->chain->bCert(), other);
  EXPECT_EQ(a->host->endedCount(), 2);
}

}  // namespace
}  // namespace dodar
