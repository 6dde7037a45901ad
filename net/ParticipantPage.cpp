/*
 * Builds the address of the participant's portal page, the date and time stamps it carries, and
 * the checks applied to an address before it is opened. pageStamps formats a moment with the ja_JP
 * patterns ICU picks for two skeletons, then strips the separators so only digits remain.
 * participantPageAddress joins the base URL with the fixed id and each session value, escaping
 * every value with queryComponent. percentEncodeUrlQuery and isValidUrl work on a whole address
 * instead, so a finish page address can be escaped and then parsed before it is opened.
 */
#include "net/ParticipantPage.h"

#include <curl/curl.h>
#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>

#include <memory>
#include <utility>

#include "core/CHandle.h"

namespace dodar {
namespace {

constexpr const char* kMyPageId = "64608484236383653961yrbgzsbqshnoglws148469210914861238dvsu=zbopddvgpyjsqxzy";

using CurlUrl = CHandle<CURLU, curl_url_cleanup>;

// Upper-case digits, high nibble first: a space (0x20) becomes "%20" and the byte 0xC3 becomes
// "%C3".
constexpr char kHex[] = "0123456789ABCDEF";

// Either case is accepted, so "%2f" counts as an existing escape just as "%2F" does.
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// A value as one query component: only the unreserved characters stay as they are, so "&", "=",
// "+", "#" and "%" in a name or hash can neither add a parameter nor change the value's text.
// List values keep the "," between their entries.
std::string queryComponent(std::string_view value, bool list) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                            c == '_' || c == '~';
    // For example "a&b" becomes "a%26b". "1,2" stays "1,2" in a list, but outside a list the comma
    // is escaped and the value becomes "1%2C2".
    if (unreserved || (list && c == ',')) {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string removeAll(std::string text, char c) {
  std::erase(text, c);
  return text;
}

// Any ICU failure yields an empty string, so a stamp can come out empty instead of failing. The
// separators depend on the locale's best pattern, which is why callers remove them afterwards.
std::string format(const icu::Locale& locale, const char* skeleton, UDate when) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status) || !generator) return {};
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
  if (U_FAILURE(status)) return {};
  icu::SimpleDateFormat formatter(pattern, locale, status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString text;
  formatter.format(when, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

PageStamps pageStamps(std::chrono::system_clock::time_point now) {
  const icu::Locale locale("ja_JP");
  // UDate is milliseconds since the epoch held as a double, the unit ICU calendars and formatters
  // take.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const UDate when = static_cast<UDate>(ms);

  // Plain 3,600,000 ms, kept whenever the calendar cannot be created or its hour arithmetic
  // reports an error.
  UDate later = when + 3600.0 * 1000.0;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(locale, status));
  if (U_SUCCESS(status) && calendar) {
    calendar->setTime(when, status);
    calendar->add(UCAL_HOUR, 1, status);
    const UDate added = calendar->getTime(status);
    if (U_SUCCESS(status)) later = added;
  }

  PageStamps stamps;
  stamps.N1 = removeAll(format(locale, "yyyyMMdd", when), '/');
  // Per the header the hour is not zero-padded, so "9:05:07" becomes "90507", five digits instead
  // of six.
  stamps.N2 = removeAll(format(locale, "HHmmss", when), ':');
  stamps.N3 = removeAll(format(locale, "HHmmss", later), ':');
  return stamps;
}

std::string percentEncodeUrlQuery(std::string_view text) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/?";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The index i + 2 must exist, so "%41" is kept, while a "%4" at the end becomes "%254".
    const bool escape = ch == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]);
    // "%" is not in kKept, so a "%" that does not start an escape goes to appendEscaped as "%25".
    if (alnum || escape || kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

bool isValidUrl(const std::string& text) {
  CurlUrl url(curl_url());
  if (!url.get()) return false;
  // With flags 0 no default scheme is assumed, so text without a scheme is refused.
  return curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
}

std::optional<std::string> participantPageAddress(const Common& common, const SessionValues& session, const OptText& termflg,
                                                  const PageStamps& stamps) {
  // Only absence is refused. A present but empty hash or identifier still yields an address.
  if (!session.HASH || !session.VEMRAID) return std::nullopt;
  const auto value = [](const OptText& v) { return queryComponent(v.value_or(""), false); };
  const auto list = [](const OptText& v) { return queryComponent(v.value_or(""), true); };
  // The flag is a number, so its decimal text needs no escaping. An absent flag is sent as "0".
  const std::string bs = session.BOSHILINKFLG ? std::to_string(*session.BOSHILINKFLG) : std::string("0");
  // The id constant is appended exactly as written, and every other value is escaped.
  return common.getDodarUrl() + "app/pc/mypage.php?id=" + kMyPageId + "&hash=" + value(session.HASH) +
         "&tid=" + value(session.VEMRAID) + "&myname=" + value(session.MYNAME) + "&cid=" + list(session.LINKID) +
         "&chdname=" + list(session.LINKNAME) + "&cohort_no=" + value(session.SELFCNO) + "&chdcohort_no=" + list(session.LINKNO) +
         "&bs=" + bs + "&termsflg=" + value(termflg) + "&N1=" + value(stamps.N1) + "&N2=" + value(stamps.N2) +
         "&N3=" + value(stamps.N3);
}

}  // namespace dodar
