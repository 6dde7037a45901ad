#pragma once
// Everything the three servers know, loaded once from the fixture file and never changed: the
// participants and the look-ups the endpoints match requests with.
#include <string>
#include <string_view>
#include <vector>

#include "sim/servers/Participants.h"

namespace dodar::sim {

struct Fixtures {
  std::vector<Participant> participants;

  static Fixtures load(const std::string& path);

  // Each returns the first participant matching; nullptr for none or an empty key.
  const Participant* byCommonName(std::string_view cn) const;
  const Participant* byHash(std::string_view hash) const;
  const Participant* byVemraid(std::string_view vemraid) const;
  const Participant* byCohortNo(std::string_view cohortNo) const;
};

}  // namespace dodar::sim
