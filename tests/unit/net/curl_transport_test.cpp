// The libcurl transport against loopback sockets that refuse or never answer: failures come back
// as values, handlers may post from inside, and destruction with transfers in flight is clean.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/HttpTransport.h"
#include "tests/support/Process.h"

namespace dodar {
namespace {

// A loopback TCP socket; listening ones complete the handshake in the kernel and then say nothing.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
  }
  ~LoopbackSocket() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/app/api/check_regist.php"; }
  // Takes the next client's connection (and keeps it open, saying nothing); false when none
  // comes within 20 s.
  bool accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> accepted_;
};

// The threads of this process, for a test that waits for one to end.
std::size_t threadCount() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

struct Replies {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<HttpReply> replies;

  void add(HttpReply r) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(r));
    cv.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return replies.size() >= n; });
  }
};

HttpRequest request(const std::string& url, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  HttpRequest r;
  r.url = url;
  r.headers = {{"Content-Type", "multipart/form-data; charset=UTF-8; boundary=*****"}};
  r.body = Bytes{'-', '-', '*', '*', '*', '*', '*', '-', '-', '\r', '\n'};
  r.timeout = timeout;
  return r;
}

// Destroys the transport on a thread of its own and waits for that, at most the limit; how long it
// took, or nothing when it had not returned by then (it is then released and waited for).
std::optional<std::chrono::steady_clock::duration> destroyWithin(
    std::shared_ptr<HttpTransport> transport, std::chrono::seconds limit, const std::function<void()>& release = [] {}) {
  std::promise<std::chrono::steady_clock::duration> took;
  auto future = took.get_future();
  std::thread destroyer([&took, transport = std::move(transport)]() mutable {
    const auto start = std::chrono::steady_clock::now();
    transport.reset();
    took.set_value(std::chrono::steady_clock::now() - start);
  });
  const bool returned = future.wait_for(limit) == std::future_status::ready;
  if (!returned) release();
  destroyer.join();
  if (!returned) return std::nullopt;
  return future.get();
}

std::string milliseconds(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

TEST(CurlTransport, RefusedConnectionIsAFailureAndHandlersMayPostAgain) {
  std::string url;
  {
    LoopbackSocket closed(false);  // bound but not listening: connections are refused
    url = closed.url();
  }
  auto transport = makeCurlTransport(CurlTransportOptions{});
  Replies replies;
  transport->post(request(url), [&, url](HttpReply first) {
    replies.add(std::move(first));
    transport->post(request(url), [&](HttpReply second) { replies.add(std::move(second)); });
  });
  ASSERT_TRUE(replies.waitFor(2));
  for (const auto& r : replies.replies) {
    EXPECT_FALSE(r.transferred);
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(CurlTransport, SilentServerTimesOut) {
  LoopbackSocket silent(true);
  auto transport = makeCurlTransport(CurlTransportOptions{});
  Replies replies;
  transport->post(request(silent.url(), std::chrono::seconds(1)), [&](HttpReply r) { replies.add(std::move(r)); });
  ASSERT_TRUE(replies.waitFor(1));
  EXPECT_FALSE(replies.replies[0].transferred);
  // Whichever limit ends it (the TLS handshake's or the idle one), it is told as a time-out.
  EXPECT_EQ(replies.replies[0].error.rfind("Operation timed out", 0), 0u) << replies.replies[0].error;
}

TEST(CurlTransport, DestroyedWithTransfersInFlight) {
  LoopbackSocket silent(true);
  auto replies = std::make_shared<Replies>();
  {
    auto transport = makeCurlTransport(CurlTransportOptions{});
    for (int i = 0; i < 3; ++i)
      transport->post(request(silent.url(), std::chrono::seconds(60)), [replies](HttpReply r) { replies->add(std::move(r)); });
    // In flight: every transfer has its connection, and the server says nothing.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(silent.accept()) << "connection " << i;
    const auto took = destroyWithin(std::move(transport), std::chrono::seconds(5));
    ASSERT_TRUE(took) << "the transport waited for the silent server";
    std::cout << "[ measure  ] destroyed during three TLS handshakes in " << milliseconds(*took) << std::endl;
  }
  // Every handler either got a failure or was dropped; none runs later.
  std::lock_guard lock(replies->mutex);
  for (const auto& r : replies->replies) EXPECT_FALSE(r.transferred);
}

// A host-name lookup that does not come back: for a single-label name the resolver first reads the
// host-alias file that HOSTALIASES names, and that file is a pipe that a silent writer holds open.
class HeldLookup {
 public:
  HeldLookup() : path_(dir_.path() + "/host.aliases") {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(::setenv("HOSTALIASES", path_.c_str(), 1), 0);  // before any resolver thread starts
    // Once released, the lookup asks the name servers, briefly: the thread left behind ends soon.
    EXPECT_EQ(::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1), 0);
  }
  ~HeldLookup() { release(); }
  HeldLookup(const HeldLookup&) = delete;
  HeldLookup& operator=(const HeldLookup&) = delete;

  static constexpr const char* kHost = "dodar-held-lookup";

  // Waits until a lookup has opened the pipe (a writer may open it only then) and holds it.
  bool waitUntilHeld() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls for the reader, orders nothing
    return writer_ >= 0;
  }
  // Lets every lookup go on: the pipe is gone for later reads, and the one reading now sees its end.
  void release() {
    ::unlink(path_.c_str());
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  test::TempDir dir_;
  std::string path_;
  int writer_ = -1;
};

TEST(CurlTransport, DestroyedWhileAHostNameLookupHangs) {
  std::thread([] {}).join();  // a sanitizer starts a helper thread of its own with the first one
  const std::size_t threadsBefore = threadCount();
  HeldLookup lookup;
  auto replies = std::make_shared<Replies>();
  auto transport = makeCurlTransport(CurlTransportOptions{});
  transport->post(request(std::string("https://") + HeldLookup::kHost + "/app/api/check_regist.php", std::chrono::seconds(60)),
                  [replies](HttpReply r) { replies->add(std::move(r)); });
  ASSERT_TRUE(lookup.waitUntilHeld()) << "the lookup never read the host aliases";

  const auto took = destroyWithin(std::move(transport), std::chrono::seconds(5), [&lookup] { lookup.release(); });
  ASSERT_TRUE(took) << "the transport waited for the host-name lookup";
  std::cout << "[ measure  ] destroyed during a hanging lookup in " << milliseconds(*took) << std::endl;
  {
    std::lock_guard lock(replies->mutex);
    for (const auto& r : replies->replies) EXPECT_FALSE(r.transferred);
  }
  // The lookup thread left behind ends once its lookup does.
  lookup.release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls for the end, orders nothing
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST(CurlTransport, LastReferenceReleasedInsideAHandler) {
  std::string url;
  {
    LoopbackSocket closed(false);
    url = closed.url();
  }
  auto replies = std::make_shared<Replies>();
  // A sanitizer starts a helper thread of its own with the first thread of the process.
  std::thread([] {}).join();
  const std::size_t threadsBefore = threadCount();
  {
    auto transport = makeCurlTransport(CurlTransportOptions{});
    // The handler keeps the only other reference; it is released on the worker thread.
    transport->post(request(url), [replies, keep = transport](HttpReply r) { replies->add(std::move(r)); });
  }
  ASSERT_TRUE(replies->waitFor(1));
  // The detached worker ends on its own once the handler has returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls for the end, orders nothing
  EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
}  // namespace dodar
