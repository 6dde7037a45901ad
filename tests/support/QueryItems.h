#pragma once
// A page address's query as the portal reads it: names and percent-decoded values in order,
// decoded here rather than by the product, so that an encoder fault shows as a wrong value.
#include <string>
#include <utility>
#include <vector>

namespace dodar::test {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// "%XX" becomes its byte; everything else, "+" included, stays as it is.
inline std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

inline QueryItems queryOf(const std::string& url) {
  QueryItems out;
  const std::string query = url.substr(url.find('?') + 1);
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const std::size_t eq = piece.find('=');
    out.emplace_back(piece.substr(0, eq), eq == std::string::npos ? std::string() : percentDecode(piece.substr(eq + 1)));
    if (amp == std::string::npos) return out;
    start = amp + 1;
  }
}

inline std::string valueOf(const QueryItems& query, const std::string& name) {
  for (const auto& [n, v] : query)
    if (n == name) return v;
  return "<absent>";
}

}  // namespace dodar::test
