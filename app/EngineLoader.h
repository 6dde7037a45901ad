#pragma once
// Loads the engine library: next to the executable first (a build tree), else where an install
// puts it, relative to the executable. The library stays loaded until the process ends.
#include <QString>
#include <memory>

#include "app/Engine.h"

namespace dodar {

struct EngineLoad {
  std::unique_ptr<Engine> engine;
  QString error;  // why there is no engine, for the console
};

EngineLoad loadEngine();

}  // namespace dodar
