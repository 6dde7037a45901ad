// The card simulator's personas sign in with their own user-authentication certificates: the
// server fixture and the card personas must agree on the certificate subjects.
#include <gtest/gtest.h>

#include <filesystem>

#include "net/HttpTransport.h"
#include "sim/card/Persona.h"
#include "tests/support/Process.h"
#include "sim/servers/ServerSim.h"
#include "net/SignInChain.h"
#include "sim/card/TestCerts.h"
#include "tests/support/SimTransport.h"
#include "tests/support/TestSupport.h"

namespace dodar::test {
namespace {

using namespace std::chrono_literals;

class PersonaSignIn : public ServicesFixture {};

// Each persona file in the source tree is loaded, and only the personas listed in expectedTid are
// signed in. Each one signs in with its own authentication certificate over the curl transport
// against the simulator. The test expects exactly one opened page whose URL carries that persona's
// tid.
TEST_F(PersonaSignIn, EveryPersonaWithAServerAccountReachesItsPage) {
  sim::ServerSim server{sim::ServerSimOptions{}};
  auto transport = makeCurlTransport(simTransportOptions(server));
  TempDir certCache;

  // Personas whose card never yields a certificate (all PINs locked) have no server account.
  const std::map<std::string, std::string> expectedTid{
      {"SATO-HANAKO", "VR1000000001"}, {"YAMADA-TARO", "VR1000000070"}, {"TAKAHASHI-KAORU", "VR1000000020"}};
  std::size_t tried = 0;
  for (const auto& file : std::filesystem::directory_iterator(DODAR_SOURCE_DIR "/sim/card/personas")) {
    std::string error;
    auto persona = sim::loadPersona(file.path().string(), error);
    ASSERT_TRUE(persona) << file.path() << ": " << error;
    auto tid = expectedTid.find(persona->id);
    if (tid == expectedTid.end()) continue;
    SCOPED_TRACE(persona->id);
    ++tried;
    // Session state, the server record and the recording browser are reset for each persona, so
    // record[0] and the single page URL belong to this persona alone.
    SessionState::shared().reset();
    server.clearRecord();
    auto pages = std::make_shared<RecordingBrowser>();
    services::setBrowserService(pages);

    int ended = 0;
    {
      // The second callback increments ended. The inner scope destroys the chain before the
      // checks, so the count below includes anything the chain reports while it is torn down.
      SignInChain chain(transport, makeServicesHost({nullptr, [&ended] { ++ended; }, nullptr}));
      chain.uploadData(sim::makePersonaCerts(*persona, certCache.path()).auth);
      runUntil(*mainQueue, [&ended] { return ended > 0; });
    }
    EXPECT_EQ(ended, 1);
    auto record = server.record();
    ASSERT_FALSE(record.empty());
    // The first request the servers received must have come from this persona's certificate.
    EXPECT_EQ(record[0].participant, persona->id);
    ASSERT_EQ(pages->urls().size(), 1u);
    // The tid is searched with '&' on both sides, so it must be a whole parameter in the middle of
    // the query, not the prefix of a longer value.
    EXPECT_NE(pages->urls()[0].find("&tid=" + tid->second + "&"), std::string::npos) << pages->urls()[0];
  }
  // Personas not listed are skipped silently, so this count is what reveals a listed persona whose
  // file is absent.
  EXPECT_EQ(tried, expectedTid.size());
  EXPECT_TRUE(alerts->texts().empty());
}

}  // namespace
}  // namespace dodar::test
