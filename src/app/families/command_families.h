#pragma once
// Registration of the command bodies of each family (notes, Garden, trash, ...). A family adds
// one `register_*_commands(CommandRegistry&)` function in its own file and one call below.

#include "app/commands/command_registry.h"

namespace tavlo::app {

void register_command_families(CommandRegistry& registry);

// get_garden_location.
void register_garden_commands(CommandRegistry& registry);
// list_trash, empty_trash.
void register_trash_commands(CommandRegistry& registry);
// save_quote, reveal_note.
void register_quote_commands(CommandRegistry& registry);

// list_notes, load_note_by_id, save_note.
void register_note_commands(CommandRegistry& registry);

// save/load of reading mode, front-matter visibility and cursor.
void register_editor_state_commands(CommandRegistry& registry);
// record_page_visit, reopen_page_visit, list_page_history.
void register_page_history_commands(CommandRegistry& registry);
// choose/activate/dismiss_garden_destination.
void register_garden_destination_commands(CommandRegistry& registry);
// load_note, trash_note, restore_note, global_shortcut_unavailable.
void register_inline_commands(CommandRegistry& registry);
// open_editing_note, save_editing_note (with emergency drafts).
void register_editing_note_commands(CommandRegistry& registry);
// list_note_versions, list_note_version_summaries, read_note_version.
void register_note_version_commands(CommandRegistry& registry);
// open_review_note, list_note_review.
void register_review_commands(CommandRegistry& registry);
void register_web_commands(CommandRegistry& registry);
// resolve_alpha_ui_boot, use_packaged_ui, confirm_alpha_ui_healthy, get_alpha_ui_status,
// check_alpha_ui, install_alpha_ui, install_alpha_update.
void register_alpha_ui_commands(CommandRegistry& registry);
// sync_now, finish_pending_sync, request_auto_sync, set_sync_foreground, get_sync_activity.
void register_sync_commands(CommandRegistry& registry);
// create_sync_garden, get_pairing_material, inspect_sync_pairing, get_sync_status,
// disconnect_sync.
void register_sync_garden_commands(CommandRegistry& registry);
// join_sync_garden.
void register_sync_join_command(CommandRegistry& registry);
// search, get_search_preferences, set_semantic_search, record/list_recent_searches,
// record/list_search_documents.
void register_search_commands(CommandRegistry& registry);
// inspect/register/list/remove_repository, set_repository_index_sync, index_repository,
// list_index_status, scan_repository, open_repository_file, search_repository,
// list_recent_repository_documents.
void register_repository_commands(CommandRegistry& registry);

}  // namespace tavlo::app
