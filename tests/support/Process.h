#pragma once
// A child process for tests: started with arguments and extra environment, its stderr collected
// on a reader thread, stopped (SIGTERM, then SIGKILL) when the owner goes away.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dodar::test {

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits until a line of the child's stderr contains the text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  std::string output() const;
  // Waits for the child to exit; its exit status, or nothing on time-out.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  void terminate();
  // SIGKILL, as a crash: the child cleans nothing up.
  void kill();

 private:
  struct State;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::shared_ptr<State> state_;
};

// A fresh private directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace dodar::test
