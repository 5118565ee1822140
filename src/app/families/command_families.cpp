#include "app/families/command_families.h"

namespace tavlo::app {

void register_command_families(CommandRegistry& /*registry*/) {
  // Each family's registration function is called here as the family lands.
}

}  // namespace tavlo::app
