// The certificate-authentication and user-registration server.
#include <map>
#include <stdexcept>

#include "sim/servers/Endpoints.h"
#include "sim/servers/SimCrypto.h"

namespace dodar::sim {
namespace {

// The key encipher() uses for every value authConfirm sends enciphered. Each reply pairs it with
// its own random IV, which is sent under "IV".
constexpr std::string_view kEncKey = "Z3pXw8KfR2tYb6Lq";

// Maps the uploaded certificate's common name to a participant. An unreadable certificate rejects
// the request, and its error text becomes the rejection reason. A name not in the fixtures gets
// result "02" with an empty Hash. A known name gets that participant's configured upload result
// and hash, which a later authConfirm call sends back.
Answer certificateAuthentication(const Fixtures& fixtures, const FormRequest& form) {
  Answer a;
  CertSubject subject = certificateCommonName(form.value("certfile"));
  if (!subject.error.empty()) {
    a.reject = subject.error;
    return a;
  }
  const Participant* p = fixtures.byCommonName(subject.commonName);
  if (p == nullptr) {
    a.reply = {{"result", "02"}, {"Hash", ""}};
    // This goes only into the record's participant field, so a test can see which unknown name
    // arrived.
    a.participant = "unknown CN " + subject.commonName;
    return a;
  }
  a.participant = p->id;
  a.reply = {{"result", p->uploadResult}, {"Hash", p->hash}};
  return a;
}

// Finds the participant by the hash that certificateAuthentication handed out. An unknown hash
// gets "10", and any confirmResult other than "00" is sent back alone. Otherwise EncID,
// personalinfo and extentinfo are each enciphered with kEncKey and one fresh IV. Each is sent as
// upper-case hex under its own key.
Answer authConfirm(const Fixtures& fixtures, const FormRequest& form, const Scenario* scenario) {
  Answer a;
  const Participant* p = fixtures.byHash(form.value("hash"));
  if (p == nullptr) {
    a.reply = {{"Result", "10"}};
    a.participant = "unknown hash";
    return a;
  }
  a.participant = p->id;
  if (p->confirmResult != "00") {
    a.reply = {{"Result", p->confirmResult}};
    return a;
  }
  std::map<std::string, std::string> plain{
      {"EncID", p->vemraid}, {"personalinfo", personalInfoXml(*p)}, {"extentinfo", extentInfoXml(*p)}};
  // Scenario plain values replace fixture values of the same key, and new keys add reply fields.
  // All of them are enciphered the same way, so a test can plant any deciphered content.
  if (scenario != nullptr)
    for (const auto& [k, v] : scenario->plain) plain[k] = v;
  std::string iv = randomIvText();
  a.reply = {{"Result", "00"}, {"IV", iv}};
  for (const auto& [k, v] : plain) {
    auto enciphered = encipher(v, kEncKey, iv);
    // A failed encipherment is thrown out of the answer function rather than turned into a result
    // code.
    if (!enciphered) throw std::runtime_error("enciphering failed");
    a.reply[k] = hexUpper(*enciphered);
  }
  return a;
}

// The client reads this reply by character position before it parses it: the result at 13-14,
// the user id at 28-42 and the hash at 53-116. The server's compact JSON after a line break puts
// them there.
Answer userIdRegist(const Fixtures& fixtures, const FormRequest& form) {
  Answer a;
  CertSubject subject = certificateCommonName(form.value("authfile"), "authfile");
  if (!subject.error.empty()) {
    a.reject = subject.error;
    return a;
  }
  // The fixture alone decides result, user id and hash for this common name; no lookup failure is
  // checked here.
  Registration r = fixtures.registrationFor(subject.commonName);
  a.participant = r.who;
  // The leading line break and this fixed key order are what put the three values at the character
  // positions given above. Changing either one moves them.
  a.prefix = "\r\n";
  a.keyOrder = {"result", "user_id", "Hash"};
  a.reply = {{"result", r.result}, {"user_id", r.userId}, {"Hash", r.hash}};
  return a;
}

// Only the holder of the registration (its user id with its hash) may write its extensions.
Answer writeUserExtension(const Fixtures& fixtures, const FormRequest& form) {
  Answer a;
  auto r = fixtures.registrationById(form.value("user_id"));
  // A known user id with the wrong hash is refused with the same "02" as an unknown one. Only the
  // record's participant text tells the two apart.
  if (!r || r->hash != form.value("hash")) {
    a.reply = {{"result", "02"}};
    a.participant = r ? r->who + " (another hash)" : "unknown user_id";
    return a;
  }
  a.reply = {{"result", "00"}};
  a.participant = r->who;
  return a;
}

// Joins an account the portal already knows (`user_id`) with the registration just made
// (`combine_user_id`).
Answer userIdJoin(const Fixtures& fixtures, const FormRequest& form) {
  Answer a;
  // The owner may be a fixture participant or a registration made earlier; either one is enough.
  const std::string& owner = form.value("user_id");
  const Participant* known = fixtures.byVemraid(owner);
  auto ownRegistration = fixtures.registrationById(owner);
  auto joined = fixtures.registrationById(form.value("combine_user_id"));
  // The checks run in this order. So a request where both ids are unknown is recorded as "unknown
  // user_id", and the self-join check only runs when both ids are known.
  if (known == nullptr && !ownRegistration) {
    a.reply = {{"result", "02"}};
    a.participant = "unknown user_id";
  } else if (!joined) {
    a.reply = {{"result", "02"}};
    a.participant = "unknown combine_user_id";
  } else if (owner == form.value("combine_user_id")) {
    // An account joined with itself links nobody; a real server refuses it.
    a.reply = {{"result", "02"}};
    a.participant = "user_id joined with itself";
  } else {
    a.reply = {{"result", "00"}};
    // When the owner is both a fixture participant and a registration, the participant's id is the
    // one recorded.
    a.participant = (known != nullptr ? known->id : ownRegistration->who) + " + " + joined->who;
  }
  return a;
}

}  // namespace

// Each endpoint pairs a server, a path, the form fields it expects and an answering lambda. The
// lambdas keep a pointer to fixtures, so fixtures must outlive the returned vector.
std::vector<Endpoint> rurezEndpoints(const Fixtures& fixtures) {
  const Fixtures* f = &fixtures;
  std::vector<Endpoint> out;
  out.push_back({ServerKind::Rurez,
                 kCertificateAuthentication,
                 {{"system_cd"}, {"api_key"}, fileField("certfile")},
                 [f](const FormRequest& form, const Scenario*) { return certificateAuthentication(*f, form); }});
  out.push_back({ServerKind::Rurez,
                 kAuthConfirm,
                 {{"system_cd"}, {"api_key"}, {"hash"}, {"inforequest", false, {"2"}}},
                 [f](const FormRequest& form, const Scenario* s) { return authConfirm(*f, form, s); }});
  out.push_back({ServerKind::Rurez,
                 kUserIDRegistEx2,
                 {{"system_cd"},
                  {"api_key"},
                  {"commonName"},
                  {"dateOfBirth"},
                  {"gender"},
                  {"address"},
                  {"commonNameKana"},
                  {"mailaddress"},
                  fileField("authfile")},
                 [f](const FormRequest& form, const Scenario*) { return userIdRegist(*f, form); }});
  out.push_back(
      {ServerKind::Rurez,
       kWriteUserExtension,
       {{"system_cd"}, {"api_key"}, {"user_id"}, {"hash"}, {"extension1"}, {"extension2"}, {"extension3"}, {"extension4"}},
       [f](const FormRequest& form, const Scenario*) { return writeUserExtension(*f, form); }});
  out.push_back({ServerKind::Rurez,
                 kUserIDJoin,
                 {{"system_cd"}, {"api_key"}, {"link_flg", false, {"1"}}, {"user_id"}, {"combine_user_id"}},
                 [f](const FormRequest& form, const Scenario*) { return userIdJoin(*f, form); }});
  return out;
}

}  // namespace dodar::sim
