#include "sim/servers/Fixtures.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace dodar::sim {
namespace {

template <class Pred>
const Participant* firstOf(const std::vector<Participant>& all, Pred pred) {
  for (const auto& p : all)
    if (pred(p)) return &p;
  return nullptr;
}

}  // namespace

Fixtures Fixtures::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read fixture file " + path);
  nlohmann::json doc = nlohmann::json::parse(in);
  Fixtures f;
  f.participants = participantsFromJson(doc);
  return f;
}

const Participant* Fixtures::byCommonName(std::string_view cn) const {
  return firstOf(participants, [&](const Participant& p) { return p.cn == cn; });
}

const Participant* Fixtures::byHash(std::string_view hash) const {
  return firstOf(participants, [&](const Participant& p) { return !hash.empty() && p.hash == hash; });
}

const Participant* Fixtures::byVemraid(std::string_view vemraid) const {
  return firstOf(participants, [&](const Participant& p) { return !vemraid.empty() && p.vemraid == vemraid; });
}

const Participant* Fixtures::byCohortNo(std::string_view cohortNo) const {
  return firstOf(participants, [&](const Participant& p) { return !cohortNo.empty() && p.cohortNo() == cohortNo; });
}

}  // namespace dodar::sim
