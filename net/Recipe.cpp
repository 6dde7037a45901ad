/*
 * Provides the shared configuration object and copies an attempt's chosen session fields back into
 * the process-wide session state.
 */
#include "net/Recipe.h"

namespace dodar::recipe {

// The function-local static is constructed once, on the first call. C++ makes that first
// construction thread-safe.
const Common& COMMON() {  // NOLINT(readability-identifier-naming)
  static const Common common;
  return common;
}

void handBack(const SessionValues& values, std::initializer_list<OptText SessionValues::*> texts,
              std::initializer_list<OptInt SessionValues::*> numbers) {
  // Only the listed fields are copied, all inside one update call. Any other field keeps its
  // current value in the shared session.
  SessionState::shared().update([&](SessionValues& v) {
    for (auto field : texts) v.*field = values.*field;
    for (auto field : numbers) v.*field = values.*field;
  });
}

}  // namespace dodar::recipe
