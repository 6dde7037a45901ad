#pragma once
// The real libcurl transport pointed at a server simulator on loopback: the deployment's host
// names map to the simulator's ports, and only the test CA is trusted.
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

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

// Remembers the time-out each path asked for, and can shorten long ones so that a reply slower
// than its time-out needs no minute-long test.
class TimeoutWatchingTransport : public HttpTransport {
 public:
  explicit TimeoutWatchingTransport(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}
  void post(HttpRequest request, std::function<void(HttpReply)> done) override {
    {
      std::lock_guard lock(mutex_);
      timeouts_[request.url.substr(request.url.find('/', 8) + 1)] = request.timeout;
      if (cap_.count() > 0 && request.timeout > cap_) request.timeout = cap_;
      ++posted_;
    }
    inner_->post(std::move(request), std::move(done));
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
  std::size_t posted_ = 0;
};

}  // namespace dodar::test
