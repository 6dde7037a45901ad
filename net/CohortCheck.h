#pragma once
// The additional cohort number, checked by the application server against the card's date of
// birth: checkCohortNo → "ConfirmSegue", or one of the entry screen's messages.
#include <memory>

#include "core/ChainHost.h"
#include "core/SessionState.h"
#include "net/HttpTransport.h"

namespace dodar {

// NOLINTBEGIN(readability-identifier-naming): the entry screen's kept values.
struct CohortCheckInput {
  OptText str_cohort;
  OptText str_birth;
  OptInt qrmissmatch;  // mismatch replies this screen has shown so far (absent counts as none)
};
// NOLINTEND(readability-identifier-naming)

class CohortCheck {
 public:
  // The host hears the alert or the segue, and `ended` once per checkCohortNo().
  CohortCheck(std::shared_ptr<HttpTransport> transport, std::shared_ptr<ChainHost> host);
  ~CohortCheck();  // safe while the request is in flight: its reply finds the check gone
  CohortCheck(const CohortCheck&) = delete;
  CohortCheck& operator=(const CohortCheck&) = delete;
  CohortCheck(CohortCheck&&) = delete;
  CohortCheck& operator=(CohortCheck&&) = delete;

  // Main thread; returns once the request is on its way. The mode is that of the session values
  // given (those of the press; without them, the session's now). A request that cannot be built
  // (an absent value, or one that would inject multipart parts) is not sent and reads like an
  // unusable reply.
  void checkCohortNo(CohortCheckInput input, const SessionValues& session);
  void checkCohortNo(CohortCheckInput input);
  bool running() const;

  // The count after the last reply (the screen takes it back once the check has ended).
  OptInt qrmissmatch() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dodar
