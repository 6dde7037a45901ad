#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/CHandle.h"
#include "app/Deployment.h"
#include "net/HttpTransport.h"
#include "app/Log.h"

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

// The trusted CAs, parsed once and handed to every TLS context (instead of curl re-reading a PEM
// blob for each new connection).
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

CURLcode installTrustedStore(CURL* /*easy*/, void* sslContext, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Replies are small JSON objects; anything far larger is not one of them.
constexpr std::size_t kMaxReplyBytes = 8u * 1024u * 1024u;

struct Transfer {
  HttpRequest request;
  std::function<void(HttpReply)> done;
  CurlEasy easy{curl_easy_init()};
  CurlSlist headers;
  Bytes response;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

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
    if (!options_.trustedCaPem.empty()) trusted_ = trustedStoreFromPem(options_.trustedCaPem);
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
      curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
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
    for (const auto& [name, value] : req.headers) transfer->headers.append(name + ": " + value);
    // Bodies are small; waiting for "100 Continue" would only add a round trip.
    transfer->headers.append("Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(req.body.data()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(req.timeout).count()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.trustedCaPem.empty()) {
      // Only the bundled CA: no system bundle is read, the parsed store goes into each TLS context.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, installTrustedStore);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trusted_.get());
    } else {
      auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
      if (options_.caBundle) curl_easy_setopt(easy, CURLOPT_CAINFO, orNull(*options_.caBundle));
      if (options_.caDirectory) curl_easy_setopt(easy, CURLOPT_CAPATH, orNull(*options_.caDirectory));
    }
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

  void finishDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_.get(), easy);
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      auto transfer = std::move(it->second);
      active_.erase(it);
      complete(std::move(transfer), code);
    }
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
    } else {
      reply.error = transfer->errorBuffer[0] ? std::string(transfer->errorBuffer) : std::string(curl_easy_strerror(code));
    }
    auto done = std::move(transfer->done);
    transfer.reset();
    if (done) done(std::move(reply));
  }

  CurlTransportOptions options_;
  X509Store trusted_;
  CurlSlist connectTo_;
  CurlShare share_{curl_share_init()};
  CurlMulti multi_{curl_multi_init()};  // declared after share_: destroyed first, before the share it uses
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
