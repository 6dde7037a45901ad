#pragma once
// Checks shared by the card data targets.
#include <algorithm>
#include <cstdint>
#include <span>

#include "card/CardData.h"
#include "tests/fuzz/FuzzSupport.h"

namespace dodar::fuzz {

// Trimming only removes bytes: without a DER header it keeps a prefix of the data; with one
// (30 82 hh ll) the first hhll + 4 bytes stay as they are.
inline void checkTrim(std::span<const std::uint8_t> data) {
  const Bytes trimmed = trimReadData(data);
  require(trimmed.size() <= data.size(), "trimming added bytes");
  std::size_t kept = trimmed.size();
  if (data.size() >= 4 && data[1] == 0x82) {
    const std::size_t expected = ((std::size_t{data[2]} << 8) | data[3]) + 4;
    if (expected <= data.size()) {
      require(trimmed.size() >= expected, "trimming cut into the DER length");
      kept = expected;
    }
  }
  require(std::equal(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(kept), data.begin()),
          "trimming changed the bytes it keeps");
}

// A length read at any position never claims bytes before the data's end is checked by its user,
// but its own header must lie inside the data.
inline void checkBerLengths(std::span<const std::uint8_t> data) {
  const std::size_t limit = std::min<std::size_t>(data.size() + 1, 64);
  for (std::size_t pos = 0; pos < limit; ++pos) {
    if (const auto length = readBerLength(data, pos)) {
      require(pos + length->headerBytes <= data.size(), "a length's own bytes run past the data");
    }
  }
}

}  // namespace dodar::fuzz
