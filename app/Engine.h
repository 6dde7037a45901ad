#pragma once
// The card and network engine: card/, net/, the journeys' owner and the libraries only they need
// (pcsc-lite, libcurl, OpenSSL, libxml2). The application loads it as a shared library once its
// window has painted, so that none of those libraries is on the start path; tests and benchmarks
// link the same code directly.
#include <memory>
#include <string>
#include <vector>

#include "ui/Journeys.h"

namespace dodar {

class Engine {
 public:
  virtual ~Engine() = default;
  // The owner of the work, with the PC/SC reader and the libcurl transport.
  virtual std::unique_ptr<Journeys> makeJourneys() = 0;
  // Launch URLs into the session (the parser uses libcurl's URL API).
  virtual void handleOpenUrls(const std::vector<std::string>& urls) = 0;
};

// The engine library's one entry point, resolved by name: fills `out` with the engine when
// `build` is the build the library was made with, and leaves it empty otherwise (an engine from
// another build would not share this program's types).
using EngineFactory = void (*)(const char* build, std::unique_ptr<Engine>* out);
inline constexpr const char* kEngineFactoryName = "dodar_make_engine";

}  // namespace dodar
