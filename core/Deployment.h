#pragma once
// Deployment values compiled in at configure time (cmake/Deployment.cmake).
#include <string>
#include <vector>

namespace dodar::deployment {

extern const char* const kVemraHost;
extern const char* const kNorlHost;
extern const char* const kNorlDevHost;
extern const char* const kBoshiHost;
extern const char* const kHelpHost;
extern const char* const kVideoNewUserUrl;
extern const char* const kVideoExtUserUrl;
extern const char* const kContactTel;
extern const bool kDemoProfile;

// PEM of the CA the demo profile trusts instead of the system store; empty in production.
extern const char* const kTrustedCaPem;

// libcurl CONNECT_TO entries ("host:port:connect-host:connect-port") mapping the server hosts to
// the loopback simulators in the demo profile; empty in production.
const std::vector<std::string>& connectTo();

}  // namespace dodar::deployment
