#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/CHandle.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "net/HttpTransport.h"

namespace dodar {
namespace {

// curl_global_init is not thread-safe on older libcurls; do it once before the first handle.
void ensureCurlGlobal() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlMulti = CHandle<CURLM, curl_multi_cleanup>;
using CurlShare = CHandle<CURLSH, curl_share_cleanup>;

class CurlSlist {
 public:
  bool append(const std::string& entry) {
    curl_slist* next = curl_slist_append(list_.get(), entry.c_str());
    if (!next) return false;
    (void)list_.release();  // the list now continues in next
    list_.reset(next);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  CHandle<curl_slist, curl_slist_free_all> list_;
};

using Clock = std::chrono::steady_clock;
using X509Store = CHandle<X509_STORE, X509_STORE_free>;

// A store holding every certificate of the PEM text. A PEM without certificates gives an empty
// store, so every server is refused: trust is never widened by a broken bundle.
X509Store trustedStoreFromPem(const std::string& pem) {
  X509Store out(X509_STORE_new());
  if (!out) return out;
  CHandle<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(out.get(), cert);
    X509_free(cert);
  }
  return out;
}

// Likewise for a bundle file; one that cannot be read leaves the store empty.
X509Store trustedStoreFromFile(const std::string& path) {
  X509Store out(X509_STORE_new());
  if (out && X509_STORE_load_file(out.get(), path.c_str()) != 1) {
    log("TLS: cannot read the CA bundle ", path);
    return X509Store(X509_STORE_new());
  }
  return out;
}

CURLcode installTrustedStore(CURL* /*easy*/, void* sslContext, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Where libcurl would look for the platform's CAs on this system (its build-time defaults).
std::string libcurlDefault(CURLINFO which) {
  CurlEasy easy(curl_easy_init());
  char* path = nullptr;
  if (!easy || curl_easy_getinfo(easy.get(), which, &path) != CURLE_OK || path == nullptr) return {};
  return path;
}

// A folder OpenSSL can look roots up in: certificates named by subject hash ("9d6523ce.0").
// A plain folder of certificates would make every lookup miss and every server be refused.
bool isHashedCertificateFolder(const std::string& path) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 10 && name.ends_with(".0") &&
        std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
      return true;
  }
  return false;
}

// Where the roots that verify the servers come from. Peer and host verification are always on;
// this decides only how the trusted certificates are found, and reads them at most once:
// - bundled CAs (the demo profile): parsed once into one store shared by every TLS context;
// - the platform's hashed folder: OpenSSL loads only the root a handshake needs, so no
//   connection parses the ~150 certificates of the system bundle;
// - else the platform's bundle file, parsed once into one shared store.
// Re-reading the whole bundle for every connection cost tens of milliseconds per handshake.
class TrustAnchors {
 public:
  explicit TrustAnchors(const CurlTransportOptions& options) {
    if (!options.trustedCaPem.empty()) {
      store_ = trustedStoreFromPem(options.trustedCaPem);
      return;
    }
    const std::string folder = options.caDirectory ? *options.caDirectory : libcurlDefault(CURLINFO_CAPATH);
    if (!folder.empty() && isHashedCertificateFolder(folder)) {
      folder_ = folder;
      return;
    }
    const std::string bundle = options.caBundle ? *options.caBundle : libcurlDefault(CURLINFO_CAINFO);
    if (!bundle.empty()) store_ = trustedStoreFromFile(bundle);
    // Neither known: libcurl's own defaults stay in force.
  }

  void apply(CURL* easy) const {
    if (store_) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, installTrustedStore);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store_.get());
    } else if (!folder_.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, folder_.c_str());
    }
  }

 private:
  X509Store store_;
  std::string folder_;
};

// Redirects are followed as the platform's loader follows them: a few hops, HTTPS only, every
// hop verified like the first.
constexpr long kMaxRedirects = 5;

// Replies are small JSON objects; anything far larger is not one of them.
constexpr std::size_t kMaxReplyBytes = std::size_t{8} * 1024 * 1024;

// The sockets of libcurl's connections, opened and closed through these callbacks, so that a pooled
// connection can be looked at before a request goes out on it. Worker thread only.
class Sockets {
 public:
  static curl_socket_t open(void* self, curlsocktype /*purpose*/, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Sockets*>(self)->open_.insert(fd);
    return fd;
  }
  static int close(void* self, curl_socket_t fd) {
    static_cast<Sockets*>(self)->open_.erase(fd);
    return ::close(fd);
  }

  // The socket of the connection between these two ends; CURL_SOCKET_BAD when none is open.
  curl_socket_t between(const char* localIp, int localPort, const char* peerIp, int peerPort) const {
    for (const curl_socket_t fd : open_)
      if (endsAre(fd, ::getsockname, localIp, localPort) && endsAre(fd, ::getpeername, peerIp, peerPort)) return fd;
    return CURL_SOCKET_BAD;
  }

  // Whether the server has already let go of the connection. Between requests an HTTP/1.1 server
  // has nothing to send but its close (TLS close_notify, FIN, reset); libcurl still counts a
  // connection with unread bytes as alive.
  static bool peerHasLetGo(curl_socket_t fd) {
    if (fd == CURL_SOCKET_BAD) return false;
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&watch, 1, 0) > 0;
  }

 private:
  using NameOf = int (*)(int, sockaddr*, socklen_t*);
  static bool endsAre(curl_socket_t fd, NameOf nameOf, const char* ip, int port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (nameOf(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    char text[INET6_ADDRSTRLEN] = {};
    int actualPort = 0;
    if (address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      actualPort = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      actualPort = ntohs(v6->sin6_port);
    }
    return actualPort == port && ip != nullptr && std::string(text) == ip;
  }

  std::set<curl_socket_t> open_;
};

class Engine;

// Where a transfer goes on afresh, on a new connection: the request of the hop it had reached.
struct Restart {
  std::string url;
  bool get = false;  // a 301/302/303 turned the POST into a GET
  long hop = 0;      // redirects followed before it
};

// A transfer is restarted only for a request that never reached the server, and not without end.
constexpr int kMaxRestarts = 5;

struct Transfer {
  HttpRequest request;
  std::function<void(HttpReply)> done;
  CurlEasy easy{curl_easy_init()};
  CurlSlist headers;
  Bytes response;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The request's time-out is a "no progress" limit, as the platform loader's is: the connection
  // must be up within it, and afterwards it runs again from every byte sent or received, so a slow
  // but working line is never cut off mid-transfer.
  Clock::time_point lastProgress = Clock::now();
  curl_off_t bytesMoved = -1;
  bool idleExpired = false;
  // What went out. A hop is the original request or one redirect's request; each goes out once.
  // The handle counts redirects from its last restart; hopsBefore adds the ones before.
  Engine* engine = nullptr;
  const Sockets* sockets = nullptr;
  long hopsBefore = 0;
  long sentHop = -1;                       // the hop whose request went out last
  curl_socket_t sentOn = CURL_SOCKET_BAD;  // on which connection
  std::uint32_t stream = 0;                // as which HTTP/2 stream (0: not HTTP/2, or not yet)
  long connectsSeen = 0;                   // connections libcurl had made for it by then
  bool resendRefused = false;              // libcurl was about to send the request again on its own
  std::optional<Restart> freshConnection;  // the pooled connection was already closed; nothing went out
  bool unprocessed = false;                // the server said the request that went out was not processed
  bool refusalReportsStale = false;        // see noteCurlText
  bool refusedRetryAnnounced = false;
  int restarts = 0;

  Clock::time_point idleDeadline() const { return lastProgress + request.timeout; }
  long hop() const {
    long redirects = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    return hopsBefore + redirects;
  }
  // Where the transfer stands now: the hop's URL and method.
  Restart here(long hop) const {
    char* url = nullptr;
    char* method = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &url);
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_METHOD, &method);
    return {url ? url : request.url, method != nullptr && std::string(method) == "GET", hop};
  }
};

// A connection is ready for a request: the first, each redirect's, and any try libcurl makes on its
// own. Each hop's request goes out once; the idle clock starts now.
int beforeRequest(void* userdata, char* peerIp, char* localIp, int peerPort, int localPort) {
  auto* transfer = static_cast<Transfer*>(userdata);
  long connects = 0;
  curl_easy_getinfo(transfer->easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  const bool pooled = connects == transfer->connectsSeen;
  transfer->connectsSeen = connects;
  const long hop = transfer->hop();
  const curl_socket_t socket = transfer->sockets->between(localIp, localPort, peerIp, peerPort);
  if (hop == transfer->sentHop) {
    if (!transfer->unprocessed) {
      transfer->resendRefused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    transfer->unprocessed = false;  // one more try for each refusal
  } else if (pooled && Sockets::peerHasLetGo(socket)) {
    // Nothing of this hop went out on the closed connection, and the hops before it are done.
    transfer->freshConnection = transfer->here(hop);
    return CURL_PREREQFUNC_ABORT;
  }
  transfer->sentHop = hop;
  transfer->sentOn = socket;
  transfer->stream = 0;
  transfer->lastProgress = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int watchProgress(void* userdata, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(userdata);
  long headerBytes = 0;
  curl_easy_getinfo(transfer->easy.get(), CURLINFO_HEADER_SIZE, &headerBytes);
  const curl_off_t moved = dlnow + ulnow + headerBytes;
  const auto now = Clock::now();
  if (moved != transfer->bytesMoved) {
    transfer->bytesMoved = moved;
    transfer->lastProgress = now;
    return 0;
  }
  if (now < transfer->idleDeadline()) return 0;
  transfer->idleExpired = true;
  return 1;  // curl ends the transfer as aborted
}

size_t collectBody(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  if (transfer->response.size() + n > kMaxReplyBytes) return 0;  // curl ends the transfer as failed
  transfer->response.insert(transfer->response.end(), data, data + n);
  return n;
}

// Everything the worker thread touches. Shared with the thread itself, so the transport object
// may be released from inside a completion handler (the worker then finishes on its own).
class Engine {
 public:
  explicit Engine(CurlTransportOptions options) : options_(std::move(options)) {
    for (const auto& entry : options_.connectTo) connectTo_.append(entry);
    // One thread uses the share handle, so it needs no lock callbacks.
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  void enqueue(HttpRequest request, std::function<void(HttpReply)> done) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // dropped: the transport is going away
      pending_.push_back(std::make_unique<Transfer>());
      pending_.back()->request = std::move(request);
      pending_.back()->done = std::move(done);
    }
    curl_multi_wakeup(multi_.get());
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_.get());
  }

  void run() {
    // On this thread, so neither the caller nor the screen waits for the CA store. The first TLS
    // context of a process also fetches OpenSSL's algorithms (a few ms): do it before a request waits.
    trust_.emplace(options_);
    CHandle<SSL_CTX, SSL_CTX_free> warmUp(SSL_CTX_new(TLS_client_method()));
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        incoming.swap(pending_);
        stopping = stopping_;
      }
      if (stopping) {
        // Requests that never started are dropped; the ones on the wire end as failures.
        incoming.clear();
        failAll("transfer cancelled: the HTTP client is shutting down");
        return;
      }
      for (auto& transfer : incoming) start(std::move(transfer));

      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      finishDone();
      curl_multi_poll(multi_.get(), nullptr, 0, pollTimeoutMs(), nullptr);
    }
  }

 private:
  void start(std::unique_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy.get();
    if (!easy) {
      complete(std::move(transfer), CURLE_OUT_OF_MEMORY);
      return;
    }
    const HttpRequest& req = transfer->request;
    for (const auto& [name, value] : req.headers) transfer->headers.append(std::string(name).append(": ").append(value));
    // Bodies are small; waiting for "100 Continue" would only add a round trip.
    transfer->headers.append("Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(req.body.data()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(req.timeout).count()));
    // None of our requests may be applied twice (a registration, a join, a link), and once a
    // request has gone out on a connection that then dies without a reply, nothing tells whether
    // the server applied it. libcurl would send it again on a fresh connection; the transfer fails
    // instead, and the step that asked decides what follows. A pooled connection the server had
    // already closed carried nothing of the request (nor of a redirect's request), so that one goes
    // out on a fresh connection; so does one the server said it did not process (HTTP/2).
    transfer->engine = this;
    transfer->sockets = &sockets_;
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, Sockets::open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &sockets_);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, Sockets::close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets_);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, watchProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);  // for the lines noteCurlText reads; nothing is printed
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, onCurlText);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A transfer ended while its host name is being looked up leaves the lookup thread behind
    // instead of waiting for it: the resolver may take many seconds, and the transport's owner waits.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    trust_->apply(easy);
    if (connectTo_.get()) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo_.get());
    curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());

    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      complete(std::move(transfer), CURLE_FAILED_INIT);
      return;
    }
    active_.emplace(easy, std::move(transfer));
  }

  // Wakes up in time to end a transfer whose idle limit runs out (curl does not know that limit).
  int pollTimeoutMs() const {
    auto wait = std::chrono::milliseconds(1000);
    const auto now = Clock::now();
    for (const auto& [easy, transfer] : active_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->idleDeadline() - now);
      wait = std::clamp(left, std::chrono::milliseconds(1), wait);
    }
    return static_cast<int>(wait.count());
  }

  void finishDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_.get(), easy);
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      if (code != CURLE_OK && restartIfNeverProcessed(*it->second)) continue;
      auto transfer = std::move(it->second);
      active_.erase(it);
      complete(std::move(transfer), code);
    }
  }

  // A request that never reached the server (its pooled connection was already closed), or that
  // the server said it did not process while libcurl did not try it again itself, goes out afresh
  // on a new connection, from the hop the transfer had reached: a redirect's request, never the
  // hops before it.
  bool restartIfNeverProcessed(Transfer& transfer) {
    std::optional<Restart> next = std::exchange(transfer.freshConnection, std::nullopt);
    if (!next && transfer.unprocessed && !transfer.resendRefused) {
      next = transfer.here(transfer.sentHop);
      transfer.refusalReportsStale = true;  // the handle may still hold libcurl's own refusal
    }
    if (!next || transfer.restarts >= kMaxRestarts) return false;
    ++transfer.restarts;
    transfer.hopsBefore = next->hop;
    transfer.connectsSeen = 0;
    transfer.response.clear();
    transfer.errorBuffer[0] = '\0';
    transfer.lastProgress = Clock::now();
    transfer.bytesMoved = -1;
    CURL* easy = transfer.easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, next->url.c_str());
    if (next->get) curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects - next->hop);  // the hops followed count
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    return curl_multi_add_handle(multi_.get(), easy) == CURLM_OK;
  }

  static int onCurlText(CURL* /*easy*/, curl_infotype type, char* data, size_t size, void* userdata) {
    if (type != CURLINFO_TEXT) return 0;
    auto* transfer = static_cast<Transfer*>(userdata);
    transfer->engine->noteCurlText(*transfer, std::string_view(data, size));
    return 0;
  }

  // HTTP/2 promises that a stream the server refused (RST_STREAM REFUSED_STREAM), or one above the
  // last-stream-id of its GOAWAY, was not processed, so it may go again. libcurl 7.88 tells these
  // apart only in its verbose lines, and only these (no CURLINFO value holds them):
  // - "REFUSED_STREAM, retrying a fresh connect": it will send a refused stream's request again.
  //   Said only on a fresh connection; on a reused one a refusal reads as a connection that died,
  //   and stays refused like one. libcurl's mark behind the line outlives a retry it makes without
  //   saying it ("Connection died, …" alone), so after one the line is no longer believed.
  // - "Using Stream ID: N" and "received GOAWAY, error=E, last_stream=L" (spelt "recveived" in
  //   7.88), said on whichever transfer is reading the connection: every transfer whose stream on
  //   that connection is above L was not processed. libcurl then fails the transfer, and it is
  //   restarted here.
  void noteCurlText(Transfer& transfer, std::string_view text) {
    constexpr std::string_view kStream = "Using Stream ID: ";
    constexpr std::string_view kLastStream = "last_stream=";
    if (text.starts_with(kStream)) {
      transfer.stream = parseNumber(text.substr(kStream.size()));
    } else if (text.find("GOAWAY, error=") != std::string_view::npos && text.find(kLastStream) != std::string_view::npos) {
      const std::uint32_t last = parseNumber(text.substr(text.find(kLastStream) + kLastStream.size()));
      if (transfer.sentOn == CURL_SOCKET_BAD) return;
      for (auto& [easy, other] : active_)
        if (other->sentOn == transfer.sentOn && other->stream > last) other->unprocessed = true;
    } else if (text.starts_with("REFUSED_STREAM, retrying a fresh connect")) {
      transfer.refusedRetryAnnounced = true;
      if (!transfer.refusalReportsStale) transfer.unprocessed = true;
    } else if (text.starts_with("Connection died, retrying a fresh connect")) {
      if (!transfer.refusedRetryAnnounced) transfer.refusalReportsStale = true;
      transfer.refusedRetryAnnounced = false;
    }
  }

  static std::uint32_t parseNumber(std::string_view digits) {
    std::uint32_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
  }

  void failAll(const char* reason) {
    auto active = std::move(active_);
    active_.clear();
    for (auto& [easy, transfer] : active) {
      curl_multi_remove_handle(multi_.get(), easy);
      HttpReply reply;
      reply.error = reason;
      if (transfer->done) transfer->done(std::move(reply));
    }
  }

  // Runs the completion handler on this worker thread, with no lock held: it may post the next
  // request straight away.
  static void complete(std::unique_ptr<Transfer> transfer, CURLcode code) {
    HttpReply reply;
    if (code == CURLE_OK) {
      reply.transferred = true;
      curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
      reply.body = std::move(transfer->response);
    } else if (transfer->resendRefused) {
      reply.error = "Connection died after the request was sent, before any reply; it is not sent again";
    } else if (transfer->idleExpired) {
      reply.error =
          "Operation timed out: no data sent or received for " + std::to_string(transfer->request.timeout.count()) + " s";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      // libcurl's own limit is the connection's (name lookup, TCP, TLS): whichever limit ends a
      // transfer, it is told in the same words.
      reply.error =
          "Operation timed out: no connection to the server within " + std::to_string(transfer->request.timeout.count()) + " s";
    } else {
      reply.error = transfer->errorBuffer[0] ? std::string(transfer->errorBuffer) : std::string(curl_easy_strerror(code));
    }
    auto done = std::move(transfer->done);
    transfer.reset();
    if (done) done(std::move(reply));
  }

  CurlTransportOptions options_;
  std::optional<TrustAnchors> trust_;  // worker thread only, set before the first transfer
  CurlSlist connectTo_;
  Sockets sockets_;  // declared before multi_: still there while the multi closes its connections
  CurlShare share_{curl_share_init()};
  CurlMulti multi_{curl_multi_init()};                 // declared after share_: destroyed first, before the share it uses
  std::map<CURL*, std::unique_ptr<Transfer>> active_;  // worker thread only

  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> pending_;
  bool stopping_ = false;
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlTransportOptions options) {
    ensureCurlGlobal();
    engine_ = std::make_shared<Engine>(std::move(options));
    worker_ = std::thread([engine = engine_] { engine->run(); });
  }

  ~CurlTransport() override {
    engine_->stop();
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();  // released from one of our own handlers: the worker ends after it returns
    } else {
      worker_.join();
    }
  }

  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;
  CurlTransport(CurlTransport&&) = delete;
  CurlTransport& operator=(CurlTransport&&) = delete;

  void post(HttpRequest request, std::function<void(HttpReply)> done) override {
    engine_->enqueue(std::move(request), std::move(done));
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::thread worker_;
};

}  // namespace

CurlTransportOptions CurlTransportOptions::fromDeployment() {
  CurlTransportOptions options;
  options.trustedCaPem = deployment::kTrustedCaPem;
  options.connectTo = deployment::connectTo();
  return options;
}

std::shared_ptr<HttpTransport> makeCurlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace dodar
