#pragma once
// The entry screen's checks of what the participant typed, without widgets: the screen shows the
// outcome, tests run the cases directly.
#include <string>
#include <string_view>

namespace dodar {

// The four entry fields as they stand.
struct UserInfoEntry {
  std::string kana;
  std::string email;
  std::string tel;
  std::string cohort;
};

struct UserInfoCheck {
  enum class Outcome {
    Alert,             // text: the message of the first check that failed
    TelephoneCleaned,  // text: the telephone without its hyphens; the press ends silently
    Passed,
  };
  Outcome outcome;
  std::string text;
};

// The checks in their order; e-mail and telephone are skipped for a family link (mode "8"), whose
// screen hides them. Lengths count grapheme clusters, not bytes.
UserInfoCheck checkUserInfoEntry(const UserInfoEntry& entry, bool familyLink);

// Whole-text matches, as the platform's "SELF MATCHES" predicate evaluates them.
bool isValidEmail(std::string_view text);
// Full-width katakana (U+30A1 to U+30FE) once every space and ideographic space is removed.
bool isFullWidthKatakana(std::string_view text);

}  // namespace dodar
