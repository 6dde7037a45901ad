#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dodar {

using Bytes = std::vector<std::uint8_t>;

// Value 0 to 15 of one hexadecimal digit; no value for any other character.
std::optional<std::uint8_t> hexNibble(char32_t c);

// Hexadecimal text to bytes, high digit first; an odd last digit fills the high half of the last
// byte. Text holding anything but hexadecimal digits is rejected as a whole: no bytes. (Replies
// carry only digits; a damaged field then fails to decipher instead of deciphering garbage.)
Bytes dataFromHex(std::string_view text);

// Two upper-case digits per byte, no separators.
std::string bytesConvertToHexstring(std::span<const std::uint8_t> bytes);

}  // namespace dodar
