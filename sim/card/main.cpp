// Individual Number Card simulator: a client of vsmartcard-vpcd's TCP port, so the real pcscd
// sees a card in "Virtual PCD 00 0N". See README.md for the options and controls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "sim/card/CardModel.h"
#include "sim/card/Persona.h"
#include "sim/card/TestCerts.h"

using dodar::sim::Bytes;

namespace {

// Set from signal handlers; only lock-free atomics are safe there.
volatile std::sig_atomic_t gStop = 0;
// Raised by SIGUSR1; the loop clears it, marks the card removed and drops the connection.
volatile std::sig_atomic_t gPull = 0;
// Raised by SIGUSR2; the loop clears it and starts connecting again.
volatile std::sig_atomic_t gInsert = 0;

// Only stores flags; all the work happens in the main loop. Every registered signal other than the
// two user signals sets gStop.
void onSignal(int sig) {
  if (sig == SIGUSR1) gPull = 1;
  else if (sig == SIGUSR2) gInsert = 1;
  else gStop = 1;
}

// A port of zero means it is derived from the reader. Zero in removeAfter or delayMs turns that
// feature off.
struct Options {
  std::string persona;
  std::string host = "127.0.0.1";
  int reader = 0;
  int port = 0;
  std::string pkiDir;
  long removeAfter = 0;
  int delayMs = 0;
  bool startRemoved = false;
  bool mute = false;
  bool verbose = false;
  int connectTimeoutMs = 10000;
  // Pairs of command prefix and forced status word, handed to the card in command-line order.
  std::vector<std::pair<Bytes, std::uint16_t>> faults;
  std::vector<std::pair<dodar::sim::CardPin, int>> tries;
  std::optional<std::uint16_t> emptyVerify;
};

void usage() {
  std::fprintf(stderr,
               "usage: dodar-card-sim --persona FILE [--reader 0|1] [--port N] [--host ADDR]\n"
               "         [--pki-dir DIR] [--remove-after N] [--delay-ms N] [--fail-apdu HEX=SW]...\n"
               "         [--unknown-card] [--start-removed] [--mute] [--connect-timeout-ms N] [--verbose]\n"
               "         [--tries user|sign|entry=N]... [--empty-verify SW]\n"
               "signals: SIGUSR1 pulls the card, SIGUSR2 inserts it, SIGTERM/SIGINT end the simulator\n");
}

// The digit count must be even, and each pair must parse completely. "6A82" gives {0x6A, 0x82},
// while "6A8" or "6AZ2" give no value; an empty string gives an empty vector.
std::optional<Bytes> parseHex(const std::string& s) {
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = s.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Flags are read left to right, and a repeated flag overrides the earlier one, except --fail-apdu,
// --unknown-card and --tries, which accumulate. Returns false on a malformed value, an unknown
// flag or a bad final setting, and --help exits at once with status 0.
bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag at the end gets an empty string, so a lone trailing "--persona" leaves persona empty
    // and fails the final check. Numeric flags parse through atoi, where non-numeric text gives 0.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) return {};
      return argv[++i];
    };
    if (a == "--persona") o.persona = value();
    else if (a == "--reader") o.reader = std::atoi(value().c_str());
    else if (a == "--port") o.port = std::atoi(value().c_str());
    else if (a == "--host") o.host = value();
    else if (a == "--pki-dir") o.pkiDir = value();
    else if (a == "--remove-after") o.removeAfter = std::atol(value().c_str());
    else if (a == "--delay-ms") o.delayMs = std::atoi(value().c_str());
    else if (a == "--connect-timeout-ms") o.connectTimeoutMs = std::atoi(value().c_str());
    else if (a == "--start-removed") o.startRemoved = true;
    else if (a == "--mute") o.mute = true;
    else if (a == "--verbose") o.verbose = true;
    else if (a == "--unknown-card") o.faults.emplace_back(Bytes{0x00, 0xA4, 0x04}, 0x6A82);
    else if (a == "--fail-apdu") {
      const std::string arg = value();
      const auto eq = arg.find('=');
      // Without '=' both parts stay empty and the argument is rejected, and the status word must
      // be exactly two bytes.
      auto prefix = eq == std::string::npos ? std::nullopt : parseHex(arg.substr(0, eq));
      auto word = eq == std::string::npos ? std::nullopt : parseHex(arg.substr(eq + 1));
      if (!prefix || !word || word->size() != 2) {
        std::fprintf(stderr, "bad --fail-apdu %s (want HEXPREFIX=SW, e.g. 00A4020C020005=6A82)\n", arg.c_str());
        return false;
      }
      // Big-endian: "6A82" becomes 0x6A << 8 | 0x82 = 0x6A82.
      o.faults.emplace_back(*prefix, static_cast<std::uint16_t>(((*word)[0] << 8) | (*word)[1]));
    } else if (a == "--tries") {
      const std::string arg = value();
      const auto eq = arg.find('=');
      const std::string kind = arg.substr(0, eq);
      std::optional<dodar::sim::CardPin> pin;
      if (kind == "user") pin = dodar::sim::CardPin::user;
      if (kind == "sign") pin = dodar::sim::CardPin::sign;
      if (kind == "entry") pin = dodar::sim::CardPin::entry;
      // The kind is the text before '=', so "user", "user=" and "pin=3" are all rejected. The
      // count is not checked: "user=x" sets 0 through atoi.
      if (!pin || eq == std::string::npos || eq + 1 >= arg.size()) {
        std::fprintf(stderr, "bad --tries %s (want user|sign|entry=N)\n", arg.c_str());
        return false;
      }
      o.tries.emplace_back(*pin, std::atoi(arg.c_str() + eq + 1));
    } else if (a == "--empty-verify") {
      auto word = parseHex(value());
      if (!word || word->size() != 2) {
        std::fprintf(stderr, "bad --empty-verify (want a status word, e.g. 6A86)\n");
        return false;
      }
      o.emptyVerify = static_cast<std::uint16_t>(((*word)[0] << 8) | (*word)[1]);
    } else if (a == "--help" || a == "-h") {
      usage();
      std::exit(0);
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return false;
    }
  }
  if (o.persona.empty() || (o.reader != 0 && o.reader != 1)) return false;
  // Reader 0 defaults to port 35963 and reader 1 to 35964.
  if (o.port == 0) o.port = 35963 + o.reader;
  return true;
}

// Move-only owner of a descriptor. A moved-from object holds -1, so each descriptor is closed
// once, and close() can be called repeatedly.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Blocking IPv4 connect, where the host must be a numeric address because inet_pton does no name
// lookup. Any failure returns an invalid Socket, and the socket already created closes when s goes
// out of scope. TCP_NODELAY sends each small answer without waiting.
Socket connectTo(const Options& o) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  if (!s.valid()) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) return Socket();
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Socket();
  int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Reads exactly n bytes; false on end of stream or error.
bool readExact(int fd, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // A signal interrupting recv is retried; r == 0 (the peer closed) or any other error ends the
    // read.
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
  // Delayed ACKs would hold every answer back by tens of milliseconds.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  return true;
}

// One write per message: a split length/payload would wait for the peer's delayed ACK.
bool sendMessage(int fd, const Bytes& payload) {
  // The frame is a 2-byte big-endian length followed by the payload, e.g. the answer 90 00 goes
  // out as 00 02 90 00. MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE.
  Bytes msg{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size() & 0xFF)};
  msg.insert(msg.end(), payload.begin(), payload.end());
  std::size_t sent = 0;
  while (sent < msg.size()) {
    const ssize_t w = ::send(fd, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

std::string hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    s += buf;
  }
  return s;
}

// The console shows commands, but never the PIN bytes of a VERIFY.
std::string describeCommand(const Bytes& apdu) {
  // INS 0x20 is VERIFY, shown as CLA INS P1 P2 only; a 4-byte VERIFY without PIN data is printed
  // whole.
  if (apdu.size() > 4 && apdu[1] == 0x20) return hex(Bytes(apdu.begin(), apdu.begin() + 4)) + " <pin>";
  return hex(apdu);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    usage();
    return 2;
  }
  std::string error;
  auto persona = dodar::sim::loadPersona(o.persona, error);
  if (!persona) {
    std::fprintf(stderr, "dodar-card-sim: %s: %s\n", o.persona.c_str(), error.c_str());
    return 2;
  }
  dodar::sim::PersonaCerts certs;
  try {
    // An empty pkiDir means no cache, so each start makes a new CA and new certificates.
    certs = dodar::sim::makePersonaCerts(*persona, o.pkiDir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dodar-card-sim: %s\n", e.what());
    return 1;
  }
  dodar::sim::CardModel card(*persona, certs.auth, certs.sign);
  // These overrides come after construction, so they take precedence over the persona file's
  // counters.
  for (auto& [prefix, word] : o.faults) card.addFault(prefix, word);
  for (auto& [pin, n] : o.tries) card.setTriesLeft(pin, n);
  if (o.emptyVerify) card.setEmptyVerifyAnswer(*o.emptyVerify);

  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll() must wake up for a control signal
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);

  std::fprintf(stderr, "dodar-card-sim: persona %s (%s) on reader %d, port %d\n", persona->id.c_str(),
               persona->auth_cn.c_str(), o.reader, o.port);
  // While false, no connection is held and the loop only polls the flags every 20 ms.
  bool inserted = !o.startRemoved;
  bool poweringUp = false;  // a power-on or reset came; the ATR request that follows completes it
  long apdus = 0;
  Socket sock;
  // Start of the current wait for the reader. It is refreshed while the card is removed and while
  // connected, so the connect timeout counts only time spent failing to connect.
  auto lastConnected = std::chrono::steady_clock::now();
  while (!gStop) {
    if (gPull) {
      gPull = 0;
      inserted = false;
      if (sock.valid()) std::fprintf(stderr, "dodar-card-sim: card pulled\n");
      sock.close();
    }
    if (gInsert) {
      gInsert = 0;
      inserted = true;
    }
    if (!inserted) {
      lastConnected = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (!sock.valid()) {
      sock = connectTo(o);
      if (!sock.valid()) {
        const auto waited = std::chrono::steady_clock::now() - lastConnected;
        // With the default 10000 ms and 20 ms pauses, this allows roughly 500 attempts before the
        // simulator exits with status 1.
        if (waited > std::chrono::milliseconds(o.connectTimeoutMs)) {
          std::fprintf(stderr, "dodar-card-sim: no virtual reader on port %d\n", o.port);
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // Each new connection counts as a fresh insertion: the command counter and the card state
      // start over.
      apdus = 0;
      card.powerOn();
      std::fprintf(stderr, "dodar-card-sim: card inserted\n");
    }
    lastConnected = std::chrono::steady_clock::now();
    pollfd pfd{sock.get(), POLLIN, 0};
    // The 100 ms timeout bounds how long a flag waits unnoticed. A signal interrupts poll, which
    // then returns -1 and is treated like a timeout.
    const int ready = ::poll(&pfd, 1, 100);
    if (ready <= 0) continue;
    std::uint8_t head[2];
    Bytes payload;
    bool ok = readExact(sock.get(), head, 2);
    if (ok) {
      // The header is big-endian, e.g. 00 05 means five payload bytes; a zero length skips the
      // second read.
      payload.resize((std::size_t{head[0]} << 8) | head[1]);
      ok = payload.empty() || readExact(sock.get(), payload.data(), payload.size());
    }
    if (!ok) {
      // The reader side went away (pcscd stopped); keep trying for a while, then give up.
      std::fprintf(stderr, "dodar-card-sim: virtual reader closed the connection\n");
      // The next round reconnects; if that keeps failing past connectTimeoutMs, the simulator
      // exits.
      sock.close();
      continue;
    }
    // One-byte messages are reader control codes rather than commands and are not counted.
    if (payload.size() == 1) {
      switch (payload[0]) {
        case 0x00:  // power off
          card.powerOn();
          break;
        case 0x01:  // power on
        case 0x02:  // reset
          card.powerOn();
          poweringUp = true;
          break;
        case 0x04:
          // The reader asks for the ATR both to see whether a card is there and to finish a
          // power-up. A mute card is seen but never powers up: the reader driver refuses an ATR
          // longer than the 33 bytes ISO 7816-3 allows, and the daemon reports the card unpowered.
          if (o.mute && poweringUp) {
            if (o.verbose) std::fprintf(stderr, "dodar-card-sim: mute: power-up fails\n");
            sendMessage(sock.get(), Bytes(40, 0x3B));
          } else {
            sendMessage(sock.get(), dodar::sim::CardModel::atr());
          }
          poweringUp = false;
          break;
        default:
          break;
      }
      continue;
    }
    if (payload.empty()) continue;
    ++apdus;
    // Counts commands on this connection only. With --remove-after 3, the first two are answered,
    // the third gets no answer, the connection closes, and the card stays out until SIGUSR2.
    if (o.removeAfter > 0 && apdus == o.removeAfter) {
      std::fprintf(stderr, "dodar-card-sim: card pulled at command %ld: %s\n", apdus, describeCommand(payload).c_str());
      sock.close();
      inserted = false;
      continue;
    }
    // The delay comes before every processed command, so each answer is at least delayMs late.
    if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    const Bytes answer = card.process(payload);
    // Prints only the status word, the last two bytes of the answer.
    if (o.verbose)
      std::fprintf(stderr, "dodar-card-sim: %ld > %s < %s\n", apdus, describeCommand(payload).c_str(),
                   hex(Bytes(answer.end() - 2, answer.end())).c_str());
    // A failed send drops the connection; the next round reconnects and powers the card on again.
    if (!sendMessage(sock.get(), answer)) sock.close();
  }
  std::fprintf(stderr, "dodar-card-sim: stopped\n");
  return 0;
}
