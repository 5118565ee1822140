#include "app/commands/command_registry.h"
#include "app/commands/dictation_commands.h"
#include "app/commands/request_records.h"
#include "app/families/command_families.h"

namespace tavlo::app {

CommandRegistry application_commands() {
  CommandRegistry registry(application_command_specs());
  // Commands whose request record is known read it fully before answering "not available".
  register_request_scaffolds(registry);
  register_dictation_commands(registry);
  register_command_families(registry);
  return registry;
}

}  // namespace tavlo::app
