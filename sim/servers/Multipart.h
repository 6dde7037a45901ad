#pragma once
// Strict reader of the client's multipart/form-data bodies. It accepts exactly the byte layout the
// client writes (fixed boundary, a ";" after every text part's name, an unquoted file name, no
// part headers besides the disposition line) and reports the first deviation it meets.
#include <string>
#include <string_view>
#include <vector>

namespace dodar::sim {

inline constexpr std::string_view kBoundary = "*****";
inline constexpr std::string_view kContentType = "multipart/form-data; charset=UTF-8; boundary=*****";

struct FormPart {
  std::string name;
  std::string value;  // text, or the file's raw bytes
  bool isFile = false;
};

struct FormParse {
  std::vector<FormPart> parts;
  std::string error;  // empty when the body is well formed
  bool ok() const { return error.empty(); }
};

FormParse parseClientMultipart(std::string_view body);

bool isUtf8(std::string_view text);

// Printable form of bytes for diagnostics: ASCII as is, everything else as \xNN.
std::string escapeBytes(std::string_view bytes, std::size_t limit = 200);

}  // namespace dodar::sim
