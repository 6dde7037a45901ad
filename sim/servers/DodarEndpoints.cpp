// The study's application server: its API and the portal pages the client opens in the browser.
#include <map>

#include "sim/servers/Endpoints.h"

namespace dodar::sim {
namespace {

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

const std::map<std::string, std::string, std::less<>>& pageTitles() {
  static const std::map<std::string, std::string, std::less<>> titles{
      {"/app/pc/mypage.php", "マイページ"}, {"/app/pc/finish.php", "登録完了"}, {"/app/pc/finish_link.php", "連携完了"}};
  return titles;
}

}  // namespace

std::vector<Endpoint> dodarEndpoints(const Fixtures& fixtures) {
  const Fixtures* f = &fixtures;
  std::vector<Endpoint> out;
  out.push_back({ServerKind::Dodar, kCheckRegist, {{"tid"}}, [f](const FormRequest& form, const Scenario*) {
                   return checkRegist(*f, form);
                 }});
  out.push_back({ServerKind::Dodar, kCheckLoginKiyaku, {{"cohort_no"}}, [f](const FormRequest& form, const Scenario*) {
                   return checkLoginKiyaku(*f, form);
                 }});
  return out;
}

bool isPortalPage(std::string_view path) {
  return pageTitles().find(path) != pageTitles().end();
}

PortalPage portalPage(std::string_view path, std::string_view rawQuery) {
  const std::string& title = pageTitles().find(path)->second;
  PortalPage page;
  std::string rows;
  std::string query(rawQuery);
  std::size_t start = 0;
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
  page.html = "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"UTF-8\"><title>" + title + "</title></head>\n<body><h1>" +
              title + "</h1>\n<p>受け取った値:</p>\n<table>\n" + rows + "</table>\n<p>query: <code>" + escapeMarkup(query) +
              "</code></p>\n</body></html>\n";
  return page;
}

}  // namespace dodar::sim
