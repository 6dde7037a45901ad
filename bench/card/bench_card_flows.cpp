// Each card flow through the real pcscd and the card simulator: APDUs per flow, wall time, and
// how much of it is spent outside SCardTransmit (PC/SC session set-up and our own work).
// Starts and stops the card stack itself. Run with 2>/dev/null to keep the console lines out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/card/TimedReader.h"
#include "card/CardFlows.h"

namespace dodar {
namespace {

using Clock = std::chrono::steady_clock;
using bench::TimedReader;

// Runs one card flow per iteration on a single PC/SC reader wrapped in TimedReader and times each
// flow call. The counters are per iteration. own_ms is wall time minus transmit time minus setup
// time: for example, 120 ms wall, 80 ms transmit and 25 ms setup give 15 ms.
template <class Flow>
void runFlow(benchmark::State& state, Flow flow) {
  TimedReader reader(makePcscCardReader());
  Clock::duration wall{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = flow(reader);
    wall += Clock::now() - t0;
    // The first failed flow ends the run with an error, and no counters are set.
    if (!ok) {
      state.SkipWithError("flow failed: is the card stack up?");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  auto ms = [n](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
  state.counters["apdus"] = static_cast<double>(reader.timing.apdus) / n;
  state.counters["wall_ms"] = ms(wall);
  state.counters["transmit_ms"] = ms(reader.timing.transmit);
  state.counters["outside_transmit_ms"] = ms(wall - reader.timing.transmit);
  state.counters["pcsc_setup_ms"] = ms(reader.timing.setup);
  state.counters["own_ms"] = ms(wall - reader.timing.transmit - reader.timing.setup);
}

// Each flow gets fixed input codes, and a call counts as a success when its result converts to
// true.
void BM_authencationSign(benchmark::State& state) {
  runFlow(state, [](CardReader& r) { return static_cast<bool>(authencationSign(r, "ABC123")); });
}
void BM_authencationUser(benchmark::State& state) {
  runFlow(state, [](CardReader& r) { return static_cast<bool>(authencationUser(r, "550315", "2030", "5678")); });
}
void BM_authencationCert(benchmark::State& state) {
  runFlow(state, [](CardReader& r) { return static_cast<bool>(authencationCert(r, "1234")); });
}
void BM_readVAVUser(benchmark::State& state) {
  runFlow(state, [](CardReader& r) { return static_cast<bool>(readVAVUser(r, std::string("1234"))); });
}

BENCHMARK(BM_authencationSign)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_authencationUser)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_authencationCert)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_readVAVUser)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Copies the build-time simulator and wait settings into the environment, then runs the card-stack
// script with args and returns the status from system().
int cardStack(const std::string& args) {
  ::setenv("DODAR_CARD_SIM", DODAR_CARD_SIM, 1);
  ::setenv("DODAR_CARD_WAIT", DODAR_CARD_WAIT, 1);
  return std::system((std::string(DODAR_SOURCE_DIR) + "/scripts/card-stack " + args).c_str());
}

}  // namespace
}  // namespace dodar

// Flags are parsed before the stack starts. If the start fails, no benchmark runs and the exit
// code is 1. Otherwise the status of the stop command decides the exit code.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (dodar::cardStack(std::string("start --persona ") + DODAR_SOURCE_DIR + "/sim/card/personas/yamada-taro.persona") != 0)
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return dodar::cardStack("stop") == 0 ? 0 : 1;
}
