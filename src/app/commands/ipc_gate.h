#pragma once
// The origin gate in front of the dispatcher: only the application's own UI may invoke the
// application's commands. Service commands ("plugin:x|y") never come here; the shell decides
// them with the permission tables.

#include <string>
#include <string_view>

#include "app/commands/command_call.h"

namespace tavlo::app {

class Dispatcher;

inline constexpr std::string_view kRefusedOrigin = "Web content cannot invoke Tavlo commands";

// True when the call comes from the web view labelled exactly "main" (byte for byte) whose
// main frame shows the packaged UI ("tavlo://localhost/...") or an installed Alpha UI
// ("alpha-ui://localhost/...").
bool is_admitted_origin(std::string_view webview_label, std::string_view main_frame_uri);

// Takes the call. Refused origins are answered at once with kRefusedOrigin, whatever the
// command name, and count as handled. Admitted calls go to the dispatcher, whose answer is
// returned: false means no command has that name and the call is left untouched.
bool guard_ipc_origin(Dispatcher& dispatcher, CommandCall&& call);

// "Command {name} not found"
std::string command_not_found_message(std::string_view command);

// What the shell does with every application command call: the gate, then, for a name that no
// command has, the answer "Command {name} not found".
void handle_ipc_call(Dispatcher& dispatcher, CommandCall call);

}  // namespace tavlo::app
