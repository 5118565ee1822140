#include "app/commands/argument_reader.h"

#include "records/command_texts.h"

namespace tavlo::app {

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view message) {
  return records::invalid_args_message(key, command, message);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
  return records::missing_key_message(command, key);
}

std::string bytes_payload_message(std::string_view command, std::string_view key) {
  return records::bytes_payload_message(command, key);
}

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
