#include "net/Chain.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/unit/net/NetTestSupport.h"

namespace dodar {
namespace {

using test::jsonReply;

// What happened, in order: steps run, host calls and the end of each attempt.
struct Trace {
  void add(std::string what) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(what));
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex);
    return lines;
  }
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

class TracingHost : public ChainHost {
 public:
  explicit TracingHost(std::shared_ptr<Trace> trace) : trace_(std::move(trace)) {}
  void alert(const std::string& text) override { trace_->add("alert " + text); }
  void openScreen(const std::string& identifier) override { trace_->add("screen " + identifier); }
  bool openPage(const std::string& url) override {
    trace_->add("page " + url);
    return true;
  }
  void terminate() override { trace_->add("terminate"); }
  void ended() override { trace_->add("ended"); }

 private:
  std::shared_ptr<Trace> trace_;
};

// Completes every request on the caller's thread, inside post().
class SynchronousTransport : public HttpTransport {
 public:
  void post(HttpRequest, std::function<void(HttpReply)> done) override { done(jsonReply("{}")); }
};

struct S {
  int replies = 0;
};
using N = Next<S>;
using Ctx = ChainContext<S>;

// The recipe vocabulary of the table below.
struct Recipes {
  std::shared_ptr<Trace> trace;

  ChainRequest<S> call(const std::string& path, std::function<N(Ctx&)> then, bool refuse = false) const {
    auto t = trace;
    return {"https://sim.example/" + path, std::chrono::seconds(60),
            [refuse](S&) -> std::optional<MultipartRequest> {
              if (refuse) return std::nullopt;
              return buildMultipart({MultipartPart::textPart("x", "1")});
            },
            [t, path, then](Ctx& c, const HttpReply&) {
              ++c.state.replies;
              t->add("reply " + path);
              return then(c);
            },
            [t, path](Ctx&) {
              t->add("refused " + path);
              return N::stop("not sent");
            }};
  }
  std::function<N(Ctx&)> mark(const std::string& what, std::function<N(Ctx&)> then) const {
    auto t = trace;
    return [t, what, then](Ctx& c) {
      t->add(what);
      return then(c);
    };
  }
  static N done(Ctx&) { return N::done(); }
  static std::function<N(Ctx&)> stop(std::optional<std::string> alert = std::nullopt) {
    return [alert](Ctx&) { return N::stop(alert); };
  }
};

struct Case {
  std::string name;
  std::function<Step<S>(const Recipes&)> recipe;
  std::vector<std::string> held;  // requests held, then released in this order
  std::vector<std::string> expected;
  int attempts = 1;
  bool synchronous = false;
  bool destroyInFlight = false;
};

class ChainTest : public test::ServicesFixture {};

TEST_F(ChainTest, RecipesRunTheirStepsAndEndEachAttemptOnce) {
  const std::vector<Case> cases = {
      {"one call",
       [](const Recipes& r) { return r.mark("start", [r](Ctx&) { return N::send(r.call("a", Recipes::done)); }); },
       {},
       {"start", "reply a", "ended"}},
      {"a chain of calls ending in an alert",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           return N::send(r.call("a", [r](Ctx&) { return N::send(r.call("b", Recipes::stop("b says no"))); }));
         });
       },
       {},
       {"start", "reply a", "reply b", "alert b says no", "ended"}},
      {"a join, replies in order",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           return N::parallel({r.call("a", Recipes::done), r.call("b", Recipes::done)},
                              r.mark("join", [](Ctx& c) { return c.state.replies == 2 ? N::done() : N::stop("lost"); }));
         });
       },
       {"a", "b"},
       {"start", "reply a", "reply b", "join", "ended"}},
      {"a join, replies in the other order",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           return N::parallel({r.call("a", Recipes::done), r.call("b", Recipes::done)}, r.mark("join", Recipes::done));
         });
       },
       {"b", "a"},
       {"start", "reply b", "reply a", "join", "ended"}},
      {"a joined branch that stops drops its sibling's reply",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           return N::parallel({r.call("a", Recipes::stop("a failed")), r.call("b", Recipes::done)},
                              r.mark("join", Recipes::done));
         });
       },
       {"a", "b"},
       {"start", "reply a", "alert a failed", "ended"}},
      {"an independent branch is not waited for, but the attempt ends after it",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           return N::parallel({r.call("terms", Recipes::done), r.call("link", [r](Ctx&) {
                                 return N::onMain(r.mark("finish", [](Ctx& c) {
                                   c.host().terminate();
                                   return N::done();
                                 }));
                               })});
         });
       },
       {"link", "terms"},
       {"start", "reply link", "finish", "terminate", "reply terms", "ended"}},
      {"a refused build sends nothing of the parallel step",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           return N::parallel({r.call("a", Recipes::done), r.call("b", Recipes::done, true)});
         });
       },
       {},
       {"start", "refused b", "alert not sent", "ended"}},
      {"a transport that answers inside post",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           return N::send(r.call("a", [r](Ctx&) {
             return N::send(r.call("b", [](Ctx& c) {
               c.alert("two replies");
               return N::done();
             }));
           }));
         });
       },
       {},
       {"start", "reply a", "reply b", "alert two replies", "ended"},
       1,
       true},
      {"a chain destroyed in flight hears nothing more",
       [](const Recipes& r) { return r.mark("start", [r](Ctx&) { return N::send(r.call("a", Recipes::stop("late"))); }); },
       {"a"},
       {"start"},
       1,
       false,
       true},
      {"a second attempt after a stop",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx& c) {
           return N::send(r.call("a", c.state.replies == 0 ? Recipes::stop("first fails") : Recipes::done));
         });
       },
       {},
       {"start", "reply a", "alert first fails", "ended", "start", "reply a", "ended"},
       2},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto trace = std::make_shared<Trace>();
    auto scripted = std::make_shared<test::ScriptedTransport>();
    for (const auto& path : {"a", "b", "terms", "link"}) scripted->answer(path, jsonReply("{}"));
    for (const auto& path : c.held) scripted->hold(path);
    std::shared_ptr<HttpTransport> transport = scripted;
    if (c.synchronous) transport = std::make_shared<SynchronousTransport>();
    auto chain = std::make_unique<Chain<S>>(transport, std::make_shared<TracingHost>(trace));
    const Recipes recipes{trace};

    auto settle = [&] {
      for (int i = 0, quiet = 0; i < 1000 && quiet < 3; ++i)
        quiet = (mainQueue->waitAndDrain(2) == 0 && scripted->idle()) ? quiet + 1 : 0;
    };
    for (int attempt = 0; attempt < c.attempts; ++attempt) {
      chain->start(c.recipe(recipes));
      settle();
    }
    if (c.destroyInFlight) chain.reset();
    for (const auto& path : c.held) {
      scripted->release(path);
      settle();
    }
    EXPECT_EQ(trace->get(), c.expected);
  }
}

}  // namespace
}  // namespace dodar
