#pragma once
// A simulated card holder: card-face items, PINs, retry counters and certificate details, read
// from a small "key = value" file.
#include <cstdint>
#include <optional>
#include <string>

namespace dodar::sim {

struct Persona {
  std::string id;
  std::string auth_cn;   // CN of the user-authentication certificate (the servers key on it)
  std::string name;
  std::string address;
  std::string dob;       // YYYYMMDD
  std::string dob_era;   // one digit: 1 Meiji, 2 Taisho, 3 Showa, 4 Heisei, 5 Reiwa
  std::string gender;    // "1" male, "2" female, "3" other/unknown
  std::string user_pin;  // 4 digits
  std::string sign_pin;  // up to 16 upper-case letters and digits
  std::string birth_code;  // era year YYMMDD
  std::string due_year;    // YYYY
  std::string sec_code;    // 4 digits
  int user_pin_tries = 3;
  int sign_pin_tries = 5;
  int entry_tries = 10;
  std::uint8_t cert_padding = 0xFF;

  // The 14-character combined entry of the input support application.
  std::string combinedEntry() const { return birth_code + due_year + sec_code; }
};

// Parses a persona file; on failure gives no value and sets error.
std::optional<Persona> loadPersona(const std::string& path, std::string& error);
std::optional<Persona> parsePersona(const std::string& text, std::string& error);

}  // namespace dodar::sim
