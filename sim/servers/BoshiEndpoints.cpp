// The partner's mother-and-child service.
#include "sim/servers/Endpoints.h"

namespace dodar::sim {

std::vector<Endpoint> boshiEndpoints(const Fixtures& fixtures) {
  const Fixtures* f = &fixtures;
  std::vector<Endpoint> out;
  // SUCCESS only for a user_id whose participant is marked boshiLinked. Unknown and unlinked users
  // both get NG; only the unknown case changes the participant label.
  out.push_back({ServerKind::Boshi, kCheckUser, {{"user_id"}}, [f](const FormRequest& form, const Scenario*) {
                   Answer a;
                   const Participant* p = f->byVemraid(form.value("user_id"));
                   a.reply = {{"result", p != nullptr && p->boshiLinked ? "SUCCESS" : "NG"}};
                   a.participant = p != nullptr ? p->id : "unknown user_id";
                   return a;
                 }});
  return out;
}

}  // namespace dodar::sim
