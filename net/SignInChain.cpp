#include "net/SignInChain.h"

#include <mutex>

#include "app/Common.h"
#include "app/Deployment.h"
#include "app/Log.h"
#include "net/MultipartBuilder.h"
#include "net/ParticipantDocuments.h"
#include "net/ParticipantPage.h"
#include "net/Reply.h"
#include "app/Services.h"

namespace dodar {
namespace {

using namespace std::chrono_literals;

const std::string kDataError = "データ取得エラー：result error:";
const std::string kCommunicationFailed = "通信に失敗しました。ネットワーク環境をお確かめの上再度お試しください。";
const std::string kCertificateRevoked = "エラー：利用者証明用電子証明書が失効しています。";
const std::string kRegisteredQuestion =
    "利用登録はお済みですか？\n\n・利用登録済みの方で、マイナンバーカードを更新された方は、「次へ」を押してください。\n\n・まだ、"
    "利用登録していない方は「戻る」を押して、ログイン画面下の「新規登録はこちら」から利用登録をしてください。";
const std::string kSystemError = "システムエラー";
const std::string kTermsError = "規約同意の処理エラー：result error:";

// NOLINTBEGIN(readability-identifier-naming): the screen's message names.
const std::string ERROR_MSG_OTHER = "登録情報がありません。先に、利用登録の手続きをしてください。";
const std::string ERROR_MSG_002 = ERROR_MSG_OTHER;
const std::string ERROR_MSG_003 =
    "利用登録がされていませんが、本人様の利用登録がされていません。ご本人様による利用登録をしてください。";
const std::string ERROR_MSG_004 = ERROR_MSG_OTHER;
std::string ERROR_MSG_005() {
  return std::string("ログインの確認ができませんでした。\n") + "大変お手数ですが管理者（Dodar）へお問い合わせください。\n" + "\n" +
         "■Dodarお問い合わせ窓口\n" + "（TEL）" + deployment::kContactTel + "\n" + "※月〜金　9:00〜17:00\n" +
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

std::string orNil(const OptText& v) { return v ? *v : std::string("nil"); }

}  // namespace

// One sign-in attempt. Guarded by the chain's mutex.
struct SignInRun {
  bool ended = false;
  OptText vemraid;
  bool termsHandled = false;
  bool boshiHandled = false;
  bool boshiReplied = false;
  bool pageDecided = false;
};

class SignInChain::Impl : public std::enable_shared_from_this<SignInChain::Impl> {
 public:
  using RunPtr = std::shared_ptr<SignInRun>;
  using Handler = void (Impl::*)(const RunPtr&, const std::string&, HttpReply);

  Impl(std::shared_ptr<HttpTransport> transport, std::function<void()> onEnded)
      : transport_(std::move(transport)), onEnded_(std::move(onEnded)) {}

  void destroy() {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
  }

  OptText strHash() const { return locked(strHash_); }
  OptText strvemraid() const { return locked(strvemraid_); }
  OptText strextentinfo() const { return locked(strextentinfo_); }
  OptText strTermflg() const { return locked(strTermflg_); }

  void uploadData(Bytes bb) {
    auto run = std::make_shared<SignInRun>();
    logLine("**********");
    logLine(COMMON.bytesConvertToHexstring(bb));
    logLine("**********");
    auto built = createMultiPartPost(std::move(bb));
    if (!built) {
      showAlert(kDataError);
      end(run);
      return;
    }
    send(run, makePostRequest(COMMON.getRurezUrl() + COMMON.getCertAuthUrl(), *built, 10s), &Impl::onUploadReply);
  }

 private:
  OptText locked(const OptText& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  bool alive() const {
    std::lock_guard lock(mutex_);
    return !destroyed_;
  }

  // Handlers hold the chain weakly: a chain destroyed meanwhile is simply not called.
  void send(const RunPtr& run, HttpRequest request, Handler handler) {
    if (!alive()) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    std::string url = request.url;
    transport_->post(std::move(request), [weak, run, url = std::move(url), handler](HttpReply reply) {
      auto self = weak.lock();
      if (!self || !self->alive()) return;
      ((*self).*handler)(run, url, std::move(reply));
    });
  }

  void onMain(const RunPtr& run, void (Impl::*step)(const RunPtr&)) {
    std::weak_ptr<Impl> weak = weak_from_this();
    postToMain([weak, run, step] {
      auto self = weak.lock();
      if (!self || !self->alive()) return;
      ((*self).*step)(run);
    });
  }

  void end(const RunPtr& run) {
    {
      std::lock_guard lock(mutex_);
      if (run->ended || destroyed_) return;
      run->ended = true;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    postToMain([weak] {
      auto self = weak.lock();
      if (self && self->alive() && self->onEnded_) self->onEnded_();
    });
  }

  // Builders: one shared routine fed with each request's parts in order.
  std::optional<MultipartRequest> createMultiPartPost(Bytes bcert) const {
    return buildMultipart({MultipartPart::textPart("system_cd", COMMON.SYSTEMCD),
                           MultipartPart::textPart("api_key", COMMON.APIKEY),
                           MultipartPart::filePart("certfile", std::move(bcert))});
  }
  std::optional<MultipartRequest> createMultiPartPost_AuthConfrim(const OptText& hash) const {
    return buildMultipart({MultipartPart::textPart("system_cd", COMMON.SYSTEMCD),
                           MultipartPart::textPart("api_key", COMMON.APIKEY), MultipartPart::textPart("hash", hash),
                           MultipartPart::textPart("inforequest", "2")});
  }
  std::optional<MultipartRequest> createMultiPartPost_CheckRegist(const OptText& vemraid) const {
    return buildMultipart({MultipartPart::textPart("tid", vemraid)});
  }
  std::optional<MultipartRequest> createMultiPartPost_CheckRegistBoshi(const OptText& vemraid) const {
    return buildMultipart({MultipartPart::textPart("user_id", vemraid)});
  }
  std::optional<MultipartRequest> createMultiPartPost_kiyakulog(const OptText& /*vemraid*/) const {
    // The server identifies the participant by their own cohort number here, not by vemraid.
    const OptText cohort = SessionState::shared().read([](const SessionValues& v) { return v.SELFCNO; });
    return buildMultipart({MultipartPart::textPart("cohort_no", cohort)});
  }

  void onUploadReply(const RunPtr& run, const std::string& url, HttpReply reply) {
    logReply(url, reply);
    if (!reply.transferred) {
      showAlert(kCommunicationFailed);
      end(run);
      return;
    }
    ReplyReader reader(reply.body);
    std::string result;
    std::string hash;
    reader.read("result", result);
    const bool haveHash = reader.read("Hash", hash);
    if (reader.failed()) reader.logFailure();
    if (haveHash) {
      {
        std::lock_guard lock(mutex_);
        strHash_ = hash;
      }
      SessionState::shared().update([&](SessionValues& v) { v.HASH = hash; });
    }

    if (result == "00" || result == "21") {
      if (!haveHash) {  // never confirm with a hash left over from an earlier attempt
        showAlert(kDataError + result);
        end(run);
        return;
      }
      postAuthConfirm(run, hash);
    } else if (result == "20" || result == "24") {
      showAlert(kCertificateRevoked);
      end(run);
    } else if (result == "02") {
      showAlert(kRegisteredQuestion);
      end(run);
    } else {
      showAlert(kDataError + result);
      end(run);
    }
  }

  void postAuthConfirm(const RunPtr& run, const OptText& hash) {
    auto built = createMultiPartPost_AuthConfrim(hash);
    if (!built) {
      showAlert(kDataError);
      end(run);
      return;
    }
    send(run, makePostRequest(COMMON.getRurezUrl() + COMMON.getAuthConfirmUrl(), *built, 60s), &Impl::onAuthConfirmReply);
  }

  void onAuthConfirmReply(const RunPtr& run, const std::string& url, HttpReply reply) {
    logReply(url, reply);
    if (!reply.transferred) {
      end(run);
      return;
    }
    ReplyReader reader(reply.body);
    std::string result, encid, extentinfo, personalinfo, iv;
    reader.readEither("Result", "result", result);
    reader.read("EncID", encid);
    reader.read("extentinfo", extentinfo);
    reader.read("personalinfo", personalinfo);
    reader.read("IV", iv);
    if (reader.failed()) reader.logFailure();
    if (result != "00" || reader.failed()) {
      showAlert(kDataError + result);
      end(run);
      return;
    }

    logLine(encid);
    logLine(iv);
    const std::string key = COMMON.getEnckey();
    const auto vemraid = COMMON.decrypt(dataFromHex(encid), key, iv);
    if (!vemraid) return decipherFailed(run, result);
    logLine(*vemraid);
    {
      std::lock_guard lock(mutex_);
      strvemraid_ = vemraid;
    }
    SessionState::shared().update([&](SessionValues& v) { v.VEMRAID = vemraid; });

    const auto extent = COMMON.decrypt(dataFromHex(extentinfo), key, iv);
    if (!extent) return decipherFailed(run, result);
    logLine(*extent);
    {
      std::lock_guard lock(mutex_);
      strextentinfo_ = extent;
    }

    const auto personal = COMMON.decrypt(dataFromHex(personalinfo), key, iv);
    if (!personal) return decipherFailed(run, result);
    logLine(*personal);

    startDocuments();
    readDocument(run, *personal);
  }

  // Every confirmation reads both documents from the start. Were the delegate's state (the extent
  // flag above all) and the appended lists kept from an earlier attempt, a retry in the same run
  // would skip the linked persons or list them twice on the participant's page.
  void startDocuments() {
    const auto lists = SessionState::shared().read(
        [](const SessionValues& v) { return LinkLists{v.LINKID, v.LINKNAME, v.LINKGENDER}; });
    std::optional<LinkLists> restore;
    {
      std::lock_guard lock(mutex_);
      xml_ = XmlDelegateState{};
      if (launchLists_) {
        restore = launchLists_;
      } else {
        launchLists_ = lists;
      }
    }
    if (restore) {
      SessionState::shared().update([&](SessionValues& v) {
        v.LINKID = restore->id;
        v.LINKNAME = restore->name;
        v.LINKGENDER = restore->gender;
      });
    }
  }

  void decipherFailed(const RunPtr& run, const std::string& result) {
    showAlert(kDataError + result);
    end(run);
  }

  // One participant document; its end leads to the next document or to the registration check.
  void readDocument(const RunPtr& run, const std::string& xml) {
    XmlDelegateState state;
    {
      std::lock_guard lock(mutex_);
      state = xml_;
    }
    const XmlDocumentOutcome outcome = parseParticipantDocument(xml, state);
    bool readExtent = false;
    {
      std::lock_guard lock(mutex_);
      if (outcome.ended && state.isextent == 0) {
        state.isextent = 1;
        readExtent = true;
      }
      xml_ = state;
    }
    if (!outcome.ended) {
      // A damaged document must not lead to a registration check built from partial data.
      end(run);
      return;
    }
    if (readExtent) {
      onMain(run, &Impl::readExtentDocument);
    } else {
      const OptText vemraid = SessionState::shared().read([](const SessionValues& v) { return v.VEMRAID; });
      postCheckRegist(run, vemraid);
    }
  }

  void readExtentDocument(const RunPtr& run) {
    const OptText extent = strextentinfo();
    if (!extent) {
      logLine("エラー:extentinfo is absent");
      end(run);
      return;
    }
    readDocument(run, *extent);
  }

  void postCheckRegist(const RunPtr& run, const OptText& vemraid) {
    {
      std::lock_guard lock(mutex_);
      run->vemraid = vemraid;
    }
    auto built = createMultiPartPost_CheckRegist(vemraid);
    if (!built) {
      showAlert(kSystemError);
      end(run);
      return;
    }
    send(run, makePostRequest(COMMON.getDodarUrl() + COMMON.getCheckRegistNoURL(), *built, 60s), &Impl::onCheckRegistReply);
  }

  void onCheckRegistReply(const RunPtr& run, const std::string& url, HttpReply reply) {
    logReply(url, reply);
    if (!reply.transferred) {
      end(run);
      return;
    }
    ReplyReader reader(reply.body);
    std::string result, idFlag;
    reader.read("result", result);
    reader.read("id_flg", idFlag, false);
    if (reader.failed()) {
      reader.logFailure();
      showAlert(kSystemError);
      end(run);
      return;
    }
    logLine(idFlag);
    if (result == "SUCCESS") {
      checkTermsAndBoshi(run);
      return;
    }
    std::string error;
    const bool hasError = reader.read("error", error, false);
    if (reader.failed()) {
      reader.logFailure();
      showAlert(kSystemError);
      end(run);
      return;
    }
    showAlert(registrationMessage(hasError, error));
    end(run);
  }

  // checkkiyakulog and postCheckBoshiRegist, in flight together.
  void checkTermsAndBoshi(const RunPtr& run) {
    OptText vemraid;
    {
      std::lock_guard lock(mutex_);
      vemraid = run->vemraid;
    }
    auto terms = createMultiPartPost_kiyakulog(vemraid);
    auto boshi = terms ? createMultiPartPost_CheckRegistBoshi(vemraid) : std::nullopt;
    if (!terms || !boshi) {
      showAlert(kSystemError);
      end(run);
      return;
    }
    send(run, makePostRequest(COMMON.getDodarUrl() + COMMON.getCheckKiyakuloginURL(), *terms, 60s), &Impl::onTermsLogReply);
    send(run, makePostRequest(COMMON.getBoshiUrl() + COMMON.getCheckRegistBoshiUserURL(), *boshi, 60s), &Impl::onBoshiReply);
  }

  void onTermsLogReply(const RunPtr& run, const std::string& url, HttpReply reply) {
    logReply(url, reply);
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
        showAlert(kTermsError + result);
      }
    }
    {
      std::lock_guard lock(mutex_);
      strTermflg_ = flag;
      run->termsHandled = true;
    }
    afterTermsAndBoshi(run);
  }

  void onBoshiReply(const RunPtr& run, const std::string& url, HttpReply reply) {
    logReply(url, reply);
    if (reply.transferred) {
      ReplyReader reader(reply.body);
      std::string result;
      reader.read("result", result, false);  // an unreadable reply just means "not linked"
      logLine(orNil(SessionState::shared().read([](const SessionValues& v) { return v.LINKNAME; })));
      const std::int64_t linked = result == "SUCCESS" ? 1 : 0;
      SessionState::shared().update([linked](SessionValues& v) { v.BOSHILINKFLG = linked; });
      if (linked == 1) logLine("母子連携済み！");
    }
    {
      std::lock_guard lock(mutex_);
      run->boshiHandled = true;
      run->boshiReplied = reply.transferred;
    }
    afterTermsAndBoshi(run);
  }

  // The page needs both answers, whichever arrives last.
  void afterTermsAndBoshi(const RunPtr& run) {
    bool open = false;
    {
      std::lock_guard lock(mutex_);
      if (!run->termsHandled || !run->boshiHandled || run->pageDecided) return;
      run->pageDecided = true;
      open = run->boshiReplied;
    }
    if (!open) {
      end(run);
      return;
    }
    onMain(run, &Impl::openParticipantPage);
  }

  void openParticipantPage(const RunPtr& run) {
    const SessionValues session = SessionState::shared().snapshot();
    logLine("＊＊　ログインOK ＊＊");
    for (const auto* value : {&session.HASH, &session.VEMRAID, &session.SELFCNO, &session.MYNAME, &session.MYGENDER,
                              &session.LINKNO, &session.LINKID, &session.LINKNAME, &session.LINKGENDER})
      logLine(orNil(*value));

    const PageStamps stamps = pageStamps(std::chrono::system_clock::now());
    logLine(stamps.N1);
    logLine(stamps.N2);
    logLine(stamps.N3);

    const auto address = participantPageAddress(COMMON, session, strTermflg(), stamps);
    if (!address) {
      logLine("ひらけなかった");
      end(run);
      return;
    }
    logLine(*address);
    const std::string encoded = percentEncodeUrlQuery(*address);
    auto browser = services::browserService();
    if (!isValidUrl(encoded) || !browser || !browser->openUrl(encoded)) {
      logLine("ひらけなかった");
      end(run);
      return;
    }
    browser->terminate();
    end(run);
  }

  std::shared_ptr<HttpTransport> transport_;
  std::function<void()> onEnded_;
  const Common COMMON;  // NOLINT(readability-identifier-naming)

  mutable std::mutex mutex_;
  bool destroyed_ = false;
  OptText strHash_;
  OptText strvemraid_;
  OptText strextentinfo_;
  OptText strTermflg_;
  XmlDelegateState xml_;
  // The linked-person lists as the launch URL left them, before the first document appended.
  struct LinkLists {
    OptText id;
    OptText name;
    OptText gender;
  };
  std::optional<LinkLists> launchLists_;
};

SignInChain::SignInChain(std::shared_ptr<HttpTransport> transport, std::function<void()> onEnded)
    : impl_(std::make_shared<Impl>(std::move(transport), std::move(onEnded))) {}

SignInChain::~SignInChain() { impl_->destroy(); }

void SignInChain::uploadData(Bytes bb) { impl_->uploadData(std::move(bb)); }

OptText SignInChain::strHash() const { return impl_->strHash(); }
OptText SignInChain::strvemraid() const { return impl_->strvemraid(); }
OptText SignInChain::strextentinfo() const { return impl_->strextentinfo(); }
OptText SignInChain::strTermflg() const { return impl_->strTermflg(); }

}  // namespace dodar
