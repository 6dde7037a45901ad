#pragma once
// The endpoints of the three servers, one source file per server; ServerSim reads every request
// with the one strict reader (FormRequest.h) and hands only accepted ones to an endpoint.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sim/servers/Fixtures.h"
#include "sim/servers/FormRequest.h"
#include "sim/servers/ServerSim.h"

namespace dodar::sim {

struct Answer {
  nlohmann::json reply = nlohmann::json::object();
  // Keys written first and in this order (the rest follow sorted), after `prefix`: for a client
  // that reads a reply by character position.
  std::vector<std::string> keyOrder;
  std::string prefix;
  std::string reject;  // a request the real server would not understand
  std::string participant;
};

struct Endpoint {
  ServerKind server;
  std::string_view path;  // without the leading "/"
  std::vector<FieldRule> fields;
  std::function<Answer(const FormRequest&, const Scenario*)> answer;
};

// Certificate-authentication server ("base/ext/…").
std::vector<Endpoint> rurezEndpoints(const Fixtures& fixtures);
// Application server ("app/api/…"); its portal pages ("app/pc/…") below.
std::vector<Endpoint> dodarEndpoints(const Fixtures& fixtures);
// Mother-and-child service ("vevizevad/dodar/api/…").
std::vector<Endpoint> boshiEndpoints(const Fixtures& fixtures);

struct PortalPage {
  std::vector<RecordedField> query;  // decoded, in order
  std::string html;
};
bool isPortalPage(std::string_view path);  // path with its leading "/"
PortalPage portalPage(std::string_view path, std::string_view rawQuery);

}  // namespace dodar::sim
