#pragma once
// The portal's launch URL (dodarregist://authflg=7&key4=…?tid=…) into the session state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dodar {

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // no value: the item had no "="
};

// Brings the portal's URL shapes into one: "://" becomes "://dodar?", "?tid" becomes "&tid".
std::string rewriteLaunchUrl(std::string_view url);

// The query items of a URL in order, names and values percent-decoded ("+" stays "+"). No value
// when the text is not a URL (characters outside RFC 3986, a bad or non-UTF-8 percent escape)
// or has no query.
std::optional<std::vector<QueryItem>> queryItemsOf(std::string_view url);

// Applies the URLs in order to the session state; later items and later URLs win.
void handleOpenUrls(const std::vector<std::string>& urls);

}  // namespace dodar
