#pragma once
// A test's main queue and alerts with a server simulator on loopback and the real transport to
// it, optionally wrapped (TimeoutWatchingTransport). A test that owns a chain or the journeys lets
// them go in its own TearDown before this one's: their requests hold the transport.
#include <memory>
#include <type_traits>

#include "net/HttpTransport.h"
#include "sim/servers/ServerSim.h"
#include "tests/support/SimTransport.h"
#include "tests/support/TestSupport.h"

namespace dodar::test {

template <class Transport = HttpTransport>
class SimServerFixture : public ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    server = std::make_unique<sim::ServerSim>();
    if constexpr (std::is_same_v<Transport, HttpTransport>) {
      transport = makeCurlTransport(simTransportOptions(*server));
    } else {
      transport = std::make_shared<Transport>(makeCurlTransport(simTransportOptions(*server)));
    }
  }
  void TearDown() override {
    transport.reset();
    server.reset();
    ServicesFixture::TearDown();
  }

  std::unique_ptr<sim::ServerSim> server;
  std::shared_ptr<Transport> transport;
};

}  // namespace dodar::test
