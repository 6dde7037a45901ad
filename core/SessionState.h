#pragma once
// Process-wide values carried from the launch URL and from server replies to later steps.
// Absent and empty are different states throughout, hence std::optional for the optional ones.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace dodar {

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

struct SessionValues {
  // NOLINTBEGIN(readability-identifier-naming): the system's own value names.
  // From the launch URL.
  OptText AUTHFLG{""};
  OptText FLG_START{""};
  OptText KEY{""};
  std::string USER_PIN;
  std::string SIGN_PIN;
  std::string BIRTH_CODE;
  std::string DUE_CODE;
  std::string SEC_CODE;
  OptText TXT_NAME;
  OptText TXT_KANA;
  OptText TXT_BIRTH;
  OptText TXT_GENDER;
  OptText TXT_ADDRESS;
  OptText TXT_EMAIL;
  OptText TXT_TEL;
  OptText TXT_COHORT;
  OptText VEMRAID;
  OptText SELFCNO;
  OptText MYNAME;
  OptText LINKID{""};
  OptText LINKNO{""};
  OptText LINKNAME{""};
  // From server replies.
  OptText HASH;
  OptText MYGENDER;
  OptText LINKGENDER{""};
  OptInt BOSHILINKFLG;
  // Configuration switches.
  OptInt ENV{0};
  OptInt PIN_BACK_FLG{0};
  // NOLINTEND(readability-identifier-naming)

  // Which secrets of the current launch URL the card has rejected (RejectedSecret bits): the
  // card cannot accept them later, so they are not sent again. A new launch URL brings new
  // secrets: it clears the marks and counts one more launch, so that a read that started under
  // an earlier launch does not mark the new secrets.
  unsigned rejectedSecrets = 0;
  std::uint64_t launchCount = 0;
};

enum RejectedSecret : unsigned {
  rejectedSignPin = 1U << 0U,
  rejectedUserPin = 1U << 1U,
  rejectedCardFaceEntry = 1U << 2U,
};

// One mutex guards every value. Callers pass small functions that only read or assign values;
// nothing that calls out (logging, alerts, I/O) may run inside them.
class SessionState {
 public:
  static SessionState& shared();

  SessionValues snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const SessionValues&>(values_));
  }

  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mutex_);
    std::forward<F>(f)(values_);
  }

  // Back to the initial values; the application never does this, tests do between cases.
  void reset() {
    std::lock_guard lock(mutex_);
    values_ = SessionValues{};
  }

 private:
  mutable std::mutex mutex_;
  SessionValues values_;
};

}  // namespace dodar
