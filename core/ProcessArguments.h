#pragma once
// The process's own copy of its command line. The launch URL carries PINs and access codes, and
// any local user can read a process's argument area (/proc/<pid>/cmdline, ps): the arguments are
// copied out, then overwritten where they were, before anything reads them as URLs.
#include <string>
#include <vector>

namespace dodar {

class ProcessArguments {
 public:
  // Copies argv[0..argc) and overwrites every byte of argv[1..argc) with NUL; the program name
  // stays, so the process list still names the program.
  ProcessArguments(int argc, char** argv);
  ProcessArguments(const ProcessArguments&) = delete;
  ProcessArguments& operator=(const ProcessArguments&) = delete;

  // The copy in the argc/argv form a toolkit takes by reference; it may reorder or drop entries,
  // so both stay owned here for the life of the process.
  int& count() { return count_; }
  char** values() { return pointers_.data(); }

 private:
  std::vector<std::string> copies_;
  std::vector<char*> pointers_;
  int count_ = 0;
};

}  // namespace dodar
