// Waits until the PC/SC service sees a card in (or gone from) a reader; used by scripts/card-stack.
#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes two calls: the first asks for the buffer size, and the second fills the buffer with
// NUL-terminated names followed by one more NUL. Any failure, or having no readers, gives an empty
// list.
std::vector<std::string> readers(SCARDCONTEXT ctx) {
  DWORD size = 0;
  std::vector<std::string> out;
  if (SCardListReaders(ctx, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0) return out;
  std::string names(size, '\0');
  if (SCardListReaders(ctx, nullptr, names.data(), &size) != SCARD_S_SUCCESS) return out;
  // For example, "A\0B\0\0" yields {"A", "B"}, and the loop stops at the empty name.
  for (std::size_t pos = 0; pos < names.size() && names[pos] != '\0';) {
    std::size_t end = names.find('\0', pos);
    out.push_back(names.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace

// Exits with 0 when the wanted state is seen (with --list, any state), 1 on timeout and 2 on a bad
// argument.
int main(int argc, char** argv) {
  int index = 0;
  bool wantPresent = true;
  bool list = false;
  long timeoutMs = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reader" && i + 1 < argc) index = std::atoi(argv[++i]);
    else if (a == "--present") wantPresent = true;
    else if (a == "--absent") wantPresent = false;
    else if (a == "--list") list = true;
    else if (a == "--timeout-ms" && i + 1 < argc) timeoutMs = std::atol(argv[++i]);
    else {
      std::fprintf(stderr, "usage: dodar-card-wait [--reader N] [--present|--absent|--list] [--timeout-ms N]\n");
      return 2;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Makes a new context each round, so a PC/SC service that starts or restarts during the wait
    // is picked up.
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const auto names = readers(ctx);
    // If the reader index is beyond the listed readers, waits 50 ms and looks again until the
    // deadline.
    if (static_cast<std::size_t>(index) >= names.size()) {
      SCardReleaseContext(ctx);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    SCARD_READERSTATE state;
    std::memset(&state, 0, sizeof state);
    state.szReader = names[static_cast<std::size_t>(index)].c_str();
    // UNAWARE makes the first call return the current state at once.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      const LONG rv = SCardGetStatusChange(ctx, static_cast<DWORD>(left), &state, 1);
      if (rv != SCARD_S_SUCCESS) break;
      const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
      if (list) {
        std::printf("%s: %s\n", state.szReader, present ? "card" : "empty");
        SCardReleaseContext(ctx);
        return 0;
      }
      if (present == wantPresent) {
        SCardReleaseContext(ctx);
        return 0;
      }
      // Feeding the seen state back makes the next call block until the state changes or the
      // remaining time runs out.
      state.dwCurrentState = state.dwEventState;
    }
    SCardReleaseContext(ctx);
  }
  std::fprintf(stderr, "dodar-card-wait: timed out waiting for the card to be %s in reader %d\n",
               wantPresent ? "present" : "absent", index);
  return 1;
}
