#pragma once
// What every fuzz target shares: a console capture, a recording alert presenter, a fresh session
// per input, secrets the input cannot contain, and a check that stops the run with a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Services.h"

namespace dodar::fuzz {

// A finding that no sanitizer would see (a wrong result, a PIN on the console): prints why and
// aborts, so libFuzzer saves the input as a crash.
[[noreturn]] void fail(std::string_view why, std::string_view detail = {});
inline void require(bool condition, std::string_view why, std::string_view detail = {}) {
  if (!condition) fail(why, detail);
}

class RecordingAlerts : public AlertPresenter {
 public:
  void present(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

// Per input: the session back to its initial values, the console captured, alerts recorded.
// Everything here runs on the one fuzzing thread.
class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  const std::vector<std::string>& lines() const { return *lines_; }
  const std::vector<std::string>& alerts() const { return alerts_->texts; }
  bool consoleContains(std::string_view text) const;

 private:
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingAlerts> alerts_ = std::make_shared<RecordingAlerts>();
};

// A secret of `length` letters and digits drawn from a hash of the whole input: the input cannot
// carry it (nor the fuzzer learn it from a comparison), so wherever it shows up it came from the
// secret and nowhere else.
std::string secretFor(std::span<const std::uint8_t> input, std::size_t length, std::uint64_t salt = 0);

// True when some console line holds `secret` whole or a piece of it of 2 * window - 1 characters.
bool consoleShowsPieceOf(const Harness& harness, std::string_view secret, std::size_t window = 8);

inline std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace dodar::fuzz
