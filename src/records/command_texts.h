#pragma once
// The texts with which a command layer refuses a call whose argument it cannot read, before the
// command's body runs. Every command surface answers them alike: the application's dispatcher,
// the "scoped-storage" service and the database's "helvodb" service.

#include <string>
#include <string_view>

namespace tavlo::records {

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view message);
// "command {command} missing required key {key}"
std::string missing_key_message(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_message(std::string_view command, std::string_view key);

}  // namespace tavlo::records
