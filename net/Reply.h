#pragma once
// Reply conventions shared by every server call: console lines, UTF-8 → JSON object → text values.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/HttpTransport.h"

namespace dodar {

// "*** レスポンス ***", the response, "*** データ ***", the body size; or, for a failed transfer,
// the error text ("unknown error" when there is none).
void logReply(std::string_view url, const HttpReply& reply);

// Reads the keys a handler needs, in the handler's order. A body that is not UTF-8, not a JSON
// object, lacks a required key or holds a non-text value under a key being read is a parse
// failure; after the first failure nothing more is read, so the handler's working values stay as
// they were, as the servers' conventions expect.
class ReplyReader {
 public:
  explicit ReplyReader(const Bytes& body);

  // Assigns the value of key to out when it is present and text; true if assigned.
  bool read(std::string_view key, std::string& out, bool required = true);
  // The first of the two keys that is present (the confirmation uses "Result", else "result").
  bool readEither(std::string_view first, std::string_view second, std::string& out);

  bool failed() const { return failure_.has_value(); }
  const std::string& failure() const { return *failure_; }
  // "parse error" and the description.
  void logFailure() const;

 private:
  void fail(std::string why);

  std::map<std::string, std::optional<std::string>, std::less<>> values_;  // absent inner: not text
  std::optional<std::string> failure_;
};

}  // namespace dodar
