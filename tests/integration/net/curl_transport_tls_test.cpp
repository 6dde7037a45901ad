// The libcurl transport against HTTPS servers on loopback that the test CA vouches for: where the
// trusted roots come from (the platform's hashed folder or bundle file, read the way production
// reads them), time-outs that mean "no progress" (servers that trickle and servers that stall, on
// the reply and on the upload), redirects (followed over HTTPS only, a few hops, verified), and
// connections that die under a request (the request is never sent a second time).
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/CHandle.h"
#include "net/HttpTransport.h"
#include "tests/support/Process.h"

namespace dodar::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string pki(const std::string& name) {
  return std::string(DODAR_TESTPKI_DIR) + "/" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The socket listens from bind on; stop() only ends a server whose loop has started.
void waitUntilRunning(const httplib::Server& server) {
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);
}

// An HTTPS server on an ephemeral loopback port with one of the test PKI's certificates. Handlers
// that stall wait on release(), which the destructor calls before stopping the server.
class TlsServer {
 public:
  explicit TlsServer(const std::string& cert = "server") : server_((pki(cert) + ".pem").c_str(), (pki(cert) + ".key").c_str()) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    waitUntilRunning(server_);
  }
  ~TlsServer() {
    release();
    server_.stop();
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  httplib::Server& http() { return server_; }
  int port() const { return port_; }
  // The certificates name "localhost" and 127.0.0.1.
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // In a handler: waits until the test ends (or the time passes); true when released.
  bool waitForRelease(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return released_; });
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

HttpRequest post(const std::string& url, std::string body = "dodar", std::chrono::seconds timeout = 10s) {
  HttpRequest r;
  r.url = url;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.body.assign(body.begin(), body.end());
  r.timeout = timeout;
  return r;
}

struct Outcome {
  HttpReply reply;
  Clock::duration took{};
  std::string body() const { return std::string(reply.body.begin(), reply.body.end()); }
};

Outcome send(HttpTransport& transport, HttpRequest request) {
  auto done = std::make_shared<std::promise<HttpReply>>();
  auto future = done->get_future();
  const auto start = Clock::now();
  transport.post(std::move(request), [done](HttpReply r) { done->set_value(std::move(r)); });
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no reply within a minute";
    return {};
  }
  Outcome out{future.get(), {}};
  out.took = Clock::now() - start;
  return out;
}

// Trust in the test CA only, the way the demo profile has it.
CurlTransportOptions demoTrust() {
  CurlTransportOptions options;
  options.trustedCaPem = readFile(pki("ca.pem"));
  return options;
}

// --- where the trusted roots come from ------------------------------------------------------

// A folder as c_rehash leaves it: each certificate under its subject hash, ".0", ".1", …
void writeHashedFolder(const std::filesystem::path& folder, const std::vector<std::string>& pemFiles) {
  std::filesystem::create_directories(folder);
  std::map<unsigned long, int> seen;
  for (const auto& file : pemFiles) {
    CHandle<BIO, BIO_free> in(BIO_new_file(file.c_str(), "r"));
    ASSERT_TRUE(in) << file;
    CHandle<X509, X509_free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(cert) << file;
    const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.%d", hash, seen[hash]++);
    std::filesystem::copy_file(file, folder / name);
  }
}

void writeBundle(const std::filesystem::path& path, const std::vector<std::string>& pemFiles) {
  std::ofstream out(path);
  for (const auto& file : pemFiles) out << readFile(file) << "\n";
}

TEST(CurlTransportTrust, ThePlatformStoreIsTheSourceOfTrust) {
  const std::string ca = pki("ca.pem");
  const std::string rogue = pki("rogue-ca.pem");
  struct Case {
    const char* name;
    std::vector<std::string> folder;  // hashed folder contents; empty: no folder
    bool folderHashed;                // false: the certificates under their own names
    std::vector<std::string> bundle;  // bundle contents; empty: no bundle file
    const char* serverCert;
    bool trusted;
  };
  const std::vector<Case> cases{
      {"hashed folder with the CA", {rogue, ca}, true, {}, "server", true},
      {"hashed folder without the CA", {rogue}, true, {ca}, "server", false},
      {"hashed folder, server of another CA", {ca}, true, {rogue}, "untrusted", false},
      {"hashed folder, certificate for another name", {ca}, true, {}, "wronghost", false},
      {"bundle with the CA", {}, true, {rogue, ca}, "server", true},
      {"bundle without the CA", {}, true, {rogue}, "server", false},
      {"folder without hashed names: the bundle decides", {ca}, false, {ca}, "server", true},
      {"folder without hashed names, bundle without the CA", {ca}, false, {rogue}, "server", false},
      {"no readable bundle", {}, true, {}, "server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CurlTransportOptions options;
    const std::filesystem::path folder = std::filesystem::path(dir.path()) / "certs";
    const std::filesystem::path bundle = std::filesystem::path(dir.path()) / "ca-certificates.crt";
    if (c.folder.empty()) {
      options.caDirectory = std::string();
    } else if (c.folderHashed) {
      writeHashedFolder(folder, c.folder);
      options.caDirectory = folder.string();
    } else {
      std::filesystem::create_directories(folder);
      for (const auto& f : c.folder) std::filesystem::copy_file(f, folder / std::filesystem::path(f).filename());
      options.caDirectory = folder.string();
    }
    if (!c.bundle.empty()) writeBundle(bundle, c.bundle);
    options.caBundle = bundle.string();  // absent when the case has none

    TlsServer server(c.serverCert);
    server.http().Post("/app/api/check_regist.php", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"result":"SUCCESS"})", "application/json");
    });
    auto transport = makeCurlTransport(options);
    const Outcome out = send(*transport, post(server.url("/app/api/check_regist.php")));
    EXPECT_EQ(out.reply.transferred, c.trusted) << out.reply.error;
    if (c.trusted) {
      EXPECT_EQ(out.body(), R"({"result":"SUCCESS"})");
    }
  }
}

TEST(CurlTransportTrust, TheBundleIsReadOnceForEveryConnection) {
  TempDir dir;
  const std::string bundle = dir.path() + "/ca-certificates.crt";
  writeBundle(bundle, {pki("rogue-ca.pem"), pki("ca.pem")});
  // A certificate folder that OpenSSL could not look roots up in (no hashed names) stands beside
  // the bundle, as on systems whose folder is not maintained: the bundle is what is read.
  std::filesystem::create_directories(dir.path() + "/certs");
  CurlTransportOptions options;
  options.caDirectory = dir.path() + "/certs";
  options.caBundle = bundle;
  TlsServer first;
  TlsServer second;
  auto transport = makeCurlTransport(options);
  for (TlsServer* s : {&first, &second})
    s->http().Post("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  ASSERT_TRUE(send(*transport, post(first.url("/x"))).reply.transferred);
  // A later connection (another server) still trusts what was read at first.
  std::filesystem::remove(bundle);
  const Outcome later = send(*transport, post(second.url("/x")));
  EXPECT_TRUE(later.reply.transferred) << later.reply.error;
}

// --- time-outs mean "no progress" --------------------------------------------------------------

constexpr auto kIdle = 1s;

// The pauses are the subject: each far shorter than the limit, together longer than it, whatever
// the machine's speed (a pause only ever lasts longer). A loaded machine would have to stall a
// transfer for the whole limit to fail it.
TEST(CurlTransportIdle, SlowButMovingTransfersAreNotCutOff) {
  constexpr auto kMovingIdle = 2s;
  TlsServer server;
  // The reply's body arrives four bytes at a time, 200 ms apart: over 3 s in all.
  const std::string reply = R"({"result":"SUCCESS","Hash":"0123456789abcdef0123456789abcdef"})";
  server.http().Post("/trickle", [&reply](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(reply.size(), "application/json",
                             [&reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(200ms);
                               sink.write(reply.data() + offset, std::min<std::size_t>(4, reply.size() - offset));
                               return true;
                             });
  });
  // The same, chunked, as servers send replies they stream.
  server.http().Post("/trickle-chunked", [&reply](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&reply](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= reply.size()) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(200ms);
      sink.write(reply.data() + offset, std::min<std::size_t>(4, reply.size() - offset));
      return true;
    });
  });
  // An upload the server reads in bursts with 400 ms pauses: far more than the socket buffers
  // hold, so the sender waits on every pause; about 3 s in all.
  constexpr std::size_t kUpload = 32u << 20;
  std::atomic<std::size_t> uploaded{0};
  server.http().Post("/slow-reader",
                     [&uploaded](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
                       std::size_t nextPause = 4u << 20;
                       read([&](const char*, std::size_t n) {
                         uploaded += n;
                         if (uploaded >= nextPause) {
                           std::this_thread::sleep_for(400ms);
                           nextPause += 4u << 20;
                         }
                         return true;
                       });
                       res.set_content(R"({"result":"00"})", "application/json");
                     });

  auto transport = makeCurlTransport(demoTrust());
  for (const char* path : {"/trickle", "/trickle-chunked"}) {
    SCOPED_TRACE(path);
    const Outcome out = send(*transport, post(server.url(path), "x", kMovingIdle));
    EXPECT_TRUE(out.reply.transferred) << out.reply.error;
    EXPECT_EQ(out.body(), reply);
  }
  const Outcome up = send(*transport, post(server.url("/slow-reader"), std::string(kUpload, 'c'), kMovingIdle));
  EXPECT_TRUE(up.reply.transferred) << up.reply.error;
  EXPECT_EQ(up.body(), R"({"result":"00"})");
  EXPECT_EQ(uploaded.load(), kUpload);
}

TEST(CurlTransportIdle, StalledTransfersEndAfterTheIdleLimit) {
  using Stall = std::function<void(TlsServer&)>;
  struct Case {
    const char* name;
    std::size_t bodySize;
    Stall install;
  };
  const std::vector<Case> cases{
      {"reads the request, then says nothing", 5,
       [](TlsServer& server) {
         server.http().Post("/stall", [&server](const httplib::Request&, httplib::Response& res) {
           server.waitForRelease();
           res.status = 500;
         });
       }},
      {"sends the headers and half the body, then stops", 5,
       [](TlsServer& server) {
         server.http().Post("/stall", [&server](const httplib::Request&, httplib::Response& res) {
           res.set_content_provider(20, "application/json", [&server](std::size_t, std::size_t, httplib::DataSink& sink) {
             sink.write(R"({"result":)", 10);
             server.waitForRelease();
             return false;
           });
         });
       }},
      {"stops reading the upload after its first megabyte", 32u << 20,
       [](TlsServer& server) {
         server.http().Post("/stall", [&server](const httplib::Request&, httplib::Response&, const httplib::ContentReader& read) {
           std::size_t got = 0;
           read([&](const char*, std::size_t n) {
             got += n;
             return got < (1u << 20) || !server.waitForRelease();
           });
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server;
    c.install(server);
    auto transport = makeCurlTransport(demoTrust());
    const Outcome out = send(*transport, post(server.url("/stall"), std::string(c.bodySize, 'b'), kIdle));
    EXPECT_FALSE(out.reply.transferred);
    EXPECT_NE(out.reply.error.find("timed out"), std::string::npos) << out.reply.error;
    // A lower bound only: a slower machine takes longer, never shorter.
    EXPECT_GE(out.took, kIdle);  // never before the limit has passed without progress
  }
}

// --- redirects ---------------------------------------------------------------------------------

// Every path answers with the method and body it received.
void echo(httplib::Server& http, const std::string& path) {
  http.Get(path, [](const httplib::Request&, httplib::Response& res) { res.set_content("GET:", "text/plain"); });
  http.Post(path, [](const httplib::Request& req, httplib::Response& res) { res.set_content("POST:" + req.body, "text/plain"); });
}

void redirect(httplib::Server& http, const std::string& from, int status, std::string location) {
  http.Post(from, [status, location](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  });
}

TEST(CurlTransportRedirect, AMovedEndpointIsFollowedAsTheLoaderFollowsIt) {
  TlsServer server;
  TlsServer moved;  // another port: a new connection, verified like the first
  echo(server.http(), "/app/api/check_regist_v2.php");
  echo(moved.http(), "/new/check_regist.php");
  struct Case {
    const char* from;
    int status;
    std::string location;
    std::string expected;  // 307/308 repeat the POST with its body; the others become a GET
  };
  const std::vector<Case> cases{
      {"/308", 308, server.url("/app/api/check_regist_v2.php"), "POST:tid=VR1"},
      {"/307", 307, server.url("/app/api/check_regist_v2.php"), "POST:tid=VR1"},
      {"/301", 301, server.url("/app/api/check_regist_v2.php"), "GET:"},
      {"/302", 302, server.url("/app/api/check_regist_v2.php"), "GET:"},
      {"/303", 303, server.url("/app/api/check_regist_v2.php"), "GET:"},
      {"/relative", 308, "/app/api/check_regist_v2.php", "POST:tid=VR1"},
      {"/other-server", 308, moved.url("/new/check_regist.php"), "POST:tid=VR1"},
  };
  for (const auto& c : cases) redirect(server.http(), c.from, c.status, c.location);
  // Three hops in a row still arrive.
  redirect(server.http(), "/hop3", 308, "/hop2");
  redirect(server.http(), "/hop2", 308, "/hop1");
  redirect(server.http(), "/hop1", 308, "/app/api/check_regist_v2.php");

  auto transport = makeCurlTransport(demoTrust());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const Outcome out = send(*transport, post(server.url(c.from), "tid=VR1"));
    ASSERT_TRUE(out.reply.transferred) << out.reply.error;
    EXPECT_EQ(out.reply.status, 200);
    EXPECT_EQ(out.body(), c.expected);
  }
  const Outcome hops = send(*transport, post(server.url("/hop3"), "tid=VR1"));
  EXPECT_TRUE(hops.reply.transferred) << hops.reply.error;
  EXPECT_EQ(hops.body(), "POST:tid=VR1");
}

TEST(CurlTransportRedirect, RedirectsThatWouldWeakenTheConnectionAreRefused) {
  TlsServer server;
  TlsServer untrusted("untrusted");
  echo(untrusted.http(), "/target");
  // A plain-HTTP server that would answer if it were ever reached.
  httplib::Server plain;
  std::atomic<int> plainRequests{0};
  plain.Post(".*", [&plainRequests](const httplib::Request&, httplib::Response& res) {
    ++plainRequests;
    res.set_content("POST:", "text/plain");
  });
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  std::thread plainThread([&plain] { plain.listen_after_bind(); });
  waitUntilRunning(plain);

  std::atomic<int> loops{0};
  server.http().Post(R"(/loop/(\d+))", [&loops](const httplib::Request& req, httplib::Response& res) {
    ++loops;
    res.status = 308;
    res.set_header("Location", "/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
  });
  redirect(server.http(), "/to-http", 308, "http://localhost:" + std::to_string(plainPort) + "/target");
  redirect(server.http(), "/to-untrusted", 308, untrusted.url("/target"));

  auto transport = makeCurlTransport(demoTrust());
  for (const char* path : {"/to-http", "/to-untrusted", "/loop/0"}) {
    SCOPED_TRACE(path);
    const Outcome out = send(*transport, post(server.url(path)));
    EXPECT_FALSE(out.reply.transferred);
    EXPECT_FALSE(out.reply.error.empty());
  }
  EXPECT_EQ(plainRequests.load(), 0);
  EXPECT_GT(loops.load(), 1);   // a few hops are followed …
  EXPECT_LT(loops.load(), 10);  // … but not without end

  plain.stop();
  plainThread.join();
}

// --- a request is sent at most once ------------------------------------------------------------

// How a server lets go of a connection: a close (TLS close_notify, then FIN) or a TCP reset.
enum class Drop { Close, Reset };

// Ends the connection under a handler or content provider, on the server's own thread. The
// descriptor stays valid (now an unconnected socket), so the library's own later writes fail
// harmlessly and its close touches nothing else.
void dropConnection(const SSL* ssl, Drop how) {
  const int fd = SSL_get_fd(ssl);
  ASSERT_GE(fd, 0);
  if (how == Drop::Close) {
    SSL_shutdown(const_cast<SSL*>(ssl));
    ::shutdown(fd, SHUT_RDWR);
  } else {
    linger lg{1, 0};  // the last close sends RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(spare, 0);
  ::dup2(spare, fd);
  ::close(spare);
}

// What one path of a server received: how many requests, and the client port of each.
class Arrivals {
 public:
  void add(int clientPort) {
    std::lock_guard lock(mutex_);
    ports_.push_back(clientPort);
  }
  std::vector<int> ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> ports_;
};

TEST(CurlTransportOnce, AConnectionThatDiesUnderARequestIsAFailureNotAResend) {
  struct Case {
    const char* name;
    bool reused;       // "/first" was answered on the same transport just before
    const char* path;  // "/drop", or "/moved", which a 307 sends on to "/drop"
    Drop how;
  };
  const std::vector<Case> cases{
      {"reused connection, closed after reading the request", true, "/drop", Drop::Close},
      {"reused connection, reset after reading the request", true, "/drop", Drop::Reset},
      {"fresh connection, closed after reading the request", false, "/drop", Drop::Close},
      {"fresh connection, reset after reading the request", false, "/drop", Drop::Reset},
      // The 307 is followed on the reused connection; its repeated POST is then sent once only.
      {"after a followed 307, closed", true, "/moved", Drop::Close},
      {"after a followed 307, reset", true, "/moved", Drop::Reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server;
    Arrivals first;
    Arrivals dropped;
    server.http().Post("/first", [&first](const httplib::Request& req, httplib::Response& res) {
      first.add(req.remote_port);
      res.set_content("ok", "text/plain");
    });
    // Only the first request to arrive is dropped; any later one is answered.
    server.http().Post("/drop", [&dropped, how = c.how](const httplib::Request& req, httplib::Response& res) {
      dropped.add(req.remote_port);
      if (dropped.ports().size() == 1) return dropConnection(req.ssl, how);
      res.set_content("POST:" + req.body, "text/plain");
    });
    redirect(server.http(), "/moved", 307, "/drop");

    auto transport = makeCurlTransport(demoTrust());
    if (c.reused) {
      ASSERT_TRUE(send(*transport, post(server.url("/first"))).reply.transferred);
    }
    const Outcome out = send(*transport, post(server.url(c.path), "tid=VR1"));
    EXPECT_FALSE(out.reply.transferred) << out.body();
    EXPECT_FALSE(out.reply.error.empty());
    const auto arrived = dropped.ports();
    EXPECT_EQ(arrived.size(), 1u) << "the request reached the server more than once";
    if (c.reused && !arrived.empty()) {
      EXPECT_EQ(arrived.front(), first.ports().at(0)) << "not on the reused connection";
    }

    // The transport stays usable: sending again is the caller's decision, and it arrives.
    const Outcome again = send(*transport, post(server.url(c.path), "tid=VR1"));
    EXPECT_TRUE(again.reply.transferred) << again.reply.error;
    EXPECT_EQ(again.body(), "POST:tid=VR1");
    EXPECT_EQ(dropped.ports().size(), 2u);
  }
}

// A connection the server closed while it lay idle in the pool (after a complete reply) has
// carried nothing of the next request: that request goes on a fresh connection, once, and is
// answered.
TEST(CurlTransportOnce, AConnectionTheServerClosedWhileIdleIsNotUsedAgain) {
  TlsServer server;
  Arrivals first;
  Arrivals next;
  std::promise<void> closed;
  server.http().Post("/first", [&first, &closed](const httplib::Request& req, httplib::Response& res) {
    first.add(req.remote_port);
    const SSL* ssl = req.ssl;
    res.set_content_provider(2, "text/plain", [ssl, &closed](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("ok", 2);
      dropConnection(ssl, Drop::Close);  // after the whole reply, as an idle time-out would
      closed.set_value();
      return true;
    });
  });
  server.http().Post("/next", [&next](const httplib::Request& req, httplib::Response& res) {
    next.add(req.remote_port);
    res.set_content("POST:" + req.body, "text/plain");
  });

  auto transport = makeCurlTransport(demoTrust());
  const Outcome answered = send(*transport, post(server.url("/first")));
  ASSERT_TRUE(answered.reply.transferred) << answered.reply.error;
  EXPECT_EQ(answered.body(), "ok");
  closed.get_future().wait();

  const Outcome out = send(*transport, post(server.url("/next"), "tid=VR1"));
  EXPECT_TRUE(out.reply.transferred) << out.reply.error;
  EXPECT_EQ(out.body(), "POST:tid=VR1");
  const auto arrived = next.ports();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_NE(arrived.front(), first.ports().at(0));
}

// --- a redirect's request on a connection the server closed while idle ----------------------

// Answers path and then closes the connection, as an idle time-out would; closed is set once the
// connection is gone.
void answerThenClose(TlsServer& server, const std::string& path, Arrivals& arrivals, std::promise<void>& closed) {
  server.http().Post(path, [&arrivals, &closed](const httplib::Request& req, httplib::Response& res) {
    arrivals.add(req.remote_port);
    const SSL* ssl = req.ssl;
    res.set_content_provider(2, "text/plain", [ssl, &closed](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("ok", 2);
      dropConnection(ssl, Drop::Close);
      closed.set_value();
      return true;
    });
  });
}

// A pooled connection to target that the server has closed while it lay idle.
void leaveADeadConnectionTo(HttpTransport& transport, TlsServer& target, Arrivals& first) {
  std::promise<void> closed;
  answerThenClose(target, "/first", first, closed);
  const Outcome answered = send(transport, post(target.url("/first")));
  ASSERT_TRUE(answered.reply.transferred) << answered.reply.error;
  closed.get_future().wait();
}

// The POST was applied at the first server; the redirect's request finds its pooled connection to
// the second server closed. It goes out once on a fresh connection, as the redirect asked for it,
// and the POST is not sent again.
TEST(CurlTransportOnce, ARedirectsRequestOnAConnectionClosedWhileIdleGoesOutOnceOnAFreshOne) {
  struct Case {
    int status;
    const char* method;  // what reaches the target
    std::string body;    // what reaches the target
  };
  const std::vector<Case> cases{
      {303, "GET", ""}, {302, "GET", ""}, {301, "GET", ""}, {307, "POST", "tid=VR1"}, {308, "POST", "tid=VR1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TlsServer origin;
    TlsServer target;
    Arrivals first;
    Arrivals posted;
    Arrivals redirected;
    std::mutex mutex;
    std::vector<std::string> methods;
    origin.http().Post("/post", [&posted, &c, &target](const httplib::Request& req, httplib::Response& res) {
      posted.add(req.remote_port);
      res.status = c.status;
      res.set_header("Location", target.url("/result"));
    });
    const auto record = [&](const httplib::Request& req, httplib::Response& res) {
      redirected.add(req.remote_port);
      std::lock_guard lock(mutex);
      methods.push_back(req.method + ":" + req.body);
      res.set_content(req.method + ":" + req.body, "text/plain");
    };
    target.http().Get("/result", record);
    target.http().Post("/result", record);

    auto transport = makeCurlTransport(demoTrust());
    leaveADeadConnectionTo(*transport, target, first);
    const Outcome out = send(*transport, post(origin.url("/post"), "tid=VR1"));
    EXPECT_TRUE(out.reply.transferred) << out.reply.error;
    EXPECT_EQ(out.reply.status, 200);
    EXPECT_EQ(out.body(), std::string(c.method) + ":" + c.body);
    EXPECT_EQ(posted.ports().size(), 1u) << "the POST was sent again";
    const auto arrived = redirected.ports();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_NE(arrived.front(), first.ports().at(0)) << "sent on the closed connection";
    std::lock_guard lock(mutex);
    EXPECT_EQ(methods, std::vector<std::string>{std::string(c.method) + ":" + c.body});
  }
}

// Starting the redirect's request afresh keeps the redirect rules: the hops followed before count
// towards the limit, and a hop to plain HTTP is still refused.
TEST(CurlTransportOnce, ARedirectStartedAfreshKeepsTheRedirectRules) {
  httplib::Server plain;
  std::atomic<int> plainRequests{0};
  plain.Post(".*", [&plainRequests](const httplib::Request&, httplib::Response& res) {
    ++plainRequests;
    res.set_content("POST:", "text/plain");
  });
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  std::thread plainThread([&plain] { plain.listen_after_bind(); });
  waitUntilRunning(plain);

  struct Case {
    const char* name;
    int redirects;  // hops in all: the first to the other server, the rest there
    bool toPlainHttp;
    bool arrives;
  };
  const std::vector<Case> cases{
      {"as many hops as allowed", 5, false, true},
      {"one hop more than allowed", 6, false, false},
      {"on to plain HTTP", 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer origin;
    TlsServer target;
    Arrivals first;
    std::atomic<int> hops{0};
    origin.http().Post("/start", [&target](const httplib::Request&, httplib::Response& res) {
      res.status = 308;
      res.set_header("Location", target.url("/hop/1"));
    });
    target.http().Post(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      ++hops;
      const int hop = std::stoi(req.matches[1]);
      if (hop < c.redirects) {
        res.status = 308;
        res.set_header("Location", c.toPlainHttp ? "http://localhost:" + std::to_string(plainPort) + "/target"
                                                 : "/hop/" + std::to_string(hop + 1));
        return;
      }
      res.set_content("POST:" + req.body, "text/plain");
    });

    auto transport = makeCurlTransport(demoTrust());
    leaveADeadConnectionTo(*transport, target, first);
    const Outcome out = send(*transport, post(origin.url("/start"), "tid=VR1"));
    EXPECT_EQ(out.reply.transferred, c.arrives) << out.reply.error;
    if (c.arrives) {
      EXPECT_EQ(out.body(), "POST:tid=VR1");
    }
    EXPECT_LE(hops.load(), 5);
  }
  EXPECT_EQ(plainRequests.load(), 0);
  plain.stop();
  plainThread.join();
}

// --- HTTP/2: a request the server did not process may go again ----------------------------------

// The HTTP/2 server of tests/support, started for one test.
class RefusingHttp2Server {
 public:
  explicit RefusingHttp2Server(const std::vector<std::string>& refusals) : process_("/usr/bin/python3", arguments(refusals)) {
    if (!process_.waitForOutput("listening ", 20s)) {
      ADD_FAILURE() << "the HTTP/2 server did not start: " << process_.output();
      return;
    }
    const std::string out = process_.output();
    port_ = std::stoi(out.substr(out.find("listening ") + 10));
  }
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  // Stops the server once it has told everything it did.
  void stop() {
    process_.terminate();
    EXPECT_TRUE(process_.waitForOutput("stopped", 20s)) << process_.output();
  }
  // The lines the server wrote that start with the word (complete after stop()).
  std::vector<std::string> lines(const std::string& word) const {
    std::vector<std::string> out;
    std::istringstream all(process_.output());
    for (std::string line; std::getline(all, line);)
      if (line.rfind(word + " ", 0) == 0) out.push_back(line);
    return out;
  }

 private:
  static std::vector<std::string> arguments(const std::vector<std::string>& refusals) {
    std::vector<std::string> args{std::string(DODAR_SOURCE_DIR) + "/tests/support/refusing_h2_server.py", "--cert",
                                  pki("server.pem"), "--key", pki("server.key")};
    args.insert(args.end(), refusals.begin(), refusals.end());
    return args;
  }
  ChildProcess process_;
  int port_ = 0;
};

TEST(CurlTransportHttp2, ARequestTheServerDidNotProcessIsSentAgainOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> refusals;
    bool reused;  // a first request was answered on the connection before
    std::vector<std::string> refused;
    std::string processed;
  };
  const std::vector<Case> cases{
      {"RST_STREAM REFUSED_STREAM on a fresh connection",
       {"--refuse-by-reset", "1"},
       false,
       {"refused 1 by reset"},
       "processed 2 POST /x tid=VR1"},
      {"GOAWAY below the request's stream, fresh connection",
       {"--refuse-by-goaway", "1"},
       false,
       {"refused 1 by goaway below 1 (last-stream-id 0)"},
       "processed 2 POST /x tid=VR1"},
      {"GOAWAY below the request's stream, reused connection",
       {"--refuse-by-goaway", "2"},
       true,
       {"refused 2 by goaway below 3 (last-stream-id 1)"},
       "processed 3 POST /x tid=VR1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingHttp2Server server(c.refusals);
    auto transport = makeCurlTransport(demoTrust());
    if (c.reused) {
      const Outcome warm = send(*transport, post(server.url("/warm"), "w"));
      ASSERT_TRUE(warm.reply.transferred) << warm.reply.error;
    }
    const Outcome out = send(*transport, post(server.url("/x"), "tid=VR1"));
    EXPECT_TRUE(out.reply.transferred) << out.reply.error;
    EXPECT_EQ(out.body(), "POST:tid=VR1");
    server.stop();
    EXPECT_EQ(server.lines("refused"), c.refused);
    std::vector<std::string> processed;
    for (const auto& line : server.lines("processed"))
      if (line.find(" /x ") != std::string::npos) processed.push_back(line);
    EXPECT_EQ(processed, std::vector<std::string>{c.processed});
  }
}

TEST(CurlTransportHttp2, EveryOtherRepeatIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> refusals;
    bool reused;
    std::size_t processed;  // times /x was processed
  };
  const std::vector<Case> cases{
      // libcurl would send it again on a fresh connection after the server had applied it.
      {"the connection is reset after the server processed the request", {"--drop-after-processing", "2"}, true, 1},
      // The GOAWAY names the request's own stream as processed; the reply never comes.
      {"GOAWAY at the request's stream, no reply", {"--goaway-after-processing", "1"}, false, 1},
      // libcurl 7.88 reports a refused stream as such only on a fresh connection; on a reused one
      // it looks like a connection that died under the request, and is not sent again.
      {"RST_STREAM REFUSED_STREAM on a reused connection", {"--refuse-by-reset", "2"}, true, 0},
      // Once per refusal, but not without end.
      {"every stream refused", {"--refuse-by-reset", "1,2,3,4,5,6,7,8,9,10,11,12"}, false, 0},
      {"every request sent away", {"--refuse-by-goaway", "1,2,3,4,5,6,7,8,9,10,11,12"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingHttp2Server server(c.refusals);
    auto transport = makeCurlTransport(demoTrust());
    if (c.reused) {
      const Outcome warm = send(*transport, post(server.url("/warm"), "w"));
      ASSERT_TRUE(warm.reply.transferred) << warm.reply.error;
    }
    const Outcome out = send(*transport, post(server.url("/x"), "tid=VR1", kIdle));
    EXPECT_FALSE(out.reply.transferred) << out.body();
    EXPECT_FALSE(out.reply.error.empty());
    server.stop();
    std::size_t processed = 0;
    for (const auto& line : server.lines("processed")) processed += line.find(" /x ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(processed, c.processed);
    EXPECT_LE(server.lines("refused").size(), 7u);
  }
}

}  // namespace
}  // namespace dodar::test
