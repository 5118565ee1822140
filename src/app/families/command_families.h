#pragma once
// Registration of the command bodies of each family (notes, Garden, trash, ...). A family adds
// one `register_*_commands(CommandRegistry&)` function in its own file and one call below.

#include "app/commands/command_registry.h"

namespace tavlo::app {

void register_command_families(CommandRegistry& registry);

}  // namespace tavlo::app
