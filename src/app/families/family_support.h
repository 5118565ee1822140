#pragma once
// What the command bodies of every family share: the run's application-data directory and
// current Garden, the managed state objects, the gate locks in their one order, the signal of a
// local change to auto-sync, and the answer of a failed storage call.
//
// Bodies reach the run only through these functions, so how the run hands its parts to a body
// is decided here alone.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/command_call.h"
#include "app/state/managed_states.h"
#include "app/storage/garden/garden_root.h"
#include "app/sync/gate_order.h"
#include "base/error.h"

namespace tavlo::app {

// A refusal: `message`, word for word, as the command's error text. (A failed call is passed up
// with TAVLO_TRY, which answers its message unchanged.)
inline CommandAnswer error_answer(std::string_view message) {
  return std::unexpected(std::string(message));
}

// ---- the run ----

// The managed state object of type T, or null when the run has none.
template <class T>
std::shared_ptr<T> managed_state(const AppHandle& app) {
  return app.states ? app.states->get<T>() : nullptr;
}

// The application-data directory, resolved once when the run started.
const std::filesystem::path& app_data_dir_of(const AppHandle& app);

// The run's scoped-storage backend, through which a Garden in a granted folder is reached.
const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend_of(const AppHandle& app);

// The current Garden of the run (current_garden over its application-data directory and its
// scoped-storage backend), opened anew for every call.
Result<GardenRoot> current_garden_of(const AppHandle& app);

// ---- locks ----

// The gates and their one order (GateGuard, kPoisonedLock, lock_note_mutation_gate,
// lock_sync_gate, lock_sync_then_note_gates) are app/sync/gate_order.h, included above.

// Serialise the read-change-write of the editor-state commands, and the page-history commands,
// of the process. Independent of every other lock; nothing else is locked while either is held.
PoisonableMutex& editor_state_lock();
PoisonableMutex& page_history_lock();
// Serialises the read-change-write of "recent-searches.yaml" and "search-documents.yaml".
PoisonableMutex& search_history_lock();

// The gates are taken through app/sync/gate_order.h (SyncGate before NoteMutationGate). The
// exchange options of the application and the sync run on the current Garden are the
// coordinator's (app/sync/garden_sync_run.h): only the sync families include it, so the other
// bodies do not compile the sync run and the document library beneath it.

// ---- auto-sync ----

// Tells the auto-sync coordinator that a local note changed. A coordinator that is missing or
// has not started (no sync set up) is no failure of the change that was made.
void report_local_change(const AppHandle& app);

}  // namespace tavlo::app
