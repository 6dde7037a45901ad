// Hexadecimal text from replies into bytes and back: text with anything but hex digits gives no
// bytes; otherwise every digit lands in its half-byte (an odd last digit in the high half).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "core/Hex.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace dodar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::textOf({data, size});
  fuzz::Harness harness;
  const Bytes bytes = dataFromHex(text);
  const bool allHex =
      std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (!allHex) {
    fuzz::require(bytes.empty(), "text with a non-hex character gave bytes");
    return 0;
  }
  fuzz::require(bytes.size() == (text.size() + 1) / 2, "a hex text gave the wrong number of bytes");
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.size() % 2 == 1) upper += '0';
  fuzz::require(bytesConvertToHexstring(bytes) == upper, "hex did not read back", upper);
  return 0;
}
