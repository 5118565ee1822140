/*
 * Supplies the sync engine with this application's web page rules and drives one run of it. A run
 * takes both gates, stamps the time, resolves the current Garden with its caches and then
 * exchanges; a failure at an earlier step returns before the exchange begins.
 */
#include "app/sync/garden_sync_run.h"

#include <chrono>
#include <utility>

#include "app/lifecycle/sync_diagnostics.h"
#include "app/state/managed_states.h"
#include "app/state/state_registry.h"
#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/sync/sync_run.h"
#include "app/web/web_files.h"

namespace tavlo::app {

SyncExchangeOptions application_sync_options() {
  SyncExchangeOptions options;
  options.apply.web.check_text = [](std::string_view path,
                                    std::string_view markdown) -> Result<void> {
    // The parsed page is dropped here, since the sync needs just the verdict.
    TAVLO_TRY(check_web_text_path(path, markdown));
    return {};
  };
  options.apply.web.merge_pairing_copy = [](std::string_view local, std::string_view incoming) {
    return merge_web_pairing_copy(local, incoming);
  };
  options.apply.report_presence = [] { report_sync_presence_rejection(); };
  return options;
}

SyncOutcome sync_current_garden(const AppHandle& app, SyncExchangeOptions options) {
  // Nothing reads `gates` again, but it must stay a named local: its destructor releases both
  // gates after the outcome has been built.
  const SyncAndNoteGuards gates = TAVLO_TRY(lock_sync_then_note_gates(app, kSyncStateUnavailable));
  options.gates_held_since = std::chrono::steady_clock::now();
  const GardenRoot garden = with_garden_caches(
      TAVLO_TRY(current_garden(app.app_data_dir, app.scoped_backend)), app.garden_caches.get());
  auto result = run_configured_sync(app.app_data_dir, garden, options);
  // The error's message alone reaches the caller; its kind is lost here.
  if (!result) return std::unexpected(std::move(result.error().message));
  return std::move(*result);
}

}  // namespace tavlo::app
