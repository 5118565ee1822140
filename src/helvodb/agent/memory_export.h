#pragma once
// One memory collection as a self-contained `MemorySnapshot` document ({"points":[..],
// "edges":[..]}, compact JSON) and back.
//
// Export writes the points of the given ids that are stored (expired ones too) and the edges
// whose two ends are among them. It refuses a point whose vector or sparse weights are not
// finite, naming it: the writer would put null there and the document could never be read back.
//
// Import replaces the collection's content with the document's, but only after the whole
// document has been read and checked against the collection (every point's dimension, finite
// values, payload size, sparse vector names, the point count cap): a document the collection
// would refuse changes nothing. Empty bytes import nothing and change nothing. The apply step
// itself is not atomic: a failing write after the old points were deleted leaves the
// collection as that step left it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/agent/agent_memory_error.h"
#include "helvodb/agent/memory_collection.h"
#include "helvodb/collection/collection.h"
#include "helvodb/core/point_forms.h"

namespace helvodb::agent {

// The document of the stored points among `ids` (in that order) and the edges between them;
// Io naming the first point whose values are not finite.
MemoryResult<std::string> export_memory_collection(const Collection& collection,
                                                   std::span<const std::uint64_t> ids);
// lookup, a copy of the id set, export.
MemoryResult<std::string> serialize_memory_collection(Database& database, std::string_view name,
                                                      const IdSet& ids);

// Reads and checks a document for `collection` without touching it: nothing for empty bytes,
// Io with the reader's text for unreadable bytes, Collection with the engine's text for a
// document the collection would refuse.
MemoryResult<std::optional<MemorySnapshot>> prepare_memory_import(std::string_view bytes,
                                                                  const Collection& collection);
// Deletes every stored point, upserts the document's points, adds its edges; Collection with the
// engine's text at the first refusal.
MemoryResult<void> apply_memory_import(Collection& collection, MemorySnapshot document);
// The ids of a document's points, in order.
std::vector<std::uint64_t> document_ids(const MemorySnapshot& document);

// lookup, prepare, apply, then the id set replaced by the imported ids (only after success).
MemoryResult<void> deserialize_memory_collection(Database& database, std::string_view name,
                                                 std::string_view bytes, IdSet& ids);

}  // namespace helvodb::agent
