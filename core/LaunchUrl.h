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

// The launch URL as a browser takes an address: spaces and control characters around it are
// dropped, tabs and line breaks inside it too, and every other character outside the URL character
// set (spaces, non-ASCII bytes, quotes, ...) is percent-encoded. "%" stays as it is.
std::string encodeLaunchUrl(std::string_view url);

// Brings the portal's URL shapes into one: "://" becomes "://dodar?", "?tid" becomes "&tid".
std::string rewriteLaunchUrl(std::string_view url);

// The query items of a URL in order, names and values percent-decoded ("+" stays "+"); an item
// with a bad or non-UTF-8 escape is left out. No value when the text is not a URL (characters
// outside RFC 3986) or has no query.
std::optional<std::vector<QueryItem>> queryItemsOf(std::string_view url);

// URL text for the console: the text is cut into items as the query is (at "&", each at its first
// "="), and an item whose percent-decoded name is a secret parameter (key1 to key5) shows its value
// masked whole, up to the next "&" ("?" and "#" included).
std::string maskLaunchSecrets(std::string_view text);

// Applies the URLs in order to the session state; later items and later URLs win.
void handleOpenUrls(const std::vector<std::string>& urls);

}  // namespace dodar
