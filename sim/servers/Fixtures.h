#pragma once
// Everything the three servers know, loaded once from the fixture file and never changed: the
// participants, the cohort numbers the application server checks and links, and the look-ups the
// endpoints match requests with.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/servers/Participants.h"

namespace dodar::sim {

// An additional cohort number as the cohort check knows it.
struct CohortEntry {
  std::string cohortNo;
  std::string birth;   // YYYYMMDD; another date of birth is a mismatch ("003"). Empty: not compared
  std::string result;  // "SUCCESS", "ALREADY" or "ERROR"
  std::string error;   // the code sent with "ERROR"
};

// A registration with the user-registration server: the fixture's, or a new participant's.
struct Registration {
  std::string result;  // "00" new, "21" registered already, or the fixture's failure code
  std::string userId;  // 15 characters when registered
  std::string hash;    // 64 characters when registered
  std::string who;     // fixture id, or "new …" for a certificate the fixtures do not know

  bool registered() const { return result == "00" || result == "21"; }
};

struct Fixtures {
  std::vector<Participant> participants;
  std::vector<CohortEntry> cohorts;

  static Fixtures load(const std::string& path);
  static Fixtures fromJson(const nlohmann::json& doc);

  // Each returns the first participant matching; nullptr for none or an empty key.
  const Participant* byCommonName(std::string_view cn) const;
  const Participant* byHash(std::string_view hash) const;
  const Participant* byVemraid(std::string_view vemraid) const;
  const Participant* byCohortNo(std::string_view cohortNo) const;

  const CohortEntry* cohort(std::string_view cohortNo) const;

  // What registering the holder of a certificate with this subject CN gives: the fixture
  // participant's registration, or for anybody else a new one ("00") whose ids derive from the CN,
  // the same on every run.
  Registration registrationFor(std::string_view commonName) const;
  // The registration that issued this user id, if any: a fixture participant's, or a new one.
  std::optional<Registration> registrationById(std::string_view userId) const;
};

}  // namespace dodar::sim
