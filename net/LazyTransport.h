#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "net/HttpTransport.h"

namespace dodar {

// Creates the real transport on its first request, or earlier on a thread of its own when asked
// to prepare. The window then opens as fast as a bare one: libcurl, the TLS library and the CA
// store are set up only once a card read begins, while the card is being read.
class LazyTransport final : public HttpTransport {
 public:
  explicit LazyTransport(std::function<std::shared_ptr<HttpTransport>()> factory);
  ~LazyTransport() override;  // waits for a preparation under way
  LazyTransport(const LazyTransport&) = delete;
  LazyTransport& operator=(const LazyTransport&) = delete;

  void post(HttpRequest request, std::function<void(HttpReply)> done) override;

  // Returns at once; the transport is created on a background thread unless it exists or is
  // being created. A request posted meanwhile waits for it.
  void prepareInBackground();

 private:
  std::shared_ptr<HttpTransport> realTransport();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::function<std::shared_ptr<HttpTransport>()> factory_;  // empty once taken
  std::shared_ptr<HttpTransport> real_;
  bool creating_ = false;
  std::thread preparer_;
};

std::shared_ptr<LazyTransport> makeLazyTransport(std::function<std::shared_ptr<HttpTransport>()> factory);

}  // namespace dodar
