#pragma once
// The one agent memory of the database service and the conversion of its errors.
//
// `agent_memory` builds the memory the first time a memory command needs it: the database
// opened, an `AgentMemory` of dimension 384 over it, snapshot files in "_memory_snapshots" of
// the database directory keeping 16 versions. It is built under the memory slot's write lock,
// so simultaneous first callers build one memory and all receive it. A failed attempt leaves
// the slot empty and the next call starts again.

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "helvodb/agent/agent_memory.h"
#include "helvodb_commands/helvodb_error.h"
#include "helvodb_commands/helvodb_state.h"

namespace tavlo::helvodb_commands::memory {

inline constexpr std::string_view kMemorySnapshotsDir = "_memory_snapshots";
inline constexpr std::size_t kMemorySnapshotsKept = 16;
inline constexpr std::size_t kMemoryDimension = 384;

// NotFound -> NotFound with the variant's own text, DimensionMismatch -> InvalidDimension,
// Database -> Database (its engine code kept), every other variant -> InvalidConfig with the
// memory error's whole display text.
HelvoDbError into_plugin_error(helvodb::agent::AgentMemoryError error);

std::expected<std::shared_ptr<helvodb::agent::AgentMemory>, HelvoDbError> agent_memory(
    HelvoDbState& state);

}  // namespace tavlo::helvodb_commands::memory
