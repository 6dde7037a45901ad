/*
 * Reads a persona from key = value text. loadPersona reads a whole file and hands it to
 * parsePersona, which collects the pairs, copies the required fields, optional retry counters and
 * padding into a Persona, then checks the field formats. On any problem it returns no persona and
 * leaves in error a single message, the first problem found.
 */
#include "sim/card/Persona.h"

#include <fstream>
#include <map>
#include <sstream>

namespace dodar::sim {
namespace {

// Strips spaces, tabs and carriage returns at both ends, so CRLF files parse; an all-blank line
// gives empty.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool allDigits(const std::string& s) {
  // An empty string is not a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<Persona> parsePersona(const std::string& text, std::string& error) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trim(line);
    // Blank lines and lines starting with # are skipped, but still count for the line number in
    // messages.
    if (t.empty() || t[0] == '#') continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) {
      error = "line " + std::to_string(number) + ": expected key = value";
      return std::nullopt;
    }
    // Splits at the first =, so a value may itself contain =; a repeated key keeps its last value.
    kv[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
  auto need = [&](const char* key, std::string& out) {
    auto it = kv.find(key);
    if (it == kv.end() || it->second.empty()) {
      // Only the first problem is reported; a key with an empty value counts as missing.
      if (error.empty()) error = std::string("missing ") + key;
      return;
    }
    out = it->second;
  };
  auto number_ = [&](const char* key, int& out) {
    auto it = kv.find(key);
    if (it == kv.end()) return;
    // At most two digits keeps stoi in range; an absent key leaves the Persona default.
    if (!allDigits(it->second) || it->second.size() > 2) {
      if (error.empty()) error = std::string("bad number for ") + key;
      return;
    }
    out = std::stoi(it->second);
  };
  Persona p;
  // Cleared only after the scan; a malformed line has already returned with its own message.
  error.clear();
  need("id", p.id);
  need("auth_cn", p.auth_cn);
  need("name", p.name);
  need("address", p.address);
  need("dob", p.dob);
  need("dob_era", p.dob_era);
  need("gender", p.gender);
  need("user_pin", p.user_pin);
  need("sign_pin", p.sign_pin);
  need("birth_code", p.birth_code);
  need("due_year", p.due_year);
  need("sec_code", p.sec_code);
  number_("user_pin_tries", p.user_pin_tries);
  number_("sign_pin_tries", p.sign_pin_tries);
  number_("entry_tries", p.entry_tries);
  if (auto it = kv.find("cert_padding"); it != kv.end()) {
    if (it->second == "ff" || it->second == "FF") p.cert_padding = 0xFF;
    else if (it->second == "00") p.cert_padding = 0x00;
    else if (error.empty()) error = "cert_padding must be ff or 00";
  }
  if (!error.empty()) return std::nullopt;
  // Format checks run only when every key was read, and report only the first failing one.
  if (p.dob.size() != 8 || !allDigits(p.dob)) error = "dob must be YYYYMMDD";
  else if (p.dob_era.size() != 1 || !allDigits(p.dob_era)) error = "dob_era must be one digit";
  else if (p.birth_code.size() != 6 || !allDigits(p.birth_code)) error = "birth_code must be 6 digits";
  else if (p.due_year.size() != 4 || !allDigits(p.due_year)) error = "due_year must be 4 digits";
  else if (p.sec_code.size() != 4 || !allDigits(p.sec_code)) error = "sec_code must be 4 digits";
  else if (p.user_pin.size() != 4 || !allDigits(p.user_pin)) error = "user_pin must be 4 digits";
  else if (p.sign_pin.size() < 6 || p.sign_pin.size() > 16) error = "sign_pin must be 6 to 16 characters";
  else if (p.user_pin_tries > 3 || p.sign_pin_tries > 5 || p.entry_tries > 10) error = "tries above the card maximum";
  if (!error.empty()) return std::nullopt;
  return p;
}

std::optional<Persona> loadPersona(const std::string& path, std::string& error) {
  // Binary mode passes the text through unchanged; trim then removes any carriage returns.
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return parsePersona(ss.str(), error);
}

}  // namespace dodar::sim
