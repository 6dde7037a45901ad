#include "net/SignInChain.h"

#include "core/Common.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "net/Chain.h"
#include "net/Messages.h"
#include "net/MultipartBuilder.h"
#include "net/ParticipantDocuments.h"
#include "net/ParticipantPage.h"
#include "net/Recipe.h"
#include "net/Reply.h"

namespace dodar {
namespace {

using namespace std::chrono_literals;
using messages::kCommunicationFailed;
using messages::kDataError;
using messages::kNoBrowser;
using messages::kSystemError;

const std::string kCertificateRevoked = "エラー：利用者証明用電子証明書が失効しています。";
const std::string kRegisteredQuestion =
    "利用登録はお済みですか？\n\n・利用登録済みの方で、マイナンバーカードを更新された方は、「次へ」を押してください。\n\n・まだ、"
    "利用登録していない方は「戻る」を押して、ログイン画面下の「新規登録はこちら」から利用登録をしてください。";
const std::string kTermsError = "規約同意の処理エラー：result error:";

// NOLINTBEGIN(readability-identifier-naming): the screen's message names.
const std::string ERROR_MSG_OTHER = "登録情報がありません。先に、利用登録の手続きをしてください。";
const std::string ERROR_MSG_002 = ERROR_MSG_OTHER;
const std::string ERROR_MSG_003 =
    "利用登録がされていませんが、本人様の利用登録がされていません。ご本人様による利用登録をしてください。";
const std::string ERROR_MSG_004 = ERROR_MSG_OTHER;
std::string ERROR_MSG_005() {
  return std::string("ログインの確認ができませんでした。\n") + "大変お手数ですが管理者（Dodar）へお問い合わせください。\n" +
         "\n" + "■Dodarお問い合わせ窓口\n" + "（TEL）" + deployment::kContactTel + "\n" + "※月〜金　9:00〜17:00\n" +
         "（土日祝日・お盆・年末年始を除く）";
}
// NOLINTEND(readability-identifier-naming)

std::string registrationMessage(bool hasError, const std::string& error) {
  if (hasError) {
    if (error == "003") return ERROR_MSG_003;
    if (error == "004") return ERROR_MSG_004;
    if (error == "002") return ERROR_MSG_002;
    if (error == "005") return ERROR_MSG_005();
  }
  return ERROR_MSG_OTHER;
}

// NOLINTBEGIN(readability-identifier-naming): the screen's kept values.
struct SignInState {
  OptText strHash;
  OptText strvemraid;
  OptText strextentinfo;
  OptText strTermflg;
  XmlDelegateState xml;
  // This attempt's: the session values as they were at the press, changed as the replies come.
  SessionValues session;
  bool boshiReplied = false;
};
// NOLINTEND(readability-identifier-naming)

using N = Next<SignInState>;
using Ctx = ChainContext<SignInState>;
using Built = std::optional<MultipartRequest>;

using recipe::COMMON;
using recipe::orNil;

N stopWith(std::string_view alert) {
  return recipe::stopWith<SignInState>(alert);
}

ChainRequest<SignInState> call(std::string url, std::chrono::seconds timeout, std::function<Built(SignInState&)> build,
                               std::function<N(Ctx&, const HttpReply&)> reply, std::string_view refusedAlert) {
  return recipe::call<SignInState>(std::move(url), timeout, std::move(build), std::move(reply), refusedAlert);
}

// The recipe, top to bottom.
N onUploadReply(Ctx& c, const HttpReply& reply);
N postAuthConfirm(const std::string& hash);
N onAuthConfirmReply(Ctx& c, const HttpReply& reply);
N readDocument(Ctx& c, const std::string& xml);
N postCheckRegist(Ctx& c);
N onCheckRegistReply(Ctx& c, const HttpReply& reply);
N checkTermsAndBoshi(Ctx& c);
N onTermsLogReply(Ctx& c, const HttpReply& reply);
N onBoshiReply(Ctx& c, const HttpReply& reply);
N afterTermsAndBoshi(Ctx& c);
N openParticipantPage(Ctx& c);

// Builders: one shared routine fed with each request's parts in order.
// NOLINTBEGIN(readability-identifier-naming): the system's own builder names.
Built createMultiPartPost(Bytes bcert) {
  return buildMultipart({MultipartPart::textPart("system_cd", COMMON().SYSTEMCD),
                         MultipartPart::textPart("api_key", COMMON().APIKEY),
                         MultipartPart::filePart("certfile", std::move(bcert))});
}
Built createMultiPartPost_AuthConfrim(const OptText& hash) {
  return buildMultipart({MultipartPart::textPart("system_cd", COMMON().SYSTEMCD),
                         MultipartPart::textPart("api_key", COMMON().APIKEY), MultipartPart::textPart("hash", hash),
                         MultipartPart::textPart("inforequest", "2")});
}
Built createMultiPartPost_CheckRegist(const OptText& vemraid) {
  return buildMultipart({MultipartPart::textPart("tid", vemraid)});
}
Built createMultiPartPost_CheckRegistBoshi(const OptText& vemraid) {
  return buildMultipart({MultipartPart::textPart("user_id", vemraid)});
}
Built createMultiPartPost_kiyakulog(const SignInState& s) {
  // The server identifies the participant by their own cohort number here, not by vemraid.
  return buildMultipart({MultipartPart::textPart("cohort_no", s.session.SELFCNO)});
}
// NOLINTEND(readability-identifier-naming)

N uploadData(Bytes bb) {
  logLine("**********");
  logLine(COMMON().bytesConvertToHexstring(bb));
  logLine("**********");
  return N::send(call(
      COMMON().getRurezUrl() + COMMON().getCertAuthUrl(), 10s,
      [bb = std::move(bb)](SignInState&) { return createMultiPartPost(bb); }, onUploadReply, kDataError));
}

N onUploadReply(Ctx& c, const HttpReply& reply) {
  if (!reply.transferred) return stopWith(kCommunicationFailed);
  ReplyReader reader(reply.body);
  std::string result;
  std::string hash;
  reader.read("result", result);
  const bool haveHash = reader.read("Hash", hash);
  if (reader.failed()) reader.logFailure();
  if (haveHash) {
    c.state.strHash = hash;
    c.state.session.HASH = hash;
  }

  if (result == "00" || result == "21") {
    // Never confirm with a hash left over from an earlier attempt.
    if (!haveHash) return stopWith(std::string(kDataError) + result);
    return postAuthConfirm(hash);
  }
  if (result == "20" || result == "24") return stopWith(kCertificateRevoked);
  if (result == "02") return stopWith(kRegisteredQuestion);
  return stopWith(std::string(kDataError) + result);
}

N postAuthConfirm(const std::string& hash) {
  return N::send(call(
      COMMON().getRurezUrl() + COMMON().getAuthConfirmUrl(), 60s,
      [hash](SignInState&) { return createMultiPartPost_AuthConfrim(hash); }, onAuthConfirmReply, kDataError));
}

N onAuthConfirmReply(Ctx& c, const HttpReply& reply) {
  if (!reply.transferred) return stopWith(kCommunicationFailed);
  ReplyReader reader(reply.body);
  std::string result, encid, extentinfo, personalinfo, iv;
  reader.readEither("Result", "result", result);
  reader.read("EncID", encid);
  reader.read("extentinfo", extentinfo);
  reader.read("personalinfo", personalinfo);
  reader.read("IV", iv);
  // Values read before a missing key stay as read: the code the server sent goes into the message.
  if (reader.failed()) reader.logFailure();
  N failed = stopWith(std::string(kDataError) + result);
  if (result != "00" || reader.failed()) return failed;

  logLine(encid);
  logLine(iv);
  const std::string key = COMMON().getEnckey();
  const auto vemraid = COMMON().decrypt(dataFromHex(encid), key, iv);
  if (!vemraid) return failed;
  logLine(*vemraid);
  c.state.strvemraid = vemraid;
  c.state.session.VEMRAID = vemraid;

  const auto extent = COMMON().decrypt(dataFromHex(extentinfo), key, iv);
  if (!extent) return failed;
  logLine(*extent);
  c.state.strextentinfo = extent;

  const auto personal = COMMON().decrypt(dataFromHex(personalinfo), key, iv);
  if (!personal) return failed;
  logLine(*personal);

  // Both documents are read from the start into this attempt's values, so a retry in the same run
  // neither skips the linked persons nor lists them twice.
  c.state.xml = XmlDelegateState{};
  return readDocument(c, *personal);
}

// One participant document; the end of the first leads to the second (on the main thread, as the
// delegate schedules it), the end of the second to the registration check.
N readDocument(Ctx& c, const std::string& xml) {
  const XmlDocumentOutcome outcome = parseParticipantDocument(xml, c.state.xml, c.state.session);
  // A damaged document must not lead to a registration check built from partial data.
  if (!outcome.ended) return N::stop();
  if (c.state.xml.isextent != 0) return postCheckRegist(c);
  c.state.xml.isextent = 1;
  return N::onMain([](Ctx& m) {
    if (!m.state.strextentinfo) {
      logLine("エラー:extentinfo is absent");
      return N::stop();
    }
    return readDocument(m, *m.state.strextentinfo);
  });
}

N postCheckRegist(Ctx& /*c*/) {
  return N::send(call(
      COMMON().getDodarUrl() + COMMON().getCheckRegistNoURL(), 60s,
      [](SignInState& s) { return createMultiPartPost_CheckRegist(s.session.VEMRAID); }, onCheckRegistReply, kSystemError));
}

N onCheckRegistReply(Ctx& c, const HttpReply& reply) {
  if (!reply.transferred) return stopWith(kCommunicationFailed);
  ReplyReader reader(reply.body);
  std::string result;
  reader.read("result", result);
  if (reader.failed()) {
    reader.logFailure();
    return stopWith(kSystemError);
  }
  // The id flag is only written to the console: a value of another kind must not block the sign-in.
  std::string idFlag;
  ReplyReader(reply.body).read("id_flg", idFlag, false);
  logLine(idFlag);
  if (result == "SUCCESS") return checkTermsAndBoshi(c);
  std::string error;
  const bool hasError = reader.read("error", error, false);
  if (reader.failed()) {
    reader.logFailure();
    return stopWith(kSystemError);
  }
  return stopWith(registrationMessage(hasError, error));
}

// checkkiyakulog and postCheckBoshiRegist in flight together; the page needs both answers.
N checkTermsAndBoshi(Ctx& c) {
  c.state.boshiReplied = false;
  c.state.strTermflg = "0";
  std::vector<ChainRequest<SignInState>> checks;
  // Without a cohort number of their own (a participant who came through a family link) there are
  // no terms to look up: not agreed, and the sign-in goes on.
  if (c.state.session.SELFCNO) {
    checks.push_back(call(
        COMMON().getDodarUrl() + COMMON().getCheckKiyakuloginURL(), 60s,
        [](SignInState& s) { return createMultiPartPost_kiyakulog(s); }, onTermsLogReply, kSystemError));
  }
  checks.push_back(call(
      COMMON().getBoshiUrl() + COMMON().getCheckRegistBoshiUserURL(), 60s,
      [](SignInState& s) { return createMultiPartPost_CheckRegistBoshi(s.session.VEMRAID); }, onBoshiReply, kSystemError));
  return N::parallel(std::move(checks), afterTermsAndBoshi);
}

N onTermsLogReply(Ctx& c, const HttpReply& reply) {
  std::string flag = "0";  // a failed transfer or an unsuccessful check counts as not agreed
  if (reply.transferred) {
    ReplyReader reader(reply.body);
    std::string result, error;
    reader.read("result", result);
    reader.read("error", error);
    if (reader.failed()) reader.logFailure();
    if (result == "SUCCESS") {
      flag = (error == "000" || error == "200") ? "1" : "0";
    } else {
      c.alert(kTermsError + result);
    }
  }
  c.state.strTermflg = flag;
  return N::done();
}

N onBoshiReply(Ctx& c, const HttpReply& reply) {
  if (reply.transferred) {
    ReplyReader reader(reply.body);
    std::string result;
    reader.read("result", result, false);  // an unreadable reply just means "not linked"
    logLine(orNil(c.state.session.LINKNAME));
    const std::int64_t linked = result == "SUCCESS" ? 1 : 0;
    c.state.session.BOSHILINKFLG = linked;
    if (linked == 1) logLine("母子連携済み！");
  }
  c.state.boshiReplied = reply.transferred;
  return N::done();
}

// The terms check's message (if any) stays: the page opens, and the application ends, only once
// the participant has closed it; ending first would close it unread.
N afterTermsAndBoshi(Ctx& c) {
  return c.state.boshiReplied ? N::afterAlerts(openParticipantPage) : stopWith(kCommunicationFailed);
}

N openParticipantPage(Ctx& c) {
  const SessionValues& session = c.state.session;
  logLine("＊＊　ログインOK ＊＊");
  for (const auto* value : {&session.HASH, &session.VEMRAID, &session.SELFCNO, &session.MYNAME, &session.MYGENDER,
                            &session.LINKNO, &session.LINKID, &session.LINKNAME, &session.LINKGENDER})
    logLine(orNil(*value));

  const PageStamps stamps = pageStamps(std::chrono::system_clock::now());
  logLine(stamps.N1);
  logLine(stamps.N2);
  logLine(stamps.N3);

  const auto address = participantPageAddress(COMMON(), session, c.state.strTermflg, stamps);
  if (!address) {
    logLine("ひらけなかった");
    return N::stop();
  }
  logLine(*address);
  const std::string& encoded = *address;  // each value is encoded already
  // The participant can still copy the address into a browser; the application stays open.
  if (!isValidUrl(encoded) || !c.host().openPage(encoded)) {
    logLine("ひらけなかった");
    return stopWith(std::string(kNoBrowser) + encoded);
  }
  recipe::handBack(
      session,
      {&SessionValues::HASH, &SessionValues::VEMRAID, &SessionValues::MYNAME, &SessionValues::MYGENDER, &SessionValues::SELFCNO,
       &SessionValues::LINKID, &SessionValues::LINKNAME, &SessionValues::LINKGENDER, &SessionValues::LINKNO},
      {&SessionValues::BOSHILINKFLG});
  c.host().terminate();
  return N::done();
}

}  // namespace

struct SignInChain::Impl {
  Impl(std::shared_ptr<HttpTransport> transport, std::shared_ptr<ChainHost> host)
      : chain(std::move(transport), std::move(host)) {}
  Chain<SignInState> chain;
};

SignInChain::SignInChain(std::shared_ptr<HttpTransport> transport, std::shared_ptr<ChainHost> host)
    : impl_(std::make_unique<Impl>(std::move(transport), std::move(host))) {}

SignInChain::~SignInChain() = default;

void SignInChain::uploadData(Bytes bb, SessionValues session) {
  impl_->chain.start([bb = std::move(bb), session = std::move(session)](Ctx& c) mutable {
    c.state.session = std::move(session);
    return dodar::uploadData(std::move(bb));
  });
}

void SignInChain::uploadData(Bytes bb) {
  uploadData(std::move(bb), SessionState::shared().snapshot());
}

bool SignInChain::running() const {
  return impl_->chain.running();
}

OptText SignInChain::strHash() const {
  return impl_->chain.state().strHash;
}
OptText SignInChain::strvemraid() const {
  return impl_->chain.state().strvemraid;
}
OptText SignInChain::strextentinfo() const {
  return impl_->chain.state().strextentinfo;
}
OptText SignInChain::strTermflg() const {
  return impl_->chain.state().strTermflg;
}

}  // namespace dodar
