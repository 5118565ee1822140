/*
 * Builds the refusal sentences by plain concatenation, inserting the command, key and message as
 * given, with no escaping.
 */
#include "records/command_texts.h"

namespace tavlo::records {

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view message) {
  std::string text;
  // The fixed pieces come to 32 characters (14, 15 and 3), so 40 plus the arguments covers the
  // whole text and the appends need not reallocate.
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

}  // namespace tavlo::records
