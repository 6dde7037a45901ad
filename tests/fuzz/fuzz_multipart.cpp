// The multipart builder over any parts: it refuses exactly the parts it must refuse (an absent
// value, a value holding the delimiter, a name that is empty or would change the part's header), and a body it
// builds reads back, with the servers' strict reader, to exactly the names, kinds and values given.
// The input is a list of parts, each: a flags byte (bit 0 a file part, bit 1 its value absent), a
// name length byte and the name, a 2-byte big-endian value length and the value.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "net/MultipartBuilder.h"
#include "sim/servers/Multipart.h"
#include "tests/fuzz/FuzzCardReader.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace dodar;

namespace {

bool holdsDelimiter(std::string_view text) {
  return text.find("--*****") != std::string_view::npos;
}

bool mustRefuse(const MultipartPart& part) {
  if (part.name.empty()) return true;
  for (const char ch : part.name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return true;
  }
  if (holdsDelimiter(part.name)) return true;
  if (part.isFile) return !part.bytes || holdsDelimiter(fuzz::textOf(*part.bytes));
  return !part.text || holdsDelimiter(*part.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteCursor in({data, size});
  std::vector<MultipartPart> parts;
  while (!in.atEnd()) {
    const std::uint8_t flags = in.byte();
    const auto name = fuzz::textOf(in.take(in.byte()));
    const std::size_t length = (std::size_t{in.byte()} << 8) | in.byte();
    const auto value = in.take(length);
    const bool absent = (flags & 2) != 0;
    if ((flags & 1) != 0) {
      parts.push_back(MultipartPart::filePart(std::string(name),
                                              absent ? std::nullopt : std::optional<Bytes>(Bytes(value.begin(), value.end()))));
    } else {
      parts.push_back(MultipartPart::textPart(std::string(name), absent ? OptText{} : OptText{std::string(fuzz::textOf(value))}));
    }
  }

  fuzz::Harness harness;
  const auto built = buildMultipart(parts);
  const bool refuse = std::any_of(parts.begin(), parts.end(), mustRefuse);
  if (!built) {
    fuzz::require(refuse, "the builder refused parts it can send");
    return 0;
  }
  fuzz::require(!refuse, "the builder built parts it must refuse");
  fuzz::require(built->headers.size() == 1 && built->headers.at("Content-Type") == sim::kContentType,
                "the request's headers are not the one Content-Type");
  // No parts: the body is the closing delimiter alone (the servers' reader wants at least one part).
  if (parts.empty()) {
    fuzz::require(fuzz::textOf(built->body) == "--*****--\r\n", "a body of no parts is not the closing delimiter alone");
    return 0;
  }
  const sim::FormParse parsed = sim::parseClientMultipart(fuzz::textOf(built->body));
  fuzz::require(parsed.ok(), "the built body does not parse", parsed.error);
  fuzz::require(parsed.parts.size() == parts.size(), "the built body has another number of parts");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& given = parts[i];
    const auto& read = parsed.parts[i];
    fuzz::require(read.name == given.name && read.isFile == given.isFile, "a part's name or kind did not read back", read.name);
    const std::string value = given.isFile ? std::string(fuzz::textOf(*given.bytes)) : *given.text;
    fuzz::require(read.value == value, "a part's value did not read back", read.name);
  }
  return 0;
}
