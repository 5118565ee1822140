// The note commands: the note list, opening one note by identity, and saving a note edited
// outside the editor's own saving path. Each resolves the current Garden anew, so a Garden that
// became unavailable is reported by every call.

#include <string>

#include "app/commands/command_registry.h"
#include "app/commands/request_records.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "app/storage/notes/note_write.h"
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

CommandAnswer list_notes(const CommandRequest& request) {
  const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
  const NoteSummaryListing listing = TAVLO_TRY(list_note_summaries(garden));
  return records::note_list_to_json(listing.notes, listing.failures);
}

CommandAnswer load_note_by_id(const CommandRequest& request, const LoadNoteByIdRequest& args) {
  const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
  TAVLO_TRY(domain::check_note_id(args.id));
  const std::string path = TAVLO_TRY(note_file_path(garden, args.id));
  return records::note_document_to_json(TAVLO_TRY(read_note_file(garden, path)));
}

CommandAnswer save_note(const CommandRequest& request, const SaveNoteRequest& args) {
  auto document = records::note_document_from_json(args.document);
  if (!document) {
    return error_answer(invalid_args_message("request", request.command, document.error().text()));
  }
  domain::NoteDocument saved;
  {
    const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(request.app));
    const GardenRoot garden = TAVLO_TRY(current_garden_of(request.app));
    // The one check of the id; the note rules that follow start with it.
    LoadedNote found(TAVLO_TRY(domain::check_note_id(document->id)), std::string());
    PreparedNoteFile prepared = TAVLO_TRY(prepare_note_file(garden, found, std::move(*document)));
    NoteChange change;
    change.file = NoteFileWrite{std::move(prepared.text)};
    NoteVersionStore versions(garden);
    TAVLO_TRY(commit_note_change(garden, found, change, versions));
    saved = std::move(prepared.note);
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
