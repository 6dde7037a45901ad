#pragma once
// Fixture participants: who the servers know, and what they answer about each of them.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dodar::sim {

// One block of the participant documents (the participant or a linked person).
struct PersonBlock {
  std::string userid;
  std::string commonName;
  std::string gender;
  std::vector<std::string> extensions;  // the first one is the cohort number
  std::string customid;
};

struct Participant {
  std::string id;
  std::string cn;        // subject CN of the participant's authentication certificate
  std::string hash;      // returned by the certificate upload
  std::string vemraid;   // partner-service identifier, enciphered as EncID
  std::string uploadResult = "00";
  std::string confirmResult = "00";
  bool registered = true;
  std::string registError = "004";  // sent when not registered
  std::string idFlg = "1";
  std::string termsResult = "SUCCESS";
  std::string termsError = "000";   // "000" or "200": agreed
  bool boshiLinked = false;
  // What the user registration answers to this participant's certificate: "21" (registered
  // already) with the registration's user id (15 characters) and hash (64), or a failure code
  // ("20", "24") without them. Ids left out of the fixture are derived like a new participant's.
  std::string registResult = "21";
  std::string registUserId;
  std::string registHash;
  PersonBlock self;
  std::vector<PersonBlock> links;

  const std::string& cohortNo() const;
};

std::vector<Participant> participantsFromJson(const nlohmann::json& doc);

// The two documents of the authentication confirmation. Both hold a `user` block for the
// participant, an `extentuser` block for the participant themself and one per linked person. The
// personal-information document carries identities (userid, commonName, gender), the
// extent-information document the extension attributes (the first is the cohort number): the
// client takes the linked identifiers from the first document only and starts the cohort-number
// list afresh with the second.
std::string personalInfoXml(const Participant& p);
std::string extentInfoXml(const Participant& p);

// Text for XML element content and for HTML: &, <, > and " escaped.
std::string escapeMarkup(std::string_view text);

}  // namespace dodar::sim
