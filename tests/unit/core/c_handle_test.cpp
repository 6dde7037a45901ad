#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/CHandle.h"

namespace {

struct Session {
  int handle = 0;
  int protocol = 0;
};

std::vector<int> released;  // this test's thread only
void release(const Session& s) noexcept {
  released.push_back(s.handle);
}

using Owner = dodar::ValueHandle<Session, release>;

TEST(ValueHandle, ReleasesOnceWhateverPathTheOwnerTakes) {
  released.clear();
  {
    Owner a(Session{0, 2});  // 0 is a handle like any other
    Owner b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    Owner c;
    c = std::move(b);
    EXPECT_TRUE(c.valid());
    EXPECT_EQ(c.get().protocol, 2);
    c = Owner(Session{7, 1});  // the old one goes first
    EXPECT_EQ(released, std::vector<int>{0});
  }
  EXPECT_EQ(released, (std::vector<int>{0, 7}));
}

TEST(ValueHandle, ResetForgetsEverythingItHeld) {
  released.clear();
  Owner a(Session{3, 1});
  a.reset();
  EXPECT_FALSE(a.valid());
  a.reset();  // nothing left to release
  EXPECT_EQ(released, std::vector<int>{3});
  a.reset(Session{4, 0});
  EXPECT_EQ(a.get().protocol, 0);
}

}  // namespace
