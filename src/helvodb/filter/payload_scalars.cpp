/*
 * Filters the top-level members of an object payload into a flat list in one pass, copying no
 * text, so the payload must outlive the returned vector and stay unchanged while it is used.
 */
#include "helvodb/filter/payload_scalars.h"

namespace helvodb {

std::vector<PayloadScalar> payload_scalar_fields(const JsonValue* payload) {
  std::vector<PayloadScalar> out;
  if (payload == nullptr || !payload->is_object()) return out;
  for (const auto& [key, value] : payload->as_object()) {
    if (key.find('.') != std::string::npos) continue;
    if (value.is_number()) {
      out.push_back({key, value.number_as_double()});
    } else if (value.is_bool()) {
      out.push_back({key, value.as_bool()});
    } else if (value.is_string()) {
      out.push_back({key, std::string_view(value.as_string())});
    }
  }
  return out;
}

}  // namespace helvodb
