// Opening a note for editing and the editor's save, both with emergency drafts: a save keeps
// its whole request outside the Garden until the Garden has it, and opening applies a draft
// left behind. Both run the editing-history save and load (app/storage/editing_history).

#include <string>
#include <tuple>
#include <utility>

#include "app/commands/command_registry.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/storage/drafts/emergency_drafts.h"
#include "app/storage/editing_history/editing_save_engine.h"
#include "records/note/editing_history_records.h"

namespace tavlo::app {
namespace {

struct OpenEditingNoteRecord {
  std::string id;
  bool daily = false;

  static constexpr std::string_view record_name = "OpenEditingNoteRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &OpenEditingNoteRecord::id),
                           records::defaulted("daily", &OpenEditingNoteRecord::daily));
  }
};

CommandAnswer open_editing_note(const CommandRequest& request, const OpenEditingNoteRecord& args) {
  const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(request.app));
  return records::editing_note_to_json(TAVLO_TRY(
      load_editing_note(app_data_dir_of(request.app), OpenEditingNoteRequest{args.id, args.daily},
                        {}, scoped_backend_of(request.app), request.app.garden_caches.get())));
}

// The request holds the note's text two or three times: it is taken out of the call, not copied.
CommandAnswer save_editing_note(const CommandRequest& request, TakenValue value) {
  auto save = records::save_editing_note_request_from_json(std::move(value.value));
  if (!save)
    return error_answer(invalid_args_message("request", request.command, save.error().text()));
  // A request that contradicts itself is refused before any lock, draft or Garden. The id this
  // check makes is the save's: nothing after it checks the id again.
  const domain::NoteId id = TAVLO_TRY(check_editing_base(*save));
  records::EditingNote saved;
  {
    const GateGuard guard = TAVLO_TRY(lock_note_mutation_gate(request.app));
    saved = TAVLO_TRY(save_checked_editing_note_with_draft(app_data_dir_of(request.app), *save, id,
                                                           {}, scoped_backend_of(request.app),
                                                           request.app.garden_caches.get()));
  }
  report_local_change(request.app);
  return records::editing_note_to_json(saved);
}

}  // namespace

void register_editing_note_commands(CommandRegistry& registry) {
  registry.define("open_editing_note", bind_args<OpenEditingNoteRecord>(open_editing_note));
  registry.define("save_editing_note", bind_args<TakenValue>(save_editing_note));
}

}  // namespace tavlo::app
