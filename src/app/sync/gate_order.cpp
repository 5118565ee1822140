/*
 * Finds each gate in the run's state registry and locks it, turning a missing gate into a refusal
 * text instead of a crash. The combined lock takes the two gates one after the other and hands
 * both guards to the caller.
 */
#include "app/sync/gate_order.h"

#include <memory>
#include <utility>

#include "app/state/managed_states.h"
#include "app/state/state_registry.h"
#include "base/error.h"

namespace tavlo::app {

namespace {

template <class T>
std::shared_ptr<T> state_of(const AppHandle& app) {
  // A run without a registry gives null, which callers treat as a missing gate.
  return app.states ? app.states->get<T>() : nullptr;
}

// The gate of type T, or `refusal` when the run has none or it is poisoned.
template <class T>
std::expected<GateGuard, std::string> lock_gate(const AppHandle& app, std::string_view refusal) {
  auto gate = state_of<T>(app);
  if (!gate) return std::unexpected(std::string(refusal));
  auto guard = gate->mutex.lock();
  if (!guard) return std::unexpected(std::string(refusal));
  return guard;
}

}  // namespace

std::expected<GateGuard, std::string> lock_note_mutation_gate(const AppHandle& app) {
  auto gate = state_of<NoteMutationGate>(app);
  if (!gate) return std::unexpected(std::string(kPoisonedLock));
  // The mutex's own error text passes through here, whereas lock_gate replaces it with the
  // caller's refusal.
  return gate->mutex.lock();
}

std::expected<GateGuard, std::string> lock_sync_gate(const AppHandle& app) {
  return lock_gate<SyncGate>(app, kSyncStateUnavailable);
}

std::expected<SyncAndNoteGuards, std::string> lock_sync_then_note_gates(
    const AppHandle& app, std::string_view sync_refusal) {
  GateGuard sync = TAVLO_TRY(lock_gate<SyncGate>(app, sync_refusal));
  // If this fails, the early return destroys `sync`, so SyncGate is not left held.
  GateGuard note = TAVLO_TRY(lock_note_mutation_gate(app));
  return SyncAndNoteGuards{std::move(sync), std::move(note)};
}

}  // namespace tavlo::app
