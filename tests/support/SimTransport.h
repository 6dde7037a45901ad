#pragma once
// The real libcurl transport pointed at a server simulator on loopback: the deployment's host
// names map to the simulator's ports, and only the test CA is trusted.
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/Deployment.h"
#include "net/HttpTransport.h"
#include "sim/servers/ServerSim.h"

namespace dodar::test {

inline std::string readTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline CurlTransportOptions simTransportOptions(const sim::ServerSim& server) {
  CurlTransportOptions t;
  t.trustedCaPem = readTextFile(DODAR_TESTPKI_DIR "/ca.pem");
  auto map = [&](const char* host, sim::ServerKind kind) {
    t.connectTo.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server.port(kind)));
  };
  map(deployment::kVemraHost, sim::ServerKind::Rurez);
  map(deployment::kNorlHost, sim::ServerKind::Dodar);
  map(deployment::kBoshiHost, sim::ServerKind::Boshi);
  return t;
}

// Remembers the time-out each request asked for, can shorten long ones so that a reply slower
// than its time-out needs no minute-long test, and counts the requests whose completion has been
// handed on (to the main queue), so a test can wait until nothing is in flight.
class TimeoutWatchingTransport : public HttpTransport {
 public:
  explicit TimeoutWatchingTransport(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}
  void post(HttpRequest request, std::function<void(HttpReply)> done) override {
    {
      std::lock_guard lock(mutex_);
      timeouts_[request.url.substr(request.url.find('/', 8) + 1)] = request.timeout;
      inOrder_.push_back(request.timeout);
      if (cap_.count() > 0 && request.timeout > cap_) request.timeout = cap_;
      ++posted_;
    }
    // The count outlives this wrapper: a completion may come after the test has let it go.
    inner_->post(std::move(request), [completed = completed_, done = std::move(done)](HttpReply reply) {
      done(std::move(reply));
      ++*completed;
    });
  }
  // Every request posted so far has completed.
  bool idle() const {
    std::lock_guard lock(mutex_);
    return *completed_ == posted_;
  }
  std::vector<std::chrono::seconds> timeoutsInOrder() const {
    std::lock_guard lock(mutex_);
    return inOrder_;
  }
  void capTimeouts(std::chrono::seconds cap) {
    std::lock_guard lock(mutex_);
    cap_ = cap;
  }
  std::map<std::string, std::chrono::seconds> timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }
  std::size_t posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  std::shared_ptr<HttpTransport> inner_;
  mutable std::mutex mutex_;
  std::chrono::seconds cap_{0};
  std::map<std::string, std::chrono::seconds> timeouts_;
  std::vector<std::chrono::seconds> inOrder_;
  std::size_t posted_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> completed_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace dodar::test
