#pragma once
#include <functional>
#include <memory>

#include "net/HttpTransport.h"

namespace dodar {

// Creates the real transport on its first request. The window then opens as fast as a bare one:
// the TLS library, the CA store and the transfer thread come only when a sign-in begins.
std::shared_ptr<HttpTransport> makeLazyTransport(std::function<std::shared_ptr<HttpTransport>()> factory);

}  // namespace dodar
