/*
 * Tests that launch URLs are rewritten into a parseable form and applied item by item to the
 * shared session, checking ordering, stopping rules, decoding, rejection of malformed input and
 * masking in the console.
 */
#include <gtest/gtest.h>

#include "app/LaunchUrl.h"
#include "app/SessionState.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

class LaunchUrlTest : public test::ServicesFixture {
 protected:
  // Runs the product's handler, then reads back the whole shared session; the fixture's SetUp has
  // reset it first.
  static SessionValues apply(std::vector<std::string> urls) {
    handleOpenUrls(urls);
    return SessionState::shared().snapshot();
  }
};

TEST_F(LaunchUrlTest, RewritesPortalShapes) {
  // As traced by these cases, each "://" gains "dodar?" and each further "?" becomes "&":
  // "authflg=1&key4=P?tid=T" becomes "dodar?authflg=1&key4=P&tid=T". The third case shows this
  // happens even inside a value.
  EXPECT_EQ(rewriteLaunchUrl("dodarregist://authflg=1&key4=P?tid=T"), "dodarregist://dodar?authflg=1&key4=P&tid=T");
  EXPECT_EQ(rewriteLaunchUrl("dodarregist://?tid=T&authflg=1"), "dodarregist://dodar?&tid=T&authflg=1");
  EXPECT_EQ(rewriteLaunchUrl("dodarregist://authflg=1&key11=ab://c"), "dodarregist://dodar?authflg=1&key11=ab://dodar?c");
}

TEST_F(LaunchUrlTest, SignatureModeSetsKeyAndSignPin) {
  // With authflg=2, key5 fills KEY and SIGN_PIN while USER_PIN stays empty.
  const auto v = apply({"dodarregist://authflg=2&key5=P"});
  EXPECT_EQ(v.AUTHFLG, "2");
  EXPECT_EQ(v.FLG_START, "1");
  EXPECT_EQ(v.KEY, "P");
  EXPECT_EQ(v.SIGN_PIN, "P");
  EXPECT_EQ(v.USER_PIN, "");
}

TEST_F(LaunchUrlTest, TidAfterSecondQuestionMarkJoinsQuery) {
  const auto v = apply({"dodarregist://authflg=1&key1=A?tid=T"});
  EXPECT_EQ(v.BIRTH_CODE, "A");
  EXPECT_EQ(v.VEMRAID, "T");
}

// An item with no "=" stops the URL: authflg before it applies, key1 after it does not, so
// BIRTH_CODE keeps "old".
TEST_F(LaunchUrlTest, ItemWithoutValueStopsTheUrl) {
  test::LogCapture log;
  SessionState::shared().update([](SessionValues& v) { v.BIRTH_CODE = "old"; });
  auto v = apply({"dodarregist://authflg=1&flag&key1=A"});
  EXPECT_EQ(v.AUTHFLG, "1");
  EXPECT_EQ(v.FLG_START, "1");
  EXPECT_EQ(v.BIRTH_CODE, "old");
  EXPECT_TRUE(log.contains("nullだよ"));

  SessionState::shared().reset();
  // After rewriting, the query starts with "&", so its first item is empty and nothing applies;
  // VEMRAID stays absent, not empty.
  v = apply({"dodarregist://?tid=T&authflg=1"});  // first item is empty
  EXPECT_FALSE(v.VEMRAID.has_value());
  EXPECT_EQ(v.AUTHFLG, "");
}

TEST_F(LaunchUrlTest, LaterItemsWinAndPinCopiesStay) {
  // Later items overwrite earlier ones: KEY ends as Q, key20 replaces tid's VEMRAID and the second
  // key21 wins; USER_PIN keeps the P from key4.
  const auto v = apply({"dodarregist://key4=P&key5=Q&tid=A&key20=B&cohort_no=C1&key21=C2&key21=C3"});
  EXPECT_EQ(v.KEY, "Q");
  EXPECT_EQ(v.USER_PIN, "P");
  EXPECT_EQ(v.SIGN_PIN, "Q");
  EXPECT_EQ(v.VEMRAID, "B");
  EXPECT_EQ(v.SELFCNO, "C3");
}

TEST_F(LaunchUrlTest, DecodingKeepsPlusAndDecodesJapanese) {
  // Percent escapes are decoded as UTF-8, but "+" stays literal rather than becoming a space.
  const auto v = apply({"dodarregist://myname=%E5%B1%B1&key11=a+b&chdname=%E5%B1%B1,%E7%94%B0"});
  EXPECT_EQ(v.MYNAME, "山");
  EXPECT_EQ(v.TXT_NAME, "a+b");
  EXPECT_EQ(v.LINKNAME, "山,田");
}

TEST_F(LaunchUrlTest, EveryParameterReachesItsValue) {
  // BIRTH_CODE staying "b" despite the trailing KEY1=z shows item names are matched
  // case-sensitively.
  const auto v = apply(
      {"dodarregist://authflg=8&key1=b&key2=d&key3=s&key4=u&key11=n&key12=k&key13=bi&key14=g&key15=ad&key16=e&key17=t"
       "&key18=c&key21=sc&key22=mn&key23=li&key24=ln&key25=lna&key6=x&key19=y&KEY1=z"});
  EXPECT_EQ(v.BIRTH_CODE, "b");
  EXPECT_EQ(v.DUE_CODE, "d");
  EXPECT_EQ(v.SEC_CODE, "s");
  EXPECT_EQ(v.KEY, "u");
  EXPECT_EQ(v.TXT_NAME, "n");
  EXPECT_EQ(v.TXT_KANA, "k");
  EXPECT_EQ(v.TXT_BIRTH, "bi");
  EXPECT_EQ(v.TXT_GENDER, "g");
  EXPECT_EQ(v.TXT_ADDRESS, "ad");
  EXPECT_EQ(v.TXT_EMAIL, "e");
  EXPECT_EQ(v.TXT_TEL, "t");
  EXPECT_EQ(v.TXT_COHORT, "c");
  EXPECT_EQ(v.SELFCNO, "sc");
  EXPECT_EQ(v.MYNAME, "mn");
  EXPECT_EQ(v.LINKID, "li");
  EXPECT_EQ(v.LINKNO, "ln");
  EXPECT_EQ(v.LINKNAME, "lna");
}

TEST_F(LaunchUrlTest, TwoUrlsApplyInOrder) {
  // The session is not reset between URLs, so BIRTH_CODE from the first survives while the second
  // overwrites AUTHFLG.
  const auto v = apply({"dodarregist://authflg=1&key1=A", "dodarregist://authflg=7&key4=9999"});
  EXPECT_EQ(v.AUTHFLG, "7");
  EXPECT_EQ(v.BIRTH_CODE, "A");
  EXPECT_EQ(v.KEY, "9999");
}

// Text that is not a URL, or has no query, changes nothing.
TEST_F(LaunchUrlTest, MalformedInputIsIgnored) {
  // A bad spot anywhere rejects the whole URL: with "%zz", even the earlier authflg=1 must not
  // apply.
  const std::vector<std::string> bad{
      "",
      "dodarregist://authflg=1&key1=%zz",       // invalid escape
      "dodarregist://authflg=1&key1=%E5%B1",    // escape that is not UTF-8
      "dodarregist://authflg=1&key1=%",         // truncated escape
      "dodarregist://authflg=1 &key1=A",        // space
      "dodarregist://authflg=1&key1=山",         // raw non-ASCII
      "dodarregist:authflg=1",                  // no query
      "dodarregist://",                         // empty query
      "\x01\x02",
  };
  for (const auto& url : bad) {
    // Each case starts from a fresh session so that one rejected URL cannot hide another's
    // leftovers.
    SessionState::shared().reset();
    const auto v = apply({url});
    EXPECT_EQ(v.AUTHFLG, "") << url;
    EXPECT_EQ(v.BIRTH_CODE, "") << url;
  }
}

TEST_F(LaunchUrlTest, HugeQueryIsHandled) {
  // A 100,000-character value must come through whole, not truncated.
  std::string url = "dodarregist://authflg=1&key11=" + std::string(100000, 'x');
  const auto v = apply({url});
  EXPECT_EQ(v.TXT_NAME->size(), 100000U);
}

TEST_F(LaunchUrlTest, ConsoleMasksSecrets) {
  test::LogCapture log;
  // The key1 and key4 values must not reach the console; key4 prints as "****" while authflg
  // prints in full.
  apply({"dodarregist://authflg=1&key1=19800101&key4=1234?tid=T"});
  const std::string all = log.joined();
  EXPECT_EQ(all.find("1234"), std::string::npos) << all;
  EXPECT_EQ(all.find("19800101"), std::string::npos) << all;
  EXPECT_TRUE(log.contains("authflg:authflg:1"));
  EXPECT_TRUE(log.contains("key4:key4:****"));
  EXPECT_FALSE(log.containsText("tid:tid"));
}

// A plain test without the fixture, so it resets the session itself; some fields start as empty
// strings, others as absent optionals, and ENV starts at 0.
TEST(SessionStateInitial, AbsentAndEmptyDiffer) {
  SessionState::shared().reset();
  const auto v = SessionState::shared().snapshot();
  EXPECT_EQ(v.AUTHFLG, "");
  EXPECT_EQ(v.KEY, "");
  for (const auto& list : {v.LINKID, v.LINKNO, v.LINKNAME, v.LINKGENDER}) EXPECT_EQ(list, "");
  for (const auto& absent : {v.VEMRAID, v.SELFCNO, v.MYNAME, v.MYGENDER, v.HASH}) EXPECT_FALSE(absent.has_value());
  EXPECT_EQ(v.ENV, 0);
  EXPECT_FALSE(v.BOSHILINKFLG.has_value());
}

}  // namespace
}  // namespace dodar
