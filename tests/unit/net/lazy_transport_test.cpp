// The transport the window starts with: nothing is created until a request or a preparation asks
// for it; it is created once, however many threads ask at the same time, and requests posted
// while it is being prepared go to it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/LazyTransport.h"

namespace dodar {
namespace {

using namespace std::chrono_literals;

// Answers every request at once with its URL as the body.
class EchoTransport : public HttpTransport {
 public:
  void post(HttpRequest request, std::function<void(HttpReply)> done) override {
    HttpReply reply;
    reply.transferred = true;
    reply.status = 200;
    reply.body.assign(request.url.begin(), request.url.end());
    done(std::move(reply));
  }
};

HttpRequest to(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(LazyTransport, CreatedOnceOnFirstUseOrPreparation) {
  struct Case {
    const char* name;
    bool prepare;
  };
  for (const Case c : {Case{"first request", false}, Case{"prepared while the card is read", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> created{0};
    std::promise<void> factoryMayFinish;
    auto mayFinish = factoryMayFinish.get_future().share();
    auto lazy = makeLazyTransport([&created, mayFinish]() -> std::shared_ptr<HttpTransport> {
      ++created;
      mayFinish.wait();  // a slow set-up (libcurl, TLS, CA store)
      return std::make_shared<EchoTransport>();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(created.load(), 0);  // the window does not pay for it
    if (c.prepare) {
      lazy->prepareInBackground();
      lazy->prepareInBackground();  // a second press while preparing changes nothing
    }

    // Several requests from several threads while the set-up is still under way.
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&, i] {
        lazy->post(to("https://app.dodar.example/" + std::to_string(i)), [&](HttpReply r) {
          std::lock_guard lock(mutex);
          bodies.emplace_back(r.body.begin(), r.body.end());
        });
      });
    }
    std::this_thread::sleep_for(50ms);
    factoryMayFinish.set_value();
    for (auto& t : senders) t.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(bodies.size(), 4u);
    lazy->prepareInBackground();  // already there: nothing more is created
    lazy.reset();                 // waits for nothing left running
    EXPECT_EQ(created.load(), 1);
  }
}

TEST(LazyTransport, NoTransportIsATransferFailure) {
  auto lazy = makeLazyTransport([] { return std::shared_ptr<HttpTransport>(); });
  lazy->prepareInBackground();
  HttpReply got;
  bool called = false;
  lazy->post(to("https://app.dodar.example/x"), [&](HttpReply r) {
    called = true;
    got = std::move(r);
  });
  EXPECT_TRUE(called);
  EXPECT_FALSE(got.transferred);
  EXPECT_FALSE(got.error.empty());
}

TEST(LazyTransport, DestroyedWhilePreparing) {
  std::atomic<int> created{0};
  {
    auto lazy = makeLazyTransport([&created]() -> std::shared_ptr<HttpTransport> {
      std::this_thread::sleep_for(50ms);
      ++created;
      return std::make_shared<EchoTransport>();
    });
    lazy->prepareInBackground();
  }
  EXPECT_EQ(created.load(), 1);  // the preparation finished before the transport went away
}

}  // namespace
}  // namespace dodar
