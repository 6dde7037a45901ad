/*
 * Parses the client's multipart body by moving one byte position through fixed literals. Each part
 * is a delimiter line, an exact disposition line, a blank line and the value, ended by the next
 * delimiter or the closing line. Any deviation returns at once with the parts read so far and an
 * error naming the byte offset and the escaped bytes found. isUtf8 and escapeBytes serve the value
 * checks and the diagnostics of the request reader.
 */
#include "sim/servers/Multipart.h"

#include <cstdint>
#include <cstdio>

namespace dodar::sim {
namespace {

// The "Next" forms include the CRLF that ends the previous value, so that CRLF belongs to the
// framing and not to the value.
constexpr std::string_view kDelimiter = "--*****\r\n";
constexpr std::string_view kClosing = "--*****--\r\n";
constexpr std::string_view kNextDelimiter = "\r\n--*****\r\n";
constexpr std::string_view kNextClosing = "\r\n--*****--\r\n";
constexpr std::string_view kDispositionStart = "Content-Disposition: form-data; name=\"";
constexpr std::string_view kTextTail = "\";";
constexpr std::string_view kFileTail = "\"; filename=cert.txt";

std::string at(std::size_t pos) { return " at byte " + std::to_string(pos); }

// Where the value starting at pos ends: the first delimiter or closing line after it. One scan
// from pos; looking for the closing line on its own ran to the end of the body for every part.
std::size_t valueEnd(std::string_view body, std::size_t pos) {
  constexpr std::string_view kLineStart = "\r\n--*****";
  // Each "\r\n--*****" found is only a candidate. A value containing, for example, "\r\n--*****x"
  // keeps it as data, and the search resumes one byte after the hit.
  for (std::size_t hit = body.find(kLineStart, pos); hit != std::string_view::npos;
       hit = body.find(kLineStart, hit + 1)) {
    const std::string_view from = body.substr(hit);
    if (from.starts_with(kNextDelimiter) || from.starts_with(kNextClosing)) return hit;
  }
  return std::string_view::npos;
}

}  // namespace

std::string escapeBytes(std::string_view bytes, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped too, so a literal "\x0A" in the output always stands for one byte;
    // a line feed prints as \x0A.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  // The "..." marks only output that was cut at `limit`.
  if (bytes.size() > limit) out += "...";
  return out;
}

bool isUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<std::uint8_t>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Continuation bytes (0x80–0xBF) and 0xF8–0xFF cannot start a sequence.
      return false;
    }
    // A sequence cut off at the end of the text is rejected.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<std::uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

FormParse parseClientMultipart(std::string_view body) {
  FormParse out;
  std::size_t pos = 0;
  for (;;) {
    std::string_view rest = body.substr(pos);
    // The closing line is tried before a delimiter at each step. Trailing bytes after it, or a
    // body with no parts, are errors.
    if (rest.starts_with(kClosing)) {
      pos += kClosing.size();
      if (pos != body.size())
        out.error = std::to_string(body.size() - pos) + " bytes after the closing delimiter" + at(pos);
      else if (out.parts.empty())
        out.error = "no parts before the closing delimiter";
      return out;
    }
    if (!rest.starts_with(kDelimiter)) {
      out.error = "expected the delimiter line \"--*****\\r\\n\"" + at(pos) + ", found \"" + escapeBytes(rest, 40) + "\"";
      return out;
    }
    pos += kDelimiter.size();
    std::size_t lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) {
      out.error = "unterminated disposition line" + at(pos);
      return out;
    }
    std::string_view line = body.substr(pos, lineEnd - pos);
    if (!line.starts_with(kDispositionStart)) {
      out.error = "expected \"Content-Disposition: form-data; name=\\\"\"" + at(pos) + ", found \"" +
                  escapeBytes(line) + "\"";
      return out;
    }
    std::string_view afterStart = line.substr(kDispositionStart.size());
    std::size_t quote = afterStart.find('"');
    // A quote right after name=" would give an empty field name, which is refused.
    if (quote == std::string_view::npos || quote == 0) {
      out.error = "bad field name in \"" + escapeBytes(line) + "\"";
      return out;
    }
    FormPart part;
    part.name = std::string(afterStart.substr(0, quote));
    std::string_view tail = afterStart.substr(quote);
    // The tail starts at the closing quote and must equal one of the two forms exactly; quoting
    // the file name or adding attributes is refused.
    if (tail == kTextTail) {
      part.isFile = false;
    } else if (tail == kFileTail) {
      part.isFile = true;
    } else {
      out.error = "disposition line of \"" + escapeBytes(part.name) + "\" ends in \"" + escapeBytes(tail) +
                  "\" instead of \"\\\";\" or \"\\\"; filename=cert.txt\"";
      return out;
    }
    pos = lineEnd + 2;
    // No part headers besides the disposition line are allowed, so the blank line must follow it
    // directly.
    if (body.substr(pos, 2) != "\r\n") {
      out.error = "no blank line after the disposition line of \"" + escapeBytes(part.name) + "\"" + at(pos) +
                  " (found \"" + escapeBytes(body.substr(pos), 40) + "\")";
      return out;
    }
    pos += 2;
    const std::size_t end = valueEnd(body, pos);
    if (end == std::string_view::npos) {
      out.error = "value of \"" + escapeBytes(part.name) + "\" has no following delimiter";
      return out;
    }
    part.value = std::string(body.substr(pos, end - pos));
    out.parts.push_back(std::move(part));
    // Skipping the value's CRLF lands on a delimiter or closing line, since valueEnd returns only
    // such hits; the next pass therefore always matches one of them.
    pos = end + 2;
  }
}

}  // namespace dodar::sim
