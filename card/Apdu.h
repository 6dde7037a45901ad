#pragma once
// ISO/IEC 7816-4 short APDUs as values, and the one place where status words get their meaning.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/Hex.h"

namespace dodar {

// A command: class byte (always 00 here), instruction, P1, P2, data and an optional expected length
// (0 means "as many as a short answer holds", 256).
struct CommandApdu {
  std::uint8_t cla = 0x00;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  Bytes data;
  std::optional<std::uint8_t> le;

  // The bytes on the wire: header, then Lc and data when there is data, then Le when expected.
  Bytes wire() const;

  static CommandApdu selectApplication(std::span<const std::uint8_t> aid);
  static CommandApdu selectFile(std::uint16_t fileId);
  static CommandApdu verify(std::uint8_t pinReference, std::span<const std::uint8_t> pin);
  static CommandApdu readBinary(std::uint8_t chunk);
};

// An answer: data and the 16-bit status word (SW1 SW2).
struct ResponseApdu {
  Bytes data;
  std::uint16_t sw = 0;

  // Splits raw answer bytes; no value when fewer than the two status bytes arrived.
  static std::optional<ResponseApdu> fromWire(std::span<const std::uint8_t> bytes);
};

// Lower-case hexadecimal without leading zeros: 0x9000 "9000", 0x63C2 "63c2", 0x6A82 "6a82".
std::string statusText(std::uint16_t sw);

enum class StatusKind {
  success,   // 9000
  wrongPin,  // 63Cx, x = tries left
  locked,    // 6984
  other,
};

struct StatusMeaning {
  StatusKind kind = StatusKind::other;
  int triesLeft = 0;  // only for wrongPin
};

StatusMeaning decideStatus(std::uint16_t sw);

// Which column of the VERIFY answer table applies.
enum class VerifyTarget {
  pin,            // signature PIN or user-authentication PIN
  combinedEntry,  // birth date + expiry + security code of the input support application
};

// The participant's message for a VERIFY answer that is a retry count or the lock; no value for
// 9000 and for answers the table leaves to the flow's own VERIFY error message.
std::optional<std::string> verifyAnswerMessage(std::uint16_t sw, VerifyTarget target);

}  // namespace dodar
