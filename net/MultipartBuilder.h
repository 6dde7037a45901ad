#pragma once
// The one multipart/form-data format of every request: fixed boundary "*****", a ";" after the
// closing quote of a text part's name, an unquoted file name, no Content-Type lines per part.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Hex.h"
#include "core/SessionState.h"
#include "net/HttpTransport.h"

namespace dodar {

inline constexpr std::string_view kMultipartBoundary = "*****";

struct MultipartPart {
  std::string name;
  bool isFile = false;
  OptText text;                // text parts
  std::optional<Bytes> bytes;  // file parts

  static MultipartPart textPart(std::string name, OptText value) {
    return MultipartPart{std::move(name), false, std::move(value), std::nullopt};
  }
  static MultipartPart filePart(std::string name, std::optional<Bytes> value) {
    return MultipartPart{std::move(name), true, std::nullopt, std::move(value)};
  }
};

struct MultipartRequest {
  std::map<std::string, std::string> headers;  // exactly "Content-Type"
  Bytes body;
};

// Builds the body from the parts in order and writes "-- header --", the headers, "-- body --" and
// "<n> bytes" to the console. No value when a part's value is absent (a made-up value must never
// be sent) or contains the delimiter "--*****" (it would inject parts), or when a part's name is
// empty (no form field) or holds a quote, a backslash, a control character or the delimiter (it
// would change the part's header); the reason is logged.
std::optional<MultipartRequest> buildMultipart(const std::vector<MultipartPart>& parts);

// A POST of a built body to the address.
HttpRequest makePostRequest(std::string url, const MultipartRequest& built, std::chrono::seconds timeout);

}  // namespace dodar
