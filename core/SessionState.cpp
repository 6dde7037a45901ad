/*
 * Holds the one SessionState, built on first call by a function-local static.
 */
#include "core/SessionState.h"

namespace dodar {

SessionState& SessionState::shared() {
  static SessionState instance;
  return instance;
}

}  // namespace dodar
