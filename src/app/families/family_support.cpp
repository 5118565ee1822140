/*
 * Gives command bodies the parts of the run they work on: the directory and storage backend held
 * by the handle, the current Garden, three process-wide locks and the auto-sync signal.
 */
#include "app/families/family_support.h"

#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_location.h"

namespace tavlo::app {

const std::filesystem::path& app_data_dir_of(const AppHandle& app) { return app.app_data_dir; }

const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend_of(const AppHandle& app) {
  return app.scoped_backend;
}

Result<GardenRoot> current_garden_of(const AppHandle& app) {
  return with_garden_caches(TAVLO_TRY(current_garden(app.app_data_dir, app.scoped_backend)),
                            app.garden_caches.get());
}

PoisonableMutex& editor_state_lock() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together, and later calls get the same lock.
  static PoisonableMutex lock{kPoisonedLock};
  return lock;
}

PoisonableMutex& search_history_lock() {
  static PoisonableMutex lock{kPoisonedLock};
  return lock;
}

PoisonableMutex& page_history_lock() {
  static PoisonableMutex lock{kPoisonedLock};
  return lock;
}

void report_local_change(const AppHandle& app) {
  auto coordinator = managed_state<AutoSyncCoordinator>(app);
  if (!coordinator) return;
  (void)coordinator->signal(AutoSyncRequest::local_change());
}

}  // namespace tavlo::app
