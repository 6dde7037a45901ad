#include "net/RegistrationChain.h"

#include "core/Common.h"
#include "core/Log.h"
#include "core/Text.h"
#include "net/Chain.h"
#include "net/Messages.h"
#include "net/MultipartBuilder.h"
#include "net/ParticipantPage.h"
#include "net/Recipe.h"
#include "net/Reply.h"

namespace dodar {
namespace {

using namespace std::chrono_literals;
using messages::kCommunicationFailed;
using messages::kNoBrowser;
using messages::kRegistrationError;

// NOLINTBEGIN(readability-identifier-naming): the screen's kept values.
struct RegistrationState {
  ConfirmationValues values;
  // This attempt's: the session values as they were at the press, changed as the replies come.
  SessionValues session;
  bool familyLink = false;  // `AUTHFLG` "8" when the attempt started
  // `VEMRAID` when the attempt started: the portal's account that a family link joins the new
  // registration to. The registration reply overwrites the attempt's value with the new id, and
  // joining that id with itself would link nobody.
  OptText portalVemraid;
  std::optional<Bytes> bCert;
  OptText strvemraid;
  OptText strHash;
};
// NOLINTEND(readability-identifier-naming)

using N = Next<RegistrationState>;
using Ctx = ChainContext<RegistrationState>;
using S = RegistrationState;
using Built = std::optional<MultipartRequest>;
using Part = MultipartPart;

using recipe::COMMON;
using recipe::orNil;

N stopWith(std::string_view alert, std::string_view result = {}) {
  return recipe::stopWith<S>(alert, result);
}

// Every request of this chain: a value that cannot be sent ends the attempt with the
// registration error, so the participant learns that the registration did not complete.
ChainRequest<S> call(std::string url, std::chrono::seconds timeout, std::function<Built(S&)> build,
                     std::function<N(Ctx&, const HttpReply&)> reply) {
  return recipe::call<S>(std::move(url), timeout, std::move(build), std::move(reply), kRegistrationError);
}

// The recipe, top to bottom.
// NOLINTBEGIN(readability-identifier-naming): the system's own operation names.
N registUserData(Ctx& c, Bytes bb);
N onRegistReply(Ctx& c, const HttpReply& reply);
N writeExtension();
N onWriteExtensionReply(Ctx& c, const HttpReply& reply);
N checkkiyakuAndLinkCohortNo2();
N rurezUserLink();
N onRurezUserLinkReply(Ctx& c, const HttpReply& reply);
N linkCohortNo();
N onLinkCohortNoReply(Ctx& c, const HttpReply& reply);
N linkCohortNo_parent();
N onLinkParentReply(Ctx& c, const HttpReply& reply);
N FinishPage(Ctx& c);
N FinishPage2(Ctx& c);
// NOLINTEND(readability-identifier-naming)

// Builders: one shared routine fed with each request's parts in order. `hash` is the argument
// every link request is started with (always `strHash`).
// NOLINTBEGIN(readability-identifier-naming): the system's own builder and parameter names.
Built createMultiPartPost(const S& s) {
  const ConfirmationValues& v = s.values;
  return buildMultipart({Part::textPart("system_cd", COMMON().SYSTEMCD), Part::textPart("api_key", COMMON().APIKEY),
                         Part::textPart("commonName", v.strname), Part::textPart("dateOfBirth", v.strbirth),
                         Part::textPart("gender", v.strgender), Part::textPart("address", v.straddress),
                         Part::textPart("commonNameKana", v.strkana), Part::textPart("mailaddress", v.stremail),
                         Part::filePart("authfile", s.bCert)});
}
Built createMultiPartPost_writeExtension(const S& s) {
  const ConfirmationValues& v = s.values;
  return buildMultipart({Part::textPart("system_cd", COMMON().SYSTEMCD), Part::textPart("api_key", COMMON().APIKEY),
                         Part::textPart("user_id", s.strvemraid), Part::textPart("hash", s.strHash),
                         Part::textPart("extension1", v.strcohort), Part::textPart("extension2", v.stremail),
                         Part::textPart("extension3", v.strtel), Part::textPart("extension4", v.strkana)});
}
Built createMultiPartPost_linkCohorot(const S& s, const OptText& hash) {
  const OptText& linkName = s.session.LINKNAME;
  const ConfirmationValues& v = s.values;
  return buildMultipart({Part::textPart("cohort_no", v.strcohort), Part::textPart("user_id", s.strvemraid),
                         Part::textPart("mail_address", v.stremail), Part::textPart("hash", hash),
                         Part::textPart("name", linkName), Part::textPart("gender", v.strgender)});
}
Built createMultiPartPost_linkCohorot2(const S& s, const OptText& hash) {
  const ConfirmationValues& v = s.values;
  return buildMultipart({Part::textPart("cohort_no", v.strcohort), Part::textPart("user_id", s.strvemraid),
                         Part::textPart("mail_address", v.stremail), Part::textPart("hash", hash),
                         Part::textPart("name", v.strname), Part::textPart("gender", v.strgender),
                         Part::textPart("tel", v.strtel)});
}
Built createMultiPartPost_kiyaku(const S& s, const OptText& /*hash*/) {
  return buildMultipart({Part::textPart("cohort_no", s.values.strcohort)});
}
Built createMultiPartPost_rurezUserLink(const S& s, const OptText& /*hash*/) {
  const OptText& vemraid = s.portalVemraid;
  logLine("*******");
  logLine(orNil(vemraid));
  logLine(orNil(s.strvemraid));
  logLine("*******");
  return buildMultipart({Part::textPart("system_cd", COMMON().SYSTEMCD), Part::textPart("api_key", COMMON().APIKEY),
                         Part::textPart("link_flg", "1"), Part::textPart("user_id", vemraid),
                         Part::textPart("combine_user_id", s.strvemraid)});
}
Built createMultiPartPost_LinkParent(const OptText& cohortno, const OptText& cohortno_chd, const OptText& vemraid,
                                     const OptText& vemraid_oya, const OptText& hash) {
  return buildMultipart({Part::textPart("cohortno", cohortno), Part::textPart("cohortno_chd", cohortno_chd),
                         Part::textPart("tid", vemraid), Part::textPart("pid", vemraid_oya), Part::textPart("hash", hash)});
}
// NOLINTEND(readability-identifier-naming)

// The "result" of a link or extension reply; an unreadable reply leaves it empty.
std::string readResult(const HttpReply& reply) {
  ReplyReader reader(reply.body);
  std::string result;
  reader.read("result", result);
  if (reader.failed()) reader.logFailure();
  return result;
}

N registUserData(Ctx& c, Bytes bb) {
  c.state.bCert = std::move(bb);
  // Nothing of an earlier attempt may be sent on behalf of this one.
  c.state.strvemraid.reset();
  c.state.strHash.reset();
  logLine("**********");
  logLine(COMMON().bytesConvertToHexstring(*c.state.bCert));
  logLine("**********");
  return N::send(call(
      COMMON().getRurezUrl() + COMMON().getUserUrlex2Url(), 10s, [](S& s) { return createMultiPartPost(s); }, onRegistReply));
}

// The reply is read by its fixed layout first, then as JSON, whose keys win where present.
N onRegistReply(Ctx& c, const HttpReply& reply) {
  if (!reply.transferred) return stopWith(kCommunicationFailed);
  std::string result;
  if (const auto text = decodeUtf8(reply.body)) {
    RegistrationReplyPositions fixed = readRegistrationPositions(*text);
    result = fixed.result;
    logLine(result);
    c.state.strvemraid = fixed.vemraid;
    logLine(fixed.vemraid);
    c.state.strHash = fixed.hash;
    logLine(fixed.hash);
  }

  ReplyReader reader(reply.body);
  std::string jsonResult, userId, hash;
  // Each key is only looked at when the one before it was there.
  const bool hasResult = reader.read("result", jsonResult, false);
  const bool hasUserId = hasResult && reader.read("user_id", userId, false);
  const bool hasHash = hasUserId && reader.read("Hash", hash, false);
  if (reader.failed()) {
    reader.logFailure();  // the fixed layout's values stand
  } else {
    if (hasResult) result = jsonResult;
    if (hasUserId) {
      c.state.session.VEMRAID = userId;
      c.state.strvemraid = userId;
    }
    if (hasHash) {
      c.state.strHash = hash;
      c.state.session.HASH = hash;
    }
  }

  if (result != "00" && result != "21") return stopWith(kRegistrationError, result);
  // A reply too short for its layout and without the JSON keys names nobody: linking with empty
  // identifiers would send made-up values.
  if (c.state.strvemraid.value_or("").empty() || c.state.strHash.value_or("").empty()) {
    logLine("registration reply without user_id or Hash");
    return stopWith(kRegistrationError, result);
  }
  return c.state.familyLink ? rurezUserLink() : writeExtension();
}

N writeExtension() {
  return N::send(call(
      COMMON().getRurezUrl() + COMMON().getWriteExtensionUrl(), 60s, [](S& s) { return createMultiPartPost_writeExtension(s); },
      onWriteExtensionReply));
}

// A failed transfer goes on: the server may have written the attributes.
N onWriteExtensionReply(Ctx& /*c*/, const HttpReply& reply) {
  if (reply.transferred) {
    const std::string result = readResult(reply);
    if (result != "00") return stopWith(kRegistrationError, result);
  }
  return checkkiyakuAndLinkCohortNo2();
}

// Both in flight together; the terms check never influences the flow, and nothing waits for it.
ChainRequest<S> checkkiyaku() {
  ChainRequest<S> request = call(
      COMMON().getDodarUrl() + COMMON().getCheckKiyakuURL(), 60s,
      [](S& s) {
        logLine("利用規約のリビジョン情報の取得");
        return createMultiPartPost_kiyaku(s, s.strHash);
      },
      nullptr);
  request.awaited = false;
  return request;
}

N checkkiyakuAndLinkCohortNo2() {
  return N::parallel({checkkiyaku(), call(
                                         COMMON().getDodarUrl() + COMMON().getLinkCohortNo2URL(), 60s,
                                         [](S& s) {
                                           logLine("コホートVEMRAID連携");
                                           return createMultiPartPost_linkCohorot2(s, s.strHash);
                                         },
                                         onLinkCohortNoReply)});
}

N rurezUserLink() {
  return N::send(call(
      COMMON().getRurezUrl() + COMMON().getUserIDJoinUrl(), 60s,
      [](S& s) { return createMultiPartPost_rurezUserLink(s, s.strHash); }, onRurezUserLinkReply));
}

N onRurezUserLinkReply(Ctx& /*c*/, const HttpReply& reply) {
  if (reply.transferred) {
    const std::string result = readResult(reply);
    if (result != "00") return stopWith(kRegistrationError, result);
  }
  return linkCohortNo();
}

N linkCohortNo() {
  return N::send(call(
      COMMON().getDodarUrl() + COMMON().getLinkCohortNoURL(), 60s,
      [](S& s) { return createMultiPartPost_linkCohorot(s, s.strHash); }, onLinkCohortNoReply));
}

// The reply of either cohort link.
N onLinkCohortNoReply(Ctx& c, const HttpReply& reply) {
  if (reply.transferred) {
    const std::string result = readResult(reply);
    if (result != "SUCCESS") return stopWith(kRegistrationError, result);
  }
  if (!c.state.familyLink) return N::afterAlerts(FinishPage);
  logLine("連携登録");
  return linkCohortNo_parent();
}

N linkCohortNo_parent() {
  return N::send(call(
      COMMON().getDodarUrl() + COMMON().getLinkParentURL(), 60s,
      [](S& s) {
        return createMultiPartPost_LinkParent(s.session.SELFCNO, s.values.strcohort, s.strvemraid, s.portalVemraid, s.strHash);
      },
      onLinkParentReply));
}

N onLinkParentReply(Ctx& /*c*/, const HttpReply& reply) {
  if (reply.transferred) {
    const std::string result = readResult(reply);
    if (result != "SUCCESS") return stopWith(kRegistrationError, result);
  }
  logLine("コホートVEMRAID連携");
  return N::afterAlerts(FinishPage2);
}

// Both finish pages: the portal takes what it needs from its own session, so no query is added.
// They open, and the application ends, only once every message shown before has been closed.
N openFinishPage(Ctx& c, std::string_view path) {
  SessionValues& v = c.state.session;
  for (OptText* value : {&v.VEMRAID, &v.MYNAME, &v.LINKID, &v.LINKNAME, &v.SELFCNO, &v.LINKNO})
    if (!*value) *value = "";
  if (!v.BOSHILINKFLG) v.BOSHILINKFLG = 0;
  const std::string encoded = percentEncodeUrlQuery(COMMON().getDodarUrl() + std::string(path));
  // Ending now would leave the participant with nothing; the address can still be copied.
  if (!isValidUrl(encoded) || !c.host().openPage(encoded)) {
    logLine("ひらけなかった");
    return stopWith(kNoBrowser, encoded);
  }
  recipe::handBack(v,
                   {&SessionValues::VEMRAID, &SessionValues::HASH, &SessionValues::MYNAME, &SessionValues::LINKID,
                    &SessionValues::LINKNAME, &SessionValues::SELFCNO, &SessionValues::LINKNO},
                   {&SessionValues::BOSHILINKFLG});
  c.host().terminate();
  return N::done();
}

N FinishPage(Ctx& c) {
  return openFinishPage(c, "app/pc/finish.php");
}
N FinishPage2(Ctx& c) {
  return openFinishPage(c, "app/pc/finish_link.php");
}

// Characters are Unicode scalar values: the servers write a line break ("\r\n", one user-perceived
// character but two positions) before the JSON, and the layout counts it as two. A value must lie
// wholly inside the text.
std::string charactersAt(std::string_view utf8, std::size_t start, std::size_t count) {
  std::size_t index = 0;  // of the scalar beginning at byte i
  std::size_t from = std::string_view::npos;
  for (std::size_t i = 0; i <= utf8.size(); ++i) {
    const bool boundary = i == utf8.size() || (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80;
    if (!boundary) continue;
    if (index == start) from = i;
    if (index == start + count) return std::string(utf8.substr(from, i - from));
    if (i == utf8.size()) break;
    ++index;
  }
  return {};
}

}  // namespace

RegistrationReplyPositions readRegistrationPositions(std::string_view text) {
  return {charactersAt(text, 13, 2), charactersAt(text, 28, 15), charactersAt(text, 53, 64)};
}

struct RegistrationChain::Impl {
  Impl(std::shared_ptr<HttpTransport> transport, std::shared_ptr<ChainHost> host)
      : chain(std::move(transport), std::move(host)) {}
  Chain<RegistrationState> chain;
};

RegistrationChain::RegistrationChain(std::shared_ptr<HttpTransport> transport, std::shared_ptr<ChainHost> host)
    : impl_(std::make_unique<Impl>(std::move(transport), std::move(host))) {}

RegistrationChain::~RegistrationChain() = default;

void RegistrationChain::registUserData(Bytes bb, ConfirmationValues values, SessionValues session) {
  impl_->chain.start([bb = std::move(bb), values = std::move(values), session = std::move(session)](Ctx& c) mutable {
    c.state.values = std::move(values);
    c.state.familyLink = recipe::familyLink(session);
    c.state.portalVemraid = session.VEMRAID;
    c.state.session = std::move(session);
    return dodar::registUserData(c, std::move(bb));
  });
}

void RegistrationChain::registUserData(Bytes bb, ConfirmationValues values) {
  registUserData(std::move(bb), std::move(values), SessionState::shared().snapshot());
}

bool RegistrationChain::running() const {
  return impl_->chain.running();
}

std::optional<Bytes> RegistrationChain::bCert() const {
  return impl_->chain.state().bCert;
}
OptText RegistrationChain::strvemraid() const {
  return impl_->chain.state().strvemraid;
}
OptText RegistrationChain::strHash() const {
  return impl_->chain.state().strHash;
}

}  // namespace dodar
