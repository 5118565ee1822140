#include "app/commands/argument_reader.h"

namespace tavlo::app {

std::expected<const json::Value*, std::string> argument_value(const CommandPayload& payload,
                                                              std::string_view command,
                                                              std::string_view key) {
  const auto* value = std::get_if<json::Value>(&payload);
  if (value == nullptr) return std::unexpected(bytes_payload_message(command, key));
  // Value::find answers nothing for a payload that is not an object: no argument object at all
  // reads as an empty one.
  const json::Value* found = value->find(key);
  if (found == nullptr) return std::unexpected(missing_key_message(command, key));
  return found;
}

}  // namespace tavlo::app
