/*
 * Checks an additional cohort number and birth month with the server, then either segues to
 * "ConfirmSegue" or stops with one of the entry screen's messages. CohortCheck::checkCohortNo
 * seeds the chain's CohortState from the screen's input and the session's family-link mode, and
 * posts the multipart request built from that state. onCheckCohortReply reads the reply's result
 * and error, and onErrorCode maps the server's "ERROR" codes to outcomes. The mismatch count sits
 * in the chain state for the whole attempt, and the screen reads it back through qrmissmatch()
 * afterwards.
 */
#include "net/CohortCheck.h"

#include "core/Common.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "net/Chain.h"
#include "net/Messages.h"
#include "net/MultipartBuilder.h"
#include "net/Recipe.h"
#include "net/Reply.h"

namespace dodar {
namespace {

using namespace std::chrono_literals;
using messages::kCommunicationFailed;
using messages::kRegistrationError;

// NOLINTBEGIN(readability-identifier-naming): the entry screen's message names.
const std::string MSG_ALLREADY = "このコホート番号はすでにサービスに登録済みです。";
const std::string MSG_ERROR1 = "システムエラー（コード：001）";
const std::string MSG_ERROR2 = "存在しない追加コホート番号です";
const std::string MSG_ERROR3 = "生年月日と追加コホート番号が一致しません";
const std::string MSG_ERROR4 = "システムエラー（コード：004）";
std::string MSG_ERROR5() {
  return std::string("生年月日と追加コホート番号の組み合わせが確認できませんでした。\n") +
         "大変お手数ですが管理者（Dodar）へお問い合わせください。\n" + "\n" + "■Dodarお問い合わせ窓口\n" + "（TEL）" +
         deployment::kContactTel + "\n" + "※月〜金　9:00〜17:00\n" + "（土日祝日・年末年始を除く）";
}
const std::string MSG_ERROR6 = "閲覧の対象となる方が20歳以上の場合は閲覧申請ができません";
const std::string MSG_ERROR7 = "すでに閲覧申請済みのため、閲覧申請手続きはできません";
const std::string MSG_ERROR8 = "閲覧対象のご家族の登録が完了していないため、先に登録の手続きをしてください";
const std::string MSG_ERROR0 = "システムエラー（その他）";

// One attempt's values: the first three come from the screen, and qrmissmatch is also updated here
// for the screen to take back.
struct CohortState {
  OptText str_cohort;
  OptText str_birth;
  OptInt qrmissmatch;
  bool familyLink = false;  // `AUTHFLG` "8" when the check started
};
// NOLINTEND(readability-identifier-naming)

using N = Next<CohortState>;
using Ctx = ChainContext<CohortState>;

// The fourth mismatch reply on one screen is the last that only says so; from the fifth on, the
// participant is sent to the contact desk.
constexpr std::int64_t kMismatchesBeforeContact = 4;

using recipe::COMMON;

// NOLINTNEXTLINE(readability-identifier-naming): the system's own builder name.
std::optional<MultipartRequest> createMultiPartPost_chkCohort(const CohortState& s) {
  // The link flag goes out as "1" or "0". buildMultipart may return no request, and then nothing
  // is sent.
  return buildMultipart({MultipartPart::textPart("cohort_no", s.str_cohort), MultipartPart::textPart("birth_ym", s.str_birth),
                         MultipartPart::textPart("linkflg", s.familyLink ? "1" : "0")});
}

N confirm() {
  // Runs on the main thread because every ChainHost call must come there.
  return N::onMain([](Ctx& c) {
    c.host().openScreen("ConfirmSegue");
    return N::done();
  });
}

N onErrorCode(Ctx& c, const std::string& code) {
  if (code == "001") return N::stop(MSG_ERROR1);
  if (code == "002") return N::stop(MSG_ERROR2);
  if (code == "003") {
    // An absent count reads as 0. Counts 0 to 3 become 1 to 4 and show MSG_ERROR3. At 4, the count
    // stays 4 and the contact-desk message is shown.
    const std::int64_t shown = c.state.qrmissmatch.value_or(0);
    if (shown < kMismatchesBeforeContact) {
      c.state.qrmissmatch = shown + 1;
      return N::stop(MSG_ERROR3);
    }
    return N::stop(MSG_ERROR5());
  }
  if (code == "004") return N::stop(MSG_ERROR4);
  // A family-link check goes on to confirmation here instead of being refused.
  if (code == "005") return c.state.familyLink ? confirm() : N::stop(MSG_ERROR6);
  if (code == "007") return N::stop(MSG_ERROR7);
  if (code == "008") return N::stop(MSG_ERROR8);
  // Also covers an empty code, which is what an "ERROR" without a readable code leaves.
  return N::stop(MSG_ERROR0);
}

N onCheckCohortReply(Ctx& c, const HttpReply& reply) {
  if (!reply.transferred) return N::stop(std::string(kCommunicationFailed));
  ReplyReader reader(reply.body);
  std::string result;
  std::string error;
  reader.read("result", result);
  // The error field is read only when result was read and is neither success value.
  if (!reader.failed() && result != "SUCCESS" && result != "ALREADY") reader.read("error", error);
  if (reader.failed()) reader.logFailure();
  logLine("result:" + result + " error:" + error);

  if (result == "SUCCESS") return confirm();
  // With the family link, an already registered number still goes on to confirmation.
  if (result == "ALREADY") return c.state.familyLink ? confirm() : N::stop(MSG_ALLREADY);
  // An "ERROR" without a readable code is a system error of an unknown kind.
  if (result == "ERROR") return onErrorCode(c, error);
  // Any other result, including an empty one, becomes the registration error followed by that
  // text.
  return N::stop(std::string(kRegistrationError) + result);
}

N checkCohortNo(Ctx&) {
  return N::send(recipe::call<CohortState>(COMMON().getDodarUrl() + COMMON().getCheckCohortNoURL(), 10s,
                                           createMultiPartPost_chkCohort, onCheckCohortReply, kRegistrationError));
}

}  // namespace

struct CohortCheck::Impl {
  Impl(std::shared_ptr<HttpTransport> transport, std::shared_ptr<ChainHost> host)
      : chain(std::move(transport), std::move(host)) {}
  Chain<CohortState> chain;
};

CohortCheck::CohortCheck(std::shared_ptr<HttpTransport> transport, std::shared_ptr<ChainHost> host)
    : impl_(std::make_unique<Impl>(std::move(transport), std::move(host))) {}

CohortCheck::~CohortCheck() = default;

void CohortCheck::checkCohortNo(CohortCheckInput input, const SessionValues& session) {
  // The family-link mode is fixed from the given session at the press. Every field of the state is
  // set afresh for each attempt.
  impl_->chain.start([input = std::move(input), family = recipe::familyLink(session)](Ctx& c) {
    c.state.str_cohort = input.str_cohort;
    c.state.str_birth = input.str_birth;
    c.state.qrmissmatch = input.qrmissmatch;
    c.state.familyLink = family;
    return dodar::checkCohortNo(c);
  });
}

void CohortCheck::checkCohortNo(CohortCheckInput input) {
  // Without session values, the session's current snapshot decides the mode.
  checkCohortNo(std::move(input), SessionState::shared().snapshot());
}

bool CohortCheck::running() const {
  return impl_->chain.running();
}

// Holds the updated count only after a "003" reply has been handled.
OptInt CohortCheck::qrmissmatch() const {
  return impl_->chain.state().qrmissmatch;
}

}  // namespace dodar
