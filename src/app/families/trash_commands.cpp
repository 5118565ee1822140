// The Trash commands: listing the Trash and emptying confirmed entries for good.

#include <string>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/lifecycle/sync_diagnostics.h"
#include "app/storage/sync/local_scan.h"
#include "app/storage/trash/trash_store.h"
#include "records/json/writer.h"
#include "records/note/trash_entry_records.h"

namespace tavlo::app {

namespace {

// The `request` of empty_trash: both keys required (other keys ignored), or the array
// [ids, confirmed].
struct EmptyTrashRequest {
  std::vector<std::string> ids;  // Trash entry identities
  bool confirmed = false;        // the user confirmed the deletion

  static constexpr std::string_view record_name = "EmptyTrashRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("ids", &EmptyTrashRequest::ids),
                           records::required("confirmed", &EmptyTrashRequest::confirmed));
  }
};

constexpr std::string_view kSyncUnavailable = "Sync state is unavailable";

std::string listing_to_json(const TrashListing& listing) {
  records::json::JsonWriter out;
  out.begin_object();
  out.key("entries");
  out.begin_array();
  for (const domain::TrashEntry& entry : listing.entries) {
    out.raw(records::trash_entry_to_json(entry));
  }
  out.end_array();
  out.key("warnings");
  out.begin_array();
  for (const std::string& warning : listing.warnings) out.value(warning);
  out.end_array();
  out.end_object();
  return out.take();
}

CommandAnswer list_trash(const CommandRequest& request) {
  const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(request.app));
  const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
  return listing_to_json(TAVLO_TRY(list_trash_entries(garden)));
}

CommandAnswer empty_trash(const CommandRequest& request, const EmptyTrashRequest& args) {
  if (!args.confirmed) return error_answer("Emptying Trash requires confirmation");
  std::size_t deleted = 0;
  {
    const SyncAndNoteGuards guards =
        TAVLO_TRY(lock_sync_then_note_gates(request.app, kSyncUnavailable));
    const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
    // Checks first, so that a refused request changes nothing, sync state included; then the
    // sync record; only then does any file go.
    const CheckedTrashDeletion checked = TAVLO_TRY(check_trash_deletion(garden, args.ids));
    TAVLO_TRY(record_trash_sync_deletions(app_data_dir_of(request.app), garden, args.ids,
                                          report_sync_presence_rejection));
    deleted = TAVLO_TRY(remove_checked_trash_entries(garden, checked));
  }
  report_local_change(request.app);
  return "{\"deleted\":" + std::to_string(deleted) + "}";
}

}  // namespace

void register_trash_commands(CommandRegistry& registry) {
  registry.define("list_trash", bind_args<>(list_trash));
  registry.define("empty_trash", bind_args<EmptyTrashRequest>(empty_trash));
}

}  // namespace tavlo::app
