#pragma once
// The confirmation screen's chain after the card read.
//   normal mode: registUserData → writeExtension → (checkkiyaku ∥ linkCohortNo2) → FinishPage
//   mode "8":    registUserData → rurezUserLink → linkCohortNo → linkCohortNo_parent → FinishPage2
#include <memory>
#include <optional>

#include "core/ChainHost.h"
#include "core/Hex.h"
#include "core/SessionState.h"
#include "net/HttpTransport.h"

namespace dodar {

// NOLINTBEGIN(readability-identifier-naming): the confirmation screen's member names.
// What the participant confirmed on the screen, as the entry screen handed it over.
struct ConfirmationValues {
  OptText strname;
  OptText strbirth;
  OptText strgender;
  OptText straddress;
  OptText strkana;
  OptText stremail;
  OptText strtel;
  OptText strcohort;
};
// NOLINTEND(readability-identifier-naming)

// How it ends, besides the finish page: every stop tells the participant (a failed registration
// transfer the communication failure, an unexpected result "データ登録エラー：result error:" and the
// result); transfer failures after the registration go on as if the step had succeeded, because
// the server may have done the work. A request whose value is absent (or would inject multipart
// parts) is not sent and stops with the registration error. The terms check is never waited for.
class RegistrationChain {
 public:
  // The host hears every alert, the finish page and its terminate, and `ended` once per
  // registUserData() (unless a later one superseded it).
  RegistrationChain(std::shared_ptr<HttpTransport> transport, std::shared_ptr<ChainHost> host);
  ~RegistrationChain();  // safe while requests are in flight: their replies find the chain gone
  RegistrationChain(const RegistrationChain&) = delete;
  RegistrationChain& operator=(const RegistrationChain&) = delete;
  RegistrationChain(RegistrationChain&&) = delete;
  RegistrationChain& operator=(RegistrationChain&&) = delete;

  // Main thread. Starts one attempt with the certificate just read from the card, the values on
  // the screen and the session values of the press (without them, the session's now): a launch
  // URL arriving meanwhile never changes what the attempt sends. What it learns goes back to the
  // session once the finish page has opened.
  void registUserData(Bytes bb, ConfirmationValues values, SessionValues session);
  void registUserData(Bytes bb, ConfirmationValues values);
  bool running() const;

  // The screen's kept values.
  std::optional<Bytes> bCert() const;
  OptText strvemraid() const;
  OptText strHash() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reply's fixed layout (UTF-8 text): `result` at characters 13–14, `strvemraid` at 28–42 and
// `strHash` at 53–116, counted in Unicode scalar values from 0. A value whose positions lie
// (partly) beyond the text is empty, never a piece of one.
struct RegistrationReplyPositions {
  std::string result;
  std::string vemraid;
  std::string hash;
};
RegistrationReplyPositions readRegistrationPositions(std::string_view text);

}  // namespace dodar
