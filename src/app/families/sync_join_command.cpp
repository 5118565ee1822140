// join_sync_garden: connects this device to a sync Garden another device created, from its
// pairing code. The whole join runs as one blocking task under SyncGate and NoteMutationGate
// (app/storage/sync/sync_join.h); only after it has released both does the body tell the
// auto-sync coordinator that sync is on and announce the join as a succeeded activity.

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/command_registry.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/storage/sync/sync_join.h"
#include "app/sync/auto_sync_task.h"
#include "app/sync/garden_sync_run.h"
#include "records/sync/pairing_code.h"
#include "records/sync/sync_status.h"

namespace tavlo::app {

namespace {

// The `request` of join_sync_garden: both keys required (other keys ignored), or the array
// [pairingCode, choice].
struct JoinSyncGardenRequest {
  std::string pairing_code;  // as entered or scanned
  records::JoinChoice choice = records::JoinChoice::merge;

  static constexpr std::string_view record_name = "JoinSyncGardenRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("pairingCode", &JoinSyncGardenRequest::pairing_code),
                           records::required("choice", &JoinSyncGardenRequest::choice));
  }
};

// The blocking task of the join: both gates in their one order, held until it returns.
Result<records::SyncRunResult> join_sync_garden_blocking(const AppHandle& app,
                                                         std::string_view pairing_code,
                                                         records::JoinChoice choice) {
  const SyncAndNoteGuards gates = TAVLO_TRY(lock_sync_then_note_gates(app, kSyncStateUnavailable));
  const GardenRoot garden = TAVLO_TRY(current_garden_of(app));
  // The exchange options of the application; the join and its closing exchange share the time
  // budget of a sync run, counted from when both gates are held.
  SyncJoinOptions options;
  options.exchange = application_sync_options();
  options.exchange.gates_held_since = std::chrono::steady_clock::now();
  return run_sync_join(app_data_dir_of(app), garden, pairing_code, choice, options);
}

// The task's own failure (an exception that escaped it) as the command's error text.
Result<records::SyncRunResult> run_join_task(const AppHandle& app, std::string_view pairing_code,
                                             records::JoinChoice choice) {
  try {
    return join_sync_garden_blocking(app, pairing_code, choice);
  } catch (const std::exception& e) {
    return fail(std::string("Join sync Garden task failed: ") + e.what());
  } catch (...) {
    return fail("Join sync Garden task failed: it ended abnormally");
  }
}

CommandAnswer join_sync_garden(const CommandRequest& request, const JoinSyncGardenRequest& args) {
  const records::SyncRunResult result =
      TAVLO_TRY(run_join_task(request.app, args.pairing_code, args.choice));
  if (auto coordinator = managed_state<AutoSyncCoordinator>(request.app)) {
    // A coordinator that has not started or has stopped does not undo a finished join.
    (void)coordinator->signal(AutoSyncRequest::configure(true));
    records::SyncActivity activity;
    activity.generation = next_activity_generation(*coordinator);
    activity.phase = records::SyncPhase::succeeded;
    activity.automatic = false;
    activity.changed_documents = result.changed_documents;
    activity.consecutive_failures = 0;
    activity.attention = records::SyncAttention::none;
    (void)emit_sync_activity(*coordinator, activity);
  }
  return records::sync_run_result_to_json(result);
}

}  // namespace

void register_sync_join_command(CommandRegistry& registry) {
  registry.define("join_sync_garden", bind_args<JoinSyncGardenRequest>(join_sync_garden));
}

}  // namespace tavlo::app
