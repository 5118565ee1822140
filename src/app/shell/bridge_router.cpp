/*
 * Takes one read message and ends it in a single place: an immediate rejection, the service
 * registry, or the dispatcher behind the IPC gate. The responder is moved along with the call, so
 * whoever receives it gives the answer.
 */
#include "app/shell/bridge_router.h"

#include "app/assets/ui_addresses.h"
#include "app/commands/ipc_gate.h"
#include "app/config/app_config.h"
#include "app/config/permission_tables.h"
#include "app/lifecycle/service_registry.h"

namespace tavlo::app {

bool is_local_ui_address(std::string_view url) {
  return url.starts_with(kPackagedUiAddress) || url.starts_with(kAlphaUiAddress);
}

void route_bridge_call(BridgeMessage message, const ServiceRegistry& services,
                       Dispatcher* dispatcher, Responder responder) {
  if (!message.args) return responder.reject(std::move(message.args).error());
  if (auto service = split_service_command(message.command)) {
    // A message without the token has an empty frame_url and so counts as remote.
    const ExecutionContext where =
        is_local_ui_address(message.frame_url) ? ExecutionContext::local : ExecutionContext::remote;
    if (!is_service_command_allowed(message.command, kMainWindowLabel, where))
      return responder.reject(service_not_allowed_message(message.command));
    return services.call(service->first, service->second, *message.args, std::move(responder));
  }
  // Checked only after the service branch, so service calls do not need a dispatcher.
  if (!dispatcher) return responder.reject(command_not_found_message(message.command));
  handle_ipc_call(*dispatcher, CommandCall{std::string(kMainWindowLabel),
                                           std::move(message.frame_url), std::move(message.command),
                                           std::move(*message.args), std::move(responder)});
}

}  // namespace tavlo::app
