#pragma once
// The rules a collection name must pass before anything uses it: the name is a directory of the
// database and a registry key, so no path is built from a name that has not passed them.

#include <cstddef>
#include <string_view>

#include "helvodb/core/error.h"

namespace helvodb {

inline constexpr std::size_t kMaxCollectionNameBytes = 128;

// Checks in a fixed order, the first failure answered as HELVO-034 with its reason: empty; longer
// than 128 bytes; "." or ".."; a leading '-'; a character other than an ASCII letter, digit, '_'
// or '-' (named in the reason); a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9 in
// any letter case).
HelvoResult<void> validate_collection_name(std::string_view name);

// Whether agent memory keeps the name for one of its own collections ("_semantic_memory",
// "_episodic_memory", "_procedural_memory"): a user collection of that name would make every
// agent-memory call on it fail.
bool reserved_for_agent_memory(std::string_view name);

}  // namespace helvodb
