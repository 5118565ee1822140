// The Garden destination commands: choosing a folder (native dialog), activating a choice
// (adopting the Garden there or moving the current one into it) and forgetting a choice.
// Pending choices live in GardenSelections for the run only.

#include <string>
#include <tuple>

#include "app/commands/command_registry.h"
#include "app/commands/request_records.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/lifecycle/error_reporting.h"
#include "app/lifecycle/shell_services.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/garden_move/garden_destination.h"
#include "base/uuid.h"
#include "records/garden/garden_location.h"

namespace tavlo::app {
namespace {

// Carries a folder choice through steps that share GardenSelections: choosing stores the inspected
// folder under a fresh id and answers with that id, activating looks the id up and hands the
// folder to the storage code, and dismissing drops it. Activation first peeks at the entry and
// takes it out only after success, so a failed attempt can be repeated with the same id. The
// store's mutex is held just for one lookup or change, while activation holds the sync and note
// gates for its whole run.
constexpr std::string_view kSelectionsUnavailable = "Garden selection state is unavailable";
constexpr std::string_view kSelectionExpired = "Garden selection expired; choose the folder again";

struct ActivateGardenDestinationRequest {
  std::string selection_id;
  // True adopts the Garden already in the folder, false moves the current one there. The key is
  // required, so the default never stands in for a missing answer.
  bool use_existing = false;

  static constexpr std::string_view record_name = "ActivateGardenDestinationRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using R = ActivateGardenDestinationRequest;
    return std::make_tuple(records::required("selectionId", &R::selection_id),
                           records::required("useExisting", &R::use_existing));
  }
};

// ---- GardenSelections: each entry is {"path": native path bytes, "displayName": text} ----

json::Value selection_value(const GardenSelection& selection) {
  json::Object object;
  // On POSIX native() gives the path's bytes unconverted, so selection_from_value rebuilds the
  // same path even from a name that is not valid UTF-8.
  object.set("path", json::Value(selection.path.native()));
  object.set("displayName", json::Value(selection.display_name));
  return json::Value(std::move(object));
}

// An entry with a missing or non-string member gives nullopt, the same as an unknown id, so
// activation reports both as an expired selection.
std::optional<GardenSelection> selection_from_value(const json::Value& value) {
  const json::Value* path = value.find("path");
  const json::Value* name = value.find("displayName");
  if (!path || !name || !path->is_string() || !name->is_string()) return std::nullopt;
  return GardenSelection{std::filesystem::path(path->as_string()), name->as_string()};
}

std::expected<void, std::string> store_garden_selection(GardenSelections* selections,
                                                        std::string id,
                                                        const GardenSelection& selection) {
  // A missing store is an error of its own, kept apart from the empty optional that peek and take
  // give for an unknown id.
  if (!selections) return std::unexpected(std::string(kSelectionsUnavailable));
  std::lock_guard<std::mutex> lock(selections->mutex);
  selections->selections.insert_or_assign(std::move(id), selection_value(selection));
  return {};
}

// A copy of the entry, left in place.
std::expected<std::optional<GardenSelection>, std::string> peek_garden_selection(
    GardenSelections* selections, const std::string& id) {
  if (!selections) return std::unexpected(std::string(kSelectionsUnavailable));
  std::lock_guard<std::mutex> lock(selections->mutex);
  auto it = selections->selections.find(id);
  if (it == selections->selections.end()) return std::optional<GardenSelection>();
  return selection_from_value(it->second);
}

// Finds and erases under one lock, so two calls with the same id cannot both get the entry. An
// unknown id gives an empty optional, not an error.
std::expected<std::optional<GardenSelection>, std::string> take_garden_selection(
    GardenSelections* selections, const std::string& id) {
  if (!selections) return std::unexpected(std::string(kSelectionsUnavailable));
  std::lock_guard<std::mutex> lock(selections->mutex);
  auto it = selections->selections.find(id);
  if (it == selections->selections.end()) return std::optional<GardenSelection>();
  auto selection = selection_from_value(it->second);
  // The entry goes even when it could not be read back; `selection` is already a copy, so erasing
  // does not touch it.
  selections->selections.erase(it);
  return selection;
}

// May give null, which the store functions turn into an error. The raw pointer does not keep the
// state alive: callers rely on the app owning it while their command runs.
GardenSelections* selections_of(const AppHandle& app) {
  return managed_state<GardenSelections>(app).get();
}

// ---- commands ----

CommandAnswer choose_garden_destination(const CommandRequest& request) {
  ShellServices* shell = shell_services();
  if (!shell) return error_answer("The folder dialog needs the application window");
  FileDialogOptions options;
  options.directory = true;
  const std::vector<std::string> chosen = TAVLO_TRY(shell->choose_files(options));
  // An empty list means that no folder was picked; the answer is JSON null, not an error, and
  // nothing is stored.
  if (chosen.empty()) return std::string("null");
  const std::string& answer = chosen.front();
  if (answer.empty() || answer.front() != '/') return error_answer("URL is not a valid path");
  // Inspection comes before the id is made, so a folder that fails it leaves no entry behind.
  const ChosenGardenFolder folder = TAVLO_TRY(inspect_chosen_folder(std::filesystem::path(answer)));
  std::string id = new_time_uuid_text();
  TAVLO_TRY(store_garden_selection(selections_of(request.app), id, folder.selection));
  return garden_destination_choice_to_json(id, folder);
}

// Diagnostics go through the process-wide client; AppDiagnostics only keeps it alive.
GardenMoveReporter reporter_of() {
  std::shared_ptr<ErrorReportingClient> client = current_error_reporting_client();
  if (!client) return {};
  // The lambda holds its own shared pointer, so the client lives as long as the reporter does,
  // even if the process-wide one is replaced meanwhile.
  return GardenMoveReporter{[] { return true; },
                            [client](json::Value event) { client->capture(std::move(event)); }};
}

CommandAnswer activate_garden_destination(const CommandRequest& request,
                                          const ActivateGardenDestinationRequest& args) {
  // Declared outside the lambda below because finish_garden_move needs it after the lambda has
  // returned, on success and on failure.
  GardenMoveTracker tracker;
  // Only a move is watched, not an adoption. The watchdog starts before the gates are requested,
  // so time spent waiting for them is covered too.
  if (!args.use_existing) tracker.start_watchdog(reporter_of());
  // Called on the spot so that an early return, from TAVLO_TRY or an expired selection, leaves
  // just this lambda. The outer function then still reaches finish_garden_move.
  auto answer = [&]() -> CommandAnswer {
    // Every note mutation holds the note gate and every web page write SyncGate: holding both
    // (in their one order), nothing written during the copy lands only in the old folder.
    const SyncAndNoteGuards gates = TAVLO_TRY(lock_sync_then_note_gates(request.app));
    const std::filesystem::path& dir = app_data_dir_of(request.app);
    tracker.status().set(GardenMoveStage::inspection);
    GardenSelections* selections = selections_of(request.app);
    const std::optional<GardenSelection> selection =
        TAVLO_TRY(peek_garden_selection(selections, args.selection_id));
    if (!selection) return error_answer(kSelectionExpired);
    TAVLO_TRY(activate_garden_selection(dir, *selection, args.use_existing, tracker.status(),
                                        scoped_backend_of(request.app)));
    // Reached only once activation succeeded. If the entry was dismissed meanwhile, the empty
    // result is ignored and the command still succeeds.
    TAVLO_TRY(take_garden_selection(selections, args.selection_id));
    return records::garden_location_info_to_json(describe_garden_location(dir));
  }();
  // The gates were locals of the lambda, so they are already released here.
  finish_garden_move(tracker);
  return answer;
}

CommandAnswer dismiss_garden_destination(const CommandRequest& request,
                                         const DismissGardenDestinationRequest& args) {
  // The result is dropped: dismissing an id that is unknown or already used answers null like any
  // other.
  TAVLO_TRY(take_garden_selection(selections_of(request.app), args.selection_id));
  return std::string("null");
}

}  // namespace

// Choosing takes no arguments because the folder comes from the dialog; the other two commands
// work from the id it answered.
void register_garden_destination_commands(CommandRegistry& registry) {
  registry.define("choose_garden_destination", bind_args<>(choose_garden_destination));
  registry.define("activate_garden_destination",
                  bind_args<ActivateGardenDestinationRequest>(activate_garden_destination));
  registry.define("dismiss_garden_destination",
                  bind_args<DismissGardenDestinationRequest>(dismiss_garden_destination));
}

}  // namespace tavlo::app
