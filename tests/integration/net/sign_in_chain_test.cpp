// The sign-in chain over real TLS against the server simulator: every result code and failure
// class of the certificate upload, the authentication confirmation, the registration check, the
// terms-log check and the mother-and-child check, with what the participant sees (alerts, the
// page opened) and what the servers received.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/Deployment.h"
#include "net/HttpTransport.h"
#include "sim/servers/ServerSim.h"
#include "net/SignInChain.h"
#include "tests/support/QueryItems.h"
#include "tests/support/SimTransport.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ServerAddresses.h"

namespace dodar::test {
namespace {

using namespace std::chrono_literals;

// Request paths as the simulator records them: each endpoint name with a leading slash, so they
// compare directly with paths(). The time-out map uses the bare name, which is why the happy-path
// test strips the slash with substr(1).
const std::string kUpload = std::string("/") + endpoint::kCertificateAuthentication;
const std::string kConfirm = std::string("/") + endpoint::kAuthConfirm;
const std::string kRegist = std::string("/") + endpoint::kCheckRegist;
const std::string kTerms = std::string("/") + endpoint::kCheckLoginKiyaku;
const std::string kBoshi = std::string("/") + endpoint::kCheckUser;

// Alert texts the participant must see. Each is compared whole or, for the data errors, as a
// leading part. A data error carries the code the server sent, so result "10" shows kDataError +
// "10".
const std::string kDataError = "データ取得エラー：result error:";
const std::string kCommunicationFailed = "通信に失敗しました。ネットワーク環境をお確かめの上再度お試しください。";
const std::string kRevoked = "エラー：利用者証明用電子証明書が失効しています。";
const std::string kRegisteredQuestion =
    "利用登録はお済みですか？\n\n・利用登録済みの方で、マイナンバーカードを更新された方は、「次へ」を押してください。\n\n"
    "・まだ、利用登録していない方は「戻る」を押して、ログイン画面下の「新規登録はこちら」から利用登録をしてください。";
const std::string kSystemError = "システムエラー";
const std::string kTermsError = "規約同意の処理エラー：result error:";
const std::string kNoRegistration = "登録情報がありません。先に、利用登録の手続きをしてください。";
const std::string kNotSelfRegistered =
    "利用登録がされていませんが、本人様の利用登録がされていません。ご本人様による利用登録をしてください。";
// Built at call time because the contact number comes from the deployment settings. Tests compare
// the whole text against the single alert shown.
std::string loginNotConfirmed() {
  return std::string("ログインの確認ができませんでした。\n大変お手数ですが管理者（Dodar）へお問い合わせください。\n\n"
                     "■Dodarお問い合わせ窓口\n（TEL）") +
         deployment::kContactTel + "\n※月〜金　9:00〜17:00\n（土日祝日・お盆・年末年始を除く）";
}

// Every opened page must begin with this host, path and fixed id up to "hash=". The check
// rfind(kPagePrefix, 0) == 0 is true only when the URL starts with it.
const std::string kPagePrefix = std::string("https://") + deployment::kNorlHost +
                                "/app/pc/mypage.php?id=64608484236383653961yrbgzsbqshnoglws148469210914861238dvsu="
                                "zbopddvgpyjsqxzy&hash=";

class SignInChainTest : public ServicesFixture {
 protected:
  // Released in order of dependence: the chain uses the transport, and the transport talks to the
  // servers. So the chain goes first and the servers last, all before the base fixture tears down
  // its services.
  void TearDown() override {
    chain_.reset();
    transport.reset();
    server.reset();
    ServicesFixture::TearDown();
  }

  // Starts servers with the chosen certificate and a curl transport aimed at them. The
  // TimeoutWatchingTransport wrapper records each request's time-out and can cap them. A second
  // call replaces both, which the certificate test does on each loop.
  void startServers(sim::CertChoice cert = sim::CertChoice::Server) {
    sim::ServerSimOptions options;
    options.cert = cert;
    server = std::make_unique<sim::ServerSim>(options);
    transport = std::make_shared<test::TimeoutWatchingTransport>(makeCurlTransport(test::simTransportOptions(*server)));
  }

  // A fresh participant visit on the same servers and transport: session, screen and recorders.
  void nextCase() {
    // Dropping the chain makes the next signIn build a new one. The shared session is cleared so
    // values from a previous case cannot show on this case's page. Clearing scenarios and the
    // record gives default server answers and an empty request list.
    chain_.reset();
    SessionState::shared().reset();
    alerts = std::make_shared<RecordingAlerts>();
    browser = std::make_shared<RecordingBrowser>();
    services::setAlertPresenter(alerts);
    services::setBrowserService(browser);
    server->clearScenarios();
    server->clearRecord();
  }

  // Overrides what the simulator answers at one path until the next clearScenarios. The JSON uses
  // "set", "fault", "delay_ms", "hold" and "times"; a null under "set" is used by the cases named
  // "no …" for a reply without that key.
  void scenario(const std::string& path, const nlohmann::json& j) { server->setScenario(path, sim::scenarioFromJson(j)); }

  // Runs one sign-in to its end on the manual main queue. Afterwards no further request may be
  // sent: every reply still out is handled, and whatever it posts has run.
  void signIn(const Bytes& certificate) {
    // ended_ counts calls of the end callback passed in the services host. It is reset so each run
    // must report exactly one end.
    ended_ = 0;
    // The chain is built once and kept until nextCase drops it, so signInAgain runs on the same
    // chain as the first try.
    if (!chain_) chain_ = std::make_unique<SignInChain>(transport, makeServicesHost({nullptr, [this] { ++ended_; }, nullptr}));
    chain_->uploadData(certificate);
    // Drives the manual main queue until the chain's end callback has fired; if it never fires,
    // the test stops here.
    ASSERT_TRUE(runUntil(*mainQueue, [this] { return ended_ > 0; })) << "the chain did not report its end";
    // The count of posted requests is taken at the end. settle then runs the queue until nothing
    // is in flight, and any later increase means a request was sent after the chain reported its
    // end.
    const std::size_t sent = transport->posted();
    ASSERT_TRUE(settle(*mainQueue, [this] { return transport->idle(); }));
    EXPECT_EQ(transport->posted(), sent) << "a request after the chain ended";
    EXPECT_EQ(ended_, 1);
    // Every request the servers received must have passed their checks; e.error names the failed
    // check.
    for (const auto& e : server->record()) EXPECT_TRUE(e.accepted()) << e.path << ": " << e.error;
  }
  // Each call makes a fresh certificate from the common name; signInAgain only differs in name,
  // marking a second press on the same screen.
  void signIn(const std::string& commonName) { signIn(makeAuthCertificate(commonName)); }
  // The participant presses the read button again on the same screen.
  void signInAgain(const std::string& commonName) { signIn(makeAuthCertificate(commonName)); }

  // Request paths in arrival order; a request that arrived twice shows twice.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& e : server->record()) out.push_back(e.path);
    return out;
  }

  // The full chain's requests; the last two are sent together and may arrive in either order.
  void expectFullChain() const {
    // The size is asserted first so that p.begin() + 3 stays inside the vector. The first three
    // paths are compared in order, the rest as a set, because the last two may arrive either way
    // round.
    auto p = paths();
    ASSERT_GE(p.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(p.begin(), p.begin() + 3), (std::vector<std::string>{kUpload, kConfirm, kRegist}));
    EXPECT_EQ(std::set<std::string>(p.begin() + 3, p.end()), (std::set<std::string>{kTerms, kBoshi}));
  }

  std::string openedPage() const {
    // Exactly one URL must have been opened and the browser terminated. An empty string is
    // returned when none was opened, so the caller's prefix check fails instead of reading past
    // the end.
    auto urls = browser->urls();
    EXPECT_EQ(urls.size(), 1u);
    EXPECT_TRUE(browser->terminated());
    return urls.empty() ? std::string() : urls.front();
  }

  void expectNoPage() const {
    // A stop must neither open a page nor terminate the browser.
    EXPECT_TRUE(browser->urls().empty());
    EXPECT_FALSE(browser->terminated());
  }

  std::unique_ptr<sim::ServerSim> server;
  std::shared_ptr<test::TimeoutWatchingTransport> transport;

 private:
  std::unique_ptr<SignInChain> chain_;
  int ended_ = 0;
};

TEST_F(SignInChainTest, SignInOpensTheParticipantsPageWithEverythingTheServersSaid) {
  startServers();
  LogCapture console;
  // Kept in a variable so the upload's certfile field can be compared byte for byte with what was
  // sent.
  const Bytes certificate = makeAuthCertificate("DODAR TEST SATO-HANAKO");
  signIn(certificate);
  expectFullChain();
  EXPECT_TRUE(alerts->texts().empty());

  // What each server received: the fixture's values, never a placeholder.
  auto record = server->record();
  // Five requests, one per step. Indexes 0 to 2 are fixed in order; the terms and mother-and-child
  // records are looked up by endpoint because their order varies.
  ASSERT_EQ(record.size(), 5u);
  EXPECT_EQ(record[0].field("certfile"), std::string(certificate.begin(), certificate.end()));
  EXPECT_EQ(record[1].field("hash"), "a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b");
  EXPECT_EQ(record[2].field("tid"), "VR1000000001");
  for (const auto& e : server->record(endpoint::kCheckLoginKiyaku)) EXPECT_EQ(e.field("cohort_no"), "D0012345");
  for (const auto& e : server->record(endpoint::kCheckUser)) EXPECT_EQ(e.field("user_id"), "VR1000000001");
  // Time-outs the chain asked for: 10 s for the certificate upload and 60 s for each later step.
  EXPECT_EQ(transport->timeouts(), (std::map<std::string, std::chrono::seconds>{
                                       {kUpload.substr(1), 10s}, {kConfirm.substr(1), 60s}, {kRegist.substr(1), 60s},
                                       {kTerms.substr(1), 60s}, {kBoshi.substr(1), 60s}}));

  // Linked persons are stored as comma-joined lists, with the same order in LINKID, LINKNAME,
  // LINKGENDER and LINKNO. For example, the second linked id VR1000000003 pairs with 佐藤 蓮, gender
  // 1 and D0012347.
  const auto s = SessionState::shared().snapshot();
  EXPECT_EQ(s.HASH, "a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b");
  EXPECT_EQ(s.VEMRAID, "VR1000000001");
  EXPECT_EQ(s.MYNAME, "佐藤　花子");
  EXPECT_EQ(s.MYGENDER, "2");
  EXPECT_EQ(s.SELFCNO, "D0012345");
  EXPECT_EQ(s.LINKID, "VR1000000002,VR1000000003");
  EXPECT_EQ(s.LINKNAME, "佐藤 さくら,佐藤 蓮");
  EXPECT_EQ(s.LINKGENDER, "2,1");
  EXPECT_EQ(s.LINKNO, "D0012346,D0012347");
  EXPECT_EQ(s.BOSHILINKFLG, 1);

  const std::string url = openedPage();
  EXPECT_EQ(url.rfind(kPagePrefix, 0), 0u) << url;
  // Every byte must be printable ASCII with no space, so the Japanese names must arrive
  // percent-encoded. The comma in cid stays raw, as the literal "&cid=…,…&" search shows.
  for (unsigned char c : url) EXPECT_TRUE(c > 0x20 && c < 0x7F) << "unencoded byte in " << url;
  EXPECT_NE(url.find("&cid=VR1000000002,VR1000000003&"), std::string::npos) << url;
  const auto query = queryOf(url);
  // The query names must appear in exactly this order, with no name missing or added.
  std::vector<std::string> names;
  for (const auto& [n, v] : query) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "hash", "tid", "myname", "cid", "chdname", "cohort_no", "chdcohort_no",
                                             "bs", "termsflg", "N1", "N2", "N3"}));
  EXPECT_EQ(valueOf(query, "tid"), "VR1000000001");
  EXPECT_EQ(valueOf(query, "myname"), "佐藤　花子");
  EXPECT_EQ(valueOf(query, "chdname"), "佐藤 さくら,佐藤 蓮");
  EXPECT_EQ(valueOf(query, "cohort_no"), "D0012345");
  EXPECT_EQ(valueOf(query, "chdcohort_no"), "D0012346,D0012347");
  EXPECT_EQ(valueOf(query, "bs"), "1");
  EXPECT_EQ(valueOf(query, "termsflg"), "1");
  // N1 is eight characters, and all three stamps consist of digits only.
  EXPECT_EQ(valueOf(query, "N1").size(), 8u);
  for (const char* stamp : {"N1", "N2", "N3"})
    EXPECT_EQ(valueOf(query, stamp).find_first_not_of("0123456789"), std::string::npos) << stamp;
  // The sign-in success line must reach the console log.
  EXPECT_TRUE(console.contains("＊＊　ログインOK ＊＊"));
}

TEST_F(SignInChainTest, UploadResultTwentyOneSignsInLikeZeroZero) {
  startServers();
  signIn("DODAR TEST TAKAHASHI-KAORU");  // the fixture answers "21"
  expectFullChain();
  EXPECT_TRUE(alerts->texts().empty());
  const auto query = queryOf(openedPage());
  EXPECT_EQ(valueOf(query, "hash"), "0c2e4a6c8e0a2c4e6a8c0e2a4c6e8a0c");
  EXPECT_EQ(valueOf(query, "cid"), "VR1000000021");
  // The linked person shares the participant's cohort number, so it is not listed again.
  EXPECT_EQ(valueOf(query, "chdcohort_no"), "");
  EXPECT_EQ(valueOf(query, "termsflg"), "1");  // terms error "200" counts as agreed
  EXPECT_EQ(valueOf(query, "bs"), "0");
}

// One visit that must stop before any page opens. When alertPrefix is set, the alert only has to
// start with it, because some stops append more after the fixed text.
struct StopCase {
  const char* what;
  std::string commonName;
  std::string endpoint;    // where the scenario applies; empty: none
  nlohmann::json scenario;
  std::vector<std::string> expectedPaths;
  std::optional<std::string> alert;  // exact text; nullopt: no alert
  std::string alertPrefix = {};      // used instead when set
};

class SignInStops : public SignInChainTest {
 protected:
  // Servers start once for all cases, and time-outs are capped to 2 s so a 4000 ms delay outlasts
  // them. nextCase gives each case a fresh chain, session, recorders and scenarios.
  void runCases(const std::vector<StopCase>& cases) {
    startServers();
    transport->capTimeouts(2s);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      nextCase();
      if (!c.endpoint.empty()) scenario(c.endpoint, c.scenario);
      signIn(c.commonName);
      EXPECT_EQ(paths(), c.expectedPaths);
      auto texts = alerts->texts();
      // alertPrefix wins over alert when both are given; with neither, there must be no alert at
      // all.
      if (!c.alertPrefix.empty()) {
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].rfind(c.alertPrefix, 0), 0u) << texts[0];
      } else if (c.alert) {
        EXPECT_EQ(texts, std::vector<std::string>{*c.alert});
      } else {
        // gtest evaluates the streamed message only on failure, so front() is read only when texts
        // is non-empty.
        EXPECT_TRUE(texts.empty()) << texts.front();
      }
      expectNoPage();
    }
  }
};

const char* const kSato = "DODAR TEST SATO-HANAKO";

TEST_F(SignInStops, AtTheCertificateUpload) {
  // Cases with an empty endpoint rely on the simulator's default answer for that common name.
  // Results 24 and 20 both mean revoked, and 02 and an unknown certificate both ask about
  // registration. Transfer failures give the communication alert, while malformed replies give the
  // data error.
  const std::vector<std::string> upload{kUpload};
  const std::string u = endpoint::kCertificateAuthentication;
  runCases({
      {"revoked (24)", "DODAR TEST WATANABE-REVOKED", "", {}, upload, kRevoked},
      {"revoked (20)", kSato, u, {{"set", {{"result", "20"}}}}, upload, kRevoked},
      {"not registered (02)", kSato, u, {{"set", {{"result", "02"}}}}, upload, kRegisteredQuestion},
      {"unknown certificate", "DODAR TEST NOBODY", "", {}, upload, kRegisteredQuestion},
      {"other code", kSato, u, {{"set", {{"result", "10"}}}}, upload, kDataError + "10"},
      {"connection reset", kSato, u, {{"fault", "reset"}}, upload, kCommunicationFailed},
      {"body shorter than announced", kSato, u, {{"fault", "short_body"}}, upload, kCommunicationFailed},
      {"slower than the time-out", kSato, u, {{"delay_ms", 4000}}, upload, kCommunicationFailed},
      {"HTTP 500 page", kSato, u, {{"fault", "http500"}}, upload, kDataError},
      {"not JSON", kSato, u, {{"fault", "not_json"}}, upload, kDataError},
      {"not UTF-8", kSato, u, {{"fault", "not_utf8"}}, upload, kDataError},
      {"not an object", kSato, u, {{"fault", "not_object"}}, upload, kDataError},
      {"truncated JSON", kSato, u, {{"fault", "truncated"}}, upload, kDataError},
      {"no Hash", kSato, u, {{"set", {{"Hash", nullptr}}}}, upload, std::nullopt, kDataError},
      {"Hash not text", kSato, u, {{"set", {{"Hash", 12345}}}}, upload, std::nullopt, kDataError},
      {"no result", kSato, u, {{"set", {{"result", nullptr}}}}, upload, kDataError},
      {"result not text", kSato, u, {{"set", {{"result", 0}}}}, upload, kDataError},
  });
}

TEST_F(SignInStops, AtTheAuthenticationConfirmation) {
  // Each case passes the upload and stops at the second request. The "lower-case key" case removes
  // "Result" entirely, so the lower-case "result" of "10" is the one read.
  const std::vector<std::string> two{kUpload, kConfirm};
  const std::string c = endpoint::kAuthConfirm;
  runCases({
      {"other code", kSato, c, {{"set", {{"Result", "10"}}}}, two, kDataError + "10"},
      {"lower-case key with another code", kSato, c, {{"set", {{"Result", nullptr}, {"result", "10"}}}}, two,
       kDataError + "10"},
      {"connection reset", kSato, c, {{"fault", "reset"}}, two, kCommunicationFailed},
      {"slower than the time-out", kSato, c, {{"delay_ms", 4000}}, two, kCommunicationFailed},
      {"HTTP 500 page", kSato, c, {{"fault", "http500"}}, two, kDataError},
      {"not JSON", kSato, c, {{"fault", "not_json"}}, two, kDataError},
      {"not UTF-8", kSato, c, {{"fault", "not_utf8"}}, two, std::nullopt, kDataError},
      {"no EncID", kSato, c, {{"set", {{"EncID", nullptr}}}}, two, std::nullopt, kDataError},
      {"no IV", kSato, c, {{"set", {{"IV", nullptr}}}}, two, std::nullopt, kDataError},
      {"no personalinfo", kSato, c, {{"set", {{"personalinfo", nullptr}}}}, two, std::nullopt, kDataError},
      {"extentinfo not text", kSato, c, {{"set", {{"extentinfo", 7}}}}, two, std::nullopt, kDataError},
      {"IV of the wrong length", kSato, c, {{"set", {{"IV", "0123456789"}}}}, two, std::nullopt, kDataError},
      {"EncID not hexadecimal", kSato, c, {{"set", {{"EncID", "zz"}}}}, two, std::nullopt, kDataError},
  });
}

TEST_F(SignInStops, AtTheRegistrationCheck) {
  // After an NG registration check, error 003 and error 005 each have their own text. Every other
  // code, including 002, an unknown one or none, shows the no-registration alert. Unreadable
  // replies show the system error, and transfer failures the communication alert.
  const std::vector<std::string> three{kUpload, kConfirm, kRegist};
  const std::string r = endpoint::kCheckRegist;
  runCases({
      {"004", "DODAR TEST TANAKA-UNREG", "", {}, three, kNoRegistration},
      {"003", "DODAR TEST KATO-PROXY", "", {}, three, kNotSelfRegistered},
      {"005", "DODAR TEST ITO-LOCKED", "", {}, three, loginNotConfirmed()},
      {"002", kSato, r, {{"set", {{"result", "NG"}, {"error", "002"}}}}, three, kNoRegistration},
      {"unknown error code", kSato, r, {{"set", {{"result", "NG"}, {"error", "999"}}}}, three, kNoRegistration},
      {"no error key", kSato, r, {{"set", {{"result", "NG"}, {"id_flg", nullptr}}}}, three, kNoRegistration},
      {"not JSON", kSato, r, {{"fault", "not_json"}}, three, kSystemError},
      {"HTTP 500 page", kSato, r, {{"fault", "http500"}}, three, kSystemError},
      {"not an object", kSato, r, {{"fault", "not_object"}}, three, kSystemError},
      {"no result", kSato, r, {{"set", {{"result", nullptr}}}}, three, kSystemError},
      {"connection reset", kSato, r, {{"fault", "reset"}}, three, kCommunicationFailed},
      {"slower than the time-out", kSato, r, {{"delay_ms", 4000}}, three, kCommunicationFailed},
  });
}

TEST_F(SignInChainTest, ConfirmationResultKeyWinsOverTheLowerCaseOne) {
  startServers();
  // With "Result" left at the simulator's default, a lower-case "99" is ignored and sign-in
  // completes. With "Result" removed, a lower-case "00" is read and also completes.
  for (const nlohmann::json& set : {nlohmann::json{{"result", "99"}}, nlohmann::json{{"Result", nullptr}, {"result", "00"}}}) {
    SCOPED_TRACE(set.dump());
    nextCase();
    scenario(endpoint::kAuthConfirm, {{"set", set}});
    signIn(kSato);
    expectFullChain();
    EXPECT_TRUE(alerts->texts().empty());
    EXPECT_EQ(openedPage().rfind(kPagePrefix, 0), 0u);
  }
}

TEST_F(SignInChainTest, AOneMegabyteUploadReplyIsReadLikeAnyOther) {
  startServers();
  // The "huge" fault sends a reply of about one megabyte; the chain must still reach the page.
  scenario(endpoint::kCertificateAuthentication, {{"fault", "huge"}});
  signIn(kSato);
  expectFullChain();
  EXPECT_EQ(openedPage().rfind(kPagePrefix, 0), 0u);
}

// One visit that must reach the page. alerts is the exact alert list, and termsflg and bs are the
// values expected in the page's query.
struct PageCase {
  const char* what;
  std::string commonName;
  std::string endpoint;
  nlohmann::json scenario;
  std::vector<std::string> alerts;
  std::string termsflg;
  std::string bs;
  std::string alertPrefix = {};
};

TEST_F(SignInChainTest, TermsAndMotherAndChildRepliesShapeThePage) {
  startServers();
  // The 2 s cap makes the 4000 ms delays time out, while the 1000 ms delays still arrive.
  transport->capTimeouts(2s);
  const std::string t = endpoint::kCheckLoginKiyaku;
  const std::string b = endpoint::kCheckUser;
  // A terms reply that is readable but not agreed alerts and sets termsflg 0, while a failed terms
  // transfer is silent. A readable mother-and-child reply that is not linked gives bs 0 without an
  // alert.
  const std::vector<PageCase> cases = {
      {"terms not agreed, not linked", "DODAR TEST SUZUKI-ICHIRO", "", {}, {}, "0", "0"},
      {"terms result not SUCCESS", kSato, t, {{"set", {{"result", "ERROR"}}}}, {kTermsError + "ERROR"}, "0", "1"},
      {"terms reply not JSON", kSato, t, {{"fault", "not_json"}}, {kTermsError}, "0", "1"},
      {"terms connection reset", kSato, t, {{"fault", "reset"}}, {}, "0", "1"},
      {"terms reply slower than the time-out", kSato, t, {{"delay_ms", 4000}}, {}, "0", "1"},
      // The page waits for the terms reply even when the other one comes first.
      {"terms reply late", kSato, t, {{"delay_ms", 1000}}, {}, "1", "1"},
      {"mother-and-child reply late", kSato, b, {{"delay_ms", 1000}}, {}, "1", "1"},
      {"mother-and-child not linked", kSato, b, {{"set", {{"result", "NG"}}}}, {}, "1", "0"},
      {"mother-and-child reply not JSON", kSato, b, {{"fault", "not_json"}}, {}, "1", "0"},
      {"mother-and-child reply without result", kSato, b, {{"set", {{"result", nullptr}}}}, {}, "1", "0"},
      {"mother-and-child HTTP 500 page", kSato, b, {{"fault", "http500"}}, {}, "1", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nextCase();
    if (!c.endpoint.empty()) scenario(c.endpoint, c.scenario);
    signIn(c.commonName);
    expectFullChain();
    if (c.alertPrefix.empty()) {
      EXPECT_EQ(alerts->texts(), c.alerts);
    } else {
      ASSERT_EQ(alerts->texts().size(), 1u);
      EXPECT_EQ(alerts->texts()[0].rfind(c.alertPrefix, 0), 0u) << alerts->texts()[0];
    }
    const auto query = queryOf(openedPage());
    EXPECT_EQ(valueOf(query, "termsflg"), c.termsflg);
    EXPECT_EQ(valueOf(query, "bs"), c.bs);
  }
}

// A key is required only by the branch that uses it: a revocation or an error code needs no
// hash, but a success lacking its data stops with the step's data error (naming the code the
// server sent), and a terms "SUCCESS" without its error code counts as not agreed.
TEST_F(SignInChainTest, AReplyLackingAKeyItsBranchNeedsStopsThatStep) {
  startServers();
  struct Case {
    std::string endpoint;
    nlohmann::json set;
    std::vector<std::string> alerts;
    std::string termsflg;  // empty: no page
  };
  // Per case: the upload's default result "00" without Hash is a data error. A revocation ("24")
  // needs no Hash. A confirmation without EncID reports its own code, "00" or "10". A terms reply
  // without "error" counts as not agreed but still opens the page.
  for (const auto& c : std::vector<Case>{{endpoint::kCertificateAuthentication, {{"Hash", nullptr}}, {kDataError + "00"}, ""},
                                         {endpoint::kCertificateAuthentication, {{"result", "24"}, {"Hash", nullptr}},
                                          {"エラー：利用者証明用電子証明書が失効しています。"}, ""},
                                         {endpoint::kAuthConfirm, {{"EncID", nullptr}}, {kDataError + "00"}, ""},
                                         {endpoint::kAuthConfirm, {{"Result", "10"}, {"EncID", nullptr}}, {kDataError + "10"}, ""},
                                         {endpoint::kCheckLoginKiyaku, {{"error", nullptr}}, {}, "0"}}) {
    SCOPED_TRACE(c.endpoint + " " + c.set.dump());
    nextCase();
    scenario(c.endpoint, {{"set", c.set}});
    signIn(kSato);
    EXPECT_EQ(alerts->texts(), c.alerts);
    if (c.termsflg.empty()) {
      expectNoPage();
    } else {
      EXPECT_EQ(valueOf(queryOf(openedPage()), "termsflg"), c.termsflg);
    }
  }
}

TEST_F(SignInChainTest, ATryAfterAnAlertListsTheLinkedPersonsOnce) {
  startServers();
  // "times": 1 applies the NG answer to the first registration request only, so the second try
  // gets the default success.
  scenario(endpoint::kCheckRegist, {{"set", {{"result", "NG"}, {"error", "005"}}}, {"times", 1}});
  signIn(kSato);
  EXPECT_EQ(alerts->texts(), std::vector<std::string>{loginNotConfirmed()});
  expectNoPage();

  // Only the record is cleared: the chain and session from the failed try stay. The second try
  // must still list each linked person once, not twice.
  server->clearRecord();
  signInAgain(kSato);
  expectFullChain();
  const auto query = queryOf(openedPage());
  EXPECT_EQ(valueOf(query, "cid"), "VR1000000002,VR1000000003");
  EXPECT_EQ(valueOf(query, "chdname"), "佐藤 さくら,佐藤 蓮");
  EXPECT_EQ(valueOf(query, "chdcohort_no"), "D0012346,D0012347");
  EXPECT_EQ(SessionState::shared().snapshot().LINKGENDER, "2,1");
}

// A mother-and-child transfer failure, by reset or by a delay past the 2 s cap, stops with the
// communication alert and no page. A readable failed reply only sets bs to 0.
TEST_F(SignInChainTest, NoPageWhenTheMotherAndChildCheckFailsToTransfer) {
  startServers();
  transport->capTimeouts(2s);
  for (const nlohmann::json& s : {nlohmann::json{{"fault", "reset"}}, nlohmann::json{{"delay_ms", 4000}}}) {
    SCOPED_TRACE(s.dump());
    nextCase();
    scenario(endpoint::kCheckUser, s);
    signIn(kSato);
    expectFullChain();
    EXPECT_EQ(alerts->texts(), std::vector<std::string>{kCommunicationFailed});
    expectNoPage();
  }
}

TEST_F(SignInChainTest, ServersWithAnUntrustedOrWrongNameCertificateReceiveNothing) {
  // New servers are started for each certificate choice. The TLS check fails before any request is
  // accepted, so the servers record nothing and the participant sees the communication alert.
  for (auto cert : {sim::CertChoice::Untrusted, sim::CertChoice::WrongHost}) {
    SCOPED_TRACE(cert == sim::CertChoice::Untrusted ? "untrusted" : "wrong host");
    startServers(cert);
    nextCase();
    signIn(kSato);
    EXPECT_TRUE(server->record().empty());
    EXPECT_EQ(alerts->texts(), std::vector<std::string>{kCommunicationFailed});
    expectNoPage();
  }
}

TEST_F(SignInChainTest, ADestroyedChainSendsNothingMoreAndShowsNothing) {
  startServers();
  // "hold" keeps the confirmation reply back until release is called.
  scenario(endpoint::kAuthConfirm, {{"hold", true}});
  {
    SignInChain chain(transport, makeServicesHost());
    chain.uploadData(makeAuthCertificate(kSato));
    // The next request leaves from the main thread once the upload's reply has come there.
    ASSERT_TRUE(runUntil(*mainQueue, [this] { return server->waitForHeld(endpoint::kAuthConfirm, 1, 0ms); }));
  }  // destroyed while the confirmation reply is held
  // The held reply is released after the chain is gone. Settling until the transport is idle shows
  // that no further request is sent and nothing is shown.
  server->release(endpoint::kAuthConfirm);
  ASSERT_TRUE(settle(*mainQueue, [this] { return transport->idle(); }));
  EXPECT_EQ(paths(), (std::vector<std::string>{kUpload, kConfirm}));
  EXPECT_TRUE(alerts->texts().empty());
  expectNoPage();
}

}  // namespace
}  // namespace dodar::test
