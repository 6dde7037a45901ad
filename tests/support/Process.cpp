/*
 * ChildProcess starts a program with fork and execv. The child's stderr goes through a pipe, and
 * stdin and stdout go to /dev/null. A reader thread appends the pipe's bytes to a shared buffer
 * under a mutex and signals a condition variable, which waitForOutput waits on. waitForExit polls
 * waitpid and caches the status, and terminate and kill build on it. The destructor terminates the
 * child, then joins the reader, which ends once the pipe reports end of file. TempDir makes a
 * unique directory and removes it recursively when destroyed.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace dodar::test {

struct ChildProcess::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::string output;
  bool eof = false;
  std::thread reader;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : state_(std::make_shared<State>()) {
  int fds[2];
  // On failure this returns before forking, so no reader thread is started and the destructor
  // finds nothing to join.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDERR_FILENO);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; the parent then sees exit status 127.
    _exit(127);
  }
  // The parent drops its write end so that the reader's read returns 0 once the child closes
  // stderr.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  // The thread holds its own shared_ptr, so the buffer and condition variable stay alive however
  // the thread and the object end.
  auto state = state_;
  const int readFd = fds[0];
  state_->reader = std::thread([state, readFd] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(readFd, buf, sizeof buf);
      // Zero means end of file; a negative value is a read error, and both end the thread.
      if (n <= 0) break;
      std::lock_guard lock(state->mutex);
      state->output.append(buf, static_cast<std::size_t>(n));
      state->cv.notify_all();
    }
    close(readFd);
    std::lock_guard lock(state->mutex);
    state->eof = true;
    state->cv.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  terminate();
  if (state_->reader.joinable()) state_->reader.join();
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Returns false if the text has not appeared by the timeout.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->output.find(text) != std::string::npos; });
}

std::string ChildProcess::output() const {
  std::lock_guard lock(state_->mutex);
  return state_->output;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A death by signal becomes 128 plus the signal number, so SIGTERM (15) gives 143.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::terminate() {
  // Does nothing if no child was started or its exit is already recorded.
  if (pid_ <= 0 || exitStatus_) return;
  ::kill(pid_, SIGTERM);
  // If SIGTERM does not end the child within 5 s, it is sent SIGKILL.
  if (!waitForExit(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    waitForExit(std::chrono::seconds(5));
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || exitStatus_) return;
  ::kill(pid_, SIGKILL);
  waitForExit(std::chrono::seconds(5));
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dodar-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty, and the destructor removes
  // nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace dodar::test
