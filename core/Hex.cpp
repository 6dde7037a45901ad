/*
 * Converts between bytes and hexadecimal text: hexNibble reads one digit, dataFromHex packs digit
 * pairs into bytes, bytesConvertToHexstring writes two upper-case digits per byte.
 */
#include "core/Hex.h"

namespace dodar {

std::optional<std::uint8_t> hexNibble(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<std::uint8_t>(c - U'0');
  if (c >= U'A' && c <= U'F') return static_cast<std::uint8_t>(c - U'A' + 10);
  if (c >= U'a' && c <= U'f') return static_cast<std::uint8_t>(c - U'a' + 10);
  return std::nullopt;
}

Bytes dataFromHex(std::string_view text) {
  // Every hexadecimal digit is one byte of UTF-8, so byte positions are scalar positions.
  Bytes out((text.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto v = hexNibble(static_cast<unsigned char>(text[i]));
    if (!v) return {};
    // Even positions fill the high half, odd ones the low: "ABC" gives 0xAB and then 0xC0, the
    // last byte having zero as its low half.
    out[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? *v << 4 : *v);
  }
  return out;
}

std::string bytesConvertToHexstring(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // The high four bits index the digit table first, so byte 0x3F becomes "3F".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace dodar
