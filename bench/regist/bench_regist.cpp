// The registration chain against the server simulator over real TLS. Every iteration uses a fresh
// transport, as a fresh application process would.
//
//   BM_RegistrationOverTls/latency_ms/mode   registration → extension write → terms check ∥
//                                            cohort link → finish page (mode 1), or registration →
//                                            join → cohort link → parent link → finish page
//                                            (mode 8): wall time to the page, the share outside
//                                            transfers, TLS handshakes per host
//   BM_RegistrationFromKeyPress/mode         the confirmation read of the user-authentication
//                                            certificate through pcscd and the card simulator at
//                                            20 ms per APDU, then the chain at 50 ms per request:
//                                            wall time to the page against the straight-line floor
//                                            (APDUs × 20 ms + request rounds × 50 ms); own share =
//                                            the rest (handshakes, PC/SC set-up, our code) over the
//                                            wall time (target ≤ 10 %). Starts the card stack itself
//                                            (as root, under the machine lock).
//
// Run with 2>/dev/null to keep the console lines out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/Deployment.h"
#include "core/Services.h"
#include "tests/support/ManualMainQueue.h"
#include "core/SessionState.h"
#include "net/HttpTransport.h"
#include "net/RegistrationChain.h"
#include "sim/servers/ServerSim.h"
#include "tests/support/SimTransport.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/RecordingHost.h"
#ifdef DODAR_CARD_SIM
#include "bench/card/CardStack.h"
#include "bench/card/TimedReader.h"
#include "card/CardFlows.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dodar::sim::ServerKind;
#ifdef DODAR_CARD_SIM
using dodar::bench::CardStack;
#endif

constexpr auto kApduDelay = 20ms;
constexpr auto kRequestLatency = 50ms;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The time during which at least one transfer is in flight, and how many such periods (request
// rounds) there were.
class TimedTransport : public dodar::HttpTransport {
 public:
  explicit TimedTransport(std::shared_ptr<dodar::HttpTransport> inner) : inner_(std::move(inner)) {}
  void post(dodar::HttpRequest request, std::function<void(dodar::HttpReply)> done) override {
    {
      std::lock_guard lock(mutex_);
      if (inFlight_++ == 0) {
        busySince_ = Clock::now();
        ++rounds_;
      }
    }
    inner_->post(std::move(request), [this, done = std::move(done)](dodar::HttpReply reply) {
      {
        std::lock_guard lock(mutex_);
        if (--inFlight_ == 0) busy_ += Clock::now() - busySince_;
      }
      done(std::move(reply));
    });
  }
  // Up to now, an unfinished period included.
  Clock::duration busy() const {
    std::lock_guard lock(mutex_);
    return busy_ + (inFlight_ > 0 ? Clock::now() - busySince_ : Clock::duration{});
  }
  int rounds() const {
    std::lock_guard lock(mutex_);
    return rounds_;
  }

 private:
  std::shared_ptr<dodar::HttpTransport> inner_;
  mutable std::mutex mutex_;
  int inFlight_ = 0;
  int rounds_ = 0;
  Clock::time_point busySince_;
  Clock::duration busy_{};
};

class InstalledServices {
 public:
  InstalledServices() { dodar::services::setMainQueue(queue); }
  ~InstalledServices() { dodar::services::setMainQueue(nullptr); }
  InstalledServices(const InstalledServices&) = delete;
  InstalledServices& operator=(const InstalledServices&) = delete;

  // Starts the chain and runs the main queue until the finish page is open; false when it did not
  // open within the time. The terms check may still be out then: the page does not wait for it.
  bool registerUntilThePage(const std::shared_ptr<dodar::HttpTransport>& transport, dodar::Bytes certificate,
                            const std::string& mode) const {
    launch(mode);
    auto host = std::make_shared<dodar::test::RecordingHost>();
    dodar::RegistrationChain chain(transport, host);
    chain.registUserData(std::move(certificate), values(mode));
    const auto deadline = Clock::now() + 30s;
    while (host->terminated() == 0 && host->endedCount() == 0 && Clock::now() < deadline) queue->waitAndDrain(5);
    return host->terminated() == 1;
  }

  std::shared_ptr<dodar::ManualMainQueue> queue = std::make_shared<dodar::ManualMainQueue>();

 private:
  // The simulator's family-link example: the portal's account SATO-HANAKO links YAMADA-TARO.
  static void launch(const std::string& mode) {
    dodar::SessionState::shared().reset();
    dodar::SessionState::shared().update([&](dodar::SessionValues& v) {
      v.AUTHFLG = mode;
      if (mode == "8") {
        v.VEMRAID = "VR1000000001";
        v.SELFCNO = "D0012345";
        v.LINKNAME = "山田　太郎";
      }
    });
  }
  static dodar::ConfirmationValues values(const std::string& mode) {
    const bool link = mode == "8";
    return {"山田　太郎",
            "19800315",
            "1",
            "東京都千代田区霞が関一丁目１番１号",
            "ヤマダ　タロウ",
            link ? "" : "taro@example.jp",
            link ? "" : "0312345678",
            "VAV100001"};
  }
};

void countHandshakes(benchmark::State& state, const dodar::sim::ServerSim& server) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["tls_rurez"] = static_cast<double>(server.handshakes(ServerKind::Rurez)) / n;
  state.counters["tls_app"] = static_cast<double>(server.handshakes(ServerKind::Dodar)) / n;
  state.counters["tls_boshi"] = static_cast<double>(server.handshakes(ServerKind::Boshi)) / n;
}

std::string modeName(std::int64_t mode) {
  return std::to_string(mode);
}

void BM_RegistrationOverTls(benchmark::State& state) {
  dodar::sim::ServerSimOptions serverOptions;
  serverOptions.latency = std::chrono::milliseconds(state.range(0));
  dodar::sim::ServerSim server(serverOptions);
  const auto options = dodar::test::simTransportOptions(server);
  const std::string mode = modeName(state.range(1));
  InstalledServices services;
  const dodar::Bytes certificate = dodar::test::makeAuthCertificate("DODAR TEST YAMADA-TARO");

  Clock::duration wall{};
  Clock::duration inTransfers{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto transport = std::make_shared<TimedTransport>(dodar::makeCurlTransport(options));
    const bool opened = services.registerUntilThePage(transport, certificate, mode);
    wall += Clock::now() - start;
    inTransfers += transport->busy();
    if (!opened) {
      state.SkipWithError("the finish page did not open");
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = ms(wall) / n;
  state.counters["app_share_ms"] = ms(wall - inTransfers) / n;
  countHandshakes(state, server);
}
BENCHMARK(BM_RegistrationOverTls)
    ->ArgNames({"latency_ms", "mode"})
    ->ArgsProduct({{50, 0}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

#ifdef DODAR_CARD_SIM
void BM_RegistrationFromKeyPress(benchmark::State& state) {
  if (!CardStack::up(kApduDelay)) {
    state.SkipWithError("the card stack did not start (root, pcscd and the card simulator are needed)");
    return;
  }
  dodar::sim::ServerSimOptions serverOptions;
  serverOptions.latency = kRequestLatency;
  dodar::sim::ServerSim server(serverOptions);
  const auto options = dodar::test::simTransportOptions(server);
  const std::string mode = modeName(state.range(0));
  InstalledServices services;
  dodar::bench::TimedReader reader(dodar::makePcscCardReader());

  Clock::duration wall{};
  Clock::duration inTransfers{};
  int rounds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto transport = std::make_shared<TimedTransport>(dodar::makeCurlTransport(options));
    auto read = dodar::readVAVUser(reader, std::string("1234"));
    if (!read) {
      state.SkipWithError("the card read failed");
      return;
    }
    const bool opened = services.registerUntilThePage(transport, std::move(read->certificate), mode);
    wall += Clock::now() - start;
    inTransfers += transport->busy();
    rounds += transport->rounds();
    if (!opened) {
      state.SkipWithError("the finish page did not open");
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  const double floorMs = static_cast<double>(reader.timing.apdus) * ms(kApduDelay) + rounds * ms(kRequestLatency);
  state.counters["apdus"] = static_cast<double>(reader.timing.apdus) / n;
  state.counters["rounds"] = rounds / n;
  state.counters["wall_ms"] = ms(wall) / n;
  state.counters["floor_ms"] = floorMs / n;
  state.counters["own_ms"] = (ms(wall) - floorMs) / n;
  state.counters["own_share_pct"] = 100.0 * (ms(wall) - floorMs) / ms(wall);
  state.counters["pcsc_setup_ms"] = ms(reader.timing.setup) / n;
  state.counters["outside_io_ms"] = ms(wall - reader.timing.transmit - reader.timing.setup - inTransfers) / n;
  countHandshakes(state, server);
}
BENCHMARK(BM_RegistrationFromKeyPress)
    ->ArgName("mode")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
#endif

}  // namespace

BENCHMARK_MAIN();
