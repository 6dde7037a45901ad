// The registration reply's fixed layout: `result` at characters 13-14, the user id at 28-42 and
// the hash at 53-116, counted in Unicode scalar values. Each value must be exactly those scalars
// when the text reaches that far and empty otherwise; the reference here counts scalars its own
// way. The handler reads the layout only from valid UTF-8; other bytes must not crash it either.
#include <cstdint>
#include <string>
#include <vector>

#include "core/Text.h"
#include "net/RegistrationChain.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace dodar;

namespace {

// Byte offsets where each scalar starts, read from the lead bytes of valid UTF-8.
std::vector<std::size_t> scalarStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return starts;
}

std::string expected(std::string_view text, const std::vector<std::size_t>& starts, std::size_t from, std::size_t count) {
  if (from + count > starts.size()) return {};
  const std::size_t end = from + count == starts.size() ? text.size() : starts[from + count];
  return std::string(text.substr(starts[from], end - starts[from]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::textOf({data, size});
  fuzz::Harness harness;
  const RegistrationReplyPositions got = readRegistrationPositions(text);
  if (!isValidUtf8(text)) return 0;
  const auto starts = scalarStarts(text);
  fuzz::require(got.result == expected(text, starts, 13, 2), "result is not characters 13-14", got.result);
  fuzz::require(got.vemraid == expected(text, starts, 28, 15), "the user id is not characters 28-42", got.vemraid);
  fuzz::require(got.hash == expected(text, starts, 53, 64), "the hash is not characters 53-116", got.hash);
  return 0;
}
