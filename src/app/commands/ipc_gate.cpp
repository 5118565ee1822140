#include "app/commands/ipc_gate.h"

#include "app/assets/ui_addresses.h"
#include "app/commands/dispatcher.h"
#include "base/debug_quote.h"

namespace tavlo::app {

bool is_admitted_origin(std::string_view webview_label, std::string_view main_frame_uri) {
  if (webview_label != "main") return false;
  return main_frame_uri.starts_with(kPackagedUiAddress) ||
         main_frame_uri.starts_with(kAlphaUiAddress);
}

bool guard_ipc_origin(Dispatcher& dispatcher, CommandCall&& call) {
  if (!is_admitted_origin(call.webview_label, call.main_frame_uri)) {
    // Nothing of the call is looked at or kept; the answer is the only effect.
    CommandCall refused = std::move(call);
    refused.responder.reject(std::string(kRefusedOrigin));
    return true;
  }
  return dispatcher.dispatch_command(std::move(call));
}

std::string command_not_found_message(std::string_view command) {
  std::string text = "Command ";
  text.append(input_in_message(command)).append(" not found");
  return text;
}

void handle_ipc_call(Dispatcher& dispatcher, CommandCall call) {
  if (guard_ipc_origin(dispatcher, std::move(call))) return;
  // Not handled: the call is still ours.
  call.responder.reject(command_not_found_message(call.command));
}

}  // namespace tavlo::app
