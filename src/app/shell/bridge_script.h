#pragma once
// Page scripts of the window "main": the bridge window.__TAVLO_IPC__ and the opener's link rule.

#include <string_view>

namespace tavlo::app {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "tavlo";

// The bridge, run at the start of every document of "main" (top frame only):
//   invoke(cmd, args) -> Promise (rejects with the error text itself)
//   invokeJson(cmd, json) -> the same with the arguments' JSON text as the page made it (which
//     the shell parses like any other: text that is not JSON is an argument fault)
//   listen(event, handler) -> Promise<id>; handler receives {event, id, payload}
//   unlisten(id), emit(event, payload)
// A message is "{token}\n{command}\n{arguments as JSON}"; the reply is "1" + JSON answer or
// "0" + error text. The token (kBridgeTokenPlaceholder, replaced by a random value per run)
// lives only in the bridge's closure: a frame without the bridge (a sandboxed or foreign
// subframe) cannot present it, and its calls count as web content.
extern const char kBridgeScript[];
inline constexpr std::string_view kBridgeTokenPlaceholder = "__TAVLO_BRIDGE_TOKEN__";

// Hands a primary-button click on an http(s), mailto or tel link to the system when the link
// opens a new window or Ctrl or Shift is held.
extern const char kOpenerScript[];

// The expression that delivers one event to the page: the function's name.
inline constexpr std::string_view kBridgeDispatchFunction = "__TAVLO_IPC_DISPATCH__";

}  // namespace tavlo::app
