// Small note commands composed of Garden storage and domain rules: opening the daily note of a
// date, moving a note into the Trash and back, and telling why the global shortcut is missing.
// "list_note_versions" and "list_note_version_summaries" keep their scaffold bodies until the
// note version store exists.

#include <string>

#include "app/commands/command_registry.h"
#include "app/commands/request_records.h"
#include "app/families/command_families.h"
#include "app/state/managed_states.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/trash/trash_store.h"
#include "base/time.h"
#include "base/uuid.h"
#include "domain/editor_state.h"
#include "domain/note_identity.h"
#include "domain/trash_rules.h"
#include "records/json/writer.h"
#include "records/note/note_document_records.h"
#include "records/note/trash_entry_records.h"

namespace tavlo::app {
namespace {

CommandAnswer error_answer(Error error) { return std::unexpected(std::move(error.message)); }

std::expected<PoisonableMutex::Guard, std::string> lock_note_mutation_gate(const AppHandle& app) {
  auto gate = app.states ? app.states->get<NoteMutationGate>() : nullptr;
  if (!gate) return std::unexpected(std::string("poisoned lock: another task failed inside"));
  return gate->mutex.lock();
}

// A failed signal (coordinator not started, for one) never fails the command.
void signal_local_change(const AppHandle& app) {
  auto coordinator = app.states ? app.states->get<AutoSyncCoordinator>() : nullptr;
  if (!coordinator) return;
  (void)coordinator->signal(
      AutoSyncCoordinator::Signal{AutoSyncCoordinator::Signal::Kind::local_change, false});
}

CommandAnswer load_note(const CommandRequest& request, const LoadNoteRequest& args) {
  auto garden = current_garden(request.app);
  if (!garden) return error_answer(std::move(garden.error()));
  auto date = domain::parse_daily_date(args.date);
  if (!date) return error_answer(std::move(date.error()));
  auto path = note_file_path(*garden, date->text());
  if (!path) return error_answer(std::move(path.error()));
  auto exists = garden_path_exists(*garden, *path);
  if (!exists) return error_answer(std::move(exists.error()));
  if (*exists) {
    auto note = read_note_file(*garden, *path, date->text());
    if (!note) return error_answer(std::move(note.error()));
    return records::note_document_to_json(*note);
  }
  return records::note_document_to_json(domain::new_daily_note_document(*date, now_utc()));
}

Result<domain::TrashEntry> trash_note_locked(const CommandRequest& request,
                                             const TrashNoteRequest& args) {
  auto garden = current_garden(request.app);
  if (!garden) return std::unexpected(garden.error());
  if (auto id = domain::check_note_id(args.id); !id) return std::unexpected(id.error());
  auto path = note_file_path(*garden, args.id);
  if (!path) return std::unexpected(path.error());
  auto exists = garden_path_exists(*garden, *path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return fail("Only regular note files can be trashed");
  auto kind = garden_entry_kind(*garden, *path);
  if (!kind) return std::unexpected(kind.error());
  if (!kind->is_file) return fail("Only regular note files can be trashed");
  auto note = read_note_file(*garden, *path);
  if (!note) return std::unexpected(note.error());
  auto valid = validate_note_document(std::move(*note));
  if (!valid) return std::unexpected(valid.error());
  domain::TrashEntry entry = domain::new_trash_entry(*valid, new_time_uuid(), now_utc());
  auto dir = trash_entry_dir(*garden, entry.id);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = ensure_garden_dir(*garden, *dir); !made) return std::unexpected(made.error());
  auto entry_path = join_garden_path(*dir, kTrashMetadataFile);
  if (!entry_path) return std::unexpected(entry_path.error());
  if (auto written = write_garden_file(*garden, *entry_path, records::trash_entry_to_yaml(entry));
      !written)
    return std::unexpected(written.error());
  auto note_target = join_garden_path(*dir, args.id + ".md");
  if (!note_target) return std::unexpected(note_target.error());
  if (auto moved = move_garden_file(*garden, *path, *note_target); !moved)
    return std::unexpected(moved.error());
  return entry;
}

CommandAnswer trash_note(const CommandRequest& request, const TrashNoteRequest& args) {
  Result<domain::TrashEntry> entry;
  {
    auto guard = lock_note_mutation_gate(request.app);
    if (!guard) return std::unexpected(std::move(guard.error()));
    entry = trash_note_locked(request, args);
  }
  if (!entry) return error_answer(std::move(entry.error()));
  signal_local_change(request.app);
  return records::trash_entry_to_json(*entry);
}

Result<domain::NoteDocument> restore_note_locked(const CommandRequest& request,
                                                 const RestoreNoteRequest& args) {
  auto garden = current_garden(request.app);
  if (!garden) return std::unexpected(garden.error());
  auto trashed = read_trash_entry(*garden, args.id);
  if (!trashed) return std::unexpected(trashed.error());
  auto note = read_note_file(*garden, trashed->note_path);
  if (!note) return std::unexpected(note.error());
  if (auto id = domain::check_note_id(note->id); !id) return std::unexpected(id.error());
  auto live = note_file_path(*garden, note->id);
  if (!live) return std::unexpected(live.error());
  auto live_exists = garden_path_exists(*garden, *live);
  if (!live_exists) return std::unexpected(live_exists.error());
  if (*live_exists)
    return fail("A note with this identity already exists. Neither copy was changed.");
  const std::string_view dir = note->kind == domain::NoteKind::daily ? kDailyDir : kNotesDir;
  auto destination = normalize_garden_path(std::string(dir) + "/" + note->id + ".md");
  if (!destination) return std::unexpected(destination.error());
  if (auto moved = move_garden_file(*garden, trashed->note_path, *destination); !moved)
    return std::unexpected(moved.error());
  auto entry_dir = trash_entry_dir(*garden, args.id);
  if (!entry_dir) return std::unexpected(entry_dir.error());
  auto entry_path = join_garden_path(*entry_dir, kTrashMetadataFile);
  if (!entry_path) return std::unexpected(entry_path.error());
  if (auto removed = remove_garden_file(*garden, *entry_path); !removed)
    return std::unexpected(removed.error());
  if (auto removed = remove_garden_dir(*garden, *entry_dir); !removed)
    return std::unexpected(removed.error());
  return note;
}

CommandAnswer restore_note(const CommandRequest& request, const RestoreNoteRequest& args) {
  Result<domain::NoteDocument> note;
  {
    auto guard = lock_note_mutation_gate(request.app);
    if (!guard) return std::unexpected(std::move(guard.error()));
    note = restore_note_locked(request, args);
  }
  if (!note) return error_answer(std::move(note.error()));
  signal_local_change(request.app);
  return records::note_document_to_json(*note);
}

CommandAnswer global_shortcut_unavailable(const CommandRequest& request) {
  auto status = request.app.states ? request.app.states->get<GlobalShortcutStatus>() : nullptr;
  if (!status) return std::string("null");
  auto message = status->message();
  if (!message) return std::unexpected(std::move(message.error()));
  if (!*message) return std::string("null");
  records::json::JsonWriter w;
  w.value(**message);
  return w.take();
}

}  // namespace

void register_inline_commands(CommandRegistry& registry) {
  registry.define("load_note", bind_args<LoadNoteRequest>(load_note));
  registry.define("trash_note", bind_args<TrashNoteRequest>(trash_note));
  registry.define("restore_note", bind_args<RestoreNoteRequest>(restore_note));
  registry.define("global_shortcut_unavailable", bind_args<>(global_shortcut_unavailable));
}

}  // namespace tavlo::app
