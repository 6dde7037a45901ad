#pragma once
// Server chains written as recipes: every step returns what comes next, and one runner sends the
// requests, joins parallel branches, hops to the main thread and ends each attempt, so no step
// has to remember to end anything.
//
//   Next::stop(alert)               the attempt stops (the alert, if any, is shown)
//   Next::send(request)             one request; its reply handler is the next step
//   Next::parallel({…}, join)       several requests, all built or none sent; with a join step,
//                                   it runs once every branch is done; without one, the branches
//                                   go on independently
//   Next::onMain(step)              the step runs on the main thread (open a screen or a page,
//                                   terminate)
//   Next::done()                    this branch has nothing more to do
//
// The runner runs one step at a time over the chain's own state (steps are the only code that
// touches it), drops replies of an attempt that has stopped or was superseded, posts requests
// after releasing its lock (a transport may complete on the caller's thread), and tells the host
// `ended` exactly once per attempt, when nothing of that attempt is still in flight.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/Services.h"
#include "net/ChainHost.h"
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
};

template <class State>
class Next {
 public:
  static Next stop(std::optional<std::string> alert = std::nullopt) {
    Next n(Kind::Stop);
    n.alert_ = std::move(alert);
    return n;
  }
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
  static Next done() { return Next(Kind::Done); }

 private:
  template <class>
  friend class Chain;
  enum class Kind { Stop, Send, OnMain, Done };
  explicit Next(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<std::string> alert_;
  std::vector<ChainRequest<State>> requests_;
  Step<State> step_;  // the join of a parallel send, or the main-thread step
};

// What a step sees: the state, the host's voice, and (on the main thread) the host itself.
template <class State>
class ChainContext {
 public:
  State& state;

  // Shown on the main thread after this step, in the order asked; the chain goes on.
  void alert(std::string text) { alerts_.push_back(std::move(text)); }
  // For steps that run on the main thread (Next::onMain): open a screen or a page, terminate.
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

  // Safe while requests or main-thread steps are in flight: they find the chain gone, and the host
  // hears nothing more from it.
  ~Chain() {
    std::shared_ptr<HttpTransport> transport;
    {
      std::lock_guard lock(core_->mutex);
      core_->destroyed = true;
      transport = std::move(core_->transport);
    }
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  Chain(Chain&&) = delete;
  Chain& operator=(Chain&&) = delete;

  // A new attempt, whose first step runs now on the calling thread. An attempt still in flight is
  // superseded: its replies are dropped (its own `ended` still comes once it is quiet).
  void start(Step<State> first) { Core::start(core_, std::move(first)); }

  // Reads the state between steps.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(core_->mutex);
    return std::forward<F>(f)(std::as_const(core_->state));
  }

 private:
  struct Attempt {
    int live = 0;  // requests and main-thread steps not yet come back
    bool stopped = false;
    bool endedReported = false;
  };
  // Branches of a parallel send with a join step; the join takes the slot of the step that sent.
  struct Group {
    int pending = 0;
    Step<State> join;
    std::shared_ptr<Group> parent;
  };
  using AttemptPtr = std::shared_ptr<Attempt>;
  using GroupPtr = std::shared_ptr<Group>;
  using Action = std::function<void()>;  // done after the lock is released, in order

  struct Core {
    Core(std::shared_ptr<HttpTransport> t, std::shared_ptr<ChainHost> h, State s)
        : transport(std::move(t)), host(std::move(h)), state(std::move(s)) {}

    std::mutex mutex;
    bool destroyed = false;
    std::shared_ptr<HttpTransport> transport;
    std::shared_ptr<ChainHost> host;
    State state;
    AttemptPtr current;

    static void start(const std::shared_ptr<Core>& self, Step<State> first) {
      std::vector<Action> actions;
      {
        std::lock_guard lock(self->mutex);
        if (self->destroyed) return;
        if (self->current) self->current->stopped = true;
        auto attempt = std::make_shared<Attempt>();
        self->current = attempt;
        run(self, attempt, nullptr, first, actions);
        checkEnded(self, attempt, actions);
      }
      for (auto& action : actions) action();
    }

    static void resume(const std::weak_ptr<Core>& weak, const AttemptPtr& attempt, const GroupPtr& group,
                       const std::function<Next<State>(ChainContext<State>&)>& step) {
      const auto self = weak.lock();
      if (!self) return;
      std::vector<Action> actions;
      {
        std::lock_guard lock(self->mutex);
        if (self->destroyed) return;
        --attempt->live;
        if (!attempt->stopped) run(self, attempt, group, step, actions);
        checkEnded(self, attempt, actions);
      }
      for (auto& action : actions) action();
    }

    static void run(const std::shared_ptr<Core>& self, const AttemptPtr& attempt, const GroupPtr& group,
                    const std::function<Next<State>(ChainContext<State>&)>& step, std::vector<Action>& actions) {
      ChainContext<State> context(self->state, *self->host);
      Next<State> next = step(context);
      for (auto& text : context.alerts_) actions.push_back(hostCall(self, [text](ChainHost& h) { h.alert(text); }));
      apply(self, attempt, group, std::move(next), actions);
    }

    static void apply(const std::shared_ptr<Core>& self, const AttemptPtr& attempt, const GroupPtr& group, Next<State> next,
                      std::vector<Action>& actions) {
      using Kind = typename Next<State>::Kind;
      switch (next.kind_) {
        case Kind::Stop:
          if (next.alert_) {
            actions.push_back(hostCall(self, [text = *next.alert_](ChainHost& h) { h.alert(text); }));
          }
          attempt->stopped = true;
          return;
        case Kind::Done:
          if (group && --group->pending == 0) run(self, attempt, group->parent, group->join, actions);
          return;
        case Kind::OnMain: {
          ++attempt->live;
          std::weak_ptr<Core> weak = self;
          actions.push_back([weak, attempt, group, step = std::move(next.step_)] {
            postToMain([weak, attempt, group, step] { resume(weak, attempt, group, step); });
          });
          return;
        }
        case Kind::Send:
          send(self, attempt, group, std::move(next), actions);
          return;
      }
    }

    static void send(const std::shared_ptr<Core>& self, const AttemptPtr& attempt, const GroupPtr& group, Next<State> next,
                     std::vector<Action>& actions) {
      std::vector<HttpRequest> built;
      for (auto& request : next.requests_) {
        auto body = request.build ? request.build(self->state) : std::nullopt;
        if (!body) {
          const Step<State> refused =
              request.refused ? request.refused : Step<State>([](ChainContext<State>&) { return Next<State>::stop(); });
          run(self, attempt, group, refused, actions);
          return;
        }
        built.push_back(makePostRequest(request.url, *body, request.timeout));
      }
      if (built.empty()) return apply(self, attempt, group, Next<State>::done(), actions);

      GroupPtr branchGroup = group;
      if (next.step_) {
        branchGroup = std::make_shared<Group>(Group{static_cast<int>(built.size()), std::move(next.step_), group});
      } else if (group) {
        group->pending += static_cast<int>(built.size()) - 1;  // each branch ends on its own
      }
      std::weak_ptr<Core> weak = self;
      for (std::size_t i = 0; i < built.size(); ++i) {
        ++attempt->live;
        actions.push_back([weak, transport = self->transport, attempt, branchGroup, request = std::move(built[i]),
                           handler = std::move(next.requests_[i].reply)]() mutable {
          if (!transport) return;
          std::string url = request.url;
          transport->post(std::move(request),
                          [weak, attempt, branchGroup, url = std::move(url), handler = std::move(handler)](HttpReply reply) {
                            resume(weak, attempt, branchGroup, [&](ChainContext<State>& context) {
                              logReply(url, reply);
                              return handler ? handler(context, reply) : Next<State>::done();
                            });
                          });
        });
      }
    }

    static void checkEnded(const std::shared_ptr<Core>& self, const AttemptPtr& attempt, std::vector<Action>& actions) {
      if (attempt->live > 0 || attempt->endedReported) return;
      attempt->endedReported = true;
      attempt->stopped = true;
      actions.push_back(hostCall(self, [](ChainHost& h) { h.ended(); }));
    }

    // Host calls run on the main thread, and only while the chain exists.
    static Action hostCall(const std::shared_ptr<Core>& self, std::function<void(ChainHost&)> call) {
      std::weak_ptr<Core> weak = self;
      return [weak, call = std::move(call)] {
        postToMain([weak, call] {
          const auto core = weak.lock();
          if (!core) return;
          std::shared_ptr<ChainHost> target;
          {
            std::lock_guard lock(core->mutex);
            if (core->destroyed) return;
            target = core->host;
          }
          call(*target);
        });
      };
    }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace dodar
