#pragma once
// The participant's own portal page opened at the end of the sign-in.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/Common.h"
#include "core/SessionState.h"

namespace dodar {

// NOLINTBEGIN(readability-identifier-naming)
struct PageStamps {
  std::string N1;  // date, "yyyy/MM/dd" for ja_JP without "/"
  std::string N2;  // time, "H:mm:ss" for ja_JP without ":" (hour not zero-padded)
  std::string N3;  // as N2, one hour later
};
// NOLINTEND(readability-identifier-naming)

// Stamps in the local time zone, with the patterns ICU derives for "ja_JP" from the skeletons
// "yyyyMMdd" and "HHmmss".
PageStamps pageStamps(std::chrono::system_clock::time_point now);

// Percent-encodes everything outside the URL-query character set (ASCII letters, digits and
// -._~!$&'()*+,;=:@/?). A "%" that starts an escape ("%" and two hexadecimal digits) stays, any
// other "%" is encoded: an address whose values are already encoded comes back unchanged.
std::string percentEncodeUrlQuery(std::string_view text);

// Whether the text parses as an absolute URL.
bool isValidUrl(const std::string& text);

// The page address, ready to open: every value is encoded as a query component (only the "," between
// the entries of the linked-person lists stays as it is). No value when the participant's hash or
// identifier is absent (the portal could not tell who signed in); other absent values are sent empty.
std::optional<std::string> participantPageAddress(const Common& common, const SessionValues& session, const OptText& termflg,
                                                  const PageStamps& stamps);

}  // namespace dodar
