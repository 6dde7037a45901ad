/*
 * Builds the fixture set once from a JSON document and answers the endpoints' look-ups over it.
 * fromJson takes the participants from participantsFromJson and fills in any missing registration
 * user id and hash, derived from the certificate CN. It then checks their lengths and reads the
 * optional cohort list, rejecting malformed entries. The by* look-ups scan the participants in
 * order and return the first match, so a later duplicate is never found. registrationFor and
 * registrationById derive ids for unknown CNs the same way fromJson does, so an id handed to a new
 * participant is recognised again without any stored state.
 */
#include "sim/servers/Fixtures.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "sim/servers/SimCrypto.h"

namespace dodar::sim {
namespace {

constexpr std::string_view kNewUserPrefix = "RZ9";  // fixture registration ids use other prefixes
constexpr std::size_t kUserIdLength = 15;
constexpr std::size_t kHashLength = 64;

template <class Pred>
const Participant* firstOf(const std::vector<Participant>& all, Pred pred) {
  for (const auto& p : all)
    if (pred(p)) return &p;
  return nullptr;
}

std::string newUserId(std::string_view commonName) {
  // The first 15 hex digits of the digest are 60 bits, so they fit in uint64 without overflow.
  // Taking them modulo 10^12 leaves at most 12 decimal digits, so the padding count below is never
  // negative. Example: n = 42 gives "42", padded with ten zeros to "RZ9000000000042", 15
  // characters.
  std::uint64_t n = std::stoull(sha256Hex(commonName).substr(0, 15), nullptr, 16) % 1'000'000'000'000ULL;
  std::string digits = std::to_string(n);
  return std::string(kNewUserPrefix) + std::string(12 - digits.size(), '0') + digits;
}

std::string registrationHash(std::string_view userId) {
  // A different input from the CN's digest used for the id, and derived from the user id alone, so
  // registrationById can recompute it from an id.
  return sha256Hex("dodar-sim registration " + std::string(userId));
}

bool isNewUserId(std::string_view userId) {
  // Accepts exactly the shape newUserId produces: 15 characters, the prefix, then 12 digits. The
  // digits are not traced back to any CN, so every id of this shape counts as issued.
  if (userId.size() != kUserIdLength || !userId.starts_with(kNewUserPrefix)) return false;
  return userId.substr(kNewUserPrefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

CohortEntry cohortFromJson(const nlohmann::json& j) {
  CohortEntry c;
  c.cohortNo = j.at("cohort_no").get<std::string>();
  c.birth = j.value("birth", "");
  c.result = j.at("result").get<std::string>();
  c.error = j.value("error", "");
  if (c.cohortNo.empty()) throw std::runtime_error("fixture cohort without a number");
  if (c.result != "SUCCESS" && c.result != "ALREADY" && c.result != "ERROR")
    throw std::runtime_error("fixture cohort " + c.cohortNo + ": result \"" + c.result + "\"");
  // True both for ERROR without a code and for SUCCESS or ALREADY with one; either way the entry
  // is rejected.
  if ((c.result == "ERROR") == c.error.empty())
    throw std::runtime_error("fixture cohort " + c.cohortNo + ": an error code goes with ERROR, and only with it");
  return c;
}

}  // namespace

Fixtures Fixtures::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read fixture file " + path);
  // A malformed document makes parse throw, so load either returns complete fixtures or throws.
  return fromJson(nlohmann::json::parse(in));
}

Fixtures Fixtures::fromJson(const nlohmann::json& doc) {
  Fixtures f;
  f.participants = participantsFromJson(doc);
  for (auto& p : f.participants) {
    // Values given in the fixture are kept; only empty ones are derived, so a participant's ids
    // are stable across runs.
    if (p.registUserId.empty()) p.registUserId = newUserId(p.cn);
    if (p.registHash.empty()) p.registHash = registrationHash(p.registUserId);
    // The client reads the registration reply by character position: the ids must fill their places.
    if (p.registUserId.size() != kUserIdLength || p.registHash.size() != kHashLength)
      throw std::runtime_error("fixture " + p.id + ": regist_user_id needs 15 characters and regist_hash 64");
  }
  // The cohort list is optional; when it is absent, cohorts stays empty and every cohort look-up
  // returns nullptr.
  for (const auto& c : doc.value("cohorts", nlohmann::json::array())) f.cohorts.push_back(cohortFromJson(c));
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

const CohortEntry* Fixtures::cohort(std::string_view cohortNo) const {
  for (const auto& c : cohorts)
    if (c.cohortNo == cohortNo) return &c;
  return nullptr;
}

Registration Fixtures::registrationFor(std::string_view commonName) const {
  if (const Participant* p = byCommonName(commonName)) {
    Registration r{p->registResult, p->registUserId, p->registHash, p->id};
    // A participant whose registration failed keeps its failure code but carries no ids, even
    // though fromJson filled them in.
    if (!r.registered()) r.userId = r.hash = "";
    return r;
  }
  std::string id = newUserId(commonName);
  // A CN the fixtures do not know always registers as new ("00"), with ids that depend only on the
  // CN.
  return {"00", id, registrationHash(id), "new " + std::string(commonName)};
}

std::optional<Registration> Fixtures::registrationById(std::string_view userId) const {
  // Fixture participants are matched first. One with a failure code has a derived id too, and that
  // id gives nullopt here instead of falling through to the new-user check below.
  if (const Participant* p = firstOf(participants, [&](const Participant& q) { return q.registUserId == userId; }))
    return p->registResult == "00" || p->registResult == "21"
               ? std::optional<Registration>({p->registResult, p->registUserId, p->registHash, p->id})
               : std::nullopt;
  // The CN cannot be recovered from the id, so the hash is recomputed from the id and `who` stays
  // generic.
  if (isNewUserId(userId)) return Registration{"00", std::string(userId), registrationHash(userId), "new participant"};
  return std::nullopt;
}

}  // namespace dodar::sim
