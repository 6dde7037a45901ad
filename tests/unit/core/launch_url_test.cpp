/*
 * Covers launch URLs of the dodarregist scheme. rewriteLaunchUrl turns the portal's form into one
 * with a dodar host and a query. handleOpenUrls parses each URL's items into the process-wide
 * SessionState. The fixture's apply runs a batch of URLs and returns a snapshot, and tests reset
 * the shared state first wherever an earlier value could leak in. The cases cover which fields
 * each item name reaches, the order of items and URLs, percent decoding, raw characters, malformed
 * and very long input, and the masking of secrets in the log.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/LaunchUrl.h"
#include "core/SessionState.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

class LaunchUrlTest : public test::ServicesFixture {
 protected:
  // The snapshot reflects every earlier update to the shared state, not only this batch.
  static SessionValues apply(std::vector<std::string> urls) {
    handleOpenUrls(urls);
    return SessionState::shared().snapshot();
  }
};

TEST_F(LaunchUrlTest, RewritesPortalShapes) {
  // Each "://" becomes "://dodar?", so the text after the scheme becomes a query, and the later
  // '?' becomes '&' so tid joins the same query. The third case shows that a "://" inside a value
  // is rewritten too.
  EXPECT_EQ(rewriteLaunchUrl("dodarregist://authflg=1&key4=P?tid=T"), "dodarregist://dodar?authflg=1&key4=P&tid=T");
  EXPECT_EQ(rewriteLaunchUrl("dodarregist://?tid=T&authflg=1"), "dodarregist://dodar?&tid=T&authflg=1");
  EXPECT_EQ(rewriteLaunchUrl("dodarregist://authflg=1&key11=ab://c"), "dodarregist://dodar?authflg=1&key11=ab://dodar?c");
}

TEST_F(LaunchUrlTest, SignatureModeSetsKeyAndSignPin) {
  // authflg 2 sends key5's value to both KEY and SIGN_PIN, leaving USER_PIN empty. Any authflg
  // also sets FLG_START to "1".
  const auto v = apply({"dodarregist://authflg=2&key5=P"});
  EXPECT_EQ(v.AUTHFLG, "2");
  EXPECT_EQ(v.FLG_START, "1");
  EXPECT_EQ(v.KEY, "P");
  EXPECT_EQ(v.SIGN_PIN, "P");
  EXPECT_EQ(v.USER_PIN, "");
}

TEST_F(LaunchUrlTest, TidAfterSecondQuestionMarkJoinsQuery) {
  // After the rewrite, "?tid=T" reads as "&tid=T", a third item of the same query.
  const auto v = apply({"dodarregist://authflg=1&key1=A?tid=T"});
  EXPECT_EQ(v.BIRTH_CODE, "A");
  EXPECT_EQ(v.VEMRAID, "T");
}

// "flag" has no '=', so processing of the URL stops there. authflg before it took effect, but key1
// after it did not, so BIRTH_CODE keeps "old" and the log line containing "nullだよ" appears.
TEST_F(LaunchUrlTest, ItemWithoutValueStopsTheUrl) {
  test::LogCapture log;
  SessionState::shared().update([](SessionValues& v) { v.BIRTH_CODE = "old"; });
  auto v = apply({"dodarregist://authflg=1&flag&key1=A"});
  EXPECT_EQ(v.AUTHFLG, "1");
  EXPECT_EQ(v.FLG_START, "1");
  EXPECT_EQ(v.BIRTH_CODE, "old");
  EXPECT_TRUE(log.contains("nullだよ"));

  SessionState::shared().reset();
  // The rewritten query starts with "&", an empty first item, which stops the URL at once, so
  // neither tid nor authflg is applied.
  v = apply({"dodarregist://?tid=T&authflg=1"});  // first item is empty
  EXPECT_FALSE(v.VEMRAID.has_value());
  EXPECT_EQ(v.AUTHFLG, "");
}

TEST_F(LaunchUrlTest, LaterItemsWinAndPinCopiesStay) {
  // Later items overwrite earlier ones. key5 leaves KEY as Q while USER_PIN keeps P from key4.
  // key20 replaces the tid before it, since both reach VEMRAID. The second key21 wins over
  // cohort_no and the first key21.
  const auto v = apply({"dodarregist://key4=P&key5=Q&tid=A&key20=B&cohort_no=C1&key21=C2&key21=C3"});
  EXPECT_EQ(v.KEY, "Q");
  EXPECT_EQ(v.USER_PIN, "P");
  EXPECT_EQ(v.SIGN_PIN, "Q");
  EXPECT_EQ(v.VEMRAID, "B");
  EXPECT_EQ(v.SELFCNO, "C3");
}

TEST_F(LaunchUrlTest, DecodingKeepsPlusAndDecodesJapanese) {
  // Escapes decode as UTF-8, but '+' stays a plus sign instead of becoming a space. The comma in
  // chdname's list survives.
  const auto v = apply({"dodarregist://myname=%E5%B1%B1&key11=a+b&chdname=%E5%B1%B1,%E7%94%B0"});
  EXPECT_EQ(v.MYNAME, "山");
  EXPECT_EQ(v.TXT_NAME, "a+b");
  EXPECT_EQ(v.LINKNAME, "山,田");
}

// Each launch item alone, and every field the session holds: the item's value lands in its own
// fields and nowhere else (two items exchanging their fields fail here). Names not in the table
// change nothing.
TEST_F(LaunchUrlTest, EveryItemReachesItsOwnFieldsOnly) {
  using Field = std::function<std::optional<std::string>(const SessionValues&)>;
  // text wraps a plain string member and opt an optional one, so every field compares as
  // optional<string>. Plain strings always compare as present.
  auto text = [](std::string SessionValues::*m) { return Field([m](const SessionValues& v) { return std::optional(v.*m); }); };
  auto opt = [](OptText SessionValues::*m) { return Field([m](const SessionValues& v) { return v.*m; }); };
  const std::map<std::string, Field> fields{
      {"AUTHFLG", opt(&SessionValues::AUTHFLG)},       {"FLG_START", opt(&SessionValues::FLG_START)},
      {"KEY", opt(&SessionValues::KEY)},               {"USER_PIN", text(&SessionValues::USER_PIN)},
      {"SIGN_PIN", text(&SessionValues::SIGN_PIN)},    {"BIRTH_CODE", text(&SessionValues::BIRTH_CODE)},
      {"DUE_CODE", text(&SessionValues::DUE_CODE)},    {"SEC_CODE", text(&SessionValues::SEC_CODE)},
      {"TXT_NAME", opt(&SessionValues::TXT_NAME)},     {"TXT_KANA", opt(&SessionValues::TXT_KANA)},
      {"TXT_BIRTH", opt(&SessionValues::TXT_BIRTH)},   {"TXT_GENDER", opt(&SessionValues::TXT_GENDER)},
      {"TXT_ADDRESS", opt(&SessionValues::TXT_ADDRESS)}, {"TXT_EMAIL", opt(&SessionValues::TXT_EMAIL)},
      {"TXT_TEL", opt(&SessionValues::TXT_TEL)},       {"TXT_COHORT", opt(&SessionValues::TXT_COHORT)},
      {"VEMRAID", opt(&SessionValues::VEMRAID)},       {"SELFCNO", opt(&SessionValues::SELFCNO)},
      {"MYNAME", opt(&SessionValues::MYNAME)},         {"LINKID", opt(&SessionValues::LINKID)},
      {"LINKNO", opt(&SessionValues::LINKNO)},         {"LINKNAME", opt(&SessionValues::LINKNAME)},
  };
  struct Case {
    std::string item;
    std::map<std::string, std::string> reaches;  // field -> value, for the value "v"
  };
  // key4 and key5 each write KEY plus their own PIN field. tid and key20, cohort_no and key21,
  // myname and key22, and the c-prefixed names and key23 to key25 are pairs reaching one field.
  // The last four names, including the different-case spellings, must change nothing.
  const std::vector<Case> cases{
      {"authflg", {{"AUTHFLG", "v"}, {"FLG_START", "1"}}},
      {"key1", {{"BIRTH_CODE", "v"}}},
      {"key2", {{"DUE_CODE", "v"}}},
      {"key3", {{"SEC_CODE", "v"}}},
      {"key4", {{"KEY", "v"}, {"USER_PIN", "v"}}},
      {"key5", {{"KEY", "v"}, {"SIGN_PIN", "v"}}},
      {"key11", {{"TXT_NAME", "v"}}},
      {"key12", {{"TXT_KANA", "v"}}},
      {"key13", {{"TXT_BIRTH", "v"}}},
      {"key14", {{"TXT_GENDER", "v"}}},
      {"key15", {{"TXT_ADDRESS", "v"}}},
      {"key16", {{"TXT_EMAIL", "v"}}},
      {"key17", {{"TXT_TEL", "v"}}},
      {"key18", {{"TXT_COHORT", "v"}}},
      {"key20", {{"VEMRAID", "v"}}},
      {"key21", {{"SELFCNO", "v"}}},
      {"key22", {{"MYNAME", "v"}}},
      {"key23", {{"LINKID", "v"}}},
      {"key24", {{"LINKNO", "v"}}},
      {"key25", {{"LINKNAME", "v"}}},
      {"tid", {{"VEMRAID", "v"}}},
      {"cohort_no", {{"SELFCNO", "v"}}},
      {"myname", {{"MYNAME", "v"}}},
      {"cid", {{"LINKID", "v"}}},
      {"chdcohort_no", {{"LINKNO", "v"}}},
      {"chdname", {{"LINKNAME", "v"}}},
      {"key6", {}},
      {"key19", {}},
      {"KEY1", {}},
      {"Tid", {}},
  };
  SessionState::shared().reset();
  const SessionValues initial = SessionState::shared().snapshot();
  for (const auto& c : cases) {
    SessionState::shared().reset();
    const auto v = apply({"dodarregist://x=0&" + c.item + "=v"});  // "x" is no launch item: a first "tid" would lose its "?"
    for (const auto& [name, get] : fields) {
      // Fields the item reaches take the table's value. Every other field must still equal its
      // reset value.
      const auto expected = c.reaches.count(name) ? std::optional(c.reaches.at(name)) : get(initial);
      EXPECT_EQ(get(v), expected) << c.item << " -> " << name;
    }
  }
}

TEST_F(LaunchUrlTest, TwoUrlsApplyInOrder) {
  // The second URL's authflg replaces the first's. BIRTH_CODE from the first stays, since the
  // second has no key1.
  const auto v = apply({"dodarregist://authflg=1&key1=A", "dodarregist://authflg=7&key4=9999"});
  EXPECT_EQ(v.AUTHFLG, "7");
  EXPECT_EQ(v.BIRTH_CODE, "A");
  EXPECT_EQ(v.KEY, "9999");
}

// Text that is not a URL, or has no query, changes nothing.
TEST_F(LaunchUrlTest, MalformedInputIsIgnored) {
  const std::vector<std::string> bad{
      "",
      "dodarregist:authflg=1",  // no query
      "dodarregist://",         // empty query
      "\x01\x02",
      " \t\n",
  };
  // Each case resets first, so an earlier value cannot pass for this one.
  for (const auto& url : bad) {
    SessionState::shared().reset();
    const auto v = apply({url});
    EXPECT_EQ(v.AUTHFLG, "") << url;
    EXPECT_EQ(v.BIRTH_CODE, "") << url;
  }
}

// What a browser would send for an address typed with raw spaces or non-ASCII characters: the
// mode and the PINs are not lost over one unusual character.
TEST_F(LaunchUrlTest, RawCharactersAreEncodedAsABrowserDoes) {
  struct Case {
    std::string url;
    std::string field;  // TXT_NAME
  };
  const std::vector<Case> cases{
      {"dodarregist://authflg=7&key4=1234&key11=山田 太郎?tid=T", "山田 太郎"},
      {" dodarregist://authflg=7&key4=1234&key11=a b?tid=T\r\n", "a b"},  // surrounding space and line break
      {"dodarregist://authflg=7&key4=12\t34&key11=x\ny?tid=T", "xy"},        // tabs and line breaks inside go
      {"dodarregist://authflg=7&key4=1234&key11=<\"q\">{|}^`\\?tid=T", "<\"q\">{|}^`\\"},
      {"dodarregist://authflg=7&key4=1234&key11=%E5%B1%B1 川?tid=T", "山 川"},  // escapes and raw text mixed
  };
  for (const auto& c : cases) {
    SessionState::shared().reset();
    const auto v = apply({c.url});
    EXPECT_EQ(v.AUTHFLG, "7") << c.url;
    EXPECT_EQ(v.USER_PIN, "1234") << c.url;
    EXPECT_EQ(v.VEMRAID, "T") << c.url;
    EXPECT_EQ(v.TXT_NAME, c.field) << c.url;
  }
}

// An item whose escapes are not UTF-8 is left out; the items around it keep their effect.
TEST_F(LaunchUrlTest, UndecodableItemIsSkippedAndTheRestStands) {
  // The cases are bad or cut-short escapes, an incomplete UTF-8 sequence, raw invalid bytes, and
  // names that do not decode. Each makes the second item be skipped and logged. "key11" without
  // '=' is the exception, since it ends the URL.
  const std::vector<std::string> items{
      "key11=%zz", "key11=%", "key11=%E5%B1", "key11=%4", "key11=\xFF\xFE", "key%FF11=a", "%E5=a", "key11",
  };
  for (const auto& item : items) {
    SessionState::shared().reset();
    test::LogCapture log;
    const auto v = apply({"dodarregist://authflg=1&" + item + "&key1=A?tid=T"});
    EXPECT_EQ(v.AUTHFLG, "1") << item;
    EXPECT_EQ(v.TXT_NAME, std::nullopt) << item;
    if (item == "key11") {  // an item without a value still ends the URL
      EXPECT_TRUE(log.contains("nullだよ"));
      continue;
    }
    // Items after the skipped one are still applied, including the tid joined from after the '?'.
    EXPECT_EQ(v.BIRTH_CODE, "A") << item;
    EXPECT_EQ(v.VEMRAID, "T") << item;
    EXPECT_TRUE(log.contains("query item 2 does not decode to UTF-8; skipped")) << log.joined();
  }
}

TEST_F(LaunchUrlTest, HugeQueryIsHandled) {
  std::string url = "dodarregist://authflg=1&key11=" + std::string(100000, 'x');
  const auto v = apply({url});
  // The 100000-character value reaches TXT_NAME whole.
  EXPECT_EQ(v.TXT_NAME->size(), 100000U);
}

// A run of "://" far longer than any launch URL (the single-instance socket takes 4 MiB) is
// rewritten in one pass; replacing in place, each occurrence moved the whole tail and a run like
// this took many minutes.
TEST_F(LaunchUrlTest, LongSchemeSeparatorRun) {
  // Each "://" grows from 3 bytes to "://dodar?" of 9, and "?tid=T" turns into "&tid=T" of 6, so
  // the length is 11 + 9 * count + 6. ASSERT makes the substr calls below run only on a string of
  // that size.
  const std::size_t count = (16u << 20) / 3;
  std::string run;
  for (std::size_t i = 0; i < count; ++i) run += "://";
  const std::string rewritten = rewriteLaunchUrl("dodarregist" + run + "?tid=T");
  ASSERT_EQ(rewritten.size(), std::string("dodarregist").size() + count * 9 + 6);
  EXPECT_EQ(rewritten.substr(0, 20), "dodarregist://dodar?");
  EXPECT_EQ(rewritten.substr(rewritten.size() - 15), "://dodar?&tid=T");

  std::string value;
  for (int i = 0; i < 100000; ++i) value += "://";
  // The value's own separators are rewritten too, and the '?' they gain stays inside the value, so
  // TXT_NAME holds "://dodar?" 100000 times.
  const auto v = apply({"dodarregist://authflg=1&key11=" + value});
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += "://dodar?";
  EXPECT_EQ(v.TXT_NAME, expected);
}

// Secrets are found as the query finds its items: by the decoded name, masked over the whole value.
TEST_F(LaunchUrlTest, ConsoleMasksSecretsWhateverTheirForm) {
  struct Case {
    std::string url;
    std::vector<std::string> hidden;
    std::string pin;  // what reached USER_PIN
  };
  // An escaped name (key%34, %6Bey4) still counts as key4. AB?CD1234 reaches USER_PIN whole, and
  // no part of it may be logged. Neither the text after '#' nor the escaped or decoded forms of
  // 12%2034, S%26C and the full-width PIN may appear.
  const std::vector<Case> cases{
      {"dodarregist://authflg=7&key%34=12345678?tid=T", {"12345678"}, "12345678"},
      {"dodarregist://authflg=7&key4=AB?CD1234", {"CD1234", "AB?"}, "AB?CD1234"},
      {"dodarregist://key4=5678&authflg=7", {"5678"}, "5678"},
      {"dodarregist://authflg=7&%6Bey4=2468&key1=19800101#key2=2030", {"2468", "19800101", "2030"}, "2468"},
      {"dodarregist://authflg=7&key4=12%2034&key3=S%26C", {"12%2034", "12 34", "S%26C", "S&C"}, "12 34"},
      {"dodarregist://authflg=7&key4=１２３４", {"１２３４", "%EF%BC%91"}, "１２３４"},
      {"dodarregist://authflg=7&ke\ty4=97 53", {"97 53", "97%2053"}, "97 53"},  // the tab is dropped before parsing
  };
  for (const auto& c : cases) {
    SessionState::shared().reset();
    test::LogCapture log;
    const auto v = apply({c.url});
    EXPECT_EQ(v.USER_PIN, c.pin) << c.url;
    const std::string all = log.joined();
    for (const auto& secret : c.hidden) EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
    // The mask is always four asterisks, whatever the value's length.
    EXPECT_TRUE(log.contains("key4:key4:****")) << all;
  }
}

TEST_F(LaunchUrlTest, ConsoleMasksSecrets) {
  test::LogCapture log;
  // authflg is logged in clear and key1 and key4 are masked, while tid is not logged by name at
  // all.
  apply({"dodarregist://authflg=1&key1=19800101&key4=1234?tid=T"});
  const std::string all = log.joined();
  EXPECT_EQ(all.find("1234"), std::string::npos) << all;
  EXPECT_EQ(all.find("19800101"), std::string::npos) << all;
  EXPECT_TRUE(log.contains("authflg:authflg:1"));
  EXPECT_TRUE(log.contains("key4:key4:****"));
  EXPECT_FALSE(log.containsText("tid:tid"));
}

// After reset, some fields are empty strings and others are absent optionals. The comparisons keep
// them apart: an empty AUTHFLG is not the same as a missing VEMRAID.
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
