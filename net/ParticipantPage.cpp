#include "net/ParticipantPage.h"

#include <curl/curl.h>
#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>

#include <memory>
#include <utility>

#include "app/CHandle.h"

namespace dodar {
namespace {

constexpr const char* kMyPageId = "64608484236383653961yrbgzsbqshnoglws148469210914861238dvsu=zbopddvgpyjsqxzy";

using CurlUrl = CHandle<CURLU, curl_url_cleanup>;

std::string removeAll(std::string text, char c) {
  std::erase(text, c);
  return text;
}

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
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const UDate when = static_cast<UDate>(ms);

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
  stamps.N2 = removeAll(format(locale, "HHmmss", when), ':');
  stamps.N3 = removeAll(format(locale, "HHmmss", later), ':');
  return stamps;
}

std::string percentEncodeUrlQuery(std::string_view text) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/?";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool isValidUrl(const std::string& text) {
  CurlUrl url(curl_url());
  if (!url.get()) return false;
  return curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
}

std::optional<std::string> participantPageAddress(const Common& common, const SessionValues& session,
                                                  const OptText& termflg, const PageStamps& stamps) {
  if (!session.HASH || !session.VEMRAID) return std::nullopt;
  const auto value = [](const OptText& v) { return v.value_or(""); };
  const std::string bs = session.BOSHILINKFLG ? std::to_string(*session.BOSHILINKFLG) : std::string("0");
  return common.getDodarUrl() + "app/pc/mypage.php?id=" + kMyPageId + "&hash=" + *session.HASH +
         "&tid=" + *session.VEMRAID + "&myname=" + value(session.MYNAME) + "&cid=" + value(session.LINKID) +
         "&chdname=" + value(session.LINKNAME) + "&cohort_no=" + value(session.SELFCNO) +
         "&chdcohort_no=" + value(session.LINKNO) + "&bs=" + bs + "&termsflg=" + value(termflg) +
         "&N1=" + stamps.N1 + "&N2=" + stamps.N2 + "&N3=" + stamps.N3;
}

}  // namespace dodar
