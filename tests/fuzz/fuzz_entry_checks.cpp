// The entry screen's checks over what a participant can type or paste: any UTF-8 text in the four
// fields (kana, e-mail, telephone, cohort number). The input is the four fields separated by NUL
// bytes; a first byte of "8" makes it a family link (e-mail and telephone hidden). The outcome
// must agree with the checks it names.
#include <cstdint>
#include <set>
#include <string>

#include "core/Text.h"
#include "core/UserInfoChecks.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace dodar;

namespace {

const std::set<std::string>& alertTexts() {
  static const std::set<std::string> texts{
      "カナが未入力です",
      "カナは全角カタカナで入力してください",
      "メールアドレスを入力してください。",
      "メールアドレスの入力形式が不正です。",
      "電話番号が入力してください。",
      "電話番号の桁数が違います。正しい電話番号を入力してください。",
      "追加コホート番号が未入力です。",
      "追加コホート番号に誤りがあります。",
      "追加コホート番号の桁数に誤りがあります。",
  };
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::textOf({data, size});
  // The screens hand over text, and text from a widget is always valid UTF-8.
  if (!isValidUtf8(input)) return -1;
  const bool familyLink = !input.empty() && input.front() == '8';
  if (!input.empty()) input.remove_prefix(1);
  UserInfoEntry entry;
  std::string* fields[] = {&entry.kana, &entry.email, &entry.tel, &entry.cohort};
  for (std::string* field : fields) {
    const std::size_t cut = input.find('\0');
    *field = std::string(input.substr(0, cut));
    input = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
  }

  fuzz::Harness harness;
  const UserInfoCheck check = checkUserInfoEntry(entry, familyLink);
  switch (check.outcome) {
    case UserInfoCheck::Outcome::Alert:
      fuzz::require(alertTexts().count(check.text) == 1, "an entry check alert with an unknown text", check.text);
      break;
    case UserInfoCheck::Outcome::TelephoneCleaned: {
      fuzz::require(!familyLink, "a family link's hidden telephone was cleaned");
      std::string cleaned = entry.tel;
      std::erase(cleaned, '-');
      fuzz::require(check.text == cleaned, "the cleaned telephone is not the entry without its hyphens", check.text);
      fuzz::require(entry.tel.find('-') != std::string::npos, "a telephone without hyphens was cleaned");
      break;
    }
    case UserInfoCheck::Outcome::Passed: {
      fuzz::require(isFullWidthKatakana(entry.kana), "a kana that is not full-width katakana passed");
      const std::size_t cohort = graphemeCount(entry.cohort);
      fuzz::require(cohort == 9, "a cohort number that is not nine characters passed", entry.cohort);
      fuzz::require(entry.cohort.find("VAV") != std::string::npos || entry.cohort.find("QRV") != std::string::npos,
                    "a cohort number without VAV or QRV passed", entry.cohort);
      if (!familyLink) {
        fuzz::require(isValidEmail(entry.email), "an invalid e-mail address passed", entry.email);
        const std::size_t digits = graphemeCount(entry.tel);
        fuzz::require(digits >= 10 && digits <= 11 && entry.tel.find('-') == std::string::npos,
                      "a telephone of the wrong length passed", entry.tel);
      }
      break;
    }
  }
  // Each check also stands alone on any text.
  isValidEmail(entry.kana);
  isFullWidthKatakana(entry.email);
  return 0;
}
