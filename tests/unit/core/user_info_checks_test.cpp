// The entry screen's checks: their order, their messages, what counts as katakana and as an
// e-mail address, the hyphen step, and lengths in user-perceived characters.
#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "core/Text.h"
#include "core/UserInfoChecks.h"
#include "tests/support/EntryMessages.h"

namespace dodar {
namespace {

using namespace test;

// kGood passes every check, and each case changes one field of it through with, so the outcome
// comes from that field alone. Its cohort VAV123456 has a marker and 9 characters, and its
// telephone has 10 digits and no hyphen.
const UserInfoEntry kGood{"ヤマダ　タロウ", "taro.yamada@example.jp", "0312345678", "VAV123456"};

using Outcome = UserInfoCheck::Outcome;

// text holds the message for Alert, the telephone without hyphens for TelephoneCleaned, and an
// empty string for Passed.
struct Case {
  const char* what;
  UserInfoEntry entry;
  bool familyLink;
  Outcome outcome;
  std::string text;  // the message, or the cleaned telephone
};

UserInfoEntry with(std::string UserInfoEntry::*field, std::string value) {
  UserInfoEntry e = kGood;
  e.*field = std::move(value);
  return e;
}

// The first failing check decides the outcome, so an all-empty entry reports the missing kana.
// Removing hyphens ends the checks with TelephoneCleaned before the telephone length or any cohort
// check, even when the cohort is empty. In family-link mode the e-mail and telephone checks,
// hyphen step included, are skipped.
TEST(UserInfoChecks, TheTenChecksInTheirOrder) {
  using E = UserInfoEntry;
  const std::vector<Case> cases = {
      {"all valid", kGood, false, Outcome::Passed, ""},
      // 1, 2: the reading
      {"kana empty", with(&E::kana, ""), false, Outcome::Alert, kKanaMissing},
      {"kana empty is reported before everything else", {"", "", "", ""}, false, Outcome::Alert, kKanaMissing},
      {"kana of spaces only", with(&E::kana, " 　 "), false, Outcome::Alert, kKanaNotKatakana},
      {"hiragana", with(&E::kana, "やまだ"), false, Outcome::Alert, kKanaNotKatakana},
      {"half-width katakana", with(&E::kana, "ﾔﾏﾀﾞ"), false, Outcome::Alert, kKanaNotKatakana},
      {"Latin letters", with(&E::kana, "YAMADA"), false, Outcome::Alert, kKanaNotKatakana},
      {"katakana with a Latin letter", with(&E::kana, "ヤマダA"), false, Outcome::Alert, kKanaNotKatakana},
      {"kanji", with(&E::kana, "山田"), false, Outcome::Alert, kKanaNotKatakana},
      {"combining voiced mark", with(&E::kana, "カ\u3099"), false, Outcome::Alert, kKanaNotKatakana},
      {"small ァ and ヾ, the range's ends", with(&E::kana, "ァヾ"), false, Outcome::Passed, ""},
      {"ー and ・ pass", with(&E::kana, "ジョン・スミスー"), false, Outcome::Passed, ""},
      {"ideographic and plain spaces pass", with(&E::kana, " ヤマダ タロウ　"), false, Outcome::Passed, ""},
      {"a line feed is not a space", with(&E::kana, "ヤマダ\nタロウ"), false, Outcome::Alert, kKanaNotKatakana},
      {"runs of spaces of both kinds", with(&E::kana, "  　　ヤ 　 マダ　　  "), false, Outcome::Passed, ""},
      // Plain spaces go first: one inside the bytes of an ideographic space leaves that space whole,
      // and it is removed in turn.
      {"a space inside an ideographic space", with(&E::kana, "ヤ\xE3 \x80\x80マ"), false, Outcome::Passed, ""},
      // 3, 4: the e-mail address
      {"e-mail empty", with(&E::email, ""), false, Outcome::Alert, kEmailMissing},
      {"e-mail without @", with(&E::email, "taro.example.jp"), false, Outcome::Alert, kEmailMalformed},
      {"e-mail with a leading space", with(&E::email, " taro@example.jp"), false, Outcome::Alert, kEmailMalformed},
      {"e-mail with a trailing space", with(&E::email, "taro@example.jp "), false, Outcome::Alert, kEmailMalformed},
      {"five-letter top-level domain", with(&E::email, "taro@example.store"), false, Outcome::Passed, ""},
      {"six-letter top-level domain", with(&E::email, "taro@example.museum"), false, Outcome::Passed, ""},
      {"63-letter top-level domain", with(&E::email, "taro@example." + std::string(63, 'a')), false, Outcome::Passed, ""},
      {"64-letter top-level domain", with(&E::email, "taro@example." + std::string(64, 'a')), false, Outcome::Alert, kEmailMalformed},
      {"one-letter top-level domain", with(&E::email, "taro@example.j"), false, Outcome::Alert, kEmailMalformed},
      {"plus sign and sub-domains", with(&E::email, "taro+dodar@mail.example.co.jp"), false, Outcome::Passed, ""},
      {"two-letter top-level domain", with(&E::email, "a@b.jp"), false, Outcome::Passed, ""},
      {"full-width at sign", with(&E::email, "taro＠example.jp"), false, Outcome::Alert, kEmailMalformed},
      // 5, 6, 7: the telephone number
      {"hyphens are removed, nothing else happens", with(&E::tel, "03-1234-5678"), false, Outcome::TelephoneCleaned,
       "0312345678"},
      {"hyphens come before the empty cohort",
       {"ヤマダ", "a@b.jp", "090-1234-5678", ""},
       false,
       Outcome::TelephoneCleaned,
       "09012345678"},
      {"only hyphens", with(&E::tel, "--"), false, Outcome::TelephoneCleaned, ""},
      {"runs of hyphens at both ends", with(&E::tel, "--03---1234-5678---"), false, Outcome::TelephoneCleaned, "0312345678"},
      {"full-width hyphen stays", with(&E::tel, "03－1234567"), false, Outcome::Passed, ""},
      {"telephone empty", with(&E::tel, ""), false, Outcome::Alert, kTelMissing},
      {"9 digits", with(&E::tel, "031234567"), false, Outcome::Alert, kTelLength},
      {"10 digits", with(&E::tel, "0312345678"), false, Outcome::Passed, ""},
      {"11 digits", with(&E::tel, "09012345678"), false, Outcome::Passed, ""},
      {"12 digits", with(&E::tel, "090123456789"), false, Outcome::Alert, kTelLength},
      {"full-width digits count as characters, not bytes", with(&E::tel, "０９０１２３４５６７８"), false, Outcome::Passed, ""},
      {"letters are not checked", with(&E::tel, "abcdefghij"), false, Outcome::Passed, ""},
      // 8, 9, 10: the additional cohort number
      {"cohort empty", with(&E::cohort, ""), false, Outcome::Alert, kCohortMissing},
      {"no marker, 9 characters", with(&E::cohort, "ABC123456"), false, Outcome::Alert, kCohortWrong},
      {"no marker is reported before the length", with(&E::cohort, "12345"), false, Outcome::Alert, kCohortWrong},
      {"lower-case marker", with(&E::cohort, "vav123456"), false, Outcome::Alert, kCohortWrong},
      {"VAV, 7 characters", with(&E::cohort, "VAV1234"), false, Outcome::Alert, kCohortLength},
      {"VAV, 10 characters", with(&E::cohort, "VAV1234567"), false, Outcome::Alert, kCohortLength},
      {"QRV at the start", with(&E::cohort, "QRV000001"), false, Outcome::Passed, ""},
      {"marker at the end", with(&E::cohort, "123456VAV"), false, Outcome::Passed, ""},
      {"marker in the middle", with(&E::cohort, "123QRV456"), false, Outcome::Passed, ""},
      {"full-width digits: 9 characters, 15 bytes", with(&E::cohort, "VAV１２３４５６"), false, Outcome::Passed, ""},
      // A base letter with a combining mark is one character.
      {"combining mark: 9 characters, 10 code points", with(&E::cohort, "VAV12345e\u0301"), false, Outcome::Passed, ""},
      {"combining mark: 8 characters", with(&E::cohort, "VAV1234e\u0301"), false, Outcome::Alert, kCohortLength},
      // Mode "8": no e-mail, no telephone.
      {"family link skips e-mail and telephone", {"ヤマダ", "", "", "QRV123456"}, true, Outcome::Passed, ""},
      {"family link ignores hyphens", {"ヤマダ", "bad", "03-1", "QRV123456"}, true, Outcome::Passed, ""},
      {"family link still checks the kana", {"やまだ", "", "", "QRV123456"}, true, Outcome::Alert, kKanaNotKatakana},
      {"family link still checks the cohort", {"ヤマダ", "", "", "QRV12345"}, true, Outcome::Alert, kCohortLength},
  };
  // SCOPED_TRACE labels any failure with its case, since one loop runs every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UserInfoCheck result = checkUserInfoEntry(c.entry, c.familyLink);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.text, c.text);
  }
}

// Only a match of the whole text counts, so a valid address after a prefix or before a newline
// fails. Letters of either case, dots, underscores, hyphens and '+' in the local part, and hyphens
// and digits in domain labels, all pass.
TEST(UserInfoChecks, EmailAndKanaAreWholeTextMatches) {
  // A valid address inside a longer text is not enough.
  EXPECT_FALSE(isValidEmail("mail: a@b.jp"));
  EXPECT_FALSE(isValidEmail("a@b.jp\n"));
  EXPECT_TRUE(isValidEmail("A.B_C-D+E@Sub-1.Example.COM"));
  EXPECT_FALSE(isValidEmail("a@b.c"));
  EXPECT_FALSE(isValidEmail(""));
  EXPECT_FALSE(isFullWidthKatakana("ヤマダやまだ"));
  EXPECT_FALSE(isFullWidthKatakana(""));
  EXPECT_FALSE(isFullWidthKatakana("ヿ"));  // U+30FF, just past the range
  EXPECT_FALSE(isFullWidthKatakana("゠"));  // U+30A0, just before it
  // ヴ lies inside the range ァ to ヾ.
  EXPECT_TRUE(isFullWidthKatakana("ヴ"));
}

// Removing matches one by one (find, erase, find again from there), as the checks always did.
std::string removedOneByOne(std::string text, std::string_view what) {
  // Each search restarts at the erase point, so a match that forms across it from earlier bytes is
  // missed in that pass. The reference below removes plain spaces in one pass and ideographic
  // spaces in the next, so such a joined ideographic space is still removed.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

TEST(UserInfoChecks, LongPastesGiveWhatRemovingOneByOneGave) {
  // Pieces that make runs, matches cut in two and bytes that only form a match once a space is gone.
  const std::vector<std::string> mixed = {" ", "\u3000", "-", "ア", "ヾ", "a", "0", "\xE3", "\x80", "\xE3\x80", "あ"};
  // Mostly katakana, so that many texts pass.
  const std::vector<std::string> kana = {" ", "\u3000", "ア", "ヾ", "ア", "\xE3", "\x80\x80"};
  // A fixed seed of 15 gives the same texts on every run, since mt19937's output is fixed by the
  // standard.
  std::mt19937 random(15);
  for (int round = 0; round < 400; ++round) {
    // Even rounds mix in hyphens, letters and split bytes. Odd rounds are mostly katakana, so that
    // many texts pass.
    const auto& pieces = round % 2 == 0 ? mixed : kana;
    std::string text;
    const std::size_t length = random() % 200;
    while (text.size() < length) text += pieces[random() % pieces.size()];
    SCOPED_TRACE(text);
    const bool katakana = [&] {
      // The reference removes plain spaces, then ideographic ones, and then demands that every
      // remaining character lie in ァ to ヾ.
      const std::string squeezed = removedOneByOne(removedOneByOne(text, " "), "\u3000");
      return matchesWhole(squeezed, "^[ァ-ヾ]+$");
    }();
    EXPECT_EQ(isFullWidthKatakana(text), katakana);
    const UserInfoCheck tel = checkUserInfoEntry(with(&UserInfoEntry::tel, text), false);
    // Only texts with a hyphen are compared, because the hyphen step returns TelephoneCleaned
    // before the length check. Without one, the outcome would depend on length.
    if (text.find('-') != std::string::npos) {
      EXPECT_EQ(tel.outcome, Outcome::TelephoneCleaned);
      EXPECT_EQ(tel.text, removedOneByOne(text, "-"));
    }
  }
}

TEST(UserInfoChecks, WholeTextMatchOutlivesItsTemporaries) {
  // Long inputs, so a matcher left reading freed text would not find it intact by chance.
  const std::string longKana(3000, 'x');
  // 3000 bytes of 'x' must fail and 1000 katakana must pass, both well past short-string sizes.
  EXPECT_FALSE(matchesWhole(longKana, "^[ァ-ヾ]+$"));
  std::string katakana;
  for (int i = 0; i < 1000; ++i) katakana += "ア";
  EXPECT_TRUE(matchesWhole(katakana, "^[ァ-ヾ]+$"));
  // An invalid pattern makes matchesWhole return false, not throw.
  EXPECT_FALSE(matchesWhole("abc", "(unclosed"));
}

}  // namespace
}  // namespace dodar
