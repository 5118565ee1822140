// The Trash commands: listing the Trash and emptying confirmed entries for good.

#include <string>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/families/command_families.h"
#include "app/state/managed_states.h"
#include "app/storage/garden/garden_location.h"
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

constexpr std::string_view kPoisonedGate = "poisoned lock: another task failed inside";
constexpr std::string_view kSyncUnavailable = "Sync state is unavailable";

CommandAnswer error_answer(Error error) { return std::unexpected(std::move(error.message)); }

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
  auto gate = request.app.states ? request.app.states->get<NoteMutationGate>() : nullptr;
  if (!gate) return std::unexpected(std::string(kPoisonedGate));
  auto guard = gate->mutex.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto garden = current_garden(request.app);
  if (!garden) return error_answer(std::move(garden.error()));
  auto listing = list_trash_entries(*garden);
  if (!listing) return error_answer(std::move(listing.error()));
  return listing_to_json(*listing);
}

CommandAnswer empty_trash(const CommandRequest& request, const EmptyTrashRequest& args) {
  if (!args.confirmed) return std::unexpected(std::string("Emptying Trash requires confirmation"));
  std::size_t deleted = 0;
  {
    auto sync_gate = request.app.states ? request.app.states->get<SyncGate>() : nullptr;
    if (!sync_gate) return std::unexpected(std::string(kSyncUnavailable));
    auto sync_guard = sync_gate->mutex.lock();
    if (!sync_guard) return std::unexpected(std::string(kSyncUnavailable));
    auto note_gate = request.app.states->get<NoteMutationGate>();
    if (!note_gate) return std::unexpected(std::string(kPoisonedGate));
    auto note_guard = note_gate->mutex.lock();
    if (!note_guard) return std::unexpected(std::move(note_guard.error()));

    auto garden = current_garden(request.app);
    if (!garden) return error_answer(std::move(garden.error()));
    // Checks first, so that a refused request changes nothing, sync state included; then the
    // sync record; only then does any file go.
    auto checked = check_trash_deletion(*garden, args.ids);
    if (!checked) return error_answer(std::move(checked.error()));
    if (auto recorded = record_trash_sync_deletions(request.app.app_data_dir, *garden, args.ids);
        !recorded) {
      return error_answer(std::move(recorded.error()));
    }
    auto removed = remove_checked_trash_entries(*garden, *checked);
    if (!removed) return error_answer(std::move(removed.error()));
    deleted = *removed;
    note_guard->unlock();
    sync_guard->unlock();
  }
  if (auto coordinator = request.app.states->get<AutoSyncCoordinator>()) {
    // Not started (no sync set up) is no failure of the deletion.
    (void)coordinator->signal(
        AutoSyncCoordinator::Signal{AutoSyncCoordinator::Signal::Kind::local_change, false});
  }
  return "{\"deleted\":" + std::to_string(deleted) + "}";
}

}  // namespace

void register_trash_commands(CommandRegistry& registry) {
  registry.define("list_trash", bind_args<>(list_trash));
  registry.define("empty_trash", bind_args<EmptyTrashRequest>(empty_trash));
}

}  // namespace tavlo::app
