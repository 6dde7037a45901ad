/*
 * Provides the shared fuzz-target support. fail reports a finding through the sanitizer's summary
 * channel and then aborts. Harness resets the shared session, captures log lines and records
 * alerts for the lifetime of one input, and its destructor undoes all of this. secretFor and
 * consoleShowsPieceOf work as a pair: the first makes a secret that the input cannot contain, and
 * the second searches the captured lines for pieces of it.
 */
#include "tests/fuzz/FuzzSupport.h"

#include <sanitizer/common_interface_defs.h>

#include <cstdlib>

#include "core/Log.h"
#include "core/SessionState.h"

namespace dodar::fuzz {

void fail(std::string_view why, std::string_view detail) {
  // Through the sanitizer's report channel: libFuzzer keeps it open when it silences the console.
  std::string report = "FUZZ FINDING: " + std::string(why);
  // Only the first 4000 characters of the detail are reported.
  if (!detail.empty()) report += "\n" + std::string(detail.substr(0, 4000));
  __sanitizer_report_error_summary(report.c_str());
  // Aborting makes libFuzzer save the current input as a crash.
  std::abort();
}

Harness::Harness() {
  SessionState::shared().reset();
  // The lambda holds its own shared_ptr to the vector, so the sink stays valid even if it is
  // called after the harness is gone.
  auto lines = lines_;
  setLogSink([lines](std::string_view line) { lines->emplace_back(line); });
  services::setAlertPresenter(alerts_);
}

Harness::~Harness() {
  setLogSink({});
  services::setAlertPresenter(nullptr);
  SessionState::shared().reset();
}

bool Harness::consoleContains(std::string_view text) const {
  for (const auto& line : *lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string secretFor(std::span<const std::uint8_t> input, std::size_t length, std::uint64_t salt) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  // The salt enters the seed, so different salts give unrelated secrets for the same input.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ salt;  // FNV-1a
  for (auto b : input) h = (h ^ b) * 0x100000001b3ULL;
  std::string out;
  out.reserve(length);
  // h is mixed again for every character, so each one depends on the whole input. The alphabet
  // leaves out I, O, l, 0 and 1, which gives 57 symbols.
  for (std::size_t i = 0; i < length; ++i) {
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    out.push_back(kAlphabet[h % kAlphabet.size()]);
  }
  return out;
}

bool consoleShowsPieceOf(const Harness& harness, std::string_view secret, std::size_t window) {
  if (secret.empty()) return false;
  if (secret.size() < window) return harness.consoleContains(secret);
  // Windows side by side, and the last one: any piece of 2 * window - 1 characters holds one.
  for (std::size_t i = 0; i + window <= secret.size(); i += window) {
    if (harness.consoleContains(secret.substr(i, window))) return true;
  }
  return harness.consoleContains(secret.substr(secret.size() - window));
}

}  // namespace dodar::fuzz
