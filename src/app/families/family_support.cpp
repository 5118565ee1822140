#include "app/families/family_support.h"

#include "app/storage/garden/garden_location.h"

namespace tavlo::app {

const std::filesystem::path& app_data_dir_of(const AppHandle& app) { return app.app_data_dir; }

const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend_of(const AppHandle& app) {
  return app.scoped_backend;
}

Result<GardenRoot> current_garden_of(const AppHandle& app) {
  return current_garden(app.app_data_dir, app.scoped_backend);
}

std::expected<GateGuard, std::string> lock_note_mutation_gate(const AppHandle& app) {
  auto gate = managed_state<NoteMutationGate>(app);
  if (!gate) return std::unexpected(std::string(kPoisonedLock));
  return gate->mutex.lock();
}

std::expected<SyncAndNoteGuards, std::string> lock_sync_then_note_gates(
    const AppHandle& app, std::string_view sync_refusal) {
  auto sync = managed_state<SyncGate>(app);
  if (!sync) return std::unexpected(std::string(sync_refusal));
  auto sync_guard = sync->mutex.lock();
  if (!sync_guard) return std::unexpected(std::string(sync_refusal));
  GateGuard note_guard = TAVLO_TRY(lock_note_mutation_gate(app));
  return SyncAndNoteGuards{std::move(*sync_guard), std::move(note_guard)};
}

PoisonableMutex& editor_state_lock() {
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
