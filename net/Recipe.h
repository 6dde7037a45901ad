#pragma once
// What every server recipe uses besides the runner: the configuration, the way a request is made
// and what its refusal means, stops with a message, and the session values going in and out.
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/Common.h"
#include "core/SessionState.h"
#include "net/Chain.h"

namespace dodar::recipe {

const Common& COMMON();  // NOLINT(readability-identifier-naming): the screens' member name

inline std::string orNil(const OptText& v) {
  return v ? *v : std::string("nil");
}

// Mode "8" as the attempt's session values have it.
inline bool familyLink(const SessionValues& session) {
  return session.AUTHFLG == "8";
}

template <class State>
Next<State> stopWith(std::string_view alert, std::string_view result = {}) {
  return Next<State>::stop(std::string(alert) + std::string(result));
}

// A request of a recipe; a value that cannot be sent stops the attempt with refusedAlert, so the
// participant learns that the step did not happen.
template <class State>
ChainRequest<State> call(std::string url, std::chrono::seconds timeout,
                         std::function<std::optional<MultipartRequest>(State&)> build,
                         std::function<Next<State>(ChainContext<State>&, const HttpReply&)> reply,
                         std::string_view refusedAlert) {
  return {std::move(url), timeout, std::move(build), std::move(reply),
          [alert = std::string(refusedAlert)](ChainContext<State>&) { return stopWith<State>(alert); }};
}

// The one place a chain writes the process-wide session: the values it took when its attempt
// started, changed as the attempt went, are handed back together on the main thread.
void handBack(const SessionValues& values, std::initializer_list<OptText SessionValues::*> texts,
              std::initializer_list<OptInt SessionValues::*> numbers = {});

}  // namespace dodar::recipe
