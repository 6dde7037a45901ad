// The card-face file of the input support application (FF 20 LL, then DFxx items): its size from
// the first chunk, trimming, each item and all four. An item handed on is UTF-8, lies inside the
// data, and the gender is one character.
#include <cstdint>

#include "core/Text.h"
#include "card/CardData.h"
#include "tests/fuzz/FuzzCardData.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace dodar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  fuzz::Harness harness;
  fuzz::checkTrim(input);
  fuzz::checkBerLengths(input);
  if (const auto total = cardFaceFileSize(input)) {
    fuzz::require(*total >= 3 && *total <= 2 + 3 + 0xFFFF, "a card-face file size out of its range");
  }
  const Bytes trimmed = trimReadData(input);
  for (std::uint8_t tag = 0x20; tag <= 0x27; ++tag) {
    const auto value = get4InfoData(trimmed, {0xDF, tag}, {0xDF, static_cast<std::uint8_t>(tag + 1)});
    if (!value) continue;
    fuzz::require(isValidUtf8(*value), "a card-face item is not UTF-8");
    if (tag == 0x25) fuzz::require(value->size() == 1, "the gender is not one byte", *value);
    fuzz::require(fuzz::textOf(trimmed).find(*value) != std::string_view::npos, "a card-face item is not in the data");
  }
  if (const auto face = get4Info(trimmed)) {
    fuzz::require(face->str_name && face->str_birth && face->str_gender && face->str_address,
                  "the card face was handed on with an item missing");
  }
  return 0;
}
