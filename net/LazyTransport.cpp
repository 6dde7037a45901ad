#include "net/LazyTransport.h"

#include <mutex>

namespace dodar {
namespace {

class LazyTransport : public HttpTransport {
 public:
  explicit LazyTransport(std::function<std::shared_ptr<HttpTransport>()> factory) : factory_(std::move(factory)) {}

  void post(HttpRequest request, std::function<void(HttpReply)> done) override {
    std::shared_ptr<HttpTransport> real;
    {
      std::lock_guard lock(mutex_);
      if (!real_ && factory_) {
        real_ = factory_();
        factory_ = nullptr;
      }
      real = real_;
    }
    if (!real) {
      HttpReply reply;
      reply.error = "no transport";
      done(std::move(reply));
      return;
    }
    real->post(std::move(request), std::move(done));
  }

 private:
  std::mutex mutex_;
  std::function<std::shared_ptr<HttpTransport>()> factory_;
  std::shared_ptr<HttpTransport> real_;
};

}  // namespace

std::shared_ptr<HttpTransport> makeLazyTransport(std::function<std::shared_ptr<HttpTransport>()> factory) {
  return std::make_shared<LazyTransport>(std::move(factory));
}

}  // namespace dodar
