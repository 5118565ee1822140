#pragma once
// One message that the bridge of the window "main" posts to the shell, read without any
// toolkit type. The bridge posts the text "{token}\n{command}\n{arguments as JSON}"; the token
// is random per run and known only to the bridge's closure (bridge_script.h). A message without
// the token comes from a frame that is not the application's page: the text up to its first
// line break is the command name, the rest the arguments, and the call carries no address, so
// the origin gate and the permission tables treat it as web content.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/json/value.h"

namespace tavlo::app {

// The reply, as a script error, to a posted value that is not a string.
inline constexpr std::string_view kInvalidBridgeMessage = "Invalid message";

struct BridgeMessage {
  std::string command;
  // The arguments ("null" when the message has none), or the answer to the call when they are
  // not JSON or longer than a command's request may be (refused before they are parsed;
  // app/commands/request_text.h): "invalid args for command `{command}`: {reason}".
  std::expected<records::json::Value, std::string> args;
  // Address of the page of "main" for a message with the token, empty otherwise.
  std::string frame_url;
};

// Reads one posted message. `text` is nothing when the page posted a value other than a
// string, which fails with kInvalidBridgeMessage (kind invalid_input). `token` is the bridge's
// token of this run; `page_url` the address of the page of "main", when it has one.
Result<BridgeMessage> read_bridge_message(std::optional<std::string_view> text,
                                          std::string_view token,
                                          std::optional<std::string_view> page_url);

}  // namespace tavlo::app
