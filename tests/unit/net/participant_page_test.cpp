#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include "net/ParticipantPage.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

using namespace std::chrono;

const char* const kId = "64608484236383653961yrbgzsbqshnoglws148469210914861238dvsu=zbopddvgpyjsqxzy";

TEST(ParticipantPage, PercentEncodingUsesTheQueryCharacterSet) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"AZaz09-._~!$&'()*+,;=:@/?", "AZaz09-._~!$&'()*+,;=:@/?"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"#[]\"<>\\^`{|}", "%23%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"山田", "%E5%B1%B1%E7%94%B0"},
      {"山田 一郎,佐藤", "%E5%B1%B1%E7%94%B0%20%E4%B8%80%E9%83%8E,%E4%BD%90%E8%97%A4"},
      {"\xEF\xBD\x81", "%EF%BD%81"},  // full-width letters are not "letters" here
      {"\r\n", "%0D%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncodeUrlQuery(c.in), c.out) << c.in;
}

class PageStampsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.reset(icu::TimeZone::createDefault());
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Asia/Tokyo"));
  }
  void TearDown() override { icu::TimeZone::setDefault(*saved_); }
  static system_clock::time_point at(int y, unsigned m, unsigned d, int h, int mi, int s) {
    // The wall time in Tokyo (UTC+9, no daylight saving).
    return sys_days{year{y} / month{m} / day{d}} + hours{h - 9} + minutes{mi} + seconds{s};
  }

 private:
  std::unique_ptr<icu::TimeZone> saved_;
};

TEST_F(PageStampsTest, JapaneseDateAndUnpaddedHour) {
  struct Case {
    system_clock::time_point when;
    std::string n1, n2, n3;
  };
  const std::vector<Case> cases{
      {at(2026, 3, 5, 4, 7, 9), "20260305", "40709", "50709"},
      {at(2026, 3, 5, 14, 0, 0), "20260305", "140000", "150000"},
      {at(2026, 12, 31, 23, 30, 5), "20261231", "233005", "03005"},  // N1 stays the day of now
      {at(2026, 1, 1, 9, 59, 59), "20260101", "95959", "105959"},
  };
  for (const auto& c : cases) {
    const PageStamps s = pageStamps(c.when);
    EXPECT_EQ(s.N1, c.n1);
    EXPECT_EQ(s.N2, c.n2);
    EXPECT_EQ(s.N3, c.n3);
  }
}

TEST(ParticipantPage, AddressHasTheFixedIdAndEveryFieldInOrder) {
  Common common;
  SessionValues s;
  s.HASH = "H1";
  s.VEMRAID = "V1";
  s.MYNAME = "山田 花子";
  s.LINKID = "L1,L2";
  s.LINKNAME = "一郎,二郎";
  s.SELFCNO = "C100";
  s.LINKNO = "C201,C202";
  s.BOSHILINKFLG = 1;
  const PageStamps stamps{"20260305", "40709", "50709"};
  const auto address = participantPageAddress(common, s, "1", stamps);
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, common.getDodarUrl() + "app/pc/mypage.php?id=" + kId +
                          "&hash=H1&tid=V1&myname=山田 花子&cid=L1,L2&chdname=一郎,二郎&cohort_no=C100"
                          "&chdcohort_no=C201,C202&bs=1&termsflg=1&N1=20260305&N2=40709&N3=50709");
  EXPECT_TRUE(isValidUrl(percentEncodeUrlQuery(*address)));
}

TEST(ParticipantPage, EmptyListsAndAbsentValues) {
  Common common;
  SessionValues s;  // lists start empty; MYNAME, SELFCNO and the flag absent
  s.HASH = "H";
  s.VEMRAID = "V";
  const auto address = participantPageAddress(common, s, std::nullopt, {"1", "2", "3"});
  ASSERT_TRUE(address);
  EXPECT_NE(address->find("&hash=H&tid=V&myname=&cid=&chdname=&cohort_no=&chdcohort_no=&bs=0&termsflg=&N1=1&N2=2&N3=3"),
            std::string::npos);

  s.HASH.reset();
  EXPECT_FALSE(participantPageAddress(common, s, "1", {}));
  s.HASH = "H";
  s.VEMRAID.reset();
  EXPECT_FALSE(participantPageAddress(common, s, "1", {}));
}

TEST(ParticipantPage, UrlValidity) {
  EXPECT_TRUE(isValidUrl("https://app.dodar.example/app/pc/mypage.php?id=a=b&x=%E5"));
  EXPECT_FALSE(isValidUrl(""));
  EXPECT_FALSE(isValidUrl("not a url"));
  EXPECT_FALSE(isValidUrl("https://exa mple.com/"));
}

}  // namespace
}  // namespace dodar
