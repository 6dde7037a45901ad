/*
 * Text helpers built on ICU: strict decoding through converters, grapheme segmentation through a
 * root-locale character break iterator, root upper-casing and whole-text regex matching. Each
 * helper converts UTF-8 into an ICU UnicodeString (UTF-16) and back. Grapheme boundaries are
 * UTF-16 offsets into that converted string, not byte offsets into the input.
 */
#include "core/Text.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "core/CHandle.h"

namespace dodar {
namespace {

using ConverterPtr = CHandle<UConverter, ucnv_close>;

// Returns no value if opening the converter, setting its callback or converting fails, so a bad
// charset name and bad bytes give the same result.
std::optional<std::string> decodeStrict(const char* charset, std::span<const std::uint8_t> bytes) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr conv(ucnv_open(charset, &status));
  if (U_FAILURE(status) || !conv) return std::nullopt;  // U_AMBIGUOUS_ALIAS_WARNING is not a failure
  status = U_ZERO_ERROR;
  // Without the STOP callback invalid bytes silently become U+001A.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Allows one UChar per input byte plus a terminator slot; output that does not fit fails with
  // U_BUFFER_OVERFLOW_ERROR and gives no value.
  std::vector<UChar> buffer(bytes.size() + 1);
  status = U_ZERO_ERROR;
  const int32_t len = ucnv_toUChars(conv.get(), buffer.data(), static_cast<int32_t>(buffer.size()),
                                    reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  // Only len units are used, so the terminator slot is never part of the text.
  icu::UnicodeString(buffer.data(), len).toUTF8String(out);
  return out;
}

icu::UnicodeString fromUtf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Boundaries include 0 and the end, so n clusters give n+1 entries: "ab" gives [0,1,2] and ""
// gives [0]. If the break iterator cannot be made, each code point counts as one cluster.
std::vector<int32_t> graphemeBoundaries(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::vector<int32_t> bounds;
  if (U_FAILURE(status) || !it) {
    for (int32_t i = 0; i <= text.length(); i = text.moveIndex32(i, 1)) {
      bounds.push_back(i);
      if (i == text.length()) break;
    }
    return bounds;
  }
  it->setText(text);
  for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) bounds.push_back(p);
  return bounds;
}

}  // namespace

bool isValidUtf8(std::span<const std::uint8_t> bytes) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  // This is a preflight with no destination: valid non-empty input reports
  // U_BUFFER_OVERFLOW_ERROR, and empty input succeeds or warns. Bad sequences give an error that
  // is not accepted here.
  u_strFromUTF8(nullptr, 0, &needed, reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

std::optional<std::string> decodeUtf8(std::span<const std::uint8_t> bytes) {
  if (!isValidUtf8(bytes)) return std::nullopt;
  // Valid bytes are already UTF-8, so they are copied unchanged.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string> decodeShiftJis(std::span<const std::uint8_t> bytes) {
  return decodeStrict("Shift_JIS", bytes);
}

std::size_t graphemeCount(std::string_view utf8) {
  const auto bounds = graphemeBoundaries(fromUtf8(utf8));
  return bounds.empty() ? 0 : bounds.size() - 1;
}

std::string lastGraphemes(std::string_view utf8, std::size_t n) {
  const auto text = fromUtf8(utf8);
  const auto bounds = graphemeBoundaries(text);
  const std::size_t count = bounds.empty() ? 0 : bounds.size() - 1;
  // Short text returns the input bytes as they are, without a round trip through UTF-16.
  if (count <= n) return std::string(utf8);
  std::string out;
  // With "abc" and n=2, the bounds are [0,1,2,3] and count is 3, so the cut starts at bounds[1]=1
  // and gives "bc".
  text.tempSubStringBetween(bounds[count - n], text.length()).toUTF8String(out);
  return out;
}

std::string firstGraphemes(std::string_view utf8, std::size_t n) {
  const auto text = fromUtf8(utf8);
  const auto bounds = graphemeBoundaries(text);
  const std::size_t count = bounds.empty() ? 0 : bounds.size() - 1;
  if (count <= n) return std::string(utf8);
  std::string out;
  // With "abc" and n=2, the cut ends at bounds[2]=2 and gives "ab".
  text.tempSubStringBetween(0, bounds[n]).toUTF8String(out);
  return out;
}

std::string toUpper(std::string_view utf8) {
  auto text = fromUtf8(utf8);
  // This uses ICU full case mapping with no language rules, so the length can change: "ß" becomes
  // "SS".
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool matchesWhole(std::string_view utf8, std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher keeps a reference to its input, not a copy: the text must outlive it.
  const icu::UnicodeString input = fromUtf8(utf8);
  icu::RegexMatcher matcher(fromUtf8(pattern), input, 0, status);
  // A pattern that fails to compile gives false, the same result as no match.
  if (U_FAILURE(status)) return false;
  const bool ok = matcher.matches(status) != 0;
  return U_SUCCESS(status) && ok;
}

}  // namespace dodar
