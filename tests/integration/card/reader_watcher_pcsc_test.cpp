// The reader watcher through the real pcscd, the virtual readers and the card simulator: the view
// follows cards put in and taken out, readers plugged in and out, a mute card, a card in the second
// reader only, and pcscd stopped and started again; a card read meanwhile is not disturbed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "card/CardFlows.h"
#include "card/ReaderWatcher.h"
#include "tests/integration/card/CardStack.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

using namespace std::chrono_literals;
using State = ReaderView::State;

// The views the watcher reports, from its thread.
class Views {
 public:
  void push(const ReaderView& view) {
    {
      std::lock_guard lock(mutex_);
      views_.push_back(view);
    }
    changed_.notify_all();
  }
  // Waits for the watcher's report of `want` (the bound only turns a missing report into a failure).
  bool reaches(const ReaderView& want) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return !views_.empty() && views_.back() == want; });
  }
  std::vector<ReaderView> all() {
    std::lock_guard lock(mutex_);
    return views_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReaderView> views_;
};

std::string describeView(const ReaderView& v) {
  const char* state = v.state == State::card ? "card" : v.state == State::noCard ? "no card" : "no reader";
  return std::string(state) + " (" + v.reader + ")";
}

class ReaderWatcherPcsc : public test::ServicesFixture {
 protected:
  void TearDown() override {
    // The next test finds the stack as the fixture left it: pcscd with its readers.
    test::cardStack("reader-in");
    test::ServicesFixture::TearDown();
  }
};

TEST_F(ReaderWatcherPcsc, FollowsCardsReadersAndTheService) {
  const std::string first = "Virtual PCD 00 00";
  const std::string second = "Virtual PCD 00 01";
  const std::string yamada = "--persona " + test::personaPath("yamada-taro");
  ASSERT_EQ(test::cardStack("start " + yamada), 0);

  Views views;
  auto reader = makePcscCardReader();
  auto watcher = reader->watch([&views](const ReaderView& v) { views.push(v); });
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(views.reaches({State::card, first}));

  struct Step {
    std::string command;
    ReaderView view;
  } steps[] = {
      {"pull", {State::noCard, first}},
      {"insert", {State::card, first}},
      // A card in the second reader only: that reader is named, as the flows choose it.
      {"sim --reader 1 " + yamada, {State::card, second}},
      {"pcscd-stop", {State::noReader, ""}},
      {"pcscd-start", {State::card, second}},
      {"reader-out", {State::noReader, ""}},
      {"reader-in", {State::card, second}},
      {"sim-stop", {State::noCard, first}},
      // A card that cannot be powered is no card to read.
      {"sim --mute " + yamada, {State::noCard, first}},
      {"sim " + yamada, {State::card, first}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    ASSERT_EQ(test::cardStack(s.command), 0);
    EXPECT_TRUE(views.reaches(s.view)) << "last view: " << (views.all().empty() ? "none" : describeView(views.all().back()));
  }

  // The watcher never holds the card: a read runs while it watches.
  const auto p = test::loadTestPersona("yamada-taro");
  EXPECT_TRUE(authencationCert(*reader, p.user_pin));
  EXPECT_TRUE(alerts->texts().empty());

  // Each report is a change.
  const auto all = views.all();
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_FALSE(all[i] == all[i - 1]) << describeView(all[i]);
  watcher.reset();  // cancels the wait and joins (a hang here is caught by the test's time-out)
}

TEST_F(ReaderWatcherPcsc, StartsWithoutTheServiceAndEndsWhileWaitingForIt) {
  ASSERT_EQ(test::cardStack("start --persona " + test::personaPath("yamada-taro")), 0);
  ASSERT_EQ(test::cardStack("pcscd-stop"), 0);
  Views views;
  auto watcher = makePcscCardReader()->watch([&views](const ReaderView& v) { views.push(v); });
  ASSERT_TRUE(views.reaches({State::noReader, ""}));
  ASSERT_EQ(test::cardStack("pcscd-start"), 0);
  EXPECT_TRUE(views.reaches({State::card, "Virtual PCD 00 00"}));
  ASSERT_EQ(test::cardStack("pcscd-stop"), 0);
  EXPECT_TRUE(views.reaches({State::noReader, ""}));
  watcher.reset();
}

}  // namespace
}  // namespace dodar
