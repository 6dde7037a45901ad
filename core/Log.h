#pragma once
// The application's console: one line per call to stderr, serialised so lines from the card
// worker, the HTTP workers and the main thread never interleave.
#include <functional>
#include <string>
#include <string_view>

namespace dodar {

void logLine(std::string_view line);

// Joins the pieces with no separator, like the console lines of the original application.
template <class... Parts>
void log(const Parts&... parts) {
  std::string line;
  (line.append(std::string_view(parts)), ...);
  logLine(line);
}

// Replaces a secret (PIN, access code) for the console. Empty stays empty so that "not given" and
// "given" remain distinguishable in support logs.
std::string maskSecret(std::string_view secret);

// Test hook: every line also goes to this sink (empty function removes it). Thread-safe.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);

}  // namespace dodar
