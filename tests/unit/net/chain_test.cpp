/*
 * Drives Chain<S> through table-driven recipes and checks, in one shared Trace, the order of
 * everything that happens: step marks from Recipes::mark, reply and refusal lines from request
 * handlers, calls on TracingHost, and the "release" lines the loop writes before letting each held
 * request go. Each case picks a transport (scripted with held paths, one answering inside post, or
 * none), may start several attempts, and may destroy the chain in flight or from inside a host
 * call. Later tests use AlertsHost, whose afterAlerts queues a step until every open alert is
 * closed, to check when that step runs and that a gone attempt never runs it.
 */
#include "net/Chain.h"

#include <gtest/gtest.h>

#include <utility>

#include "tests/support/TestSupport.h"
#include "tests/support/ScriptedTransport.h"

namespace dodar {
namespace {

using test::jsonReply;

// What happened, in order: steps run, host calls and the end of each attempt.
struct Trace {
  // Takes the lock so lines written by handlers and host calls never overlap each other or a read
  // by get().
  void add(std::string what) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(what));
  }
  // Returns a copy made under the lock, so the comparison works on a snapshot that later adds
  // cannot change.
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Mutable so that the const get() can lock it.
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

// Records every call; a call named in `destroyOn` destroys the chain from inside the host call,
// as an application that ends at once would.
class TracingHost : public ChainHost {
 public:
  // Shares the Trace with Recipes, so host calls interleave with step marks and reply lines in one
  // order.
  explicit TracingHost(std::shared_ptr<Trace> trace) : trace_(std::move(trace)) {}
  void alert(const std::string& text) override { call("alert " + text); }
  void openScreen(const std::string& identifier) override { call("screen " + identifier); }
  // Records the page and always reports it as opened.
  bool openPage(const std::string& url) override {
    call("page " + url);
    return true;
  }
  void terminate() override { call("terminate"); }
  void ended() override { call("ended"); }

  // Compared with the whole traced line, such as "terminate", "alert bye" or "ended"; the chain is
  // destroyed inside the call whose line matches.
  std::string destroyOn;
  // Set by the test loop to reset the unique_ptr that owns the chain.
  std::function<void()> destroy;

 private:
  // Records first and destroys after, so the destroying call is itself the last traced line, as
  // "terminate" ends the expected lines of its case.
  void call(const std::string& what) {
    trace_->add(what);
    if (what == destroyOn && destroy) destroy();
  }
  std::shared_ptr<Trace> trace_;
};

// Completes every request on the caller's thread, inside post().
class SynchronousTransport : public HttpTransport {
 public:
  // Calls done before post returns, so the reply handler runs nested inside the step that sent the
  // request; every reply is an empty JSON object.
  void post(HttpRequest, std::function<void(HttpReply)> done) override { done(jsonReply("{}")); }
};

// State seen by the steps; the second-attempt case needs replies to be 1 when its second attempt
// starts, so the count carries over between attempts of one chain.
struct S {
  int replies = 0;
};
using N = Next<S>;
using Ctx = ChainContext<S>;

// The recipe vocabulary of the table below.
struct Recipes {
  std::shared_ptr<Trace> trace;

  // Builds a request to sim.example with a 60 s timeout. With refuse set, the body builder returns
  // nullopt and the third function runs instead: it traces "refused path" and stops with the alert
  // "not sent". Otherwise the reply handler counts the reply, traces "reply path" (with " failed"
  // added when nothing was transferred) and returns whatever then gives.
  ChainRequest<S> call(const std::string& path, std::function<N(Ctx&)> then, bool refuse = false) const {
    // A copy of the pointer, so the lambdas keep the Trace alive without capturing this.
    auto t = trace;
    return {"https://sim.example/" + path, std::chrono::seconds(60),
            [refuse](S&) -> std::optional<MultipartRequest> {
              if (refuse) return std::nullopt;
              return buildMultipart({MultipartPart::textPart("x", "1")});
            },
            [t, path, then](Ctx& c, const HttpReply& reply) {
              // Counted even for a failed transfer and before then runs, so a join step sees every
              // awaited reply already counted.
              ++c.state.replies;
              t->add("reply " + path + (reply.transferred ? "" : " failed"));
              return then(c);
            },
            [t, path](Ctx&) {
              t->add("refused " + path);
              return N::stop("not sent");
            }};
  }
  // Sent, but nothing waits for it.
  ChainRequest<S> unawaited(const std::string& path) const {
    // Its handler would trace "reply terms", but the expected traces show only "release terms"
    // after "ended": that reply comes after the attempt and is dropped.
    ChainRequest<S> request = call(path, done);
    // Not awaited: neither a join nor the end of the attempt waits for it, so "ended" can come
    // before it is even released.
    request.awaited = false;
    return request;
  }
  // Wraps a step so that what is traced just before the step runs, placing each step in the trace.
  std::function<N(Ctx&)> mark(const std::string& what, std::function<N(Ctx&)> then) const {
    auto t = trace;
    return [t, what, then](Ctx& c) {
      t->add(what);
      return then(c);
    };
  }
  // Ends the attempt normally; the host then hears only "ended".
  static N done(Ctx&) { return N::done(); }
  // Stops with an alert when one is given; with none, as in the superseding "again" step, only
  // "ended" follows.
  static std::function<N(Ctx&)> stop(std::optional<std::string> alert = std::nullopt) {
    return [alert](Ctx&) { return N::stop(alert); };
  }
};

// One row of the table: how to build the recipe, which paths to hold and release in what order,
// and the whole trace expected.
struct Case {
  std::string name;
  std::function<Step<S>(const Recipes&)> recipe;
  std::vector<std::string> held;  // requests held, then released in this order ("release x" in the trace)
  std::vector<std::string> expected;
  int attempts = 1;  // started one after the other, each before the held requests are released
  // Scripted uses the ScriptedTransport, AnswersInsidePost the SynchronousTransport, and None a
  // null transport, which the "no transport" case shows reaching the handler as a failed transfer.
  enum class Transport { Scripted, AnswersInsidePost, None } transport = Transport::Scripted;
  bool destroyInFlight = false;  // the chain is destroyed before the held requests are released
  std::string destroyOn{};       // the host call inside which the host destroys the chain
};

// ServicesFixture provides the manual mainQueue that settle drains.
class ChainTest : public test::ServicesFixture {};

TEST_F(ChainTest, RecipesRunTheirStepsAndEndEachAttemptOnce) {
  using T = Case::Transport;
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
           // The join checks the count: both replies must be in before it runs, else it stops with
           // "lost".
           return N::parallel({r.call("a", Recipes::done), r.call("b", Recipes::done)},
                              r.mark("join", [](Ctx& c) { return c.state.replies == 2 ? N::done() : N::stop("lost"); }));
         });
       },
       {"a", "b"},
       {"start", "release a", "reply a", "release b", "reply b", "join", "ended"}},
      {"a join, replies in the other order",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           return N::parallel({r.call("a", Recipes::done), r.call("b", Recipes::done)}, r.mark("join", Recipes::done));
         });
       },
       {"b", "a"},
       {"start", "release b", "reply b", "release a", "reply a", "join", "ended"}},
      {"a joined branch that fans out counts each of its branches",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           // Branch a fans out into c and d with no join of its own; the outer join waits for
           // those too, so it runs only after "reply d".
           return N::parallel({r.call("a", [r](Ctx&) { return N::parallel({r.call("c", Recipes::done), r.call("d", Recipes::done)}); }),
                               r.call("b", Recipes::done)},
                              r.mark("join", Recipes::done));
         });
       },
       {"a", "b", "c", "d"},
       {"start", "release a", "reply a", "release b", "reply b", "release c", "reply c", "release d", "reply d", "join",
        "ended"}},
      {"a join over no requests runs at once",
       [](const Recipes& r) { return r.mark("start", [r](Ctx&) { return N::parallel({}, r.mark("join", Recipes::done)); }); },
       {},
       {"start", "join", "ended"}},
      {"a stop ends the attempt at once; a sibling's reply still out is dropped",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           // a's reply stops the attempt while b is still held; when b is released later, no reply
           // of b is traced.
           return N::parallel({r.call("a", Recipes::stop("a failed")), r.call("b", Recipes::done)},
                              r.mark("join", Recipes::done));
         });
       },
       {"a", "b"},
       {"start", "release a", "reply a", "alert a failed", "ended", "release b"}},
      {"a request nobody waits for never holds the attempt",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           return N::parallel({r.unawaited("terms"), r.call("link", [r](Ctx&) {
                                 // onMain runs finish as a step on the main queue; it calls the
                                 // host's terminate, and done then ends the attempt.
                                 return N::onMain(r.mark("finish", [](Ctx& c) {
                                   c.host().terminate();
                                   return N::done();
                                 }));
                               })});
         });
       },
       {"link", "terms"},
       {"start", "release link", "reply link", "finish", "terminate", "ended", "release terms"}},
      {"a join waits for no request that nobody waits for",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) { return N::parallel({r.unawaited("terms")}, r.mark("join", Recipes::done)); });
       },
       {"terms"},
       {"start", "join", "ended", "release terms"}},
      {"a refused build sends nothing of the parallel step",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           // b's build refuses, so neither request is sent: no "reply a" appears, only b's refusal
           // and its alert.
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
       T::AnswersInsidePost},
      {"a sibling stopping at once over a transport that answers inside post",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           // a's stop ends the attempt, and no reply of b is traced even though this transport
           // answers at once.
           return N::parallel({r.call("a", Recipes::stop("a failed")), r.call("b", Recipes::done)});
         });
       },
       {},
       {"start", "reply a", "alert a failed", "ended"},
       1,
       T::AnswersInsidePost},
      {"no transport: a transfer failure",
       [](const Recipes& r) {
         // With no transport the reply handler still runs, with transferred false.
         return r.mark("start", [r](Ctx&) { return N::send(r.call("a", Recipes::stop("offline"))); });
       },
       {},
       {"start", "reply a failed", "alert offline", "ended"},
       1,
       T::None},
      {"a chain destroyed in flight hears nothing more",
       [](const Recipes& r) { return r.mark("start", [r](Ctx&) { return N::send(r.call("a", Recipes::stop("late"))); }); },
       {"a"},
       {"start", "release a"},
       1,
       T::Scripted,
       true},
      {"a host that destroys the chain in a step's host call",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx&) {
           return N::send(r.call("a", [r](Ctx&) {
             // finish calls terminate, inside which the host destroys the chain; the alert and
             // stop after it reach nothing, so "terminate" is the last line.
             return N::onMain(r.mark("finish", [](Ctx& c) {
               c.host().terminate();
               c.alert("after the end");
               return N::stop("after the end");
             }));
           }));
         });
       },
       {},
       {"start", "reply a", "finish", "terminate"},
       1,
       T::Scripted,
       false,
       "terminate"},
      {"a host that destroys the chain when it is told of a stop",
       [](const Recipes& r) { return r.mark("start", [r](Ctx&) { return N::send(r.call("a", Recipes::stop("bye"))); }); },
       {},
       {"start", "reply a", "alert bye"},
       1,
       T::Scripted,
       false,
       "alert bye"},
      {"a host that destroys the chain when the attempt ends",
       [](const Recipes& r) { return r.mark("start", [r](Ctx&) { return N::send(r.call("a", Recipes::done)); }); },
       {},
       {"start", "reply a", "ended"},
       1,
       T::Scripted,
       false,
       "ended"},
      {"a second attempt after a stop",
       [](const Recipes& r) {
         return r.mark("start", [r](Ctx& c) {
           // The handler is chosen when the start step runs: replies is 0 on the first attempt, so
           // a's reply stops it, and 1 on the second, so a's reply ends it normally.
           return N::send(r.call("a", c.state.replies == 0 ? Recipes::stop("first fails") : Recipes::done));
         });
       },
       {},
       {"start", "reply a", "alert first fails", "ended", "start", "reply a", "ended"},
       2},
      {"a superseded attempt ends without a word, and its reply is dropped",
       [](const Recipes& r) { return r.mark("start", [r](Ctx&) { return N::send(r.call("a", Recipes::done)); }); },
       {"a"},
       {"start", "start", "release a", "reply a", "ended"},
       2},
  };

  // Each case gets its own trace, transports, host and chain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto trace = std::make_shared<Trace>();
    auto scripted = std::make_shared<test::ScriptedTransport>();
    // Every path any recipe uses is answered, so a scripted case never waits on an unanswered
    // request.
    for (const auto& path : {"a", "b", "c", "d", "terms", "link"}) scripted->answer(path, jsonReply("{}"));
    for (const auto& path : c.held) scripted->hold(path);
    std::shared_ptr<HttpTransport> transport = scripted;
    // The scripted transport is still built and checked at the end even when another transport
    // carries the requests.
    if (c.transport == T::AnswersInsidePost) transport = std::make_shared<SynchronousTransport>();
    if (c.transport == T::None) transport = nullptr;
    auto host = std::make_shared<TracingHost>(trace);
    // Owned by a unique_ptr so that the host's destroy and destroyInFlight can end it at any
    // point.
    auto chain = std::make_unique<Chain<S>>(transport, host);
    host->destroyOn = c.destroyOn;
    // Captures the pointer by reference, so a reset inside a host call destroys the chain while
    // that call is still on the stack.
    host->destroy = [&chain] { chain.reset(); };
    const Recipes recipes{trace};

    // Runs the main queue until test::settle reports the scripted transport idle, and fails the
    // case if it never does.
    auto settle = [&] { ASSERT_TRUE(test::settle(*mainQueue, [&] { return scripted->idle(); })); };
    // Each attempt starts after the previous one has settled but before any held request is
    // released, so a second start supersedes a first still waiting on a reply.
    for (int attempt = 0; attempt < c.attempts; ++attempt) {
      chain->start(c.recipe(recipes));
      settle();
    }
    // Destroyed while held requests are still out; their later release must trace nothing more.
    if (c.destroyInFlight) chain.reset();
    for (const auto& path : c.held) {
      // Traced before the release, so any reply it lets through follows it in the trace.
      trace->add("release " + path);
      scripted->release(path);
      settle();
    }
    EXPECT_EQ(trace->get(), c.expected);
    // Nothing may stay parked in the scripted transport: every held request was released.
    EXPECT_EQ(scripted->parked(), 0u);
  }
}

// A host whose alerts stay open until the test closes them, as the participant would.
class AlertsHost : public TracingHost {
 public:
  using TracingHost::TracingHost;
  void alert(const std::string& text) override {
    TracingHost::alert(text);
    // Each alert stays open until close is called once for it.
    ++open;
  }
  // With no alert open the step is posted to the main queue, so it still runs in a later turn and
  // not inside the step that asked; otherwise it waits in waiting.
  void afterAlerts(std::function<void()> then) override {
    if (open == 0) {
      postToMain(std::move(then));
      return;
    }
    waiting.push_back(std::move(then));
  }
  void close() {
    // Only the close that brings the count to zero posts the waiting steps, each once and in the
    // order they asked.
    if (--open > 0) return;
    for (auto& then : std::exchange(waiting, {})) postToMain(std::move(then));
  }
  int open = 0;
  std::vector<std::function<void()>> waiting;
};

// The step after the alerts runs once every alert of the attempt so far is closed, never in the
// step that asked for it; the attempt is live (and the screens busy) until it has run.
TEST_F(ChainTest, AStepAfterTheAlertsWaitsUntilTheyAreClosed) {
  const auto trace = std::make_shared<Trace>();
  const auto host = std::make_shared<AlertsHost>(trace);
  Chain<S> chain(std::make_shared<SynchronousTransport>(), host);
  const Recipes r{trace};
  auto finish = r.mark("finish", [](Ctx& c) {
    c.host().terminate();
    return N::done();
  });

  chain.start(r.mark("start", [r, finish](Ctx&) {
    return N::send(r.call("a", [finish](Ctx& c) {
      c.alert("first");
      c.alert("second");
      return N::afterAlerts(finish);
    }));
  }));
  // The synchronous transport answers inside post, so draining runs the whole attempt up to the
  // two open alerts.
  mainQueue->drain();
  EXPECT_EQ(trace->get(), (std::vector<std::string>{"start", "reply a", "alert first", "alert second"}));
  EXPECT_TRUE(chain.running());

  // The first close leaves one alert open, so finish is not posted and the chain stays running.
  host->close();
  mainQueue->drain();
  EXPECT_EQ(trace->get().size(), 4u) << "one alert is still open";
  EXPECT_TRUE(chain.running());

  // The second close posts finish; draining runs it, its terminate, and the end of the attempt.
  host->close();
  mainQueue->drain();
  EXPECT_EQ(trace->get(),
            (std::vector<std::string>{"start", "reply a", "alert first", "alert second", "finish", "terminate", "ended"}));
  EXPECT_FALSE(chain.running());
}

TEST_F(ChainTest, AStepAfterTheAlertsWithNoneOpenRunsInALaterTurn) {
  const auto trace = std::make_shared<Trace>();
  const auto host = std::make_shared<AlertsHost>(trace);
  Chain<S> chain(nullptr, host);
  const Recipes r{trace};
  // With no alert open, start returns with only "start" traced; finish runs on the next drain. No
  // request is sent, so a null transport serves.
  chain.start(r.mark("start", [r](Ctx&) { return N::afterAlerts(r.mark("finish", Recipes::done)); }));
  EXPECT_EQ(trace->get(), std::vector<std::string>{"start"});
  mainQueue->drain();
  EXPECT_EQ(trace->get(), (std::vector<std::string>{"start", "finish", "ended"}));
}

// A chain destroyed (or an attempt superseded) while its alerts are open never runs the step.
TEST_F(ChainTest, AStepAfterTheAlertsOfAGoneAttemptNeverRuns) {
  // destroy true destroys the chain while its alert is open; false starts an attempt that
  // supersedes it. Either way the last close posts what was queued, which must not run, and the
  // first attempt never traces "ended".
  for (const bool destroy : {true, false}) {
    const auto trace = std::make_shared<Trace>();
    const auto host = std::make_shared<AlertsHost>(trace);
    auto chain = std::make_unique<Chain<S>>(nullptr, host);
    const Recipes r{trace};
    chain->start(r.mark("start", [r](Ctx& c) {
      c.alert("open");
      return N::afterAlerts(r.mark("finish", Recipes::done));
    }));
    if (destroy) {
      chain.reset();
    } else {
      chain->start(r.mark("again", Recipes::stop()));
    }
    host->close();
    mainQueue->drain();
    const std::vector<std::string> expected = destroy ? std::vector<std::string>{"start", "alert open"}
                                                      : std::vector<std::string>{"start", "alert open", "again", "ended"};
    EXPECT_EQ(trace->get(), expected) << destroy;
  }
}

}  // namespace
}  // namespace dodar
