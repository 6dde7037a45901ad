/*
 * Handles launch URLs that carry session values in their query. handleOpenUrl trims and
 * percent-escapes the text (encodeLaunchUrl), makes the part after the scheme a query
 * (rewriteLaunchUrl), parses it with libcurl's URL API, splits the query into decoded items and
 * stores each known item into the shared session state through a table of setters. Every logged
 * URL and value passes through maskLaunchSecrets or maskSecret first, so the key1 to key5 values
 * do not appear in the console. queryItemsOf offers the parsing and splitting alone, without
 * encoding, rewriting or storing.
 */
#include "core/LaunchUrl.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/CHandle.h"
#include "core/Hex.h"
#include "core/Log.h"
#include "core/SessionState.h"
#include "core/Text.h"

namespace dodar {
namespace {

// The parameter names whose values are masked in logged URLs; they match the entries marked secret
// in parameterTable.
constexpr std::array<std::string_view, 5> kSecretParams{"key1", "key2", "key3", "key4", "key5"};

// One pass: the text is copied once with each occurrence replaced where it is met (replacing in
// place would move the whole tail for every occurrence).
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Searches resume after the replaced text, so a replacement that itself contains the searched
  // text is not replaced again.
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Letters, digits and the URL's unreserved and reserved punctuation, plus "%" so existing escapes
// pass unchanged; space, quotes and non-ASCII bytes are outside the set.
bool isUrlChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isAsciiControlOrSpace(unsigned char c) {
  return c <= 0x20;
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
    // An escape needs two following characters: "%4" at the end of the text rejects the whole
    // text.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto hi = hexNibble(static_cast<unsigned char>(text[i + 1]));
    const auto lo = hexNibble(static_cast<unsigned char>(text[i + 2]));
    if (!hi || !lo) return std::nullopt;
    // Decoded bytes may be partial UTF-8 sequences, so validity is checked only once the whole
    // text is decoded: "%E3%81%82" passes, a lone "%FF" does not.
    out.push_back(static_cast<char>((*hi << 4) | *lo));
    i += 2;
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // Takes ownership of libcurl's string so curl_free runs after the copy is made, on every return
  // path.
  const CHandle<char, curl_free> owned(raw);
  return std::string(raw);
}

void logComponents(CURLU* url) {
  auto show = [&](CURLUPart part) { return maskLaunchSecrets(urlPart(url, part).value_or("(none)")); };
  log("scheme: ", show(CURLUPART_SCHEME), ", host: ", show(CURLUPART_HOST), ", path: ", show(CURLUPART_PATH),
      ", query: ", show(CURLUPART_QUERY), ", fragment: ", show(CURLUPART_FRAGMENT));
}

// Parses the rewritten URL; logs its components. No value when it is not a URL.
std::optional<std::optional<std::string>> parseUrlQuery(std::string_view text) {
  // Any character outside the URL set rejects the text before libcurl sees it; handleOpenUrl's
  // text is already escaped, but text given to queryItemsOf is not.
  for (unsigned char c : text) {
    if (!isUrlChar(c)) return std::nullopt;
  }
  const CHandle<CURLU, curl_url_cleanup> url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  // Any scheme is accepted, and with no authority required a launch URL with an unknown scheme can
  // still be split into its parts.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY) != CURLUE_OK) {
    return std::nullopt;
  }
  logComponents(url.get());
  return urlPart(url.get(), CURLUPART_QUERY);
}

// The raw items of a query: split at "&", each at its first "=".
struct RawItem {
  std::string_view name;
  std::optional<std::string_view> value;
};

std::vector<RawItem> rawItems(std::string_view query) {
  std::vector<RawItem> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    // An item runs to the next "&" or to the end; "a=1&b&=2" gives a with value 1, b with no
    // value, and an empty name with value 2.
    const std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = item.find('=');
    RawItem raw{item.substr(0, eq), std::nullopt};
    // Only the first "=" separates: in "x=a=b" the value is "a=b".
    if (eq != std::string_view::npos) raw.value = item.substr(eq + 1);
    items.push_back(raw);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return items;
}

// An item whose escapes do not decode to UTF-8 is left out with a console line; the rest stands.
std::vector<QueryItem> splitQuery(std::string_view query) {
  std::vector<QueryItem> items;
  if (query.empty()) return items;
  const auto raw = rawItems(query);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    QueryItem parsed;
    // Names and values are decoded separately, so an escaped "&" or "=" inside a value stays part
    // of it.
    auto name = percentDecode(raw[i].name);
    std::optional<std::string> value;
    if (raw[i].value) value = percentDecode(*raw[i].value);
    if (!name || (raw[i].value && !value)) {
      log("query item ", std::to_string(i + 1), " does not decode to UTF-8; skipped");
      continue;
    }
    parsed.name = std::move(*name);
    parsed.value = std::move(value);
    items.push_back(std::move(parsed));
  }
  return items;
}

// One row of the parameter table: the setter applied to the session values, whether the item is
// logged, and whether its logged value is masked.
struct Param {
  std::function<void(SessionValues&, const std::string&)> assign;
  bool logged;
  bool secret;
};

// Built once on first use; a name not in the table is ignored. key4 and key5 both write KEY and
// then copy it into their own PIN, so KEY holds whichever came later in the query. The unlogged
// names write the same fields as key20 to key25, and the item met last wins.
const std::unordered_map<std::string, Param>& parameterTable() {
  using V = SessionValues;
  using S = const std::string&;
  // One line per parameter, read as a table.
  // clang-format off
  static const std::unordered_map<std::string, Param> table{
      // emplace, not "= \"1\"": GCC 12 reports a false -Wrestrict on assigning the literal here.
      {"authflg", {[](V& v, S x) { v.AUTHFLG = x; v.FLG_START.emplace("1"); }, true, false}},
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
  // clang-format on
  return table;
}

void handleOpenUrl(const std::string& url) {
  log(maskLaunchSecrets(url));
  // Encoding comes before rewriting, so the inserted host and separators are never escaped.
  const std::string rewritten = rewriteLaunchUrl(encodeLaunchUrl(url));
  log(maskLaunchSecrets(rewritten));
  const auto query = parseUrlQuery(rewritten);
  if (!query) {
    logLine("not a URL; ignored");
    return;
  }
  // A URL with no query changes nothing in the session, not even the launch counters.
  if (!*query) {
    logLine("query items: (none)");
    return;
  }
  const auto items = splitQuery(**query);
  log("query items: ", std::to_string(items.size()));
  // The counters change once per launch that has a query, before any item is applied and even when
  // no item is known.
  SessionState::shared().update([](SessionValues& v) {
    v.rejectedSecrets = 0;
    ++v.launchCount;
  });
  const auto& table = parameterTable();
  for (const auto& item : items) {
    // An item without "=" ends the handling: items after it are left unapplied, those before it
    // stay stored.
    if (!item.value) {
      logLine("nullだよ");
      return;
    }
    const auto it = table.find(item.name);
    if (it == table.end()) continue;
    const Param& param = it->second;
    // Each item is its own session update, so a reader may see some items of this launch stored
    // and others not yet.
    SessionState::shared().update([&](SessionValues& v) { param.assign(v, *item.value); });
    if (param.logged) log(item.name, ":", item.name, ":", param.secret ? maskSecret(*item.value) : *item.value);
  }
}

}  // namespace

std::string rewriteLaunchUrl(std::string_view url) {
  return replaceAll(replaceAll(url, "://", "://dodar?"), "?tid", "&tid");
}

// Bytes up to 0x20 are trimmed from both ends; inside, tab, CR and LF are dropped and every other
// byte outside the URL set is escaped: "a b" becomes "a%20b" and each byte of a multibyte
// character gets its own escape.
std::string encodeLaunchUrl(std::string_view url) {
  while (!url.empty() && isAsciiControlOrSpace(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
  while (!url.empty() && isAsciiControlOrSpace(static_cast<unsigned char>(url.back()))) url.remove_suffix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (isUrlChar(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string maskLaunchSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    // Splits at every "&" wherever it stands, so text that is not a query is passed through item
    // by item unchanged.
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view item = text.substr(start, end - start);
    const std::size_t eq = item.find('=');
    bool secret = false;
    if (eq != std::string_view::npos) {
      // The first item of a query follows the scheme's "//" or the "?" directly; one after a "#"
      // is in no query, but is masked all the same.
      std::string_view name = item.substr(0, eq);
      if (const std::size_t cut = name.find_last_of("?/#"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
      // Compared as the parser will see it: the raw URL line comes before the encoding step.
      const auto decoded = percentDecode(encodeLaunchUrl(name));
      secret = decoded && std::find(kSecretParams.begin(), kSecretParams.end(), *decoded) != kSecretParams.end();
    }
    if (secret) {
      // The name and its "=" stay readable; only the value after the first "=" is masked.
      out.append(item.substr(0, eq + 1));
      out.append(maskSecret(item.substr(eq + 1)));
    } else {
      out.append(item);
    }
    if (end == text.size()) break;
    // Puts back the "&" that ended the item, so the output keeps the input's layout.
    out += text[end];
    start = end + 1;
  }
  return out;
}

// No value both when the text is not a URL and when it has no query; neither case is told apart
// here.
std::optional<std::vector<QueryItem>> queryItemsOf(std::string_view url) {
  const auto query = parseUrlQuery(url);
  if (!query || !*query) return std::nullopt;
  return splitQuery(**query);
}

// Each URL is handled in turn, so for a parameter given in several URLs the value from the last
// URL remains in the session.
void handleOpenUrls(const std::vector<std::string>& urls) {
  for (const auto& url : urls) handleOpenUrl(url);
}

}  // namespace dodar
