#pragma once
// The one strict reader of the client's API requests: the exact Content-Type, the multipart layout
// of Multipart.h, the endpoint's fields by name, kind and order, UTF-8 text values, and the values
// the client always sends unchanged (credentials, fixed flags). The first deviation is the reason
// the request is refused.
#include <string>
#include <string_view>
#include <vector>

#include "sim/servers/Multipart.h"

namespace dodar::sim {

struct FieldRule {
  std::string_view name;
  bool isFile = false;
  // The only values the client ever sends in this field; empty: any UTF-8 text.
  std::vector<std::string_view> allowed = {};
};

inline FieldRule fileField(std::string_view name) {
  return {name, true};
}

struct FormRequest {
  std::vector<FormPart> parts;  // as read, also when refused (the record shows them)
  std::string error;            // empty when the request is exactly what the client sends

  bool ok() const { return error.empty(); }
  // The value of a field; empty when absent (only asked of accepted requests).
  const std::string& value(std::string_view name) const;
};

// `contentTypes` holds every Content-Type header value of the request (there must be one).
FormRequest readFormRequest(const std::vector<std::string>& contentTypes, std::string_view body,
                            const std::vector<FieldRule>& fields);

std::string describeFields(const std::vector<FieldRule>& fields);

}  // namespace dodar::sim
