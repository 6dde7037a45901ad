// The whole sign-in chain (upload → confirmation → documents → registration check → terms-log and
// mother-and-child checks → page) against the server simulator over real TLS, with 50 ms added to
// every server round trip. Reports per sign-in: wall time, the application's own share (wall time
// minus the time in which at least one transfer was under way) and the TLS handshakes per host.
// Every iteration uses a fresh transport, as a fresh application process would.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/Deployment.h"
#include "net/HttpTransport.h"
#include "sim/servers/ServerSim.h"
#include "app/Services.h"
#include "app/SessionState.h"
#include "net/SignInChain.h"
#include "tests/integration/net/TestCertificate.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class QuietAlerts : public dodar::AlertPresenter {
 public:
  void present(const std::string&) override {}
};

class PageSink : public dodar::BrowserService {
 public:
  bool openUrl(const std::string&) override {
    std::lock_guard lock(mutex_);
    ++opened_;
    return true;
  }
  void terminate() override {}
  int opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  int opened_ = 0;
};

// Measures the time during which at least one transfer is in flight.
class TimedTransport : public dodar::HttpTransport {
 public:
  explicit TimedTransport(std::shared_ptr<dodar::HttpTransport> inner) : inner_(std::move(inner)) {}
  void post(dodar::HttpRequest request, std::function<void(dodar::HttpReply)> done) override {
    {
      std::lock_guard lock(mutex_);
      if (inFlight_++ == 0) busySince_ = Clock::now();
    }
    inner_->post(std::move(request), [this, done = std::move(done)](dodar::HttpReply reply) {
      {
        std::lock_guard lock(mutex_);
        if (--inFlight_ == 0) busy_ += Clock::now() - busySince_;
      }
      done(std::move(reply));
    });
  }
  Clock::duration busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
  }

 private:
  std::shared_ptr<dodar::HttpTransport> inner_;
  mutable std::mutex mutex_;
  int inFlight_ = 0;
  Clock::time_point busySince_;
  Clock::duration busy_{};
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_SignInOverTls(benchmark::State& state) {
  dodar::sim::ServerSimOptions options;
  options.latency = std::chrono::milliseconds(state.range(0));
  dodar::sim::ServerSim server(options);

  dodar::CurlTransportOptions t;
  t.trustedCaPem = readFile(DODAR_TESTPKI_DIR "/ca.pem");
  auto map = [&](const char* host, dodar::sim::ServerKind kind) {
    t.connectTo.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server.port(kind)));
  };
  map(dodar::deployment::kVemraHost, dodar::sim::ServerKind::Rurez);
  map(dodar::deployment::kNorlHost, dodar::sim::ServerKind::Dodar);
  map(dodar::deployment::kBoshiHost, dodar::sim::ServerKind::Boshi);

  auto queue = std::make_shared<dodar::ManualMainQueue>();
  auto pages = std::make_shared<PageSink>();
  dodar::services::setMainQueue(queue);
  dodar::services::setAlertPresenter(std::make_shared<QuietAlerts>());
  dodar::services::setBrowserService(pages);
  const dodar::Bytes certificate = dodar::test::makeAuthCertificate("DODAR TEST SATO-HANAKO");

  Clock::duration wall{};
  Clock::duration inTransfers{};
  for (auto _ : state) {
    dodar::SessionState::shared().reset();
    const auto start = Clock::now();
    auto transport = std::make_shared<TimedTransport>(dodar::makeCurlTransport(t));
    bool ended = false;
    {
      dodar::SignInChain chain(transport, [&ended] { ended = true; });
      chain.uploadData(certificate);
      const auto deadline = Clock::now() + 30s;
      while (!ended && Clock::now() < deadline) queue->waitAndDrain(50);
    }
    wall += Clock::now() - start;
    inTransfers += transport->busy();
    if (!ended) {
      state.SkipWithError("the sign-in did not end");
      break;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  state.counters["wall_ms"] = ms(wall) / n;
  state.counters["app_share_ms"] = ms(wall - inTransfers) / n;
  state.counters["pages"] = pages->opened() / n;
  state.counters["tls_rurez"] = static_cast<double>(server.handshakes(dodar::sim::ServerKind::Rurez)) / n;
  state.counters["tls_app"] = static_cast<double>(server.handshakes(dodar::sim::ServerKind::Dodar)) / n;
  state.counters["tls_boshi"] = static_cast<double>(server.handshakes(dodar::sim::ServerKind::Boshi)) / n;
  dodar::services::setMainQueue(nullptr);
  dodar::services::setAlertPresenter(nullptr);
  dodar::services::setBrowserService(nullptr);
}
BENCHMARK(BM_SignInOverTls)->Arg(50)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
