/*
 * Turns portal launch URLs into session values: each URL is logged masked, rewritten into one
 * shape, checked character by character, parsed with libcurl's URL API, and its query split into
 * percent-decoded items. Names found in a fixed table then write their field of the shared
 * session, one update per item.
 */
#include "app/LaunchUrl.h"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <unordered_map>

#include "app/CHandle.h"
#include "app/Hex.h"
#include "app/Log.h"
#include "app/SessionState.h"
#include "app/Text.h"

namespace dodar {
namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

bool isUrlChar(unsigned char c) {
  // Only RFC 3986 unreserved and reserved characters plus '%' pass; a space or any byte from 0x80
  // up, such as raw UTF-8, makes the text not a URL.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-decoding that rejects malformed escapes and results that are not UTF-8.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two characters after the '%': for "%4" at i = 0, 0 + 2 >= 2 rejects it,
    // while "%41" (size 3) decodes to 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto hi = hexNibble(static_cast<unsigned char>(text[i + 1]));
    const auto lo = hexNibble(static_cast<unsigned char>(text[i + 2]));
    if (!hi || !lo) return std::nullopt;
    out.push_back(static_cast<char>((*hi << 4) | *lo));
    i += 2;
  }
  // The check runs on the decoded bytes, so "%FF" is rejected even though its escape is well
  // formed.
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}


std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // The buffer libcurl allocates is freed by curl_free through CHandle, after it has been copied
  // into the returned string.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const CHandle<char, curl_free> owned(raw);
  return std::string(raw);
}

void logComponents(CURLU* url) {
  auto show = [&](CURLUPart part) { return maskUrlSecrets(urlPart(url, part).value_or("(none)")); };
  log("scheme: ", show(CURLUPART_SCHEME), ", host: ", show(CURLUPART_HOST), ", path: ", show(CURLUPART_PATH),
      ", query: ", show(CURLUPART_QUERY), ", fragment: ", show(CURLUPART_FRAGMENT));
}

// Parses the rewritten URL; logs its components. No value when it is not a URL.
std::optional<std::optional<std::string>> parseUrlQuery(std::string_view text) {
  // The outer optional is empty when the text is not a URL, the inner one when the URL has no
  // query.
  for (unsigned char c : text) {
    if (!isUrlChar(c)) return std::nullopt;
  }
  const CHandle<CURLU, curl_url_cleanup> url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  // These flags accept a scheme libcurl does not know and skip its checks on the authority part.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY) != CURLUE_OK) {
    return std::nullopt;
  }
  logComponents(url.get());
  return urlPart(url.get(), CURLUPART_QUERY);
}

std::optional<std::vector<QueryItem>> splitQuery(std::string_view query) {
  std::vector<QueryItem> items;
  if (query.empty()) return items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view item = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    // Only the first '=' splits: "a=b=c" has name "a" and value "b=c"; an item without '=' keeps
    // no value.
    const std::size_t eq = item.find('=');
    QueryItem parsed;
    auto name = percentDecode(item.substr(0, eq));
    if (!name) return std::nullopt;
    parsed.name = std::move(*name);
    if (eq != std::string_view::npos) {
      auto value = percentDecode(item.substr(eq + 1));
      if (!value) return std::nullopt;
      parsed.value = std::move(*value);
    }
    items.push_back(std::move(parsed));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return items;
}

// How one query name writes the session: assign stores the decoded value, logged says whether the
// item is logged, and secret whether its value is logged masked.
struct Param {
  std::function<void(SessionValues&, const std::string&)> assign;
  bool logged;
  bool secret;
};

const std::unordered_map<std::string, Param>& parameterTable() {
  using V = SessionValues;
  using S = const std::string&;
  // Built once on first use; the keyN names and the short names such as tid and cohort_no write
  // the same fields, so whichever comes later in a URL wins.
  static const std::unordered_map<std::string, Param> table{
      {"authflg", {[](V& v, S x) { v.AUTHFLG = x; v.FLG_START = "1"; }, true, false}},
      {"key1", {[](V& v, S x) { v.BIRTH_CODE = x; }, true, true}},
      {"key2", {[](V& v, S x) { v.DUE_CODE = x; }, true, true}},
      {"key3", {[](V& v, S x) { v.SEC_CODE = x; }, true, true}},
      {"key4", {[](V& v, S x) { v.KEY = x; v.USER_PIN = *v.KEY; }, true, true}},
      {"key5", {[](V& v, S x) { v.KEY = x; v.SIGN_PIN = *v.KEY; }, true, true}},
      {"key11", {[](V& v, S x) { v.TXT_NAME = x; }, true, false}},
      {"key12", {[](V& v, S x) { v.TXT_KANA = x; }, true, false}},
      {"key13", {[](V& v, S x) { v.TXT_BIRTH = x; }, true, false}},
      {"key14", {[](V& v, S x) { v.TXT_GENDER = x; }, true, false}},
      {"key15", {[](V& v, S x) { v.TXT_ADDRESS = x; }, true, false}},
      {"key16", {[](V& v, S x) { v.TXT_EMAIL = x; }, true, false}},
      {"key17", {[](V& v, S x) { v.TXT_TEL = x; }, true, false}},
      {"key18", {[](V& v, S x) { v.TXT_COHORT = x; }, true, false}},
      {"key20", {[](V& v, S x) { v.VEMRAID = x; }, true, false}},
      {"key21", {[](V& v, S x) { v.SELFCNO = x; }, true, false}},
      {"key22", {[](V& v, S x) { v.MYNAME = x; }, true, false}},
      {"key23", {[](V& v, S x) { v.LINKID = x; }, true, false}},
      {"key24", {[](V& v, S x) { v.LINKNO = x; }, true, false}},
      {"key25", {[](V& v, S x) { v.LINKNAME = x; }, true, false}},
      {"tid", {[](V& v, S x) { v.VEMRAID = x; }, false, false}},
      {"cohort_no", {[](V& v, S x) { v.SELFCNO = x; }, false, false}},
      {"myname", {[](V& v, S x) { v.MYNAME = x; }, false, false}},
      {"cid", {[](V& v, S x) { v.LINKID = x; }, false, false}},
      {"chdcohort_no", {[](V& v, S x) { v.LINKNO = x; }, false, false}},
      {"chdname", {[](V& v, S x) { v.LINKNAME = x; }, false, false}},
  };
  return table;
}

void handleOpenUrl(const std::string& url) {
  log(maskUrlSecrets(url));
  const std::string rewritten = rewriteLaunchUrl(url);
  log(maskUrlSecrets(rewritten));
  const auto query = parseUrlQuery(rewritten);
  if (!query) {
    logLine("not a URL; ignored");
    return;
  }
  if (!*query) {
    logLine("query items: (none)");
    return;
  }
  const auto items = splitQuery(**query);
  if (!items) {
    logLine("query not decodable; ignored");
    return;
  }
  log("query items: ", std::to_string(items->size()));
  const auto& table = parameterTable();
  for (const auto& item : *items) {
    if (!item.value) {
      logLine("nullだよ");
      return;
    }
    const auto it = table.find(item.name);
    // Names outside the table are skipped without a log line.
    if (it == table.end()) continue;
    const Param& param = it->second;
    // Each item is its own session update, applied in query order.
    SessionState::shared().update([&](SessionValues& v) { param.assign(v, *item.value); });
    if (param.logged) log(item.name, ":", item.name, ":", param.secret ? maskSecret(*item.value) : *item.value);
  }
}

}  // namespace

std::string rewriteLaunchUrl(std::string_view url) {
  std::string text(url);
  replaceAll(text, "://", "://dodar?");
  replaceAll(text, "?tid", "&tid");
  return text;
}

std::optional<std::vector<QueryItem>> queryItemsOf(std::string_view url) {
  const auto query = parseUrlQuery(url);
  // A URL without a query gives no value here, just as text that is not a URL does.
  if (!query || !*query) return std::nullopt;
  return splitQuery(**query);
}

void handleOpenUrls(const std::vector<std::string>& urls) {
  // Each URL is handled fully before the next, so values from later URLs overwrite earlier ones.
  for (const auto& url : urls) handleOpenUrl(url);
}

}  // namespace dodar
