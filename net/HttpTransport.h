#pragma once
// The HTTP seam of the server calls. The real transport is libcurl (makeCurlTransport); unit tests
// install a scripted one.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Hex.h"

namespace dodar {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  // "No progress" limit: the connection must be up within it, and the transfer ends once this long
  // passes without a byte sent or received; a slow transfer that keeps moving is never cut off.
  std::chrono::seconds timeout{60};
};

struct HttpReply {
  bool transferred = false;  // a reply arrived (any HTTP status, 500 included); false = transfer failed
  long status = 0;
  Bytes body;
  std::string error;  // transfer error text when !transferred
};

class HttpTransport {  // completion runs on a transport worker thread
 public:
  virtual ~HttpTransport() = default;
  // Every request is a POST. Returns at once; done runs exactly once, or not at all when the
  // transport is being destroyed before the request could start. A request goes out at most once,
  // apart from the repeat a 307/308 redirect asks for: a connection that dies under it is its
  // transfer failure, never a resend.
  virtual void post(HttpRequest request, std::function<void(HttpReply)> done) = 0;
};

struct CurlTransportOptions {
  std::string trustedCaPem;  // non-empty: trust only these CAs instead of the platform's store
  // Where the platform's store lives: a hashed certificate folder and a bundle file. Unset:
  // libcurl's built-in locations for this system; empty: none of that kind.
  std::optional<std::string> caDirectory;
  std::optional<std::string> caBundle;
  std::vector<std::string> connectTo;            // libcurl CONNECT_TO entries
  static CurlTransportOptions fromDeployment();  // deployment::kTrustedCaPem / connectTo()
};

// One worker thread drives every transfer through one curl multi handle, so connections (and TLS
// sessions) to a host are reused across the whole chain. HTTPS only, peer and host always
// verified; redirects are followed for a few hops, HTTPS only.
std::shared_ptr<HttpTransport> makeCurlTransport(CurlTransportOptions options = CurlTransportOptions::fromDeployment());

}  // namespace dodar
