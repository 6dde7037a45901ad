/*
 * Checks form parts and writes them into one multipart/form-data body with the fixed boundary,
 * then turns the result into a POST request. buildMultipart checks every part before it writes a
 * byte, so a rejected request leaves no partial body behind. makePostRequest copies the built
 * header and body into an HttpRequest.
 */
#include "net/MultipartBuilder.h"

#include <algorithm>

#include "core/Log.h"

namespace dodar {
namespace {

constexpr std::string_view kCrlf = "\r\n";

void append(Bytes& body, std::string_view text) {
  body.insert(body.end(), text.begin(), text.end());
}

// Searches for "--*****" anywhere in the bytes: "a--*****b" matches, while "*****" alone does not,
// because the leading dashes are missing.
bool containsDelimiter(const std::uint8_t* data, std::size_t size) {
  const std::string delimiter = "--" + std::string(kMultipartBoundary);
  const auto* end = data + size;
  return std::search(data, end, delimiter.begin(), delimiter.end()) != end;
}

// The name is written between quotes in the part's header: a quote or a backslash would end or
// escape it, a control character (a line break above all) would start new header lines.
bool isSafePartName(std::string_view name) {
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 upward pass, so UTF-8 names are accepted.
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  }
  return !containsDelimiter(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

}  // namespace

std::optional<MultipartRequest> buildMultipart(const std::vector<MultipartPart>& parts) {
  for (const auto& part : parts) {
    // A part without a name is no form field: the servers drop it, so its value would not arrive.
    if (part.name.empty()) {
      logLine("request not sent: a part has no name");
      return std::nullopt;
    }
    if (!isSafePartName(part.name)) {
      logLine("request not sent: a part name contains a quote, a backslash, a control character or the multipart delimiter");
      return std::nullopt;
    }
    // Only the field that matches isFile is checked, and the other is ignored. An empty string
    // counts as present.
    const bool present = part.isFile ? part.bytes.has_value() : part.text.has_value();
    if (!present) {
      log("request not sent: the value of \"", part.name, "\" is absent");
      return std::nullopt;
    }
    const bool injects = part.isFile
                             ? containsDelimiter(part.bytes->data(), part.bytes->size())
                             : containsDelimiter(reinterpret_cast<const std::uint8_t*>(part.text->data()), part.text->size());
    if (injects) {
      log("request not sent: the value of \"", part.name, "\" contains the multipart delimiter");
      return std::nullopt;
    }
  }

  MultipartRequest out;
  out.headers.emplace("Content-Type", "multipart/form-data; charset=UTF-8; boundary=" + std::string(kMultipartBoundary));
  const std::string delimiterLine = "--" + std::string(kMultipartBoundary) + std::string(kCrlf);
  std::size_t size = 0;
  // The total is only a reserve estimate, so a low guess costs a reallocation, not correctness. A
  // part named "id" with a 10-byte value adds 2+96+10=108, and the extra 16 covers the 11-byte
  // closing line.
  for (const auto& part : parts) size += part.name.size() + 96 + (part.isFile ? part.bytes->size() : part.text->size());
  out.body.reserve(size + 16);

  for (const auto& part : parts) {
    append(out.body, delimiterLine);
    append(out.body, "Content-Disposition: form-data; name=\"");
    append(out.body, part.name);
    if (part.isFile) {
      append(out.body, "\"; filename=cert.txt\r\n\r\n");
      out.body.insert(out.body.end(), part.bytes->begin(), part.bytes->end());
    } else {
      append(out.body, "\";\r\n\r\n");
      append(out.body, *part.text);
    }
    // This CRLF ends the value, so the next delimiter line starts on a line of its own.
    append(out.body, kCrlf);
  }
  append(out.body, "--");
  append(out.body, kMultipartBoundary);
  append(out.body, "--\r\n");

  logLine("-- header --");
  std::string printed = "[";
  bool first = true;
  // Prints the single header as ["Content-Type": "..."]; the body's contents are never logged,
  // only its size.
  for (const auto& [name, value] : out.headers) {
    if (!first) printed += ", ";
    first = false;
    printed.append("\"").append(name).append("\": \"").append(value).append("\"");
  }
  printed += "]";
  logLine(printed);
  logLine("-- body --");
  log(std::to_string(out.body.size()), " bytes");
  return out;
}

HttpRequest makePostRequest(std::string url, const MultipartRequest& built, std::chrono::seconds timeout) {
  HttpRequest request;
  request.url = std::move(url);
  for (const auto& header : built.headers) request.headers.emplace_back(header.first, header.second);
  // The body is copied, so built stays usable after the call.
  request.body = built.body;
  request.timeout = timeout;
  return request;
}

}  // namespace dodar
