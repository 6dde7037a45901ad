// The signature certificate as read from the card (sixteen chunks, filler and all): trimming, the
// DER length reader and the card-face items in its otherName entries. Every item handed on is
// UTF-8 and lies inside the data.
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
  asciiRendering(input);
  if (const auto items = findCertificateItems(input)) {
    for (const std::string* item : {&items->name, &items->birth, &items->gender, &items->address}) {
      fuzz::require(isValidUtf8(*item), "a certificate item is not UTF-8");
      fuzz::require(fuzz::textOf(input).find(*item) != std::string_view::npos, "a certificate item is not in the data");
    }
  }
  return 0;
}
