// The real binary, started twice: the second launch hands its URL to the first and exits.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/Process.h"

namespace dodar {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, SecondLaunchHandsItsUrlToTheRunningInstance) {
  const char* bin = std::getenv("DODAR_REGIST_BIN");
  ASSERT_NE(bin, nullptr);
  test::TempDir runtime;  // private XDG runtime directory: the socket lives inside it
  const std::map<std::string, std::string> env{{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtime.path()}};

  test::ChildProcess first(bin, {"dodarregist://authflg=7&key4=1234?tid=FIRST"}, env);
  ASSERT_TRUE(first.waitForOutput("authflg:authflg:7", 20s)) << first.output();

  test::ChildProcess second(bin, {"dodarregist://authflg=1&key1=19800101&key23=SECOND"}, env);
  const auto rc = second.waitForExit(10s);
  ASSERT_TRUE(rc.has_value()) << "second instance kept running";
  EXPECT_EQ(*rc, 0);
  EXPECT_TRUE(second.output().find("handed the launch URL to the running instance") != std::string::npos) << second.output();

  ASSERT_TRUE(first.waitForOutput("key23:key23:SECOND", 10s)) << first.output();
  EXPECT_TRUE(first.output().find("authflg:authflg:1") != std::string::npos);
  // The access code never reaches the console in clear.
  EXPECT_EQ(first.output().find("19800101"), std::string::npos);
  EXPECT_EQ(first.output().find("1234"), std::string::npos);
}

// A killed instance leaves its socket file behind. The next launch must take the socket over,
// so that a launch after it hands its URL over instead of opening a window of its own.
TEST(SingleInstance, StaleSocketIsTakenOverAndLaterLaunchesHandTheirUrlOver) {
  const char* bin = std::getenv("DODAR_REGIST_BIN");
  ASSERT_NE(bin, nullptr);
  test::TempDir runtime;
  const std::map<std::string, std::string> env{{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtime.path()}};
  const std::string socketFile = runtime.path() + "/dodar-regist/instance";
  {
    test::ChildProcess crashed(bin, {"dodarregist://authflg=7"}, env);
    ASSERT_TRUE(crashed.waitForOutput("authflg:authflg:7", 20s));
    crashed.kill();
  }
  struct stat st {};
  ASSERT_EQ(lstat(socketFile.c_str(), &st), 0) << "the killed instance left no socket behind";
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  test::ChildProcess next(bin, {"dodarregist://authflg=2"}, env);
  ASSERT_TRUE(next.waitForOutput("authflg:authflg:2", 20s)) << next.output();

  test::ChildProcess later(bin, {"dodarregist://authflg=1&key23=LATER"}, env);
  const auto rc = later.waitForExit(10s);
  ASSERT_TRUE(rc.has_value()) << "the later launch kept running on its own\n" << later.output() << "\n" << next.output();
  EXPECT_EQ(*rc, 0);
  EXPECT_NE(later.output().find("handed the launch URL to the running instance"), std::string::npos) << later.output();
  ASSERT_TRUE(next.waitForOutput("key23:key23:LATER", 10s)) << next.output();
  EXPECT_FALSE(next.waitForExit(0ms).has_value()) << "the instance that took the socket over has gone";
}

TEST(SingleInstance, AFallbackFolderOthersCanWriteToIsNotUsed) {
  // With no usable runtime directory the socket's folder goes under the temporary folder. There a
  // folder writable by others, as another user could have made it, is not used: whoever can rename
  // its entries could put a socket of their own where the next launch hands over its URL.
  const char* bin = std::getenv("DODAR_REGIST_BIN");
  ASSERT_NE(bin, nullptr);
  test::TempDir tmp;
  const std::string xdg = tmp.path() + "/xdg";
  ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
  ASSERT_EQ(chmod(xdg.c_str(), 0777), 0);  // Qt refuses a runtime directory others can enter...
  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  std::ofstream(tmp.path() + "/runtime-" + user->pw_name).put('x');  // ...and a file where its own fallback goes
  const std::string shared = tmp.path() + "/dodar-regist-" + std::to_string(getuid());
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const std::map<std::string, std::string> env{
      {"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", xdg}, {"TMPDIR", tmp.path()}};

  test::ChildProcess app(bin, {"dodarregist://authflg=7"}, env);
  ASSERT_TRUE(app.waitForOutput("authflg:authflg:7", 20s)) << app.output();
  EXPECT_NE(app.output().find("runtime directory is not private; running on its own"), std::string::npos) << app.output();
  struct stat st {};
  EXPECT_NE(lstat((shared + "/dodar-regist").c_str(), &st), 0) << "a folder was made inside the shared one";
}

}  // namespace
}  // namespace dodar
