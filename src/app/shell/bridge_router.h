#pragma once
// Where a call of the bridge of "main" goes: a service command ("plugin:{service}|{command}")
// to its service in the registry once the permission tables allow it for the sending frame,
// every other name through the IPC origin gate to the dispatcher. Free of toolkit types.

#include <string_view>

#include "app/commands/command_call.h"
#include "app/shell/bridge_message.h"

namespace tavlo::app {

class Dispatcher;
class ServiceRegistry;

// True for the addresses of the application's own UI: the packaged UI and an Alpha UI.
bool is_local_ui_address(std::string_view url);

// Answers `message` through `responder`: its argument fault first, then the service's or the
// command's answer. Without a dispatcher every application command is "Command {name} not
// found".
void route_bridge_call(BridgeMessage message, const ServiceRegistry& services,
                       Dispatcher* dispatcher, Responder responder);

}  // namespace tavlo::app
