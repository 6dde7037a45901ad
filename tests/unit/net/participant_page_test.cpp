/*
 * Checks the pieces that build the participant's page address. percentEncodeUrlQuery escapes what
 * a URL query may not hold but keeps escapes that are already there. pageStamps turns a time into
 * the three stamps N1 to N3 using the process's default ICU time zone. participantPageAddress
 * joins the session values into thirteen query parameters in a fixed order, and isValidUrl checks
 * the result.
 */
#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include "net/ParticipantPage.h"
#include "tests/support/QueryItems.h"
#include "tests/support/ServerAddresses.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

using namespace std::chrono;

const char* const kId = "64608484236383653961yrbgzsbqshnoglws148469210914861238dvsu=zbopddvgpyjsqxzy";

// `%` followed by two hex digits of either case is kept. Any other `%` becomes `%25`, so "%4"
// gives "%254". Bytes outside the allowed set are escaped one by one in upper-case hex, so each
// UTF-8 byte of a character gets its own escape.
TEST(ParticipantPage, PercentEncodingUsesTheQueryCharacterSet) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"AZaz09-._~!$&'()*+,;=:@/?", "AZaz09-._~!$&'()*+,;=:@/?"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      // An escape already made is kept, so an address whose values are encoded passes unchanged.
      {"%41%e5%B1", "%41%e5%B1"},
      {"%4", "%254"},
      {"%zz%4g", "%25zz%254g"},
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
  // saved_ keeps the old default zone, which TearDown copies back. adoptDefault takes ownership of
  // the Tokyo zone, so later tests see the original zone again.
  void SetUp() override {
    saved_.reset(icu::TimeZone::createDefault());
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Asia/Tokyo"));
  }
  void TearDown() override { icu::TimeZone::setDefault(*saved_); }
  // Subtracting nine hours gives the UTC instant. For example, at(2026, 3, 5, 4, 7, 9) is 19:07:09
  // UTC on 4 March, and N1 must still read 20260305.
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
  // N2 is the hour without padding followed by minutes and seconds, so 04:07:09 gives 40709. N3 is
  // one hour later: 23:30:05 wraps to hour 0, giving 03005, while N1 keeps the current day.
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
  // kId is expected verbatim as the first parameter. BOSHILINKFLG 1 becomes bs=1 and the termsflg
  // argument is copied as given. Encoding the finished address again changes nothing, because its
  // escapes are already complete.
  const auto address = participantPageAddress(common, s, "1", stamps);
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, test::dodarBase() + "app/pc/mypage.php?id=" + kId +
                          "&hash=H1&tid=V1&myname=%E5%B1%B1%E7%94%B0%20%E8%8A%B1%E5%AD%90&cid=L1,L2"
                          "&chdname=%E4%B8%80%E9%83%8E,%E4%BA%8C%E9%83%8E&cohort_no=C100"
                          "&chdcohort_no=C201,C202&bs=1&termsflg=1&N1=20260305&N2=40709&N3=50709");
  EXPECT_TRUE(isValidUrl(*address));
  EXPECT_EQ(percentEncodeUrlQuery(*address), *address);
}

// Whatever a name, an identifier or the hash holds, it stays the value of its own parameter: the
// page receives exactly the thirteen parameters in their order, each decoding to what was sent.
TEST(ParticipantPage, ValuesCannotAddParametersOrChangeTheirText) {
  Common common;
  SessionValues s;
  s.HASH = "h+1=2&x#frag";
  s.VEMRAID = "V%41?";
  s.MYNAME = "山田&cid=EVIL 花子";
  s.LINKID = "L1,L2&bs=9";
  s.LINKNAME = "A&B,C=D+E";
  s.SELFCNO = "C 100/";
  s.LINKNO = "C#1,C%2";
  s.BOSHILINKFLG = 0;
  // Every value escapes its own `%`, unlike percentEncodeUrlQuery, so tid decodes back to "V%41?"
  // rather than "VA?". `+` is escaped so it is never read as a space, and `#` is escaped so no
  // fragment begins.
  const auto address = participantPageAddress(common, s, "1;", {"20260305", "40709", "50709"});
  ASSERT_TRUE(address);
  ASSERT_TRUE(isValidUrl(*address));
  EXPECT_EQ(address->find('#'), std::string::npos);
  EXPECT_EQ(address->find('+'), std::string::npos);
  EXPECT_EQ(address->find(' '), std::string::npos);

  const auto items = test::queryOf(*address);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"id", kId},
      {"hash", "h+1=2&x#frag"},
      {"tid", "V%41?"},
      {"myname", "山田&cid=EVIL 花子"},
      {"cid", "L1,L2&bs=9"},
      {"chdname", "A&B,C=D+E"},
      {"cohort_no", "C 100/"},
      {"chdcohort_no", "C#1,C%2"},
      {"bs", "0"},
      {"termsflg", "1;"},
      {"N1", "20260305"},
      {"N2", "40709"},
      {"N3", "50709"},
  };
  EXPECT_EQ(items, expected) << *address;
  // Only the commas between list entries stay as they are.
  EXPECT_NE(address->find("&cid=L1,L2%26bs%3D9&chdname=A%26B,C%3DD%2BE&"), std::string::npos) << *address;
  EXPECT_NE(address->find("&myname=%E5%B1%B1%E7%94%B0%26cid%3DEVIL%20%E8%8A%B1%E5%AD%90&"), std::string::npos);
}

TEST(ParticipantPage, EmptyListsAndAbsentValues) {
  Common common;
  SessionValues s;  // lists start empty; MYNAME, SELFCNO and the flag absent
  s.HASH = "H";
  s.VEMRAID = "V";
  // Absent MYNAME and SELFCNO and empty lists give empty parameters, an absent flag gives bs=0,
  // and an absent termsflg gives an empty value.
  const auto address = participantPageAddress(common, s, std::nullopt, {"1", "2", "3"});
  ASSERT_TRUE(address);
  EXPECT_NE(address->find("&hash=H&tid=V&myname=&cid=&chdname=&cohort_no=&chdcohort_no=&bs=0&termsflg=&N1=1&N2=2&N3=3"),
            std::string::npos);

  // Without HASH or VEMRAID no address is built at all.
  s.HASH.reset();
  EXPECT_FALSE(participantPageAddress(common, s, "1", {}));
  s.HASH = "H";
  s.VEMRAID.reset();
  EXPECT_FALSE(participantPageAddress(common, s, "1", {}));
}

TEST(ParticipantPage, UrlValidity) {
  // `=` inside a value and `%` escapes are accepted, while an empty string, text with no scheme,
  // and a space in the host are rejected.
  EXPECT_TRUE(isValidUrl("https://app.dodar.example/app/pc/mypage.php?id=a=b&x=%E5"));
  EXPECT_FALSE(isValidUrl(""));
  EXPECT_FALSE(isValidUrl("not a url"));
  EXPECT_FALSE(isValidUrl("https://exa mple.com/"));
}

}  // namespace
}  // namespace dodar
