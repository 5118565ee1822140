// The note commands: the note list, opening one note by identity, and saving a note edited
// outside the editor's own saving path. Each resolves the current Garden anew, so a Garden that
// became unavailable is reported by every call.

#include <string>

#include "app/commands/command_registry.h"
#include "app/commands/request_records.h"
#include "app/families/command_families.h"
#include "app/state/managed_states.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "domain/note_identity.h"
#include "records/note/note_document_records.h"

namespace tavlo::app {

namespace {

// The `request` of save_note: the note under "document" (other keys ignored), or a one-element
// array holding it.
struct SaveNoteRequest {
  json::Value document;

  static constexpr std::string_view record_name = "SaveNoteRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("document", &SaveNoteRequest::document));
  }
};

CommandAnswer error_answer(Error error) { return std::unexpected(std::move(error.message)); }

std::expected<PoisonableMutex::Guard, std::string> lock_note_mutation_gate(const AppHandle& app) {
  auto gate = app.states ? app.states->get<NoteMutationGate>() : nullptr;
  if (!gate) return std::unexpected(std::string("poisoned lock: another task failed inside"));
  return gate->mutex.lock();
}

// Tells the auto-sync coordinator that a local note changed; its failure (not started, for one)
// does not undo a save that succeeded.
void report_local_change(const AppHandle& app) {
  auto coordinator = app.states ? app.states->get<AutoSyncCoordinator>() : nullptr;
  if (!coordinator) return;
  (void)coordinator->signal(
      AutoSyncCoordinator::Signal{AutoSyncCoordinator::Signal::Kind::local_change, false});
}

CommandAnswer list_notes(const CommandRequest& request) {
  auto garden = current_garden(request.app);
  if (!garden) return error_answer(std::move(garden.error()));
  auto listing = list_note_summaries(*garden);
  if (!listing) return error_answer(std::move(listing.error()));
  return records::note_list_to_json(listing->notes, listing->failures);
}

CommandAnswer load_note_by_id(const CommandRequest& request, const LoadNoteByIdRequest& args) {
  auto garden = current_garden(request.app);
  if (!garden) return error_answer(std::move(garden.error()));
  if (auto id = domain::check_note_id(args.id); !id) return error_answer(std::move(id.error()));
  auto path = note_file_path(*garden, args.id);
  if (!path) return error_answer(std::move(path.error()));
  auto note = read_note_file(*garden, *path);
  if (!note) return error_answer(std::move(note.error()));
  return records::note_document_to_json(*note);
}

CommandAnswer save_note(const CommandRequest& request, const SaveNoteRequest& args) {
  auto document = records::note_document_from_json(args.document);
  if (!document) {
    return std::unexpected(
        invalid_args_message("request", request.command, document.error().text()));
  }
  domain::NoteDocument saved;
  {
    auto guard = lock_note_mutation_gate(request.app);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto garden = current_garden(request.app);
    if (!garden) return error_answer(std::move(garden.error()));
    auto prepared = prepare_note_file(*garden, std::move(*document));
    if (!prepared) return error_answer(std::move(prepared.error()));
    if (auto written = write_garden_file(*garden, prepared->path, prepared->text); !written) {
      return error_answer(std::move(written.error()));
    }
    saved = std::move(prepared->note);
  }
  report_local_change(request.app);
  return records::note_document_to_json(saved);
}

}  // namespace

void register_note_commands(CommandRegistry& registry) {
  registry.define("list_notes", bind_args<>(list_notes));
  registry.define("load_note_by_id", bind_args<LoadNoteByIdRequest>(load_note_by_id));
  registry.define("save_note", bind_args<SaveNoteRequest>(save_note));
}

}  // namespace tavlo::app
