#pragma once
// The four card flows. Each runs synchronously on the calling thread (the card worker), writes its
// console lines, and returns the data to hand over or a failure value with the message the flow
// gives it; the caller shows that message on the main thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "card/CardData.h"
#include "card/CardReader.h"
#include "core/Hex.h"
#include "core/SessionState.h"

namespace dodar {

// The participant's word before a PIN from the launch URL is sent with one try left: a wrong PIN
// would lock the card, and a locked PIN is reset only at the municipal office.
class PinConfirmation {
 public:
  virtual ~PinConfirmation() = default;
  // Called on the card thread, which waits for the answer; true only when the participant chose
  // to go on.
  virtual bool confirmLastTry() = 0;
};

// Answers no without asking: where nobody can be asked, the last try is kept.
PinConfirmation& keepLastTry();

enum class CardFailureKind {
  noReader,        // no smart-card service, no reader, or the reader went away
  noCard,          // an empty reader; a card that cannot be powered, does not answer or left while connecting
  sessionRefused,  // the card is held by another program
  wrongCard,       // the card refused the application's SELECT, or has no such PIN: no secret is sent to it
  statusWord,      // the command at `step` answered `sw`
  transmitFailed,  // the command at `step` brought back no answer (card pulled, reader gone)
  wrongPin,        // VERIFY answered 63Cx: `triesLeft` tries are left
  pinLocked,       // VERIFY, or the tries check before it, found no try left (`sw` as answered)
  lastTryKept,     // one try left, and the participant chose not to spend it
  noPinEntry,      // the secret to send is missing, empty or longer than a command can carry
  secretRejected,  // the card already rejected this secret of this launch: it is not sent again
  notCertificate,  // the certificate file does not hold a certificate
  unreadableData,  // the card-face items are missing, out of order or overrun the data
};

const char* describe(CardFailureKind kind);

// Why a flow handed nothing over. `step` names the phase: "connect", "select application",
// "verify", "select file", "read binary" or "card data". `message` is what the flow tells the
// participant; no value where the flow ends silently.
struct CardFailure {
  CardFailureKind kind = CardFailureKind::noReader;
  std::string step;
  std::uint16_t sw = 0;  // the card's answer, where one decided the end
  int triesLeft = 0;     // wrongPin and lastTryKept
  std::optional<std::string> message;

  bool operator==(const CardFailure&) const = default;
};

// A flow's data or its failure; implicit from either, so a flow simply returns one.
template <class T>
class CardOutcome {
 public:
  CardOutcome(T value) : v_(std::move(value)) {}
  CardOutcome(CardFailure failure) : v_(std::move(failure)) {}

  explicit operator bool() const { return std::holds_alternative<T>(v_); }
  T& operator*() { return std::get<T>(v_); }
  const T& operator*() const { return std::get<T>(v_); }
  T* operator->() { return &std::get<T>(v_); }
  const T* operator->() const { return &std::get<T>(v_); }
  // Only on an outcome without data.
  const CardFailure& failure() const { return std::get<CardFailure>(v_); }

 private:
  std::variant<T, CardFailure> v_;
};

// NOLINTBEGIN(readability-identifier-naming): the system's own names.
struct SignFlowResult {
  CardFaceData face;  // gender already "男性"/"女性"/"不明"
  Bytes dCert;        // the read buffer as read
};
struct UserFlowResult {
  CardFaceData face;  // gender is the card's code character
  Bytes dCert;
};
struct CertFlowResult {
  Bytes certificate;  // the trimmed bytes: exactly the DER certificate
  Bytes dCert;
};

// Every flow sends a secret only to a card that answered its application's SELECT with 9000, and
// asks the card for the tries left first (VERIFY without data): none left ends with the locked
// message and one left asks `confirm`, in both cases before the secret is sent; a card without
// such a PIN (6A88) gets nothing; other answers verify as before. An empty secret is none: no
// VERIFY goes out. A VERIFY that spends the last try (63C0) or finds the PIN blocked ends with
// the locked message.
//
// Mode "2": card-face items from the signature certificate after the signature PIN.
CardOutcome<SignFlowResult> authencationSign(CardReader& reader, const std::string& signPin,
                                             PinConfirmation& confirm = keepLastTry());
// Modes "1" and "8": card-face items from the input support application after the combined entry.
CardOutcome<UserFlowResult> authencationUser(CardReader& reader, const std::string& birthCode, const std::string& dueCode,
                                             const std::string& secCode, PinConfirmation& confirm = keepLastTry());
// Mode "7": the user-authentication certificate after the user PIN.
CardOutcome<CertFlowResult> authencationCert(CardReader& reader, const std::string& userPin,
                                             PinConfirmation& confirm = keepLastTry());
// Confirmation screen: the user-authentication certificate with the first four characters of the
// carried-over PIN entry. A rejected PIN has the retry or lock message (other VERIFY answers the
// registration error), and a refused certificate file its ERR-006 text, so a press never ends
// without a word once the card was opened; an absent or empty entry opens no card and has the
// registration error.
CardOutcome<CertFlowResult> readVAVUser(CardReader& reader, const OptText& str_pin_user,
                                        PinConfirmation& confirm = keepLastTry());
// NOLINTEND(readability-identifier-naming)

// The card's application identifiers.
inline constexpr std::array<std::uint8_t, 10> kPublicAuthAid{0xD3, 0x92, 0xF0, 0x00, 0x26, 0x01, 0x00, 0x00, 0x00, 0x01};
inline constexpr std::array<std::uint8_t, 10> kInputSupportAid{0xD3, 0x92, 0x10, 0x00, 0x31, 0x00, 0x01, 0x01, 0x04, 0x08};

}  // namespace dodar
