#include "app/commands/argument_reader.h"

namespace tavlo::app {

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view message) {
  std::string text;
  text.reserve(40 + key.size() + command.size() + message.size());
  text.append("invalid args `").append(key).append("` for command `").append(command);
  text.append("`: ").append(message);
  return text;
}

std::string missing_key_message(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

std::string bytes_payload_message(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" expected a value for key ").append(key);
  text.append(" but the IPC call used a bytes payload");
  return text;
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
