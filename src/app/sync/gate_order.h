#pragma once
// The two gates that serialise note and sync work, and the one order in which anything takes
// both. SyncGate serialises everything that reads or changes sync state; NoteMutationGate every
// change of a note, its versions or the Trash. Whatever takes both takes SyncGate first, so two
// operations never hold one each while waiting for the other; the note gate is released first.
// The sync run and the command families take them only through these functions.

#include <expected>
#include <string>
#include <string_view>

#include "app/commands/command_call.h"
#include "base/poisonable_mutex.h"

namespace tavlo::app {

using GateGuard = PoisonableMutex::Guard;

// The answer of a lock whose holder failed inside, and of a gate the run does not have.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kSyncStateUnavailable = "Sync state is unavailable";

// NoteMutationGate, held until the guard goes; kPoisonedLock when it cannot be taken.
std::expected<GateGuard, std::string> lock_note_mutation_gate(const AppHandle& app);

// SyncGate alone, held until the guard goes; kSyncStateUnavailable when it is poisoned or the
// run has none.
std::expected<GateGuard, std::string> lock_sync_gate(const AppHandle& app);

// SyncGate, then NoteMutationGate. Declared in this order, so the note gate goes first.
struct SyncAndNoteGuards {
  GateGuard sync;
  GateGuard note;
};
// `sync_refusal` is the answer when SyncGate cannot be taken (missing or poisoned); the note
// gate answers kPoisonedLock.
std::expected<SyncAndNoteGuards, std::string> lock_sync_then_note_gates(
    const AppHandle& app, std::string_view sync_refusal = kPoisonedLock);

}  // namespace tavlo::app
