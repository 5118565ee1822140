/*
 * Builds the shared agent memory on first use and translates its errors into those of the command
 * service. A caller first tries the memory slot under a shared lock, then has the database opened,
 * copies its pointer out, and only then takes the memory slot exclusively to build. Each lock is
 * released before the next is taken.
 */
#include "helvodb_commands/memory/memory_access.h"

#include <mutex>
#include <utility>

#include "helvodb/database/database.h"

namespace tavlo::helvodb_commands::memory {

namespace amerr = helvodb::agent::amerr;

HelvoDbError into_plugin_error(helvodb::agent::AgentMemoryError error) {
  if (const auto* e = error.get_if<amerr::NotFound>()) return dberr::NotFound{e->text};
  if (const auto* e = error.get_if<amerr::DimensionMismatch>()) {
    return dberr::InvalidDimension{e->expected, e->actual};
  }
  if (const auto* e = error.get_if<amerr::Database>()) return dberr::Database{e->error};
  return dberr::InvalidConfig{error.message()};
}

std::expected<std::shared_ptr<helvodb::agent::AgentMemory>, HelvoDbError> agent_memory(
    HelvoDbState& state) {
  MemorySlot& slot = *state.memory_slot;
  {
    std::shared_lock read(slot.lock);
    if (slot.memory) return slot.memory;
  }
  if (auto open = state.ensure_database(); !open) {
    return std::unexpected(HelvoDbError(std::move(open).error()));
  }
  std::shared_ptr<helvodb::Database> database;
  {
    // Held only for the copy; the local pointer then keeps the database alive while the memory is
    // built.
    std::shared_lock read(state.database_slot->lock);
    database = state.database_slot->database;
  }
  if (!database)
    return std::unexpected(HelvoDbError(dberr::InvalidConfig{"Database not initialized"}));
  // The snapshot directory is the database directory's own child, also when its path is not
  // valid UTF-8 (a text conversion would point the files at another directory).
  std::filesystem::path snapshots = state.path / kMemorySnapshotsDir;
  std::unique_lock write(slot.lock);
  // A caller that lost the race returns the winner's memory and drops its own database reference.
  if (slot.memory) return slot.memory;
  auto built =
      helvodb::agent::AgentMemory::create(std::move(database), kMemoryDimension, slot.clock);
  if (!built) return std::unexpected(into_plugin_error(std::move(built).error()));
  (*built)->attach_snapshots(std::move(snapshots), kMemorySnapshotsKept);
  // Stored only after the snapshots are attached, so the quick path above cannot hand out a memory
  // without them.
  slot.memory = *built;
  return slot.memory;
}

}  // namespace tavlo::helvodb_commands::memory
