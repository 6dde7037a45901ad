#pragma once
// Card failures as the tests write them down and as GoogleTest prints them. The messages they
// carry come from CardMessages.h, never from the product.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "card/Apdu.h"
#include "card/CardFlows.h"

namespace dodar {

// Found by argument-dependent lookup when an expectation on a failure fails.
inline void PrintTo(const CardFailure& f, std::ostream* os) {
  *os << "{" << describe(f.kind) << ", \"" << f.step << "\", sw " << statusText(f.sw) << ", tries " << f.triesLeft << ", "
      << (f.message ? "\"" + *f.message + "\"" : std::string("silent")) << "}";
}

namespace test {

// The failure a test expects.
inline CardFailure fails(CardFailureKind kind, const char* step, std::optional<std::string> message, std::uint16_t sw = 0,
                         int triesLeft = 0) {
  return CardFailure{kind, step, sw, triesLeft, std::move(message)};
}

// No value when the flow handed data over.
template <class T>
std::optional<CardFailure> failureOf(const CardOutcome<T>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.failure();
}

}  // namespace test
}  // namespace dodar
