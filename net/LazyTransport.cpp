/*
 * Defers building the real transport until a request or prepareInBackground needs it, then
 * forwards every post to it. realTransport is the only path to it: under mutex_ it waits out a
 * creation in progress, takes the factory once, runs it unlocked and wakes waiters through ready_.
 * creating_ and the emptied factory_ keep the factory to a single run even when the preparer
 * thread and a post race.
 */
#include "net/LazyTransport.h"

#include <utility>

namespace dodar {

LazyTransport::LazyTransport(std::function<std::shared_ptr<HttpTransport>()> factory) : factory_(std::move(factory)) {}

LazyTransport::~LazyTransport() {
  if (preparer_.joinable()) preparer_.join();
}

std::shared_ptr<HttpTransport> LazyTransport::realTransport() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !creating_; });
  // A factory that returned null leaves both real_ and factory_ empty, so every later call returns
  // null at once.
  if (real_ || !factory_) return real_;
  auto factory = std::move(factory_);
  factory_ = nullptr;
  creating_ = true;
  lock.unlock();
  // Created without the lock held, so a second caller only waits for the result.
  auto created = factory();
  lock.lock();
  real_ = std::move(created);
  creating_ = false;
  ready_.notify_all();
  return real_;
}

void LazyTransport::post(HttpRequest request, std::function<void(HttpReply)> done) {
  std::shared_ptr<HttpTransport> real = realTransport();
  // transferred stays false, so the caller treats this like a failed transfer.
  if (!real) {
    HttpReply reply;
    reply.error = "no transport";
    done(std::move(reply));
    return;
  }
  real->post(std::move(request), std::move(done));
}

void LazyTransport::prepareInBackground() {
  std::lock_guard lock(mutex_);
  // The joinable check starts at most one preparer thread over the object's life; the destructor
  // joins it.
  if (real_ || creating_ || !factory_ || preparer_.joinable()) return;
  preparer_ = std::thread([this] { (void)realTransport(); });
}

std::shared_ptr<LazyTransport> makeLazyTransport(std::function<std::shared_ptr<HttpTransport>()> factory) {
  return std::make_shared<LazyTransport>(std::move(factory));
}

}  // namespace dodar
