/*
 * Logs server replies and reads a reply body that must be a UTF-8 JSON object. Its string members
 * become readable values. ReplyReader records only the first failure, and once one is recorded
 * every later read returns false. So callers can read several keys, then check failed() once and
 * log the reason.
 */
#include "net/Reply.h"

#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "core/Text.h"

namespace dodar {

void logReply(std::string_view url, const HttpReply& reply) {
  // A failed transfer logs only its error, or "unknown error" when that error is empty.
  if (!reply.transferred) {
    logLine(reply.error.empty() ? std::string("unknown error") : reply.error);
    return;
  }
  logLine("*** レスポンス ***");
  log("<", url, "> { Status Code: ", std::to_string(reply.status), " }");
  logLine("*** データ ***");
  // Only the body's size is logged, never its content.
  log(std::to_string(reply.body.size()), " bytes");
}

ReplyReader::ReplyReader(const Bytes& body) {
  auto text = decodeUtf8(body);
  if (!text) {
    fail("The reply is not valid UTF-8 text.");
    return;
  }
  // Any top-level value parses (the servers' "fragments allowed"); only an object is usable.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) {
    fail("The reply is not valid JSON.");
    return;
  }
  if (!json.is_object()) {
    fail("The reply's top-level value is not an object.");
    return;
  }
  // Non-string members are kept as empty entries, so reading one fails with "not text" rather than
  // "no key".
  for (const auto& [key, value] : json.items()) {
    if (value.is_string()) {
      values_[key] = value.get<std::string>();
    } else {
      values_[key] = std::nullopt;
    }
  }
}

void ReplyReader::fail(std::string why) {
  // Keeps the earliest reason, so the log names the cause and not a later consequence.
  if (!failure_) failure_ = std::move(why);
}

bool ReplyReader::read(std::string_view key, std::string& out, bool required) {
  if (failure_) return false;
  auto it = values_.find(key);
  if (it == values_.end()) {
    // With required false, a missing key simply returns false and leaves the reader usable.
    if (required) fail("The reply has no key \"" + std::string(key) + "\".");
    return false;
  }
  if (!it->second) {
    fail("The value of \"" + std::string(key) + "\" is not text.");
    return false;
  }
  out = *it->second;
  return true;
}

bool ReplyReader::readEither(std::string_view first, std::string_view second, std::string& out) {
  if (failure_) return false;
  // The first key wins whenever it is present, even when its value is not text and the read
  // therefore fails.
  if (values_.find(first) != values_.end()) return read(first, out);
  return read(second, out);
}

void ReplyReader::logFailure() const {
  logLine("parse error");
  if (failure_) logLine(*failure_);
}

}  // namespace dodar
