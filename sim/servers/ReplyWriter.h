#pragma once
// Writes an endpoint's answer as the HTTP reply, or as the broken reply a fault names.
#include <httplib.h>

#include <string>
#include <vector>

#include "sim/servers/Endpoints.h"

namespace dodar::sim {

// The reply object as text: `keyOrder` first, then the other keys sorted.
std::string replyJsonText(const nlohmann::json& reply, const std::vector<std::string>& keyOrder);

void writeReply(const httplib::Request& req, httplib::Response& res, const Answer& answer, Fault fault);

}  // namespace dodar::sim
