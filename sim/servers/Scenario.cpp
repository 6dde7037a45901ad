// Scenarios, faults and the request record: the values tests and the control port exchange.
#include <stdexcept>

#include "sim/servers/Multipart.h"
#include "sim/servers/ServerSim.h"
#include "sim/servers/SimCrypto.h"

namespace dodar::sim {

namespace {
// One table serves the lookup in both directions. A fault missing from it would print as "?" and
// could not be named in a scenario.
constexpr std::pair<Fault, const char*> kFaultNames[] = {
    {Fault::None, "none"},        {Fault::Http500, "http500"},      {Fault::NotJson, "not_json"},
    {Fault::NotUtf8, "not_utf8"}, {Fault::NotObject, "not_object"}, {Fault::Truncated, "truncated"},
    {Fault::Huge, "huge"},        {Fault::ShortBody, "short_body"}, {Fault::Reset, "reset"},
    {Fault::Close, "close"},
};
}  // namespace

// An unknown name gives nullopt, which scenarioFromJson turns into an error naming the value.
std::optional<Fault> faultFromName(const std::string& name) {
  for (const auto& [f, n] : kFaultNames)
    if (name == n) return f;
  return std::nullopt;
}

const char* faultName(Fault fault) {
  for (const auto& [f, n] : kFaultNames)
    if (f == fault) return n;
  return "?";
}

// Builds a scenario key by key, and keys left out keep Scenario's defaults. An unknown key, or a
// value of the wrong JSON type (get<> throws), fails the whole scenario, so a misspelt key never
// becomes a silent no-op. For example, {"fault":"http500","times":2} sets only fault and times.
Scenario scenarioFromJson(const nlohmann::json& j) {
  Scenario s;
  if (!j.is_object()) throw std::invalid_argument("a scenario is a JSON object");
  for (const auto& [key, value] : j.items()) {
    if (key == "set") {
      // The set object is kept whole. When a request is handled, its null values delete reply keys
      // and its other values overwrite them.
      if (!value.is_object()) throw std::invalid_argument("\"set\" must be an object");
      s.set = value;
    } else if (key == "plain") {
      s.plain = value.get<std::map<std::string, std::string>>();
    } else if (key == "delay_ms") {
      s.delay = std::chrono::milliseconds(value.get<long>());
    } else if (key == "hold") {
      s.hold = value.get<bool>();
    } else if (key == "fault") {
      auto f = faultFromName(value.get<std::string>());
      if (!f) throw std::invalid_argument("unknown fault " + value.dump());
      s.fault = *f;
    } else if (key == "times") {
      s.times = value.get<int>();
    } else {
      throw std::invalid_argument("unknown scenario key \"" + key + "\"");
    }
  }
  return s;
}

// Returns the first field of that name; later duplicates are reachable only through fields.
std::optional<std::string> RecordEntry::field(const std::string& name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

std::vector<std::string> RecordEntry::fieldNames() const {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  return names;
}

nlohmann::json RecordEntry::toJson() const {
  nlohmann::json fj = nlohmann::json::array();
  for (const auto& f : fields) {
    // A JSON string must be UTF-8, and dump() throws on anything else. So names that are not UTF-8
    // are escaped, and such values go out as hex. File contents always go as hex.
    nlohmann::json one{{"name", isUtf8(f.name) ? f.name : escapeBytes(f.name)}, {"file", f.isFile}};
    if (f.isFile || !isUtf8(f.value))
      one["hex"] = hexUpper(f.value);
    else
      one["value"] = f.value;
    fj.push_back(std::move(one));
  }
  // Only the body's size is written; the raw bytes stay out of the JSON.
  return nlohmann::json{{"seq", seq},
                        {"server", serverName(server)},
                        {"method", method},
                        {"path", path},
                        {"target", isUtf8(target) ? target : escapeBytes(target)},
                        {"host", host},
                        {"client_port", clientPort},
                        {"content_type", contentType},
                        {"body_bytes", body.size()},
                        {"fields", std::move(fj)},
                        {"status", status},
                        {"accepted", accepted()},
                        {"error", error},
                        {"fault", fault},
                        {"participant", participant}};
}

}  // namespace dodar::sim
