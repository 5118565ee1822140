/*
 * Splits a posted text at its first line breaks into command and arguments, comparing the first
 * line with the token to decide which layout applies and whether the page's address is attached.
 */
#include "app/shell/bridge_message.h"

#include "app/commands/request_text.h"

namespace tavlo::app {

namespace json = records::json;

Result<BridgeMessage> read_bridge_message(std::optional<std::string_view> text,
                                          std::string_view token,
                                          std::optional<std::string_view> page_url) {
  if (!text) return fail(ErrorKind::invalid_input, std::string(kInvalidBridgeMessage));
  const std::string_view message = *text;
  const std::size_t first = message.find('\n');
  const bool from_bridge = first != std::string_view::npos && message.substr(0, first) == token;
  std::string_view command = message.substr(0, first);
  std::string_view args = first == std::string_view::npos ? "null" : message.substr(first + 1);
  if (from_bridge) {
    // With the token "k", the text "k\nsave\n{}" leaves "save\n{}" here, so the command is "save"
    // and the arguments are "{}".
    const std::string_view rest = message.substr(first + 1);
    const std::size_t second = rest.find('\n');
    command = rest.substr(0, second);
    args = second == std::string_view::npos ? "null" : rest.substr(second + 1);
  }
  BridgeMessage out{std::string(command), json::Value(), ""};
  if (from_bridge && page_url) out.frame_url = *page_url;
  // Bad arguments do not fail the read: the error stays in `args`, and route_bridge_call rejects
  // the call with it.
  if (auto parsed = parse_request_text(args)) {
    out.args = std::move(*parsed);
  } else {
    out.args =
        std::unexpected("invalid args for command `" + out.command + "`: " + parsed.error().reason);
  }
  return out;
}

}  // namespace tavlo::app
