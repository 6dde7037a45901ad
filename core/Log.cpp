#include "core/Log.h"

#include <cstdio>
#include <mutex>

namespace dodar {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

LogSink& sinkStorage() {
  static LogSink sink;
  return sink;
}

}  // namespace

void logLine(std::string_view line) {
  std::lock_guard lock(logMutex());
  // The console is best effort: with stderr closed or full there is no one left to tell.
  static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
  static_cast<void>(std::fputc('\n', stderr));
  static_cast<void>(std::fflush(stderr));
  if (auto& sink = sinkStorage()) sink(line);
}

void setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  sinkStorage() = std::move(sink);
}

std::string maskSecret(std::string_view secret) {
  return secret.empty() ? std::string() : std::string("****");
}

}  // namespace dodar
