#pragma once
// Server chains written as recipes: every step returns what comes next, and one runner sends the
// requests, joins parallel branches and ends each attempt, so no step has to remember to end
// anything.
//
//   Next::stop(alert)               the attempt ends now (the alert, if any, is shown first)
//   Next::send(request)             one request; its reply handler is the next step
//   Next::parallel({…}, join)       several requests, all built or none sent; with a join step,
//                                   it runs once every awaited branch is done (at once when there
//                                   is none); without one, the branches go on independently
//   Next::onMain(step)              the step runs in a later turn of the main queue (after what
//                                   is queued there already, such as an alert)
//   Next::afterAlerts(step)         the step runs once the participant has closed every alert
//                                   shown or queued so far (with none open, as onMain); for a
//                                   step that ends the journey, which would take them away unread
//   Next::done()                    this branch has nothing more to do
//
// Everything runs on the main thread, as the screens do: start(), every step, every host call and
// `ended`. The transport's completions are handed to the main queue, never run inside post(), so
// the chain needs no lock and a host may destroy the chain from any host call.
//
// An attempt ends exactly once, with `ended`: when a step stops it (the alert first), or when
// nothing it waits for is left. Requests of an ended attempt are not aborted (the server may be
// doing the work); their replies are logged and dropped. A request marked not awaited never holds
// the attempt. A superseded attempt ends silently. Destroying the chain abandons everything of it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ChainHost.h"
#include "core/MainQueue.h"
#include "net/HttpTransport.h"
#include "net/MultipartBuilder.h"
#include "net/Reply.h"

namespace dodar {

template <class State>
class Next;
template <class State>
class ChainContext;

template <class State>
using Step = std::function<Next<State>(ChainContext<State>&)>;

// One server call of a recipe.
template <class State>
struct ChainRequest {
  std::string url;
  std::chrono::seconds timeout{60};
  // No value: the request must not be sent (an absent value, or one that would inject parts).
  std::function<std::optional<MultipartRequest>(State&)> build;
  std::function<Next<State>(ChainContext<State>&, const HttpReply&)> reply;
  // What a refused build means for this step; by default the attempt stops without a word.
  Step<State> refused;
  // False: sent and logged, but nothing of the attempt waits for it or reads its reply.
  bool awaited = true;
};

template <class State>
class Next {
 public:
  static Next stop(std::optional<std::string> alert = std::nullopt) { return Next(Kind::Stop, std::move(alert)); }
  static Next send(ChainRequest<State> request) {
    Next n(Kind::Send);
    n.requests_.push_back(std::move(request));
    return n;
  }
  static Next parallel(std::vector<ChainRequest<State>> requests, Step<State> join = {}) {
    Next n(Kind::Send);
    n.requests_ = std::move(requests);
    n.step_ = std::move(join);
    return n;
  }
  static Next onMain(Step<State> step) {
    Next n(Kind::OnMain);
    n.step_ = std::move(step);
    return n;
  }
  static Next afterAlerts(Step<State> step) {
    Next n(Kind::AfterAlerts);
    n.step_ = std::move(step);
    return n;
  }
  static Next done() { return Next(Kind::Done); }

 private:
  template <class>
  friend class Chain;
  enum class Kind { Stop, Send, OnMain, AfterAlerts, Done };
  explicit Next(Kind kind, std::optional<std::string> alert = std::nullopt) : kind_(kind), alert_(std::move(alert)) {}

  Kind kind_;
  std::optional<std::string> alert_;
  std::vector<ChainRequest<State>> requests_;
  Step<State> step_;  // the join of a parallel send, or the deferred step
};

// What a step sees: the state, the host's voice, and the host itself.
template <class State>
class ChainContext {
 public:
  State& state;

  // Shown right after this step, in the order asked; the chain goes on.
  void alert(std::string text) { alerts_.push_back(std::move(text)); }
  // Open a screen or a page, terminate.
  ChainHost& host() { return host_; }

 private:
  template <class>
  friend class Chain;
  ChainContext(State& s, ChainHost& h) : state(s), host_(h) {}
  ChainHost& host_;
  std::vector<std::string> alerts_;
};

template <class State>
class Chain {
 public:
  Chain(std::shared_ptr<HttpTransport> transport, std::shared_ptr<ChainHost> host, State initial = State{})
      : core_(std::make_shared<Core>(std::move(transport), host ? std::move(host) : makeServicesHost(), std::move(initial))) {}

  // Safe anywhere on the main thread, a host call of this chain included: whatever is still in
  // flight finds the chain gone, and the host hears nothing more from it.
  ~Chain() {
    core_->destroyed = true;
    core_->transport.reset();
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  Chain(Chain&&) = delete;
  Chain& operator=(Chain&&) = delete;

  // A new attempt, whose first step runs now. An attempt still in flight is superseded: it ends
  // without a word and its replies are dropped.
  void start(Step<State> first) {
    const auto core = core_;  // the first step's host calls may destroy this chain
    Core::start(core, std::move(first));
  }

  // True from start() until the attempt has ended.
  bool running() const { return core_->current && !core_->current->over; }

  // The state between steps.
  const State& state() const { return core_->state; }

 private:
  struct Attempt {
    int live = 0;  // awaited requests and deferred steps not yet come back
    bool over = false;
  };
  // Branches of a parallel send with a join step; the join takes the slot of the step that sent.
  struct Group {
    int pending = 0;
    Step<State> join;
    std::shared_ptr<Group> parent;
  };
  using AttemptPtr = std::shared_ptr<Attempt>;
  using GroupPtr = std::shared_ptr<Group>;

  struct Core {
    Core(std::shared_ptr<HttpTransport> t, std::shared_ptr<ChainHost> h, State s)
        : transport(std::move(t)), host(std::move(h)), state(std::move(s)) {}

    bool destroyed = false;
    std::shared_ptr<HttpTransport> transport;
    std::shared_ptr<ChainHost> host;
    State state;
    AttemptPtr current;

    static void start(const std::shared_ptr<Core>& self, Step<State> first) {
      if (self->destroyed) return;
      if (self->current) self->current->over = true;
      auto attempt = std::make_shared<Attempt>();
      self->current = attempt;
      run(self, attempt, nullptr, first);
      checkEnded(self, attempt);
    }

    // A reply or a deferred step comes back on the main thread.
    static void resume(const std::weak_ptr<Core>& weak, const AttemptPtr& attempt, const GroupPtr& group,
                       const Step<State>& step) {
      const auto self = weak.lock();
      if (!self || self->destroyed) return;
      --attempt->live;
      run(self, attempt, group, step);
      checkEnded(self, attempt);
    }

    // Runs one step and what it asks for. Every host call may destroy the chain: after each, the
    // runner looks before it touches anything else.
    static void run(const std::shared_ptr<Core>& self, const AttemptPtr& attempt, const GroupPtr& group,
                    const Step<State>& step) {
      if (attempt->over || self->destroyed) return;
      ChainContext<State> context(self->state, *self->host);
      Next<State> next = step(context);
      for (auto& text : context.alerts_) {
        if (self->destroyed) return;
        self->host->alert(text);
      }
      if (self->destroyed || attempt->over) return;
      apply(self, attempt, group, std::move(next));
    }

    static void apply(const std::shared_ptr<Core>& self, const AttemptPtr& attempt, const GroupPtr& group, Next<State> next) {
      using Kind = typename Next<State>::Kind;
      switch (next.kind_) {
        case Kind::Stop:
          attempt->over = true;
          if (next.alert_) self->host->alert(*next.alert_);
          if (!self->destroyed && self->current == attempt) self->host->ended();
          return;
        case Kind::Done:
          if (group && --group->pending == 0) run(self, attempt, group->parent, group->join);
          return;
        case Kind::OnMain: {
          ++attempt->live;
          std::weak_ptr<Core> weak = self;
          postToMain([weak, attempt, group, step = std::move(next.step_)] { resume(weak, attempt, group, step); });
          return;
        }
        case Kind::AfterAlerts: {
          // The attempt stays live meanwhile: the screens stay busy until the step has run.
          ++attempt->live;
          std::weak_ptr<Core> weak = self;
          self->host->afterAlerts([weak, attempt, group, step = std::move(next.step_)] { resume(weak, attempt, group, step); });
          return;
        }
        case Kind::Send:
          send(self, attempt, group, std::move(next));
          return;
      }
    }

    static void send(const std::shared_ptr<Core>& self, const AttemptPtr& attempt, const GroupPtr& group, Next<State> next) {
      std::vector<HttpRequest> built;
      for (auto& request : next.requests_) {
        auto body = request.build ? request.build(self->state) : std::nullopt;
        if (!body) {
          const Step<State> refused =
              request.refused ? request.refused : Step<State>([](ChainContext<State>&) { return Next<State>::stop(); });
          run(self, attempt, group, refused);
          return;
        }
        built.push_back(makePostRequest(request.url, *body, request.timeout));
      }
      int awaited = 0;
      for (const auto& request : next.requests_) awaited += request.awaited ? 1 : 0;

      if (next.step_) {
        auto joined = std::make_shared<Group>(Group{awaited, std::move(next.step_), group});
        postAll(self, attempt, joined, built, next);
        if (awaited == 0) run(self, attempt, group, joined->join);
        return;
      }
      if (group && awaited > 0) group->pending += awaited - 1;  // each awaited branch ends on its own
      postAll(self, attempt, group, built, next);
      if (awaited == 0) apply(self, attempt, group, Next<State>::done());
    }

    static void postAll(const std::shared_ptr<Core>& self, const AttemptPtr& attempt, const GroupPtr& group,
                        std::vector<HttpRequest>& built, Next<State>& next) {
      for (std::size_t i = 0; i < built.size(); ++i) {
        const bool awaited = next.requests_[i].awaited;
        if (awaited) ++attempt->live;
        post(self, attempt, awaited ? group : nullptr, std::move(built[i]), std::move(next.requests_[i].reply), awaited);
      }
    }

    static void post(const std::shared_ptr<Core>& self, const AttemptPtr& attempt, const GroupPtr& group, HttpRequest request,
                     std::function<Next<State>(ChainContext<State>&, const HttpReply&)> handler, bool awaited) {
      std::weak_ptr<Core> weak = self;
      std::string url = request.url;
      auto done = [weak, attempt, group, url = std::move(url), handler = std::move(handler), awaited](HttpReply reply) {
        postToMain([weak, attempt, group, url, handler, awaited, reply = std::move(reply)] {
          const auto core = weak.lock();
          if (!core || core->destroyed) return;
          logReply(url, reply);
          if (!awaited) return;
          resume(weak, attempt, group,
                 [&](ChainContext<State>& context) { return handler ? handler(context, reply) : Next<State>::done(); });
        });
      };
      if (!self->transport) {
        HttpReply failure;
        failure.error = "no transport";
        done(std::move(failure));
        return;
      }
      self->transport->post(std::move(request), std::move(done));
    }

    static void checkEnded(const std::shared_ptr<Core>& self, const AttemptPtr& attempt) {
      if (self->destroyed || attempt->over || attempt->live > 0) return;
      attempt->over = true;
      if (self->current == attempt) self->host->ended();
    }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace dodar
