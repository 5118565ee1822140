/*
 * Gives a registry the command bodies of the families by passing the same object to each family's
 * own registration function in turn; a family that is declared in the header but not called here
 * adds nothing.
 */
#include "app/families/command_families.h"

namespace tavlo::app {

// application_commands calls this last, after the request scaffolds and the dictation commands.
void register_command_families(CommandRegistry& registry) {
  // Each family's registration function is called here as the family lands.
  register_garden_commands(registry);
  register_trash_commands(registry);
  register_quote_commands(registry);
  register_note_commands(registry);
  register_editor_state_commands(registry);
  register_page_history_commands(registry);
  register_garden_destination_commands(registry);
  register_inline_commands(registry);
  register_editing_note_commands(registry);
  register_note_version_commands(registry);
  register_review_commands(registry);
  register_web_commands(registry);
  register_alpha_ui_commands(registry);
  register_sync_commands(registry);
  register_sync_garden_commands(registry);
  register_sync_join_command(registry);
  register_search_commands(registry);
  register_repository_commands(registry);
}

}  // namespace tavlo::app
