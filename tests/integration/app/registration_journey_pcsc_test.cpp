// The registration button's journey as the application owns it (AppJourneys::regist), without
// the screens: the confirmation read through the real pcscd and the card simulator, then the
// registration chain against the server simulator. Whether a failed read reaches the servers is
// the application's decision, so it is observed at the servers, after the journey has gone idle.
#include <gtest/gtest.h>

#include "app/AppJourneys.h"
#include "core/LaunchUrl.h"
#include "tests/integration/card/CardStack.h"
#include "tests/support/CardMessages.h"
#include "tests/support/SimServerFixture.h"
#include "tests/support/SimTransport.h"
#include "tests/support/TestSupport.h"

namespace dodar::test {
namespace {

using namespace std::chrono_literals;

class RegistrationJourneyThroughTheCard : public SimServerFixture<> {
 protected:
  void TearDown() override {
    journeys.reset();
    SimServerFixture<>::TearDown();
  }

  sim::Persona p;
  std::unique_ptr<AppJourneys> journeys;
};

// The last try's question needs a window to ask in; the card flow tests cover that case.
TEST_F(RegistrationJourneyThroughTheCard, AFailedConfirmationReadRegistersNothing) {
  struct Case {
    std::string what;
    std::string persona;
    std::string options;
    OptText pin;  // no value: the persona's own
    std::string message;
  } cases[] = {
      {"wrong PIN, tries left", "yamada-taro", "", std::string("9999"), wrongPin("２")},
      {"locked PIN", "suzuki-locked", "", std::nullopt, kLocked},
      {"certificate file refused", "yamada-taro", "--fail-apdu 00A4020C02000A=6A82", std::nullopt, err("ERR-006")},
      {"card pulled during the read", "yamada-taro", "--remove-after 8", std::nullopt, kRegistError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p = loadTestPersona(c.persona);
    ASSERT_EQ(cardStack("start --persona " + personaPath(c.persona) + " " + c.options), 0);
    SessionState::shared().reset();
    SessionState::shared().update([](SessionValues& v) { v.AUTHFLG = "1"; });
    server->clearRecord();
    const std::size_t shown = alerts->texts().size();
    journeys = std::make_unique<AppJourneys>(makePcscCardReader(), transport);
    const ConfirmationValues values{p.name, p.dob, p.gender, p.address, "テスト", "a@example.jp", "0312345678", "VAV100001"};
    ASSERT_TRUE(journeys->regist(c.pin ? c.pin : OptText(p.user_pin), values, nullptr, {}));
    ASSERT_TRUE(journeys->busy());
    // Idle comes after the read's message, and after the chain's end had the chain been started.
    ASSERT_TRUE(runUntil(*mainQueue, [&] { return !journeys->busy(); }));
    const auto texts = alerts->texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(shown), texts.end()),
              std::vector<std::string>{c.message});
    EXPECT_TRUE(server->record().empty());
  }
}

// The card rejected the launch URL's PIN: a further press (the read button or the registration
// button) sends it no more, says to start again from the portal, and reaches no server; a new
// launch URL brings a new PIN.
TEST_F(RegistrationJourneyThroughTheCard, ARejectedPinIsNotSentAgain) {
  p = loadTestPersona("yamada-taro");
  ASSERT_EQ(cardStack("start --verbose --persona " + personaPath("yamada-taro")), 0);
  SessionState::shared().reset();
  SessionState::shared().update([](SessionValues& v) { v.AUTHFLG = "7"; });
  server->clearRecord();
  journeys = std::make_unique<AppJourneys>(makePcscCardReader(), transport);
  const auto press = [&](const std::function<bool()>& start) {
    const std::size_t shown = alerts->texts().size();
    if (!start()) return std::string("refused");
    if (!runUntil(*mainQueue, [&] { return !journeys->busy() && alerts->texts().size() > shown; })) return std::string("busy");
    return alerts->texts().back();
  };
  const auto readCard = [&] { return journeys->readCard({CardReadRequest::Flow::Cert, "9999", {}, {}, {}}, nullptr, nullptr); };
  const auto regist = [&] { return journeys->regist(OptText("9999"), ConfirmationValues{}, nullptr, {}); };

  EXPECT_EQ(press(readCard), wrongPin("２"));
  EXPECT_EQ(pinsSeenByTheCard(), 1u);
  EXPECT_EQ(press(readCard), kPinRejectedBefore);
  EXPECT_EQ(press(regist), kPinRejectedBefore);
  EXPECT_EQ(pinsSeenByTheCard(), 1u);
  EXPECT_TRUE(server->record().empty());

  handleOpenUrls({"dodarregist://authflg=7&key4=9999"});
  EXPECT_EQ(press(regist), wrongPin("１"));
  EXPECT_EQ(pinsSeenByTheCard(), 2u);
}

}  // namespace
}  // namespace dodar::test
