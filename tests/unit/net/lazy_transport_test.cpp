// The transport the window starts with: nothing is created until a request or a preparation asks
// for it; it is created once, however many threads ask at the same time, and requests posted
// while it is being prepared go to it.
#include <gtest/gtest.h>

#include <algorithm>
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

// Never asked, never created: the window does not pay for it. The destructor waits for a
// preparation under way, so one started on its own would have run by the time it returns.
TEST(LazyTransport, NotCreatedUntilAsked) {
  std::atomic<int> created{0};
  {
    auto lazy = makeLazyTransport([&created]() -> std::shared_ptr<HttpTransport> {
      ++created;
      return std::make_shared<EchoTransport>();
    });
  }
  EXPECT_EQ(created.load(), 0);
}

TEST(LazyTransport, CreatedOnceOnFirstUseOrPreparation) {
  struct Case {
    const char* name;
    bool prepare;
  };
  for (const Case c : {Case{"first request", false}, Case{"prepared while the card is read", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> created{0};
    std::atomic<bool> asked{false};
    std::atomic<bool> createdBeforeAsked{false};
    std::promise<void> factoryEntered;
    std::promise<void> factoryMayFinish;
    auto mayFinish = factoryMayFinish.get_future().share();
    auto lazy = makeLazyTransport([&, mayFinish]() -> std::shared_ptr<HttpTransport> {
      if (!asked) createdBeforeAsked = true;
      if (++created == 1) factoryEntered.set_value();
      mayFinish.wait();  // a slow set-up (libcurl, TLS, CA store)
      return std::make_shared<EchoTransport>();
    });
    asked = true;
    if (c.prepare) {
      lazy->prepareInBackground();
      lazy->prepareInBackground();  // a second press while preparing changes nothing
    }

    // Several requests from several threads while the set-up is still under way: the set-up has
    // begun and every sender is at its request before the set-up may end.
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<std::thread> senders;
    std::atomic<int> sending{0};
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&, i] {
        ++sending;
        lazy->post(to("https://app.dodar.example/" + std::to_string(i)), [&](HttpReply r) {
          std::lock_guard lock(mutex);
          bodies.emplace_back(r.body.begin(), r.body.end());
        });
      });
    }
    ASSERT_EQ(factoryEntered.get_future().wait_for(30s), std::future_status::ready);
    while (sending.load() < 4) std::this_thread::yield();
    factoryMayFinish.set_value();
    for (auto& t : senders) t.join();
    EXPECT_FALSE(createdBeforeAsked.load());
    EXPECT_EQ(created.load(), 1);
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"https://app.dodar.example/0", "https://app.dodar.example/1",
                                                "https://app.dodar.example/2", "https://app.dodar.example/3"}));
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
  std::promise<void> entered;
  {
    auto lazy = makeLazyTransport([&]() -> std::shared_ptr<HttpTransport> {
      entered.set_value();
      // The subject: a set-up still running when the transport goes away. On a slow machine the
      // destructor may come later; the result is the same.
      std::this_thread::sleep_for(50ms);
      ++created;
      return std::make_shared<EchoTransport>();
    });
    lazy->prepareInBackground();
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  }
  EXPECT_EQ(created.load(), 1);  // the preparation finished before the transport went away
}

}  // namespace
}  // namespace dodar
