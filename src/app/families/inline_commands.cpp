// Small note commands composed of Garden storage and domain rules: opening the daily note of a
// date, moving a note into the Trash and back, and telling why the global shortcut is missing.
// The two version lists are note_version_commands.cpp's.

#include <string>

#include "app/commands/command_registry.h"
#include "app/commands/request_records.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/trash/trash_store.h"
#include "base/time.h"
#include "base/uuid.h"
#include "domain/editor_state.h"
#include "domain/note_identity.h"
#include "records/json/writer.h"
#include "records/note/note_document_records.h"
#include "records/note/trash_entry_records.h"

namespace tavlo::app {
namespace {

// Resolves the current Garden on each note command and passes the work to the storage and domain
// functions. Loading takes no gate and writes nothing, while trashing and restoring change files
// under the note gate and report the change once the gate is released. The shortcut command
// touches no Garden: it only turns a managed status into JSON text or null.
CommandAnswer load_inline_note(const CommandRequest& request, const LoadNoteRequest& args) {
  const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
  // The date is parsed before any path is built, and from here on its own text() is used instead
  // of the caller's string.
  const domain::DailyDate date = TAVLO_TRY(domain::parse_daily_date(args.date));
  const std::string path = TAVLO_TRY(note_file_path(garden, date.text()));
  if (TAVLO_TRY(garden_path_exists(garden, path))) {
    return records::note_document_to_json(TAVLO_TRY(read_note_file(garden, path, date.text())));
  }
  // A date without a file gets a new document made in memory. No file is written here, so just
  // opening a day leaves the Garden unchanged.
  return records::note_document_to_json(domain::new_daily_note_document(date, now_utc()));
}

CommandAnswer trash_note_command(const CommandRequest& request, const TrashNoteRequest& args) {
  // Lives outside the block so that the gate can be released before the change is reported and the
  // answer written.
  domain::TrashEntry entry;
  {
    // Taken before the Garden is resolved, so the Garden is looked up and changed under the same
    // hold of the gate.
    const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(request.app));
    const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
    entry = TAVLO_TRY(trash_note(garden, args.id, new_time_uuid(), now_utc()));
  }
  // A failure above has already returned, so only a note that really went to the Trash is
  // reported.
  report_local_change(request.app);
  return records::trash_entry_to_json(entry);
}

CommandAnswer restore_note_command(const CommandRequest& request, const RestoreNoteRequest& args) {
  domain::NoteDocument note;
  {
    const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(request.app));
    const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
    // The restored note comes back from the store itself, so the answer needs no second read after
    // the gate is released.
    note = TAVLO_TRY(restore_note(garden, args.id));
  }
  report_local_change(request.app);
  return records::note_document_to_json(note);
}

// Three cases: no managed status and a status without a message both answer null, and a message
// answers as a JSON string. A failure to read the status is an error.
CommandAnswer global_shortcut_unavailable(const CommandRequest& request) {
  auto status = managed_state<GlobalShortcutStatus>(request.app);
  if (!status) return std::string("null");
  const std::optional<std::string> message = TAVLO_TRY(status->message());
  if (!message) return std::string("null");
  records::json::JsonWriter w;
  // The writer adds the quotes and escapes; the bare message would not be valid JSON.
  w.value(*message);
  return w.take();
}

}  // namespace

// Names that callers send, each tied to its argument record; the shortcut command has none.
void register_inline_commands(CommandRegistry& registry) {
  registry.define("load_note", bind_args<LoadNoteRequest>(load_inline_note));
  registry.define("trash_note", bind_args<TrashNoteRequest>(trash_note_command));
  registry.define("restore_note", bind_args<RestoreNoteRequest>(restore_note_command));
  registry.define("global_shortcut_unavailable", bind_args<>(global_shortcut_unavailable));
}

}  // namespace tavlo::app
