// The entry screen's checks over a long paste: a participant may paste anything into a field, and
// the check runs on the main thread at every press of "next", so it must stay linear in the length.
#include <benchmark/benchmark.h>

#include <string>

#include "core/UserInfoChecks.h"

namespace {

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

// Hyphens in the telephone number: the first press of "next" takes them out.
void BM_TelephoneHyphens(benchmark::State& state) {
  const std::string tel = repeated("03-", static_cast<std::size_t>(state.range(0)));
  const dodar::UserInfoEntry entry{"ヤマダ", "a@b.jp", tel, "VAV123456"};
  for (auto _ : state) benchmark::DoNotOptimize(dodar::checkUserInfoEntry(entry, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(tel.size()));
}
BENCHMARK(BM_TelephoneHyphens)->Arg(8 << 10)->Arg(128 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Plain and ideographic spaces in the reading, taken out before the katakana match.
void BM_KanaSpaces(benchmark::State& state) {
  const std::string kana = repeated("ア \u3000", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(dodar::isFullWidthKatakana(kana));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kana.size()));
}
BENCHMARK(BM_KanaSpaces)->Arg(8 << 10)->Arg(128 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
