/*
 * Checks one API request against an endpoint's field list in a fixed order: the single
 * Content-Type header, the multipart layout, field names, kinds and order, then each text value
 * for UTF-8 and allowed values. The first mismatch writes a readable reason into `error` and ends
 * the check. The parsed parts stay in the result even when the request is refused, so a refusal
 * can still be recorded with what was sent.
 */
#include "sim/servers/FormRequest.h"

#include <algorithm>

namespace dodar::sim {
namespace {

// What the client is configured with; the certificate-authentication server insists on them.
constexpr std::string_view kSystemCd = "5919";
constexpr std::string_view kApiKey = "Qm9IjV0hEa0WtS0sUn5L";

std::string describeParts(const std::vector<FormPart>& parts) {
  std::string out;
  // Names come from the request, so they are escaped here; describeFields prints the endpoint's
  // own rule names as they are.
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + escapeBytes(p.name) + (p.isFile ? "(file)" : "");
  return out;
}

bool isCredential(std::string_view name) {
  return name == "system_cd" || name == "api_key";
}

std::vector<std::string_view> allowedValues(const FieldRule& rule) {
  // Credentials ignore the rule's list and are compared with the configured values; the refusal
  // message for them never quotes the expected value.
  if (rule.name == "system_cd") return {kSystemCd};
  if (rule.name == "api_key") return {kApiKey};
  return rule.allowed;
}

std::string quoteList(const std::vector<std::string_view>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i)
    out += std::string(i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + "\"" + std::string(values[i]) + "\"";
  return out;
}

}  // namespace

const std::string& FormRequest::value(std::string_view name) const {
  // A function-local static lets an absent field be returned by reference like the present ones.
  static const std::string none;
  for (const auto& p : parts)
    if (p.name == name) return p.value;
  return none;
}

std::string describeFields(const std::vector<FieldRule>& fields) {
  std::string out;
  for (const auto& f : fields) out += std::string(out.empty() ? "" : ",") + std::string(f.name) + (f.isFile ? "(file)" : "");
  return out;
}

FormRequest readFormRequest(const std::vector<std::string>& contentTypes, std::string_view body,
                            const std::vector<FieldRule>& fields) {
  FormRequest out;
  // Zero headers and repeated headers are both refused; the message gives the count when there is
  // more than one.
  if (contentTypes.size() != 1 || contentTypes.front() != kContentType) {
    out.error = "Content-Type \"" + (contentTypes.empty() ? std::string() : contentTypes.front()) + "\"" +
                (contentTypes.size() > 1 ? " (" + std::to_string(contentTypes.size()) + " headers)" : "") + " instead of \"" +
                std::string(kContentType) + "\"";
    return out;
  }
  FormParse form = parseClientMultipart(body);
  // The parts are moved before the ok check, so a malformed body still keeps the parts read up to
  // the fault.
  out.parts = std::move(form.parts);
  if (!form.ok()) {
    out.error = "malformed body: " + form.error;
    return out;
  }
  bool sameFields = out.parts.size() == fields.size();
  // The comparison is positional: the right fields in another order, or a text field sent as a
  // file, is refused.
  for (std::size_t i = 0; sameFields && i < out.parts.size(); ++i)
    sameFields = out.parts[i].name == fields[i].name && out.parts[i].isFile == fields[i].isFile;
  if (!sameFields) {
    out.error = "fields " + describeParts(out.parts) + " instead of " + describeFields(fields);
    return out;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FormPart& part = out.parts[i];
    // File values are raw bytes, so they skip the UTF-8 and allowed-value checks.
    if (part.isFile) continue;
    if (!isUtf8(part.value)) {
      out.error = "value of " + part.name + " is not UTF-8: " + escapeBytes(part.value);
      return out;
    }
    auto allowed = allowedValues(fields[i]);
    // An empty allowed list accepts any UTF-8 text.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), part.value) == allowed.end()) {
      out.error = isCredential(part.name) ? part.name + " \"" + escapeBytes(part.value) + "\" is not the configured one"
                                          : part.name + " is \"" + escapeBytes(part.value) + "\", not " + quoteList(allowed);
      return out;
    }
  }
  return out;
}

}  // namespace dodar::sim
