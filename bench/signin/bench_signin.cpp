// The sign-in against the server simulator over real TLS, in the demo and in the production trust
// configuration. Every iteration uses a fresh transport, as a fresh application process would.
//
//   BM_TlsHandshake/trust            per host: a new connection's first request minus a request on
//                                    the reused connection (the TLS handshake, trust store included)
//   BM_SignInOverTls/latency/trust   upload → confirmation → documents → registration check →
//                                    terms-log ∥ mother-and-child → page: wall time, the share
//                                    outside transfers, TLS handshakes per host
//   BM_SignInFromKeyPress/trust      the user-authentication certificate read through pcscd and
//                                    the card simulator at 20 ms per APDU, then the chain at 50 ms
//                                    per request: wall time against the straight-line floor
//                                    (APDUs × 20 ms + request rounds × 50 ms); own share = the
//                                    rest (handshakes, PC/SC set-up, our code) over the wall time.
//                                    Starts the card stack itself (as root, under the machine lock).
//
// trust: 0 demo (the bundled test CA, parsed once); 1 production (a store the size of Debian's:
// the system bundle plus the test CA, as a bundle file and a hashed certificate folder, used the
// way the platform's own store is); 2 production without a hashed folder (the bundle file only).
// Run with 2>/dev/null to keep the console lines out.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "core/CHandle.h"
#include "core/Deployment.h"
#include "core/Services.h"
#include "tests/support/ManualMainQueue.h"
#include "core/SessionState.h"
#include "net/HttpTransport.h"
#include "net/MultipartBuilder.h"
#include "net/SignInChain.h"
#include "sim/servers/ServerSim.h"
#include "tests/support/TestCertificate.h"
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

// The per-APDU delay of the card simulator and the per-request latency of the server simulator.
// The key-press benchmark multiplies them by the measured APDU and round counts to get its floor.
constexpr auto kApduDelay = 20ms;
constexpr auto kRequestLatency = 50ms;

// These are the values of the trust argument. DenseRange runs all three, and trustName gives the
// bundle-only label to any value above 1.
enum Trust : std::int64_t { kDemo = 0, kProduction = 1, kProductionBundleOnly = 2 };

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class QuietAlerts : public dodar::AlertPresenter {
 public:
  void present(const std::string&) override {}
};

// Stands in for the browser: it counts each page the chain opens and reports success. The mutex
// guards the count between openUrl and opened().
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

// Measures the time during which at least one transfer is in flight, and how many such periods
// (request rounds) there were.
class TimedTransport : public dodar::HttpTransport {
 public:
  // Busy time is the union of overlapping transfers: the first post of a round starts the clock
  // and the last reply stops it. For example, posts at 0 and 10 ms whose replies arrive at 40 and
  // 60 ms add one round and 60 ms.
  explicit TimedTransport(std::shared_ptr<dodar::HttpTransport> inner) : inner_(std::move(inner)) {}
  void post(dodar::HttpRequest request, std::function<void(dodar::HttpReply)> done) override {
    {
      std::lock_guard lock(mutex_);
      // Only the change from idle to busy starts a round, so requests sent in parallel count as
      // one round.
      if (inFlight_++ == 0) {
        busySince_ = Clock::now();
        ++rounds_;
      }
    }
    // The callback captures this, so the transport must outlive every outstanding reply. The
    // counters are updated before done runs, so a post made from done starts a new round.
    inner_->post(std::move(request), [this, done = std::move(done)](dodar::HttpReply reply) {
      {
        std::lock_guard lock(mutex_);
        if (--inFlight_ == 0) busy_ += Clock::now() - busySince_;
      }
      done(std::move(reply));
    });
  }
  // Only finished periods count, so a transfer still in flight when this is read adds nothing.
  Clock::duration busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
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

// The system's CA bundle (where libcurl looks for it) plus the test CA, written once per run as a
// bundle file and as a hashed certificate folder (subject hash ".0", ".1", … as c_rehash makes it).
class ProductionStore {
 public:
  // The store is built on first use and shared by every benchmark in the run. Its files are
  // removed when static objects are destroyed at exit.
  static const ProductionStore& get() {
    static const ProductionStore store;
    return store;
  }
  std::string bundle;
  std::string folder;
  std::size_t certificates = 0;

  ~ProductionStore() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ProductionStore(const ProductionStore&) = delete;
  ProductionStore& operator=(const ProductionStore&) = delete;

 private:
  // The folder name includes the process id, so concurrent runs on one machine use separate files.
  // The PEM text is the system bundle, a newline, then the test CA, and it is written unchanged as
  // the bundle file.
  ProductionStore() {
    root_ = std::filesystem::temp_directory_path() / ("dodar-bench-trust-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "certs");
    bundle = (root_ / "ca-certificates.crt").string();
    folder = (root_ / "certs").string();
    const std::string pem = readFile(systemBundle()) + "\n" + readFile(DODAR_TESTPKI_DIR "/ca.pem");
    std::ofstream(bundle) << pem;

    // The same text is parsed one certificate at a time, and each one is written to a file named
    // by its subject hash. The seen map numbers duplicates, so two certificates with hash 1a2b3c4d
    // become 1a2b3c4d.0 and 1a2b3c4d.1. The loop stops when no further certificate can be read.
    dodar::CHandle<BIO, BIO_free> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::map<unsigned long, int> seen;
    while (X509* raw = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
      dodar::CHandle<X509, X509_free> cert(raw);
      const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr);
      char name[32];
      std::snprintf(name, sizeof name, "%08lx.%d", hash, seen[hash]++);
      dodar::CHandle<BIO, BIO_free> out(BIO_new_file((root_ / "certs" / name).c_str(), "w"));
      // If a file cannot be created it is skipped, but its certificate is still counted.
      if (out) PEM_write_bio_X509(out.get(), cert.get());
      ++certificates;
    }
  }
  // Asks libcurl for its built-in CA path and falls back to a fixed common bundle path when
  // libcurl reports none.
  static std::string systemBundle() {
    dodar::CHandle<CURL, curl_easy_cleanup> easy(curl_easy_init());
    char* path = nullptr;
    if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) return path;
    return "/etc/ssl/certs/ca-certificates.crt";
  }

  std::filesystem::path root_;
};

const char* trustName(std::int64_t trust) {
  switch (trust) {
    case kDemo: return "demo: one CA";
    case kProduction: return "production: system store + test CA";
    default: return "production: bundle file only";
  }
}

dodar::CurlTransportOptions transportOptions(std::int64_t trust, const dodar::sim::ServerSim& server) {
  dodar::CurlTransportOptions t;
  if (trust == kDemo) {
    t.trustedCaPem = readFile(DODAR_TESTPKI_DIR "/ca.pem");
  } else {
    const auto& store = ProductionStore::get();
    t.caBundle = store.bundle;
    t.caDirectory = trust == kProduction ? store.folder : std::string();
  }
  auto map = [&](const char* host, ServerKind kind) {
    t.connectTo.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server.port(kind)));
  };
  map(dodar::deployment::kVemraHost, ServerKind::Rurez);
  map(dodar::deployment::kNorlHost, ServerKind::Dodar);
  map(dodar::deployment::kBoshiHost, ServerKind::Boshi);
  return t;
}

void setLabel(benchmark::State& state, std::int64_t trust) {
  std::string label = trustName(trust);
  // For production trust the label also shows the store's certificate count, and this call builds
  // the store if nothing has built it yet.
  if (trust != kDemo) label += " (" + std::to_string(ProductionStore::get().certificates) + " certificates)";
  state.SetLabel(label);
}

// Installs a manual main queue, silent alerts and the page counter as the process-wide services,
// and clears all three on destruction. Because the services are global, only one instance should
// be alive at a time.
class InstalledServices {
 public:
  InstalledServices() {
    dodar::services::setMainQueue(queue);
    dodar::services::setAlertPresenter(std::make_shared<QuietAlerts>());
    dodar::services::setBrowserService(pages);
  }
  ~InstalledServices() {
    dodar::services::setMainQueue(nullptr);
    dodar::services::setAlertPresenter(nullptr);
    dodar::services::setBrowserService(nullptr);
  }
  InstalledServices(const InstalledServices&) = delete;
  InstalledServices& operator=(const InstalledServices&) = delete;

  // Runs the chain to its end; false when it did not end within the time.
  bool signIn(const std::shared_ptr<dodar::HttpTransport>& transport, dodar::Bytes certificate) const {
    bool ended = false;
    // The host gets only an end callback, which sets ended; its first and third entries are null.
    dodar::SignInChain chain(transport, dodar::makeServicesHost({nullptr, [&ended] { ended = true; }, nullptr}));
    chain.uploadData(std::move(certificate));
    // The main queue is drained on this thread until the end callback fires or 30 s pass, so a
    // stuck chain returns false after about 30 s.
    const auto deadline = Clock::now() + 30s;
    while (!ended && Clock::now() < deadline) queue->waitAndDrain(50);
    return ended;
  }

  std::shared_ptr<dodar::ManualMainQueue> queue = std::make_shared<dodar::ManualMainQueue>();
  std::shared_ptr<PageSink> pages = std::make_shared<PageSink>();
};

// Divides the simulator's handshake totals for each server by the iteration count to give
// handshakes per iteration for that host.
void countHandshakes(benchmark::State& state, const dodar::sim::ServerSim& server) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["tls_rurez"] = static_cast<double>(server.handshakes(ServerKind::Rurez)) / n;
  state.counters["tls_app"] = static_cast<double>(server.handshakes(ServerKind::Dodar)) / n;
  state.counters["tls_boshi"] = static_cast<double>(server.handshakes(ServerKind::Boshi)) / n;
}

// One request the simulator answers normally on each server.
std::vector<dodar::HttpRequest> oneRequestPerHost(const dodar::Bytes& certificate) {
  using dodar::MultipartPart;
  auto request = [](const std::string& host, const char* path, const std::vector<MultipartPart>& parts) {
    return dodar::makePostRequest("https://" + host + "/" + path, *dodar::buildMultipart(parts), 10s);
  };
  return {request(dodar::deployment::kVemraHost, dodar::sim::kCertificateAuthentication,
                  {MultipartPart::textPart("system_cd", "5919"), MultipartPart::textPart("api_key", "Qm9IjV0hEa0WtS0sUn5L"),
                   MultipartPart::filePart("certfile", certificate)}),
          request(dodar::deployment::kNorlHost, dodar::sim::kCheckRegist, {MultipartPart::textPart("tid", "VR1000000001")}),
          request(dodar::deployment::kBoshiHost, dodar::sim::kCheckUser,
                  {MultipartPart::textPart("user_id", "VR1000000001")})};
}

// Posts the request and blocks until the reply callback sets the promise, then returns whether the
// transfer completed. The callback must run exactly once: a second set_value throws, and no call
// at all blocks get forever.
bool postAndWait(dodar::HttpTransport& transport, dodar::HttpRequest request) {
  std::promise<bool> done;
  transport.post(std::move(request), [&done](dodar::HttpReply reply) { done.set_value(reply.transferred); });
  return done.get_future().get();
}

// For each host, the first request on a fresh transport pays for connecting and the TLS handshake,
// and a repeat on the same transport is taken as the reused-connection cost. handshake_ms is their
// difference averaged over iterations × 3 hosts: 30 ms first and 5 ms reused give 25 ms.
void BM_TlsHandshake(benchmark::State& state) {
  const std::int64_t trust = state.range(0);
  dodar::sim::ServerSim server;
  const auto options = transportOptions(trust, server);
  const auto requests = oneRequestPerHost(dodar::test::makeAuthCertificate("DODAR TEST SATO-HANAKO"));
  Clock::duration first{};
  Clock::duration reused{};
  for (auto _ : state) {
    auto transport = dodar::makeCurlTransport(options);
    for (const auto& request : requests) {
      const auto t0 = Clock::now();
      const bool ok = postAndWait(*transport, request);
      const auto t1 = Clock::now();
      // The repeat request is sent only after the first succeeds, and a failure of either one ends
      // the run.
      if (!ok || !postAndWait(*transport, request)) {
        state.SkipWithError("a request failed");
        return;
      }
      first += t1 - t0;
      reused += Clock::now() - t1;
    }
  }
  const auto connections = static_cast<double>(state.iterations() * requests.size());
  state.counters["first_request_ms"] = ms(first) / connections;
  state.counters["reused_request_ms"] = ms(reused) / connections;
  state.counters["handshake_ms"] = ms(first - reused) / connections;
  setLabel(state, trust);
}
BENCHMARK(BM_TlsHandshake)->ArgName("trust")->DenseRange(kDemo, kProductionBundleOnly)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(20);

// range(0) is the simulator latency in ms (50 or 0) and range(1) is the trust setting. ArgsProduct
// runs all six pairs.
void BM_SignInOverTls(benchmark::State& state) {
  const std::int64_t trust = state.range(1);
  dodar::sim::ServerSimOptions serverOptions;
  serverOptions.latency = std::chrono::milliseconds(state.range(0));
  dodar::sim::ServerSim server(serverOptions);
  const auto options = transportOptions(trust, server);
  InstalledServices services;
  const dodar::Bytes certificate = dodar::test::makeAuthCertificate("DODAR TEST SATO-HANAKO");

  Clock::duration wall{};
  Clock::duration inTransfers{};
  for (auto _ : state) {
    // The shared session is cleared before the clock starts, so every sign-in begins from an empty
    // state and the reset is not timed.
    dodar::SessionState::shared().reset();
    const auto start = Clock::now();
    // A new transport is created inside the timed span, so every iteration pays again for
    // connections and handshakes.
    auto transport = std::make_shared<TimedTransport>(dodar::makeCurlTransport(options));
    const bool ended = services.signIn(transport, certificate);
    wall += Clock::now() - start;
    // Time with no transfer in flight is left to the app's own work and is reported as
    // app_share_ms.
    inTransfers += transport->busy();
    if (!ended) {
      state.SkipWithError("the sign-in did not end");
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = ms(wall) / n;
  state.counters["app_share_ms"] = ms(wall - inTransfers) / n;
  // The running total of opened pages divided by iterations, so 1 means one page per sign-in.
  state.counters["pages"] = services.pages->opened() / n;
  countHandshakes(state, server);
  setLabel(state, trust);
}
BENCHMARK(BM_SignInOverTls)->ArgNames({"latency_ms", "trust"})->ArgsProduct({{50, 0}, {kDemo, kProduction, kProductionBundleOnly}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

#ifdef DODAR_CARD_SIM
void BM_SignInFromKeyPress(benchmark::State& state) {
  const std::int64_t trust = state.range(0);
  // The card stack is started once, on the first call, and later trust settings reuse it.
  if (!CardStack::up(kApduDelay)) {
    state.SkipWithError("the card stack did not start (root, pcscd and the card simulator are needed)");
    return;
  }
  dodar::sim::ServerSimOptions serverOptions;
  serverOptions.latency = kRequestLatency;
  dodar::sim::ServerSim server(serverOptions);
  const auto options = transportOptions(trust, server);
  InstalledServices services;
  dodar::bench::TimedReader reader(dodar::makePcscCardReader());

  Clock::duration wall{};
  Clock::duration inTransfers{};
  int rounds = 0;
  for (auto _ : state) {
    dodar::SessionState::shared().reset();
    const auto start = Clock::now();
    auto transport = std::make_shared<TimedTransport>(dodar::makeCurlTransport(options));
    // The card read is inside the timed span, and its certificate feeds the sign-in of the same
    // iteration.
    auto read = dodar::authencationCert(reader, "1234");
    if (!read) {
      state.SkipWithError("the card read failed");
      return;
    }
    const bool ended = services.signIn(transport, std::move(read->certificate));
    wall += Clock::now() - start;
    inTransfers += transport->busy();
    rounds += transport->rounds();
    if (!ended) {
      state.SkipWithError("the sign-in did not end");
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  // floorMs is the time the simulated delays alone would take, summed over all iterations. For
  // example, 12 APDUs and 6 rounds per iteration give 12 × 20 + 6 × 50 = 540 ms each.
  const double floorMs = static_cast<double>(reader.timing.apdus) * ms(kApduDelay) + rounds * ms(kRequestLatency);
  state.counters["apdus"] = static_cast<double>(reader.timing.apdus) / n;
  state.counters["rounds"] = rounds / n;
  state.counters["wall_ms"] = ms(wall) / n;
  state.counters["floor_ms"] = floorMs / n;
  // over_floor is a ratio of totals, so it needs no division by n, and the same holds for
  // own_share_pct.
  state.counters["over_floor"] = ms(wall) / floorMs;
  state.counters["own_ms"] = (ms(wall) - floorMs) / n;
  state.counters["own_share_pct"] = 100.0 * (ms(wall) - floorMs) / ms(wall);
  state.counters["pcsc_setup_ms"] = ms(reader.timing.setup) / n;
  // The read finishes before signIn posts anything, so card transmit, PC/SC setup and transfer
  // busy time do not overlap. Subtracting all three from wall time leaves the time outside any
  // I/O.
  state.counters["outside_io_ms"] = ms(wall - reader.timing.transmit - reader.timing.setup - inTransfers) / n;
  state.counters["pages"] = services.pages->opened() / n;
  countHandshakes(state, server);
  setLabel(state, trust);
}
BENCHMARK(BM_SignInFromKeyPress)->ArgName("trust")->DenseRange(kDemo, kProductionBundleOnly)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(10);
#endif

}  // namespace

BENCHMARK_MAIN();
