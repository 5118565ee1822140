// Opening a note for editing and the editor's save, both with emergency drafts: a save keeps
// its whole request outside the Garden until the Garden has it, and opening applies a draft
// left behind. The save runs through default_editing_save_ops() (the note file alone) until
// the editing-history store supplies the full save.

#include <string>
#include <tuple>

#include "app/commands/command_registry.h"
#include "app/families/command_families.h"
#include "app/state/managed_states.h"
#include "app/storage/drafts/emergency_drafts.h"
#include "base/durable_write.h"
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

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

Result<std::filesystem::path> data_dir_of(const AppHandle& app) {
  if (!app.app_data_dir.empty()) return app.app_data_dir;
  return app_data_dir();
}

CommandAnswer open_editing_note(const CommandRequest& request, const OpenEditingNoteRecord& args) {
  auto gate = request.app.states ? request.app.states->get<NoteMutationGate>() : nullptr;
  if (!gate) return std::unexpected(std::string(kPoisoned));
  auto dir = data_dir_of(request.app);
  if (!dir) return std::unexpected(std::move(dir.error().message));
  auto note = load_editing_note(*dir, gate->mutex, OpenEditingNoteRequest{args.id, args.daily},
                                default_editing_save_ops());
  if (!note) return std::unexpected(std::move(note.error().message));
  return records::editing_note_to_json(*note);
}

CommandAnswer save_editing_note(const CommandRequest& request, const json::Value& value) {
  auto save = records::save_editing_note_request_from_json(value);
  if (!save)
    return std::unexpected(invalid_args_message("request", request.command, save.error().text()));
  auto gate = request.app.states ? request.app.states->get<NoteMutationGate>() : nullptr;
  if (!gate) return std::unexpected(std::string(kPoisoned));
  Result<records::EditingNote> saved;
  {
    auto guard = gate->mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto dir = data_dir_of(request.app);
    if (!dir) return std::unexpected(std::move(dir.error().message));
    saved = save_editing_note_with_draft(*dir, *save, default_editing_save_ops());
  }
  if (!saved) return std::unexpected(std::move(saved.error().message));
  if (auto coordinator = request.app.states->get<AutoSyncCoordinator>()) {
    (void)coordinator->signal(
        AutoSyncCoordinator::Signal{AutoSyncCoordinator::Signal::Kind::local_change, false});
  }
  return records::editing_note_to_json(*saved);
}

}  // namespace

void register_editing_note_commands(CommandRegistry& registry) {
  registry.define("open_editing_note", bind_args<OpenEditingNoteRecord>(open_editing_note));
  registry.define("save_editing_note", bind_args<json::Value>(save_editing_note));
}

}  // namespace tavlo::app
