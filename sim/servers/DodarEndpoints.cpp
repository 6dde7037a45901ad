// The study's application server: its API and the portal pages the client opens in the browser.
#include <map>
#include <optional>

#include "sim/servers/Endpoints.h"

namespace dodar::sim {
namespace {

// An unknown tid gives NG with error 002. A known participant gets SUCCESS with its idFlg when
// registered, and otherwise NG with its own registError.
Answer checkRegist(const Fixtures& fixtures, const FormRequest& form) {
  Answer a;
  const Participant* p = fixtures.byVemraid(form.value("tid"));
  if (p == nullptr) {
    a.reply = {{"result", "NG"}, {"error", "002"}};
    a.participant = "unknown tid";
  } else if (p->registered) {
    a.reply = {{"result", "SUCCESS"}, {"id_flg", p->idFlg}};
    a.participant = p->id;
  } else {
    a.reply = {{"result", "NG"}, {"error", p->registError}};
    a.participant = p->id;
  }
  return a;
}

// Returns the participant's termsResult and termsError, found by cohort_no; an unknown number
// gives ERROR 100.
Answer checkLoginKiyaku(const Fixtures& fixtures, const FormRequest& form) {
  Answer a;
  const Participant* p = fixtures.byCohortNo(form.value("cohort_no"));
  if (p == nullptr) {
    a.reply = {{"result", "ERROR"}, {"error", "100"}};
    a.participant = "unknown cohort_no";
  } else {
    a.reply = {{"result", p->termsResult}, {"error", p->termsError}};
    a.participant = p->id;
  }
  return a;
}

// Existence first, then the date of birth, then what the study records about the number.
Answer checkCohort(const Fixtures& fixtures, const FormRequest& form) {
  Answer a;
  const CohortEntry* c = fixtures.cohort(form.value("cohort_no"));
  if (c == nullptr) {
    a.reply = {{"result", "ERROR"}, {"error", "002"}};
    a.participant = "unknown cohort_no";
  } else if (!c->birth.empty() && c->birth != form.value("birth_ym")) {
    a.reply = {{"result", "ERROR"}, {"error", "003"}};
    a.participant = c->cohortNo + " (another birth)";
  } else {
    a.reply = {{"result", c->result}};
    // The error key appears only when the entry has one.
    if (!c->error.empty()) a.reply["error"] = c->error;
    a.participant = c->cohortNo;
  }
  return a;
}

// Errors of the linking endpoints: "002" unknown cohort number, "101" a user id without its
// registration hash, "102" a parent unknown or named with another cohort number.
Answer linkError(const char* code, std::string who) {
  Answer a;
  a.reply = {{"result", "ERROR"}, {"error", code}};
  a.participant = std::move(who);
  return a;
}

// Both must match, so a wrong hash for a known user id gives no value, the same as an unknown id.
std::optional<Registration> registrationWithHash(const Fixtures& fixtures, const std::string& userId, const std::string& hash) {
  auto r = fixtures.registrationById(userId);
  if (r && r->hash == hash) return r;
  return std::nullopt;
}

// Checks the registration and its hash first (101), then the cohort number (002); the other fields
// are not read here.
Answer linkCohort(const Fixtures& fixtures, const FormRequest& form) {
  auto r = registrationWithHash(fixtures, form.value("user_id"), form.value("hash"));
  if (!r) return linkError("101", "unknown user_id/hash");
  if (fixtures.cohort(form.value("cohort_no")) == nullptr) return linkError("002", r->who + ", unknown cohort_no");
  Answer a;
  a.reply = {{"result", "SUCCESS"}};
  a.participant = r->who;
  return a;
}

Answer checkKiyaku(const Fixtures& fixtures, const FormRequest& form) {
  const CohortEntry* c = fixtures.cohort(form.value("cohort_no"));
  if (c == nullptr) return linkError("002", "unknown cohort_no");
  Answer a;
  // Any known cohort number gets SUCCESS with the revision always "2.0".
  a.reply = {{"result", "SUCCESS"}, {"revision", "2.0"}};
  a.participant = c->cohortNo;
  return a;
}

// `pid` and `cohortno` are the parent's account and own cohort number, `tid` with `hash` the
// registration just made for the family member whose number is `cohortno_chd`.
Answer linkParent(const Fixtures& fixtures, const FormRequest& form) {
  // The first failing check answers: child registration (101), then the parent account and its
  // cohort number (102), then the child's cohort number (002).
  auto child = registrationWithHash(fixtures, form.value("tid"), form.value("hash"));
  if (!child) return linkError("101", "unknown tid/hash");
  const Participant* parent = fixtures.byVemraid(form.value("pid"));
  if (parent == nullptr || parent->cohortNo() != form.value("cohortno"))
    return linkError("102", parent == nullptr ? "unknown pid" : parent->id + " (another cohortno)");
  if (fixtures.cohort(form.value("cohortno_chd")) == nullptr) return linkError("002", "unknown cohortno_chd");
  Answer a;
  a.reply = {{"result", "SUCCESS"}};
  a.participant = parent->id + " + " + child->who;
  return a;
}

// A '%' followed by two hex digits becomes that byte, e.g. "a%2Fb" gives "a/b". Any other '%'
// stays literal, and '+' is not turned into a space.
std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Built once on first use; std::less<> lets callers look up a string_view without building a
// std::string.
const std::map<std::string, std::string, std::less<>>& pageTitles() {
  static const std::map<std::string, std::string, std::less<>> titles{{std::string("/") + kMyPage, "マイページ"},
                                                                      {std::string("/") + kFinishPage, "登録完了"},
                                                                      {std::string("/") + kFinishLinkPage, "連携完了"}};
  return titles;
}

}  // namespace

std::vector<Endpoint> dodarEndpoints(const Fixtures& fixtures) {
  // Every handler keeps this pointer, so the fixtures must outlive the returned endpoints.
  const Fixtures* f = &fixtures;
  std::vector<Endpoint> out;
  out.push_back({ServerKind::Dodar, kCheckRegist, {{"tid"}}, [f](const FormRequest& form, const Scenario*) {
                   return checkRegist(*f, form);
                 }});
  out.push_back({ServerKind::Dodar, kCheckLoginKiyaku, {{"cohort_no"}}, [f](const FormRequest& form, const Scenario*) {
                   return checkLoginKiyaku(*f, form);
                 }});
  out.push_back({ServerKind::Dodar,
                 kCheckCohortV2,
                 {{"cohort_no"}, {"birth_ym"}, {"linkflg", false, {"0", "1"}}},
                 [f](const FormRequest& form, const Scenario*) { return checkCohort(*f, form); }});
  out.push_back({ServerKind::Dodar,
                 kLinkCohortNo,
                 {{"cohort_no"}, {"user_id"}, {"mail_address"}, {"hash"}, {"name"}, {"gender"}},
                 [f](const FormRequest& form, const Scenario*) { return linkCohort(*f, form); }});
  // Uses the same handler as the first version; its field list only adds tel.
  out.push_back({ServerKind::Dodar,
                 kLinkCohortNoV2,
                 {{"cohort_no"}, {"user_id"}, {"mail_address"}, {"hash"}, {"name"}, {"gender"}, {"tel"}},
                 [f](const FormRequest& form, const Scenario*) { return linkCohort(*f, form); }});
  out.push_back({ServerKind::Dodar, kCheckKiyaku, {{"cohort_no"}}, [f](const FormRequest& form, const Scenario*) {
                   return checkKiyaku(*f, form);
                 }});
  out.push_back({ServerKind::Dodar,
                 kLinkParentV2,
                 {{"cohortno"}, {"cohortno_chd"}, {"tid"}, {"pid"}, {"hash"}},
                 [f](const FormRequest& form, const Scenario*) { return linkParent(*f, form); }});
  return out;
}

bool isPortalPage(std::string_view path) {
  return pageTitles().find(path) != pageTitles().end();
}

// Call only for a path that isPortalPage accepts, since the title lookup assumes the path is
// present.
PortalPage portalPage(std::string_view path, std::string_view rawQuery) {
  const std::string& title = pageTitles().find(path)->second;
  PortalPage page;
  std::string rows;
  std::string query(rawQuery);
  std::size_t start = 0;
  // Splits on '&' and then at the first '=', so "a=1&b" records a with "1" and b with an empty
  // value. An empty query adds no rows.
  while (!query.empty() && start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = piece.find('=');
    RecordedField f{percentDecode(piece.substr(0, eq)),
                    eq == std::string::npos ? std::string() : percentDecode(piece.substr(eq + 1)), false};
    rows += "<tr><th>" + escapeMarkup(f.name) + "</th><td id=\"" + escapeMarkup(f.name) + "\">" + escapeMarkup(f.value) +
            "</td></tr>\n";
    page.query.push_back(std::move(f));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  // Names and values pass through escapeMarkup, and each value cell gets its field name as id. The
  // raw query is shown escaped below the table.
  page.html = "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"UTF-8\"><title>" + title + "</title></head>\n<body><h1>" +
              title + "</h1>\n<p>受け取った値:</p>\n<table>\n" + rows + "</table>\n<p>query: <code>" + escapeMarkup(query) +
              "</code></p>\n</body></html>\n";
  return page;
}

}  // namespace dodar::sim
