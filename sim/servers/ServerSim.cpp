/*
 * Runs three HTTPS servers on loopback (rurez, dodar, boshi) and an optional plain-HTTP control
 * server. Every request to the three is recorded. In handle(), a request is checked for its Host
 * header and its endpoint, and its form is parsed. It is then answered by the endpoint's function,
 * altered by any scenario taken for its path, recorded, optionally delayed or held, and written
 * out by writeReply. Two locks split the shared state: mutex guards scenarios and the record,
 * while stopMutex guards the stop flag and the held and released counts. stopCv wakes pauses,
 * holds and every waiter. Stopping sets the flag, halts the accept loops and joins each thread,
 * and a watchdog does the first two after the configured lifetime.
 */
#include "sim/servers/ServerSim.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "sim/servers/Endpoints.h"
#include "sim/servers/ReplyWriter.h"

#ifndef DODAR_SIM_PKI_DIR
// With these empty defaults, the certificate directory and fixtures path come only from the
// options. With checkHost on, a host name then matches only if it is empty too.
#define DODAR_SIM_PKI_DIR ""
#endif
#ifndef DODAR_SIM_FIXTURES
#define DODAR_SIM_FIXTURES ""
#endif
#ifndef DODAR_SIM_VEMRA_HOST
#define DODAR_SIM_VEMRA_HOST ""
#endif
#ifndef DODAR_SIM_NORL_HOST
#define DODAR_SIM_NORL_HOST ""
#endif
#ifndef DODAR_SIM_NORL_DEV_HOST
#define DODAR_SIM_NORL_DEV_HOST ""
#endif
#ifndef DODAR_SIM_BOSHI_HOST
#define DODAR_SIM_BOSHI_HOST ""
#endif

namespace dodar::sim {
namespace {

// The pre-routing handler moves the request's Content-Type values under this name, hiding them
// from the library's own body parsing. handle() reads them back from here.
constexpr const char* kStashedContentType = "X-Dodar-Sim-Content-Type";

// An OpenSSL info callback that counts finished server-side handshakes. It reaches the listener's
// counter through the SSL_CTX app data set in startListener. Other events, and contexts without
// app data, count nothing.
void countHandshake(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0 || SSL_is_server(const_cast<SSL*>(ssl)) == 0) return;
  auto* counter = static_cast<std::atomic<std::size_t>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (counter != nullptr) counter->fetch_add(1);
}

}  // namespace

const char* serverName(ServerKind kind) {
  switch (kind) {
    case ServerKind::Rurez: return "rurez";
    case ServerKind::Dodar: return "dodar";
    case ServerKind::Boshi: return "boshi";
  }
  return "?";
}

struct ServerSim::Impl {
  struct Listener {
    ServerKind kind;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    // Atomic because the callback runs on server threads while /stats and handshakes() read the
    // value.
    std::atomic<std::size_t> handshakes{0};
  };

  ServerSimOptions options;
  Fixtures fixtures;
  std::vector<Endpoint> endpoints;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unique_ptr<httplib::Server> control;
  std::thread controlThread;
  int controlPortValue = -1;
  std::thread watchdog;

  // Guards scenarios, entries, nextSeq and recordFile. recordCv signals each new entry to
  // waitForRecord.
  mutable std::mutex mutex;
  mutable std::condition_variable recordCv;
  std::map<std::string, Scenario> scenarios;
  std::vector<RecordEntry> entries;
  std::size_t nextSeq = 1;
  std::ofstream recordFile;

  mutable std::mutex stopMutex;
  mutable std::condition_variable stopCv;
  // Set by requestStop and never cleared again. Every pause, hold, wait() and the watchdog end on
  // it.
  bool stopRequested = false;
  // Held replies per endpoint path, and how often each path was released (under stopMutex).
  std::map<std::string, std::size_t> heldNow;
  // Counts rather than flags: hold() notes the count when it starts and waits for it to change. So
  // a release sent before a hold begins does not free that hold, and one release frees every hold
  // then waiting on the path.
  std::map<std::string, std::size_t> releases;
  std::mutex lifecycleMutex;  // serialises stop()
  bool stopped = false;

  // Fixtures are loaded and every endpoint table is gathered before any listener starts. The
  // endpoints keep a pointer to this fixtures member. The record file opens in append mode, and a
  // path that cannot be opened fails construction.
  explicit Impl(ServerSimOptions o) : options(std::move(o)) {
    if (options.pkiDir.empty()) options.pkiDir = DODAR_SIM_PKI_DIR;
    if (options.fixturesPath.empty()) options.fixturesPath = DODAR_SIM_FIXTURES;
    fixtures = Fixtures::load(options.fixturesPath);
    for (auto* add : {rurezEndpoints, dodarEndpoints, boshiEndpoints})
      for (auto& e : add(fixtures)) endpoints.push_back(std::move(e));
    if (!options.recordPath.empty()) {
      recordFile.open(options.recordPath, std::ios::out | std::ios::app);
      if (!recordFile) throw std::runtime_error("cannot write the record file " + options.recordPath);
    }
  }

  const Endpoint* endpointFor(ServerKind kind, std::string_view path) const {
    for (const auto& e : endpoints)
      if (e.server == kind && path.size() > 1 && path.substr(1) == e.path) return &e;
    return nullptr;
  }

  // --- scenario and record --------------------------------------------------------------------

  static std::string normalise(std::string path) {
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    return path;
  }

  std::optional<Scenario> takeScenario(const std::string& path) {
    std::lock_guard lock(mutex);
    // Keys are stored and looked up without leading slashes, so "/a" and "a" name the same
    // scenario.
    auto it = scenarios.find(normalise(path));
    if (it == scenarios.end()) return std::nullopt;
    Scenario s = it->second;
    // times counts uses. With times 2, the first take leaves 1 and the second reaches 0 and erases
    // the scenario. Times of 0 or less keep it until it is replaced or cleared.
    if (it->second.times > 0 && --it->second.times == 0) scenarios.erase(it);
    return s;
  }

  void addRecord(RecordEntry& entry) {
    std::lock_guard lock(mutex);
    // Sequence numbers are assigned under the same lock as the append, so they follow record order
    // and start at 1. Clearing the record does not reset them.
    entry.seq = nextSeq++;
    if (recordFile) {
      // The line is written and flushed before the in-memory append and notify. So a test that
      // sees the entry can also find it in the file.
      recordFile << entry.toJson().dump() << '\n';
      recordFile.flush();
    }
    entries.push_back(entry);
    recordCv.notify_all();
  }

  // Interruptible pause: a stopping simulator never keeps a reply hanging.
  void pause(std::chrono::milliseconds d) {
    // Zero or negative durations return at once, without taking the lock.
    if (d.count() <= 0) return;
    std::unique_lock lock(stopMutex);
    // Returns early once a stop is requested, otherwise after d.
    stopCv.wait_for(lock, d, [this] { return stopRequested; });
  }

  void release(const std::string& path) {
    std::lock_guard lock(stopMutex);
    ++releases[path];
    stopCv.notify_all();
  }

  // Until the test releases the path, or the simulator stops.
  void hold(const std::string& path) {
    std::unique_lock lock(stopMutex);
    // The snapshot is taken before this call counts itself held. The notify that follows wakes
    // waitForHeld.
    const std::size_t released = releases[path];
    ++heldNow[path];
    stopCv.notify_all();
    // Any release of this path after the snapshot frees the hold, and so does a stop.
    stopCv.wait(lock, [&] { return stopRequested || releases[path] != released; });
    --heldNow[path];
  }

  bool hostMatches(ServerKind kind, const std::string& host) const {
    if (!options.checkHost) return true;
    // The port is cut off before comparing. For example, "h:443" compares as "h", while "h:44x"
    // fails whatever the name.
    auto bare = host.substr(0, host.find(':'));
    if (host.find(':') != std::string::npos &&
        host.find_first_not_of("0123456789", host.find(':') + 1) != std::string::npos)
      return false;
    switch (kind) {
      case ServerKind::Rurez: return bare == DODAR_SIM_VEMRA_HOST;
      case ServerKind::Dodar: return bare == DODAR_SIM_NORL_HOST || bare == DODAR_SIM_NORL_DEV_HOST;
      case ServerKind::Boshi: return bare == DODAR_SIM_BOSHI_HOST;
    }
    return false;
  }

  // Records the request with this status and reason, logs it and answers in plain text. Callers
  // return its void result to end handling.
  void reject(RecordEntry& entry, httplib::Response& res, int status, const std::string& reason) {
    entry.status = status;
    entry.error = reason;
    addRecord(entry);
    std::cerr << "dodar-server-sim: REJECTED " << serverName(entry.server) << ' ' << entry.method << ' '
              << entry.path << ": " << reason << std::endl;
    res.status = status;
    res.set_content("request rejected by the simulator: " + reason + "\n", "text/plain; charset=UTF-8");
  }

  // --- request handling ---------------------------------------------------------------------

  void handle(ServerKind kind, const httplib::Request& req, std::string body, httplib::Response& res) {
    // Latency applies to every request, including ones later rejected, before anything is checked.
    pause(options.latency);
    RecordEntry entry;
    entry.server = kind;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    entry.host = req.get_header_value("Host");
    entry.clientPort = req.remote_port;
    // The type is read from the stashed header, because the original was moved away before
    // routing.
    entry.contentType = req.get_header_value(kStashedContentType);
    entry.body = std::move(body);

    if (!hostMatches(kind, entry.host)) return reject(entry, res, 400, "Host \"" + entry.host + "\" is not this server");
    // Portal pages skip the endpoint table and are served for GET.
    if (kind == ServerKind::Dodar && req.path.starts_with("/app/pc/")) return servePage(req, res, entry);

    const Endpoint* endpoint = endpointFor(kind, req.path);
    if (endpoint == nullptr) return reject(entry, res, 404, "no such endpoint on this server");
    if (req.method != "POST") return reject(entry, res, 405, "method " + req.method + " instead of POST");
    std::vector<std::string> contentTypes;
    // Every stashed Content-Type value is passed on, so readFormRequest sees duplicates instead of
    // one the library picked.
    for (auto [it, last] = req.headers.equal_range(kStashedContentType); it != last; ++it) contentTypes.push_back(it->second);
    FormRequest form = readFormRequest(contentTypes, entry.body, endpoint->fields);
    // Parsed parts are recorded even when the form is then rejected, so the record shows what
    // arrived.
    for (const auto& part : form.parts) entry.fields.push_back({part.name, part.value, part.isFile});
    if (!form.ok()) return reject(entry, res, 400, form.error);

    // The scenario is taken, and one of its uses spent, only after the form has passed. A
    // rejection by the answer function below still spends that use.
    std::optional<Scenario> scenario = takeScenario(std::string(endpoint->path));
    Answer answer = endpoint->answer(form, scenario ? &*scenario : nullptr);
    entry.participant = answer.participant;
    if (!answer.reject.empty()) return reject(entry, res, 400, answer.reject);

    Fault fault = Fault::None;
    if (scenario) {
      // For example, a set of {"Hash": null} drops Hash from the reply, while {"result": "09"}
      // replaces result.
      for (const auto& [k, v] : scenario->set.items()) {
        if (v.is_null())
          answer.reply.erase(k);
        else
          answer.reply[k] = v;
      }
      fault = scenario->fault;
    }
    entry.fault = faultName(fault);
    // Only an Http500 fault changes the recorded status; every other fault is recorded as 200.
    entry.status = fault == Fault::Http500 ? 500 : 200;
    // The entry is recorded before the delay and hold, so a test can see the request while its
    // reply is still waiting.
    addRecord(entry);
    if (options.verbose)
      std::cerr << "dodar-server-sim: " << serverName(kind) << " POST " << req.path << " -> " << entry.status
                << (fault == Fault::None ? "" : std::string(" fault ") + faultName(fault)) << std::endl;
    if (scenario) pause(scenario->delay);
    // The hold is keyed by the endpoint's own path, which has no leading slash, matching the
    // normalised keys used by release and held.
    if (scenario && scenario->hold) hold(std::string(endpoint->path));
    writeReply(req, res, answer, fault);
  }

  void servePage(const httplib::Request& req, httplib::Response& res, RecordEntry& entry) {
    if (!isPortalPage(req.path)) return reject(entry, res, 404, "no such portal page");
    if (req.method != "GET") return reject(entry, res, 405, "method " + req.method + " instead of GET");
    std::string_view query;
    // The query is everything after the first '?' of the raw target; without one it stays empty.
    if (auto q = req.target.find('?'); q != std::string::npos) query = std::string_view(req.target).substr(q + 1);
    PortalPage page = portalPage(req.path, query);
    // The page's query parameters are recorded as the entry's fields.
    entry.fields = std::move(page.query);
    entry.status = 200;
    addRecord(entry);
    if (options.verbose) std::cerr << "dodar-server-sim: page " << req.target << std::endl;
    res.set_content(page.html, "text/html; charset=UTF-8");
  }


  // --- servers ------------------------------------------------------------------------------

  std::pair<std::string, std::string> certFiles() const {
    // An explicit certPem wins; otherwise the file in pkiDir named after the chosen certificate is
    // used.
    std::string pem = options.certPem;
    if (pem.empty()) {
      const char* name = options.cert == CertChoice::WrongHost   ? "wronghost"
                         : options.cert == CertChoice::Untrusted ? "untrusted"
                                                                 : "server";
      pem = options.pkiDir + "/" + name + ".pem";
    }
    // For example, "d/server.pem" gives "d/server.key", while "cert" gives "cert.key".
    std::string key = pem.size() > 4 && pem.ends_with(".pem") ? pem.substr(0, pem.size() - 4) + ".key" : pem + ".key";
    return {pem, key};
  }

  void startListener(ServerKind kind, int port) {
    auto listener = std::make_unique<Listener>();
    listener->kind = kind;
    auto [pem, key] = certFiles();
    // This points into the heap-allocated Listener, which stays put when its unique_ptr moves into
    // listeners. So the callback may keep the pointer.
    auto* counter = &listener->handshakes;
    listener->server = std::make_unique<httplib::SSLServer>([pem = pem, key = key, counter](SSL_CTX& ctx) {
      if (SSL_CTX_use_certificate_chain_file(&ctx, pem.c_str()) != 1) return false;
      if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
      if (SSL_CTX_check_private_key(&ctx) != 1) return false;
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      SSL_CTX_set_app_data(&ctx, counter);
      SSL_CTX_set_info_callback(&ctx, countHandshake);
      return true;
    });
    // If any loading step in the setup lambda returns false, the server is invalid.
    if (!listener->server->is_valid()) throw std::runtime_error("cannot load the server certificate " + pem);
    configure(*listener->server);
    // A GET reaches handle() with an empty body.
    listener->server->Get(".*", [this, kind](const httplib::Request& q, httplib::Response& r) { handle(kind, q, {}, r); });
    listener->server->Post(".*", [this, kind](const httplib::Request& q, httplib::Response& r) { handle(kind, q, q.body, r); });
    // The library parses multipart bodies itself (misreading our parts) and then leaves the body
    // empty. Before it reads the body, move the Content-Type headers aside so the raw bytes land in
    // req.body; the request object is the library's own non-const local, only handed over as const.
    listener->server->set_pre_routing_handler([](const httplib::Request& q, httplib::Response&) {
      auto& req = const_cast<httplib::Request&>(q);
      auto [first, last] = req.headers.equal_range("Content-Type");
      std::vector<std::string> values;
      for (auto it = first; it != last; ++it) values.push_back(it->second);
      req.headers.erase(first, last);
      for (auto& v : values) req.headers.emplace(kStashedContentType, std::move(v));
      // Unhandled lets normal routing go on with the edited headers.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Port 0 lets bind pick a free port; the port actually used is what port() reports.
    listener->port = bind(*listener->server, port, serverName(kind));
    auto* svr = listener->server.get();
    listener->thread = std::thread([svr] { svr->listen_after_bind(); });
    // The listener joins the list only once its thread runs. An exception before then destroys it,
    // with no thread to join.
    waitUntilRunning(*svr);
    listeners.push_back(std::move(listener));
  }

  static void configure(httplib::Server& server) {
    server.set_tcp_nodelay(true);
    // Short keep-alive so that stopping never waits long on a client's idle pooled connection.
    server.set_keep_alive_timeout(1);
    // The read and write timeouts, in seconds, bound how long one stalled client can tie up a
    // worker.
    server.set_read_timeout(5);
    server.set_write_timeout(5);
  }

  static int bind(httplib::Server& server, int port, const char* name) {
    if (port == 0) {
      // Bound to loopback only.
      int chosen = server.bind_to_any_port("127.0.0.1");
      if (chosen <= 0) throw std::runtime_error(std::string("cannot bind the ") + name + " server");
      return chosen;
    }
    if (!server.bind_to_port("127.0.0.1", port))
      throw std::runtime_error(std::string("cannot bind the ") + name + " server to port " + std::to_string(port));
    return port;
  }

  void startControl(ServerSim& owner, int port) {
    control = std::make_unique<httplib::Server>();
    configure(*control);
    auto json = [](httplib::Response& res, const nlohmann::json& j) {
      res.set_content(j.dump() + "\n", "application/json; charset=UTF-8");
    };
    // Captures owner by reference. stop() joins the control thread before the simulator is
    // destroyed.
    control->Get("/ports", [&owner](const httplib::Request&, httplib::Response& res) {
      res.set_content(owner.portsJson() + "\n", "application/json");
    });
    // The lock is held while the whole record is serialised.
    control->Get("/record", [this, json](const httplib::Request&, httplib::Response& res) {
      nlohmann::json all = nlohmann::json::array();
      std::lock_guard lock(mutex);
      for (const auto& e : entries) all.push_back(e.toJson());
      json(res, all);
    });
    // Clears only the in-memory record; the record file and the sequence numbers go on.
    control->Post("/record/clear", [this](const httplib::Request&, httplib::Response&) {
      std::lock_guard lock(mutex);
      entries.clear();
    });
    control->Post("/scenario", [this](const httplib::Request& req, httplib::Response& res) {
      try {
        std::string path = req.get_param_value("path");
        if (path.empty()) throw std::invalid_argument("missing ?path=");
        // A body that is not JSON, or a scenario with bad keys, ends in a 400 carrying the error
        // text. A stored scenario replaces any earlier one for the same path.
        Scenario s = scenarioFromJson(nlohmann::json::parse(req.body));
        std::lock_guard lock(mutex);
        scenarios[normalise(path)] = std::move(s);
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(std::string(e.what()) + "\n", "text/plain");
      }
    });
    control->Post("/release", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string path = normalise(req.get_param_value("path"));
      if (path.empty()) {
        res.status = 400;
        res.set_content("missing ?path=\n", "text/plain");
        return;
      }
      release(path);
    });
    // A path that was never held reads as 0.
    control->Get("/held", [this, json](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(stopMutex);
      const auto it = heldNow.find(normalise(req.get_param_value("path")));
      json(res, {{"held", it == heldNow.end() ? 0 : it->second}});
    });
    control->Post("/scenarios/clear", [this](const httplib::Request&, httplib::Response&) {
      std::lock_guard lock(mutex);
      scenarios.clear();
    });
    control->Get("/stats", [this, json](const httplib::Request&, httplib::Response& res) {
      nlohmann::json h;
      // listeners is read without a lock; it is filled before the control server starts and not
      // changed afterwards.
      for (const auto& l : listeners) h[serverName(l->kind)] = l->handshakes.load();
      json(res, {{"handshakes", h}});
    });
    // This only sets the stop flag, ending pauses, holds and wait(). The watchdog then exits
    // without halting, so the servers keep accepting until stop() runs.
    control->Post("/shutdown", [this](const httplib::Request&, httplib::Response&) { requestStop(); });
    controlPortValue = bind(*control, port, "control");
    auto* svr = control.get();
    controlThread = std::thread([svr] { svr->listen_after_bind(); });
    waitUntilRunning(*svr);
  }

  // httplib's stop() does nothing until the accept loop has started: a simulator stopped right
  // after it was made would otherwise wait in accept() for ever.
  static void waitUntilRunning(const httplib::Server& server) {
    // Polls for at most about 5 s, then returns either way.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void requestStop() {
    {
      std::lock_guard lock(stopMutex);
      stopRequested = true;
    }
    // Wakes everything on stopCv: pauses, holds, waitForHeld, wait() and the watchdog.
    stopCv.notify_all();
  }

  // Ends the accept loops of every server; harmless when repeated.
  void haltServers() {
    for (auto& l : listeners) l->server->stop();
    if (control) control->stop();
  }

  // The one way down, whoever asks (destructor, stop(), a failed start).
  void stopAll() {
    // The flag goes first so that held replies and pauses end and server threads can finish. The
    // watchdog is joined before halting so the two never halt the servers at the same time.
    requestStop();
    if (watchdog.joinable()) watchdog.join();
    haltServers();
    for (auto& l : listeners)
      if (l->thread.joinable()) l->thread.join();
    if (controlThread.joinable()) controlThread.join();
  }
};

ServerSim::ServerSim(ServerSimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  try {
    impl_->startListener(ServerKind::Rurez, impl_->options.rurezPort);
    impl_->startListener(ServerKind::Dodar, impl_->options.dodarPort);
    impl_->startListener(ServerKind::Boshi, impl_->options.boshiPort);
    if (impl_->options.controlPort >= 0) impl_->startControl(*this, impl_->options.controlPort);
  } catch (...) {
    // A failed start stops whatever already runs before rethrowing; no watchdog exists yet.
    impl_->stopAll();
    throw;
  }
  Impl* impl = impl_.get();
  // At the end of its lifetime the simulator stops serving by itself, even with nobody to call stop().
  impl_->watchdog = std::thread([impl] {
    {
      std::unique_lock lock(impl->stopMutex);
      // Returns without halting if a stop is requested first; stop() then does the halting.
      if (impl->stopCv.wait_for(lock, impl->options.lifetime, [impl] { return impl->stopRequested; })) return;
    }
    std::cerr << "dodar-server-sim: lifetime of " << impl->options.lifetime.count() << " s over, stopping" << std::endl;
    // After the lifetime, the servers stop accepting; their threads are joined later, by stop().
    impl->requestStop();
    impl->haltServers();
  });
}

// stop() runs stopAll once only, so an earlier stop() makes this a no-op.
ServerSim::~ServerSim() { stop(); }

// Returns -1 for a kind with no listener.
int ServerSim::port(ServerKind kind) const {
  for (const auto& l : impl_->listeners)
    if (l->kind == kind) return l->port;
  return -1;
}

int ServerSim::controlPort() const { return impl_->controlPortValue; }

std::string ServerSim::portsJson() const {
  return nlohmann::json{{"rurez", port(ServerKind::Rurez)},
                        {"dodar", port(ServerKind::Dodar)},
                        {"boshi", port(ServerKind::Boshi)},
                        {"control", controlPort()}}
      .dump();
}

void ServerSim::setScenario(const std::string& endpointPath, Scenario scenario) {
  std::lock_guard lock(impl_->mutex);
  impl_->scenarios[Impl::normalise(endpointPath)] = std::move(scenario);
}

void ServerSim::clearScenarios() {
  std::lock_guard lock(impl_->mutex);
  impl_->scenarios.clear();
}

std::vector<RecordEntry> ServerSim::record() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries;
}

std::vector<RecordEntry> ServerSim::record(const std::string& endpointPath) const {
  // Recorded paths keep their leading slash, so one is put back: "x" and "/x" both match entries
  // with path "/x".
  std::string path = "/" + Impl::normalise(endpointPath);
  std::vector<RecordEntry> out;
  // Filters a copy taken under the lock, so the loop itself needs none.
  for (auto& e : record())
    if (e.path == path) out.push_back(std::move(e));
  return out;
}

void ServerSim::clearRecord() {
  std::lock_guard lock(impl_->mutex);
  impl_->entries.clear();
}

bool ServerSim::waitForRecord(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts all entries, not those of one endpoint, and clearRecord brings the count back down.
  return impl_->recordCv.wait_for(lock, timeout, [&] { return impl_->entries.size() >= n; });
}

void ServerSim::release(const std::string& endpointPath) { impl_->release(Impl::normalise(endpointPath)); }

bool ServerSim::waitForHeld(const std::string& endpointPath, std::size_t n, std::chrono::milliseconds timeout) const {
  const std::string path = Impl::normalise(endpointPath);
  std::unique_lock lock(impl_->stopMutex);
  // heldNow[path] inserts a zero entry for a path never held.
  return impl_->stopCv.wait_for(lock, timeout, [&] { return impl_->heldNow[path] >= n; });
}

std::size_t ServerSim::handshakes(ServerKind kind) const {
  for (const auto& l : impl_->listeners)
    if (l->kind == kind) return l->handshakes.load();
  return 0;
}

void ServerSim::requestStop() { impl_->requestStop(); }

void ServerSim::wait() {
  std::unique_lock lock(impl_->stopMutex);
  impl_->stopCv.wait(lock, [this] { return impl_->stopRequested; });
}

void ServerSim::stop() {
  // lifecycleMutex and stopped make concurrent or repeated calls run stopAll only once.
  std::lock_guard lock(impl_->lifecycleMutex);
  if (impl_->stopped) return;
  impl_->stopAll();
  impl_->stopped = true;
}

}  // namespace dodar::sim
