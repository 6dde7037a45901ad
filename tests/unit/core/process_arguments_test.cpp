// The command line is copied out and overwritten in place: the argument area, which the process
// list shows to every local user, keeps the program name only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ProcessArguments.h"

namespace dodar {
namespace {

// An argument area laid out as the kernel lays it out: the strings back to back, each ending in NUL.
struct ArgumentArea {
  explicit ArgumentArea(const std::vector<std::string>& args) {
    for (const auto& a : args) {
      bytes.insert(bytes.end(), a.begin(), a.end());
      bytes.push_back('\0');
    }
    std::size_t at = 0;
    for (const auto& a : args) {
      argv.push_back(bytes.data() + at);
      at += a.size() + 1;
    }
    argv.push_back(nullptr);
  }
  std::string asText() const { return {bytes.begin(), bytes.end()}; }
  std::vector<char> bytes;
  std::vector<char*> argv;
};

TEST(ProcessArguments, TheArgumentAreaKeepsOnlyTheProgramName) {
  const std::vector<std::string> args = {"/usr/bin/dodar-regist", "dodarregist://authflg=7&key4=5678?tid=T1", "-platform",
                                         "offscreen", ""};
  ArgumentArea area(args);
  const std::size_t size = area.bytes.size();
  ProcessArguments copy(static_cast<int>(args.size()), area.argv.data());

  std::string expected = "/usr/bin/dodar-regist";
  expected.append(size - expected.size(), '\0');
  EXPECT_EQ(area.asText(), expected);
  EXPECT_EQ(area.asText().find("5678"), std::string::npos);
}

TEST(ProcessArguments, TheCopyHoldsEveryArgumentInTheFormQtTakes) {
  const std::vector<std::string> args = {"dodar-regist", "dodarregist://authflg=7&key4=5678", "-platform", "offscreen"};
  ArgumentArea area(args);
  ProcessArguments copy(static_cast<int>(args.size()), area.argv.data());

  ASSERT_EQ(copy.count(), 4);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(std::string(copy.values()[i]), args[i]);
  EXPECT_EQ(copy.values()[4], nullptr);
  // Not a view of the area just overwritten.
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_NE(copy.values()[i], area.argv[i]);
}

TEST(ProcessArguments, NoArgumentsAtAll) {
  char* none[] = {nullptr};
  ProcessArguments copy(0, none);
  EXPECT_EQ(copy.count(), 0);
  EXPECT_EQ(copy.values()[0], nullptr);
}

}  // namespace
}  // namespace dodar
