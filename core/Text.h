#pragma once
// Text helpers on ICU: the same decoders and segmentation the original platform used.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dodar {

bool isValidUtf8(std::span<const std::uint8_t> bytes);
inline bool isValidUtf8(std::string_view text) {
  return isValidUtf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Strict decoding: any invalid byte sequence gives no text (never a replacement character).
std::optional<std::string> decodeUtf8(std::span<const std::uint8_t> bytes);
std::optional<std::string> decodeShiftJis(std::span<const std::uint8_t> bytes);

// User-perceived characters (grapheme clusters) of UTF-8 text.
std::size_t graphemeCount(std::string_view utf8);
// The last n grapheme clusters (the whole text when it is shorter).
std::string lastGraphemes(std::string_view utf8, std::size_t n);
// The first n grapheme clusters (the whole text when it is shorter).
std::string firstGraphemes(std::string_view utf8, std::size_t n);

// Upper-casing in the root locale (PINs are ASCII; other scripts are left to ICU's rules).
std::string toUpper(std::string_view utf8);

// Whole-text regular-expression match (ICU), as the platform's "SELF MATCHES" predicate.
bool matchesWhole(std::string_view utf8, std::string_view pattern);

}  // namespace dodar
