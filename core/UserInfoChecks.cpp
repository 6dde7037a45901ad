/*
 * Runs the entry checks in a fixed order and returns the first failure as an alert with a fixed
 * message. A hyphenated telephone is the one early exit that is not a failure: it comes back
 * cleaned. Pattern checks go through matchesWhole and lengths through graphemeCount.
 */
#include "core/UserInfoChecks.h"

#include "core/Text.h"

namespace dodar {
namespace {

const std::string kKanaMissing = "カナが未入力です";
const std::string kKanaNotKatakana = "カナは全角カタカナで入力してください";
const std::string kEmailMissing = "メールアドレスを入力してください。";
const std::string kEmailMalformed = "メールアドレスの入力形式が不正です。";
const std::string kTelMissing = "電話番号が入力してください。";
const std::string kTelLength = "電話番号の桁数が違います。正しい電話番号を入力してください。";
const std::string kCohortMissing = "追加コホート番号が未入力です。";
const std::string kCohortWrong = "追加コホート番号に誤りがあります。";
const std::string kCohortLength = "追加コホート番号の桁数に誤りがあります。";

// One pass that writes the kept bytes over the text: erasing each match shifted the rest of the
// text once per match, quadratic on a long paste. Matches are taken left to right without overlap,
// as find-and-erase took them.
std::string removeAll(std::string text, std::string_view what) {
  // Example: removing "-" from "03-12" copies '0','3','1','2' forward, so kept ends at 4 and gives
  // "0312".
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, what.size(), what) == 0) {
      at += what.size();
    } else {
      text[kept++] = text[at++];
    }
  }
  text.resize(kept);
  return text;
}

UserInfoCheck alert(const std::string& text) {
  return {UserInfoCheck::Outcome::Alert, text};
}

}  // namespace

bool isValidEmail(std::string_view text) {
  return matchesWhole(text, "[A-Z0-9a-z._+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,63}");
}

bool isFullWidthKatakana(std::string_view text) {
  const std::string squeezed = removeAll(removeAll(std::string(text), " "), "\u3000");
  return matchesWhole(squeezed, "^[ァ-ヾ]+$");
}

UserInfoCheck checkUserInfoEntry(const UserInfoEntry& entry, bool familyLink) {
  if (entry.kana.empty()) return alert(kKanaMissing);
  if (!isFullWidthKatakana(entry.kana)) return alert(kKanaNotKatakana);
  if (!familyLink) {
    if (entry.email.empty()) return alert(kEmailMissing);
    if (!isValidEmail(entry.email)) return alert(kEmailMalformed);
    // This comes before the empty and length checks, so "090-1234-5678" returns "09012345678"
    // without its length being checked.
    if (entry.tel.find('-') != std::string::npos) return {UserInfoCheck::Outcome::TelephoneCleaned, removeAll(entry.tel, "-")};
    if (entry.tel.empty()) return alert(kTelMissing);
    // Only the count is checked, not whether the characters are digits.
    const std::size_t digits = graphemeCount(entry.tel);
    if (digits < 10 || digits > 11) return alert(kTelLength);
  }
  if (entry.cohort.empty()) return alert(kCohortMissing);
  // The code must contain "VAV" or "QRV" anywhere and have exactly 9 clusters, e.g. "VAV123456".
  if (entry.cohort.find("VAV") == std::string::npos && entry.cohort.find("QRV") == std::string::npos) return alert(kCohortWrong);
  if (graphemeCount(entry.cohort) != 9) return alert(kCohortLength);
  return {UserInfoCheck::Outcome::Passed, {}};
}

}  // namespace dodar
