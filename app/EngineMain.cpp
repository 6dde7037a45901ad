// The entry point of the engine library.
#include <cstring>
#include <type_traits>

#include "app/AppJourneys.h"
#include "app/Engine.h"
#include "card/CardReader.h"
#include "core/LaunchUrl.h"
#include "net/HttpTransport.h"
#include "net/LazyTransport.h"

namespace dodar {
namespace {

class EngineImpl final : public Engine {
 public:
  std::unique_ptr<Journeys> makeJourneys() override {
    auto transport = makeLazyTransport([] { return makeCurlTransport(); });
    auto journeys = std::make_unique<AppJourneys>(makePcscCardReader(), transport);
    // A card read takes hundreds of milliseconds before the first request: libcurl, TLS and the
    // CA store are set up meanwhile, off the main thread.
    QObject::connect(journeys.get(), &Journeys::stageChanged, journeys.get(), [transport](Journeys::Stage stage) {
      if (stage != Journeys::Stage::Idle) transport->prepareInBackground();
    });
    return journeys;
  }

  void handleOpenUrls(const std::vector<std::string>& urls) override { dodar::handleOpenUrls(urls); }
};

}  // namespace
}  // namespace dodar

// NOLINTNEXTLINE(readability-identifier-naming): a C symbol, looked up by this name.
extern "C" __attribute__((visibility("default"))) void dodar_make_engine(const char* build, std::unique_ptr<dodar::Engine>* out) {
  if (out == nullptr) return;
  out->reset();
  if (build != nullptr && std::strcmp(build, DODAR_ENGINE_BUILD) == 0) *out = std::make_unique<dodar::EngineImpl>();
}
static_assert(std::is_same_v<decltype(&dodar_make_engine), dodar::EngineFactory>);
