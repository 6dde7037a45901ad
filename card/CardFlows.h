#pragma once
// The four card flows. Each runs synchronously on the calling thread (the card worker), shows its
// messages through showAlert, writes its console lines, and returns the data to hand over, or no
// value when the flow ended (its message, if any, already shown).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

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

// The PIN flows first ask the card for the tries left (VERIFY without data): none left shows the
// locked message and one left asks `confirm`, in both cases before the PIN is sent; any other
// answer verifies as before.
//
// Mode "2": card-face items from the signature certificate after the signature PIN.
std::optional<SignFlowResult> authencationSign(CardReader& reader, const std::string& signPin,
                                               PinConfirmation& confirm = keepLastTry());
// Modes "1" and "8": card-face items from the input support application after the combined entry.
std::optional<UserFlowResult> authencationUser(CardReader& reader, const std::string& birthCode, const std::string& dueCode,
                                               const std::string& secCode);
// Mode "7": the user-authentication certificate after the user PIN.
std::optional<CertFlowResult> authencationCert(CardReader& reader, const std::string& userPin,
                                               PinConfirmation& confirm = keepLastTry());
// Confirmation screen: the user-authentication certificate with the first four characters of the
// carried-over PIN entry. A rejected PIN shows the retry or lock message (other VERIFY answers the
// registration error), and a refused certificate file its ERR-006 text, so a press never ends
// without a word once the card was opened; an absent entry sends no VERIFY and shows the
// registration error.
std::optional<CertFlowResult> readVAVUser(CardReader& reader, const OptText& str_pin_user,
                                          PinConfirmation& confirm = keepLastTry());
// NOLINTEND(readability-identifier-naming)

// The card's application identifiers.
inline constexpr std::array<std::uint8_t, 10> kPublicAuthAid{0xD3, 0x92, 0xF0, 0x00, 0x26, 0x01, 0x00, 0x00, 0x00, 0x01};
inline constexpr std::array<std::uint8_t, 10> kInputSupportAid{0xD3, 0x92, 0x10, 0x00, 0x31, 0x00, 0x01, 0x01, 0x04, 0x08};

}  // namespace dodar
