/*
 * Drives SignInChain through scripted server replies and checks what it sends and shows. The chain
 * uploads the certificate, sends the confirmation, checks the registration, then sends the terms
 * log and the mother-and-child check, and opens the participant's page. Each attempt() clears the
 * shared session and builds a fresh transport, host and chain. settle() then runs the main queue
 * until the transport is idle. The tests check the order, URLs, timeouts and multipart fields of
 * the requests, the alerts, the page's query values, and that each attempt ends exactly once.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/ServerAddresses.h"
#include "core/Deployment.h"
#include "net/SignInChain.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/ServerMessages.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ScriptedTransport.h"

namespace dodar {
namespace {

using test::jsonReply;
using test::transferFailure;

// Paths appended to the three server bases in the happy-path URL checks. kBoshi is spelled out
// here rather than taken from test::endpoint.
const std::string kUpload = test::endpoint::kCertificateAuthentication;
const std::string kConfirm = test::endpoint::kAuthConfirm;
const std::string kRegist = test::endpoint::kCheckRegist;
const std::string kTerms = test::endpoint::kCheckLoginKiyaku;
const std::string kBoshi = "api/check_user.php";

// Sixteen characters; used as the IV for every encrypted confirmation field, and sent back as IV.
// The "wrong IV length" case swaps in "short".
const std::string kIv = "0123456789abcdef";
// The alert expected for registration-check codes 004, 002 and 999, for a missing error code, and
// for a lower-case "success".
const std::string kNoRegistration = "登録情報がありません。先に、利用登録の手続きをしてください。";

// Feeds the page and the later requests: commonName becomes myname, gender becomes MYGENDER,
// extension C100 becomes cohort_no and the terms request's field, and the extentuser userid
// becomes cid.
const std::string kPersonal =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<userinfo>\n  <user>\n    <userid>V-SELF</userid>\n"
    "    <commonName>山田 花子</commonName>\n    <gender>2</gender>\n    <extension>C100</extension>\n"
    "    <customid>x</customid>\n  </user>\n"
    "  <extentuser>\n    <userid>V-KID</userid>\n    <customid>c</customid>\n  </extentuser>\n</userinfo>\n";
// Linked persons' identifiers come from the personal document only; the extent document's
// userids are not read.
const std::string kExtent =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<extentinfo>\n  <extentuser>\n    <userid>V-KID</userid>\n"
    "    <commonName>山田 一郎</commonName>\n    <gender>1</gender>\n    <extension>C201</extension>\n"
    "    <customid>c</customid>\n  </extentuser>\n</extentinfo>\n";

// Builds a confirmation reply whose status is always "00"; every data field is encrypted as hex
// under test::kEncKey and kIv. resultKey lets a case spell the status key in lower case.
std::string confirmReply(const std::string& personal = kPersonal, const std::string& resultKey = "Result") {
  const std::string key = test::kEncKey;
  return "{\"" + resultKey + "\":\"00\",\"EncID\":\"" + test::encryptHex("V-SELF", key, kIv) + "\",\"extentinfo\":\"" +
         test::encryptHex(kExtent, key, kIv) + "\",\"personalinfo\":\"" + test::encryptHex(personal, key, kIv) + "\",\"IV\":\"" +
         kIv + "\"}";
}

// Sent raw as the certificate file field; the happy path finds these exact bytes in the multipart
// body and their hex text in the log.
const Bytes kCert{0x30, 0x82, 0x01, 0x0A, 0x0D, 0x0A, 0x00, 0xFF};

class SignInChainTest : public test::ServicesFixture {
 protected:
  // One sign-in attempt against a fresh transport and chain; the alerts are recorded per attempt.
  struct Attempt {
    // Each attempt owns its transport and host, so replies, alerts and ended counts never carry
    // over between cases in one loop.
    std::shared_ptr<test::ScriptedTransport> transport = std::make_shared<test::ScriptedTransport>();
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    std::unique_ptr<SignInChain> chain;
  };

  // Repointed by attempt(), so pageParam() and the host checks read the newest attempt's pages.
  std::shared_ptr<test::RecordingHost> host;  // the latest attempt's

  // Clears the shared session first so values saved by an earlier attempt or test cannot reach
  // this chain's requests or page.
  std::unique_ptr<Attempt> attempt() {
    SessionState::shared().reset();
    auto a = std::make_unique<Attempt>();
    host = a->host;
    a->chain = std::make_unique<SignInChain>(a->transport, a->host);
    return a;
  }

  // Happy replies for all five paths. Tests override one path afterwards with a second answer()
  // for it, and expect that reply to take effect.
  void scriptAll(test::ScriptedTransport& t) {
    t.answer(kUpload, jsonReply(R"({"result":"00","Hash":"HASH1"})"));
    t.answer(kConfirm, jsonReply(confirmReply()));
    t.answer(kRegist, jsonReply(R"({"result":"SUCCESS","id_flg":"1"})"));
    t.answer(kTerms, jsonReply(R"({"result":"SUCCESS","error":"000"})"));
    t.answer(kBoshi, jsonReply(R"({"result":"SUCCESS"})"));
  }

  // Runs the main queue until nothing is left to deliver but held replies.
  void settle(const Attempt& a) { ASSERT_TRUE(test::settle(*mainQueue, [&a] { return a.transport->idle(); })); }
  // Waits until n requests are held, settles anything else, then requires exactly n still held.
  // The request the tests are about to release is therefore the only work left.
  void settleUntilParked(const Attempt& a, std::size_t n) {
    ASSERT_TRUE(test::runUntil(*mainQueue, [&] { return a.transport->parked() >= n; }));
    settle(a);
    ASSERT_EQ(a.transport->parked(), n);
  }

  // If the body does not parse, this records a non-fatal failure and returns no fields, so the
  // caller's comparison still runs and fails visibly.
  static std::vector<test::Field> fields(const HttpRequest& r) {
    auto f = test::readMultipart(r.body);
    EXPECT_TRUE(f) << "body not in the multipart format";
    return f.value_or(std::vector<test::Field>{});
  }
  static std::string fieldsText(const HttpRequest& r) { return test::fieldsText(fields(r)); }

  // Needs exactly one opened page and a value preceded by '&', so the first query value after '?'
  // is never found. Example: name "bs" in "...&bs=1&termsflg=1" gives start = at + 4, which points
  // at "1". The next '&' then ends the value. For the last value find() returns npos and substr
  // takes the rest.
  std::string pageParam(const std::string& name) const {
    const auto urls = host->pages();
    if (urls.size() != 1) return "<no page>";
    const std::string& url = urls[0];
    const auto at = url.find("&" + name + "=");
    if (at == std::string::npos) return "<missing>";
    const auto start = at + name.size() + 2;
    return url.substr(start, url.find('&', start) - start);
  }
};

// Expects five requests in a fixed order. The upload has a 10-second timeout and every later
// request 60 seconds. Each request carries a single header: the multipart content type with
// boundary "*****".
TEST_F(SignInChainTest, HappyPathOpensTheParticipantsPage) {
  auto a = attempt();
  scriptAll(*a->transport);
  test::LogCapture log;
  a->chain->uploadData(kCert);
  settle(*a);

  EXPECT_EQ(a->host->endedCount(), 1);
  EXPECT_TRUE(a->host->alerts().empty());
  const auto requests = a->transport->requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].url, test::rurezBase() + kUpload);
  EXPECT_EQ(requests[1].url, test::rurezBase() + kConfirm);
  EXPECT_EQ(requests[2].url, test::dodarBase() + kRegist);
  EXPECT_EQ(requests[3].url, test::dodarBase() + kTerms);
  EXPECT_EQ(requests[4].url, test::boshiBase() + kBoshi);
  EXPECT_EQ(requests[0].timeout, std::chrono::seconds(10));
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].timeout, std::chrono::seconds(60));
  for (const auto& r : requests) {
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].second, "multipart/form-data; charset=UTF-8; boundary=*****");
  }

  const std::string cert(kCert.begin(), kCert.end());
  EXPECT_EQ(fieldsText(requests[0]), "system_cd=5919\napi_key=" + test::kApiKey + "\ncertfile(file)=" + cert + "\n");
  // The confirmation carries the Hash from the upload reply plus inforequest=2.
  EXPECT_EQ(fieldsText(requests[1]), "system_cd=5919\napi_key=" + test::kApiKey + "\nhash=HASH1\ninforequest=2\n");
  // The registration check is keyed by the decrypted EncID, the terms log by the personal
  // extension, and the mother-and-child check by the same id as user_id.
  EXPECT_EQ(fieldsText(requests[2]), "tid=V-SELF\n");
  EXPECT_EQ(fieldsText(requests[3]), "cohort_no=C100\n");
  EXPECT_EQ(fieldsText(requests[4]), "user_id=V-SELF\n");

  ASSERT_EQ(host->pages().size(), 1u);
  EXPECT_TRUE((host->terminated() > 0));
  // Names are percent-encoded UTF-8 with the space as %20. bs=1 follows the SUCCESS
  // mother-and-child reply and termsflg=1 follows error "000". The N1 to N3 tail changes per run,
  // so only its shape is matched below.
  const std::string expectedStart =
      test::dodarBase() +
      "app/pc/mypage.php?id=64608484236383653961yrbgzsbqshnoglws148469210914861238dvsu=zbopddvgpyjsqxzy"
      "&hash=HASH1&tid=V-SELF&myname=%E5%B1%B1%E7%94%B0%20%E8%8A%B1%E5%AD%90&cid=V-KID"
      "&chdname=%E5%B1%B1%E7%94%B0%20%E4%B8%80%E9%83%8E&cohort_no=C100&chdcohort_no=C201&bs=1&termsflg=1&N1=";
  const std::string url = host->pages()[0];
  EXPECT_EQ(url.substr(0, expectedStart.size()), expectedStart);
  EXPECT_TRUE(std::regex_match(url.substr(expectedStart.size()), std::regex(R"(\d{8}&N2=\d{5,6}&N3=\d{5,6})"))) << url;

  EXPECT_EQ(a->chain->strHash(), "HASH1");
  EXPECT_EQ(a->chain->strvemraid(), "V-SELF");
  EXPECT_EQ(a->chain->strextentinfo(), kExtent);
  EXPECT_EQ(a->chain->strTermflg(), "1");
  // The session keeps the upload hash, the decrypted id, BOSHILINKFLG 1 from SUCCESS, MYGENDER
  // from the personal document and LINKGENDER from the extent document.
  const auto s = SessionState::shared().snapshot();
  EXPECT_EQ(s.HASH, "HASH1");
  EXPECT_EQ(s.VEMRAID, "V-SELF");
  EXPECT_EQ(s.BOSHILINKFLG, 1);
  EXPECT_EQ(s.LINKGENDER, "1");
  EXPECT_EQ(s.MYGENDER, "2");

  const auto lines = log.lines();
  // Two XML checks: one per decrypted document.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "XMLチェック終了"), 2);
  EXPECT_TRUE(log.contains("＊＊　ログインOK ＊＊"));
  EXPECT_TRUE(log.contains("母子連携済み！"));
  EXPECT_TRUE(log.contains(bytesConvertToHexstring(kCert)));
  EXPECT_FALSE(log.contains("ひらけなかった"));
}

// Each case stops after the upload with exactly one alert. Codes 20 and 24 alert as revoked even
// without a Hash. A 500 status with a JSON body is still read for its code. A non-JSON body gives
// an empty code. "00" alerts when Hash is missing or is not a string.
TEST_F(SignInChainTest, CertificateUploadResults) {
  struct Case {
    HttpReply reply;
    std::string alert;  // empty: the chain goes on to the confirmation
  };
  const std::string revoked = "エラー：利用者証明用電子証明書が失効しています。";
  const std::vector<Case> cases{
      {jsonReply(R"({"result":"20","Hash":"h"})"), revoked},
      {jsonReply(R"({"result":"24","Hash":"h"})"), revoked},
      {jsonReply(R"({"result":"24"})"), revoked},
      {jsonReply(R"({"result":"02","Hash":"h"})"),
       "利用登録はお済みですか？\n\n・利用登録済みの方で、マイナンバーカードを更新された方は、「次へ」を押してください。\n\n・"
       "まだ、利用登録していない方は「戻る」を押して、ログイン画面下の「新規登録はこちら」から利用登録をしてください。"},
      {jsonReply(R"({"result":"99","Hash":"h"})"), "データ取得エラー：result error:99"},
      {jsonReply(R"({"result":"99","Hash":"h"})", 500), "データ取得エラー：result error:99"},
      {jsonReply("<html>busy</html>"), "データ取得エラー：result error:"},
      {jsonReply(R"({"result":"00"})"), "データ取得エラー：result error:00"},  // no hash to confirm with
      {jsonReply(R"({"result":"00","Hash":7})"), "データ取得エラー：result error:00"},
      {transferFailure(), "通信に失敗しました。ネットワーク環境をお確かめの上再度お試しください。"},
  };
  for (const auto& c : cases) {
    auto a = attempt();
    a->transport->answer(kUpload, c.reply);
    a->chain->uploadData(kCert);
    settle(*a);
    const std::string body = test::toString(c.reply.body);
    EXPECT_EQ(a->host->alerts(), std::vector<std::string>{c.alert}) << body;
    EXPECT_EQ(a->transport->paths(), std::vector<std::string>{kUpload}) << body;
    EXPECT_EQ(a->host->endedCount(), 1) << body;
  }
}

// Code 21 goes on to the confirmation with its Hash. The confirmation's transfer failure then ends
// the attempt with the communication alert.
TEST_F(SignInChainTest, Result21BehavesLike00) {
  auto a = attempt();
  a->transport->answer(kUpload, jsonReply(R"({"result":"21","Hash":"abc"})"));
  a->transport->answer(kConfirm, transferFailure());
  a->chain->uploadData(kCert);
  settle(*a);
  ASSERT_EQ(a->transport->paths(), (std::vector<std::string>{kUpload, kConfirm}));
  EXPECT_NE(fieldsText(a->transport->requests()[1]).find("hash=abc\ninforequest=2\n"), std::string::npos);
  EXPECT_EQ(a->chain->strHash(), "abc");
  // A failed transfer is never a silent stop.
  EXPECT_EQ(a->host->alerts(), std::vector<std::string>{test::kCommunicationFailed});
  EXPECT_EQ(a->host->endedCount(), 1);
}

// The registration check is scripted to fail. Only a case that gets past the confirmation
// therefore reaches a third request and the communication alert. "Result" is read before "result"
// when both are present.
TEST_F(SignInChainTest, ConfirmationReplies) {
  const std::string key = test::kEncKey;
  struct Case {
    std::string what;
    std::string body;
    std::string alert;  // empty: no alert
    bool checksRegistration;
  };
  const std::vector<Case> cases{
      {"lower-case result", confirmReply(kPersonal, "result"), test::kCommunicationFailed, true},  // the check fails
      {"Result wins over result", R"({"Result":"99","result":"00"})", "データ取得エラー：result error:99", false},
      {"error reply without data", R"({"result":"10"})", "データ取得エラー：result error:10", false},
      {"success without data", R"({"Result":"00","EncID":"00"})", "データ取得エラー：result error:00", false},
      {"not json", "oops", "データ取得エラー：result error:", false},
      {"does not decipher", R"({"Result":"00","EncID":"ABCD","extentinfo":"ABCD","personalinfo":"ABCD","IV":")" + kIv + "\"}",
       "データ取得エラー：result error:00", false},
      {"wrong IV length",
       "{\"Result\":\"00\",\"EncID\":\"" + test::encryptHex("V", key, kIv) + "\",\"extentinfo\":\"" +
           test::encryptHex("x", key, kIv) + "\",\"personalinfo\":\"" + test::encryptHex("x", key, kIv) + "\",\"IV\":\"short\"}",
       "データ取得エラー：result error:00", false},
      // A damaged document stops the chain quietly: no check built from partial data.
      {"damaged personal document", confirmReply("<userinfo><user><commonName>途中"), "", false},
  };
  for (const auto& c : cases) {
    auto a = attempt();
    a->transport->answer(kUpload, jsonReply(R"({"result":"00","Hash":"H"})"));
    a->transport->answer(kConfirm, jsonReply(c.body));
    a->transport->answer(kRegist, transferFailure());
    a->chain->uploadData(kCert);
    settle(*a);
    EXPECT_EQ(a->host->alerts(), c.alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.alert}) << c.what;
    const auto paths = a->transport->paths();
    EXPECT_EQ(paths.size(), c.checksRegistration ? 3u : 2u) << c.what;
    EXPECT_EQ(a->host->endedCount(), 1) << c.what;
  }
}

// Every case stops at the registration check without a page. Codes 003 and 005 have their own
// messages. Any other NG outcome, or a lower-case "success", falls back to kNoRegistration. A body
// that is not JSON, or a missing or non-string result or error, alerts "システムエラー".
TEST_F(SignInChainTest, RegistrationCheckResults) {
  const std::string msg003 =
      "利用登録がされていませんが、本人様の利用登録がされていません。ご本人様による利用登録をしてください。";
  const std::string msg005 =
      std::string("ログインの確認ができませんでした。\n大変お手数ですが管理者（Dodar）へお問い合わせください。\n\n") +
      "■Dodarお問い合わせ窓口\n（TEL）" + deployment::kContactTel + "\n※月〜金　9:00〜17:00\n（土日祝日・お盆・年末年始を除く）";
  struct Case {
    HttpReply reply;
    std::string alert;
  };
  const std::vector<Case> cases{
      {jsonReply(R"({"result":"NG","error":"003"})"), msg003},
      {jsonReply(R"({"result":"NG","error":"004"})"), kNoRegistration},
      {jsonReply(R"({"result":"NG","error":"002"})"), kNoRegistration},
      {jsonReply(R"({"result":"NG","error":"005","id_flg":"0"})"), msg005},
      {jsonReply(R"({"result":"NG","error":"999"})"), kNoRegistration},
      {jsonReply(R"({"result":"NG"})"), kNoRegistration},
      {jsonReply(R"({"result":"success"})"), kNoRegistration},  // codes are case-sensitive
      {jsonReply("Fatal error"), "システムエラー"},
      {jsonReply(R"({"error":"003"})"), "システムエラー"},  // no result
      {jsonReply(R"({"result":"NG","error":3})"), "システムエラー"},
      {transferFailure(), test::kCommunicationFailed},
  };
  for (const auto& c : cases) {
    auto a = attempt();
    scriptAll(*a->transport);
    a->transport->answer(kRegist, c.reply);
    a->chain->uploadData(kCert);
    settle(*a);
    const std::string body = test::toString(c.reply.body);
    EXPECT_EQ(a->host->alerts(), c.alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.alert}) << body;
    EXPECT_EQ(a->transport->paths().size(), 3u) << body;
    EXPECT_TRUE(host->pages().empty()) << body;
    EXPECT_EQ(a->host->endedCount(), 1) << body;
  }
}

// termsflg is 1 only for SUCCESS with error "000" or "200"; every other reply leaves 0. NG and
// non-JSON replies alert, but the page still opens. A transfer failure opens it silently.
TEST_F(SignInChainTest, TermsLogResults) {
  struct Case {
    HttpReply reply;
    std::string termsflg;
    std::string alert;
  };
  const std::vector<Case> cases{
      {jsonReply(R"({"result":"SUCCESS","error":"000"})"), "1", ""},
      {jsonReply(R"({"result":"SUCCESS","error":"200"})"), "1", ""},
      {jsonReply(R"({"result":"SUCCESS","error":"100"})"), "0", ""},
      {jsonReply(R"({"result":"SUCCESS"})"), "0", ""},
      {jsonReply(R"({"result":"NG","error":"000"})"), "0", "規約同意の処理エラー：result error:NG"},
      {jsonReply("not json"), "0", "規約同意の処理エラー：result error:"},
      {transferFailure(), "0", ""},  // counts as handled
  };
  for (const auto& c : cases) {
    auto a = attempt();
    scriptAll(*a->transport);
    a->transport->answer(kTerms, c.reply);
    a->chain->uploadData(kCert);
    settle(*a);
    const std::string body = test::toString(c.reply.body);
    EXPECT_EQ(pageParam("termsflg"), c.termsflg) << body;
    EXPECT_EQ(a->chain->strTermflg(), c.termsflg) << body;
    EXPECT_EQ(a->host->alerts(), c.alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.alert}) << body;
    EXPECT_TRUE((host->terminated() > 0)) << body;
    EXPECT_EQ(a->host->endedCount(), 1) << body;
  }
}

// The terms check's message is read before the application ends: the page opens (and the
// application ends) only once the participant has closed it; the screens stay busy meanwhile.
TEST_F(SignInChainTest, ThePageOpensOnlyOnceTheTermsMessageIsClosed) {
  auto a = attempt();
  scriptAll(*a->transport);
  a->transport->answer(kTerms, jsonReply(R"({"result":"NG","error":"000"})"));
  // Alerts stay open until closeAlert(). The chain must keep running, open no page and not end
  // while the message is showing.
  a->host->holdAlerts();
  a->chain->uploadData(kCert);
  settle(*a);
  EXPECT_EQ(a->host->alerts(), std::vector<std::string>{"規約同意の処理エラー：result error:NG"});
  EXPECT_EQ(a->host->openAlerts(), 1);
  EXPECT_TRUE(a->host->pages().empty());
  EXPECT_EQ(a->host->terminated(), 0);
  EXPECT_EQ(a->host->endedCount(), 0);
  EXPECT_TRUE(a->chain->running());

  // Closing the message is what lets the chain open the page, terminate and end.
  a->host->closeAlert();
  settle(*a);
  ASSERT_EQ(a->host->pages().size(), 1u);
  EXPECT_EQ(pageParam("termsflg"), "0");
  EXPECT_EQ(a->host->terminated(), 1);
  EXPECT_EQ(a->host->endedCount(), 1);
  EXPECT_FALSE(a->chain->running());
}

// Only a SUCCESS result sets bs=1; NG, an empty object or an unreadable 500 reply open the page
// with bs=0. A transfer failure opens no page and alerts instead.
TEST_F(SignInChainTest, MotherAndChildResults) {
  struct Case {
    HttpReply reply;
    std::string bs;  // "<no page>" when the page must not open
  };
  const std::vector<Case> cases{
      {jsonReply(R"({"result":"SUCCESS"})"), "1"}, {jsonReply(R"({"result":"NG"})"), "0"}, {jsonReply(R"({})"), "0"},
      {jsonReply("not json", 500), "0"},           {transferFailure(), "<no page>"},  // and the participant is told
  };
  for (const auto& c : cases) {
    auto a = attempt();
    scriptAll(*a->transport);
    a->transport->answer(kBoshi, c.reply);
    a->chain->uploadData(kCert);
    settle(*a);
    const std::string body = test::toString(c.reply.body);
    EXPECT_EQ(pageParam("bs"), c.bs) << body;
    EXPECT_EQ((host->terminated() > 0), c.bs != "<no page>") << body;
    EXPECT_EQ(a->host->alerts(),
              c.bs == "<no page>" ? std::vector<std::string>{test::kCommunicationFailed} : std::vector<std::string>{})
        << body;
    EXPECT_EQ(a->host->endedCount(), 1) << body;
  }
}

// Runs twice, releasing the terms reply first and then the mother-and-child reply first. The page
// opens only after the second reply, whichever it is.
TEST_F(SignInChainTest, PageWaitsForBothRepliesInEitherOrder) {
  for (const bool termsFirst : {true, false}) {
    auto a = attempt();
    scriptAll(*a->transport);
    a->transport->answer(kTerms, jsonReply(R"({"result":"SUCCESS","error":"200"})"));
    a->transport->hold(kTerms);
    a->transport->hold(kBoshi);
    a->chain->uploadData(kCert);
    // Both requests are held at once, so the chain sends them together rather than waiting for one
    // before the other.
    settleUntilParked(*a, 2);

    a->transport->release(termsFirst ? kTerms : kBoshi);
    settle(*a);
    EXPECT_TRUE(host->pages().empty()) << termsFirst;
    EXPECT_EQ(a->host->endedCount(), 0);

    a->transport->release(termsFirst ? kBoshi : kTerms);
    settle(*a);
    EXPECT_EQ(host->pages().size(), 1u) << termsFirst;
    EXPECT_EQ(pageParam("termsflg"), "1");
    EXPECT_EQ(pageParam("bs"), "1");
    EXPECT_EQ(a->host->endedCount(), 1);
  }
}

// The personal document has no extension here. The terms request is skipped, cohort_no is empty
// and termsflg stays 0, yet the page still opens.
TEST_F(SignInChainTest, WithoutACohortNumberTheTermsAreNotLookedUpAndThePageOpens) {
  auto a = attempt();
  scriptAll(*a->transport);
  const std::string personal =
      "<userinfo>\n  <user>\n    <commonName>名前</commonName>\n    <customid>x</customid>\n  </user>\n</userinfo>\n";
  a->transport->answer(kConfirm, jsonReply(confirmReply(personal)));
  a->chain->uploadData(kCert);
  settle(*a);
  const auto paths = a->transport->paths();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_TRUE(paths[3].ends_with(kBoshi)) << paths[3];  // no terms-log request
  EXPECT_TRUE(a->host->alerts().empty());
  EXPECT_EQ(pageParam("cohort_no"), "");
  EXPECT_EQ(pageParam("termsflg"), "0");
  EXPECT_EQ(pageParam("bs"), "1");
  EXPECT_TRUE((host->terminated() > 0));
  EXPECT_EQ(a->host->endedCount(), 1);
}

TEST_F(SignInChainTest, BrowserRefusingThePageKeepsTheApplicationOpen) {
  auto a = attempt();
  scriptAll(*a->transport);
  // The host reports the browser open as failed. The chain must not terminate the application, and
  // the alert carries the URL.
  host->setOpenSucceeds(false);
  test::LogCapture log;
  a->chain->uploadData(kCert);
  settle(*a);
  ASSERT_EQ(host->pages().size(), 1u);
  EXPECT_FALSE((host->terminated() > 0));
  EXPECT_TRUE(log.contains("ひらけなかった"));
  // The participant is told, with the address to copy.
  EXPECT_EQ(
      a->host->alerts(),
      std::vector<std::string>{"ブラウザを開けませんでした。次のアドレスをブラウザで開いてください。\n" + host->pages()[0]});
  EXPECT_EQ(a->host->endedCount(), 1);
}

// The chain is destroyed while the confirmation reply is held. The late reply must lead to no
// further request, alert or end.
TEST_F(SignInChainTest, DestroyedChainIgnoresLateReplies) {
  auto a = attempt();
  scriptAll(*a->transport);
  a->transport->hold(kConfirm);
  a->chain->uploadData(kCert);
  settleUntilParked(*a, 1);
  a->chain.reset();
  a->transport->release(kConfirm);
  settle(*a);
  EXPECT_EQ(a->transport->paths(), (std::vector<std::string>{kUpload, kConfirm}));
  EXPECT_TRUE(a->host->alerts().empty());
  EXPECT_EQ(a->host->endedCount(), 0);
}

// The same chain is retried after stopping at the registration check. The session is not cleared
// between the two runs.
TEST_F(SignInChainTest, EachAttemptEndsOnceAndRereadsBothDocuments) {
  auto a = attempt();
  scriptAll(*a->transport);
  a->transport->answer(kRegist, jsonReply(R"({"result":"NG","error":"004"})"));
  test::LogCapture log;
  a->chain->uploadData(kCert);
  settle(*a);
  ASSERT_EQ(a->host->endedCount(), 1);

  // Only the second run gets past the registration check, so it alone opens a page.
  a->transport->answer(kRegist, jsonReply(R"({"result":"SUCCESS"})"));
  a->chain->uploadData(kCert);
  settle(*a);
  EXPECT_EQ(a->host->endedCount(), 2);
  const auto lines = log.lines();
  // Both documents on each attempt; the retry's page lists the linked person once, as a first
  // attempt would.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "XMLチェック終了"), 4);
  EXPECT_EQ(host->pages().size(), 1u);
  EXPECT_EQ(pageParam("chdcohort_no"), "C201");
  EXPECT_EQ(pageParam("cid"), "V-KID");
}

// Values for id_flg that are not strings, or are "1", neither alert nor stop the page from
// opening.
TEST_F(SignInChainTest, AnIdFlagOfAnotherKindDoesNotBlockTheSignIn) {
  for (const std::string flag : {"1", "null", "{\"a\":1}", "[1]"}) {
    auto a = attempt();
    scriptAll(*a->transport);
    a->transport->answer(kRegist, jsonReply(R"({"result":"SUCCESS","id_flg":)" + flag + "}"));
    a->chain->uploadData(kCert);
    settle(*a);
    EXPECT_TRUE(a->host->alerts().empty()) << flag;
    EXPECT_TRUE((host->terminated() > 0)) << flag;
  }
}

// A launch URL handed over between two attempts sets the linked persons anew; the retry must start
// from its values, not from the first launch's.
TEST_F(SignInChainTest, ARetryStartsFromTheLatestLaunchUrlsLinkedPersons) {
  // The first run stops at the registration check, so only the second run's page is inspected. Its
  // cid must begin with the LINKID set just before it.
  auto a = attempt();
  scriptAll(*a->transport);
  a->transport->answer(kRegist, jsonReply(R"({"result":"NG","error":"004"})"));
  SessionState::shared().update([](SessionValues& v) {
    v.LINKID = "V-OLD";
    v.LINKNAME = "古い";
  });
  a->chain->uploadData(kCert);
  settle(*a);
  ASSERT_EQ(a->host->endedCount(), 1);

  SessionState::shared().update([](SessionValues& v) {
    v.LINKID = "V-NEW";
    v.LINKNAME = "新しい";
  });
  a->transport->answer(kRegist, jsonReply(R"({"result":"SUCCESS"})"));
  a->chain->uploadData(kCert);
  settle(*a);
  ASSERT_EQ(a->host->endedCount(), 2);
  EXPECT_EQ(pageParam("cid").rfind("V-NEW", 0), 0u) << pageParam("cid");
  EXPECT_EQ(pageParam("cid").find("V-OLD"), std::string::npos) << pageParam("cid");
  EXPECT_EQ(pageParam("cid").find("V-KID"), pageParam("cid").rfind("V-KID"));  // listed once
}

}  // namespace
}  // namespace dodar
