/*
 * Writes log lines to stderr and to an optional sink under one process-wide mutex, and hides the
 * values of the key1 to key5 parameters in text that is bound for the log.
 */
#include "app/Log.h"

#include <array>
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

constexpr std::array<std::string_view, 5> kSecretParams{"key1", "key2", "key3", "key4", "key5"};

}  // namespace

void logLine(std::string_view line) {
  std::lock_guard lock(logMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // The sink is called with the mutex still held, so a sink must not call logLine itself.
  if (auto& sink = sinkStorage()) sink(line);
}

void setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  sinkStorage() = std::move(sink);
}

// Every non-empty secret becomes the same four stars, so its length is not shown; an empty one
// stays empty.
std::string maskSecret(std::string_view secret) { return secret.empty() ? std::string() : std::string("****"); }

std::string maskUrlSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A parameter starts at the beginning of the text or after one of the separators.
    const bool atItemStart = i == 0 || text[i - 1] == '?' || text[i - 1] == '&' || text[i - 1] == '/';
    bool masked = false;
    if (atItemStart) {
      for (auto name : kSecretParams) {
        // The '=' must follow the name directly, so "key11=x" is not taken for key1, while
        // "?key4=1234&tid=T" becomes "?key4=****&tid=T".
        if (text.substr(i, name.size()) == name && i + name.size() < text.size() && text[i + name.size()] == '=') {
          std::size_t end = text.find_first_of("&?#", i + name.size() + 1);
          if (end == std::string_view::npos) end = text.size();
          out.append(name);
          out.push_back('=');
          out.append(maskSecret(text.substr(i + name.size() + 1, end - i - name.size() - 1)));
          i = end;
          masked = true;
          break;
        }
      }
    }
    if (!masked) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace dodar
