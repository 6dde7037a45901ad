// The certificate-authentication and user-registration server.
#include <map>
#include <stdexcept>

#include "sim/servers/Endpoints.h"
#include "sim/servers/SimCrypto.h"

namespace dodar::sim {
namespace {

constexpr std::string_view kEncKey = "Z3pXw8KfR2tYb6Lq";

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
    a.participant = "unknown CN " + subject.commonName;
    return a;
  }
  a.participant = p->id;
  a.reply = {{"result", p->uploadResult}, {"Hash", p->hash}};
  return a;
}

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
  if (scenario != nullptr)
    for (const auto& [k, v] : scenario->plain) plain[k] = v;
  std::string iv = randomIvText();
  a.reply = {{"Result", "00"}, {"IV", iv}};
  for (const auto& [k, v] : plain) {
    auto enciphered = encipher(v, kEncKey, iv);
    if (!enciphered) throw std::runtime_error("enciphering failed");
    a.reply[k] = hexUpper(*enciphered);
  }
  return a;
}

}  // namespace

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
  return out;
}

}  // namespace dodar::sim
