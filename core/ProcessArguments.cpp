#include "core/ProcessArguments.h"

#include <cstring>

namespace dodar {
namespace {

// Through a volatile pointer: the bytes are never read again by this program, and a plain
// memset on memory nobody reads afterwards may be dropped by the optimiser.
void overwrite(char* text) {
  volatile char* byte = text;
  for (std::size_t n = std::strlen(text); n > 0; --n) *byte++ = '\0';
}

}  // namespace

ProcessArguments::ProcessArguments(int argc, char** argv) {
  const auto n = static_cast<std::size_t>(argc > 0 ? argc : 0);
  copies_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) copies_.emplace_back(argv[i] != nullptr ? argv[i] : "");
  pointers_.reserve(n + 1);
  for (auto& copy : copies_) pointers_.push_back(copy.data());
  pointers_.push_back(nullptr);
  count_ = static_cast<int>(n);
  for (std::size_t i = 1; i < n; ++i) {
    if (argv[i] != nullptr) overwrite(argv[i]);
  }
}

}  // namespace dodar
