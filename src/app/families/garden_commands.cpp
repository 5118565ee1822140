// The Garden location command: where the current Garden lives, as the UI shows it.

#include "app/commands/command_registry.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/storage/garden/garden_location.h"
#include "records/garden/garden_location.h"

namespace tavlo::app {

namespace {

CommandAnswer get_garden_location(const CommandRequest& request) {
  return records::garden_location_info_to_json(
      describe_garden_location(app_data_dir_of(request.app)));
}

}  // namespace

void register_garden_commands(CommandRegistry& registry) {
  registry.define("get_garden_location", bind_args<>(get_garden_location));
}

}  // namespace tavlo::app
