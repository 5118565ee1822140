#include "helvodb_commands/requests.h"

#include "records/json/sparse_vector.h"
#include "records/json/value_reader.h"
#include "records/read_error.h"

namespace tavlo::helvodb_commands {

std::expected<void, std::string> check_sparse_vector_value(const JsonValue& v) {
  if (!v.is_object()) {
    return std::unexpected(records::invalid_type_message(records::json::describe(v), "a map"));
  }
  for (const auto& [key, weight] : v.as_object()) {
    if (!weight.is_number()) {
      return std::unexpected(records::invalid_type_message(records::json::describe(weight), "f32"));
    }
  }
  return {};
}

std::expected<void, std::string> check_object_value(const JsonValue& v) {
  if (v.is_object()) return {};
  return std::unexpected(records::invalid_type_message(records::json::describe(v), "a map"));
}

}  // namespace tavlo::helvodb_commands
