#pragma once
// What the three memories share: the set of ids a memory knows to be stored, and the operations
// through which they find, create, search, read and delete the entries of their system
// collections. Every memory reaches its collection through the database's public lookups, so an
// operation on a collection the database no longer holds fails with "Collection not found".
//
// No lock of a memory is held during a collection call: the id set and the registry are each
// locked only for their own step, never together.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "helvodb/agent/agent_memory_error.h"
#include "helvodb/agent/memory_ttl.h"
#include "helvodb/collection/collection.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/core/json_values.h"

namespace helvodb {
class Database;
}

namespace helvodb::agent {

inline constexpr std::string_view kSemanticCollection = "_semantic_memory";
inline constexpr std::string_view kEpisodicCollection = "_episodic_memory";
inline constexpr std::string_view kProceduralCollection = "_procedural_memory";
inline constexpr std::string_view kExpiresAtKey = "_helvo_expires_at";

// The ids a semantic or procedural memory knows to be stored, behind their own lock.
class IdSet {
 public:
  std::vector<std::uint64_t> copy() const;
  bool contains(std::uint64_t id) const;
  void insert(std::uint64_t id);
  void erase(std::uint64_t id);
  // Empties the set and fills it with `ids`, under one write lock.
  void replace(std::span<const std::uint64_t> ids);
  // The largest id, or nothing when the set is empty.
  std::optional<std::uint64_t> max() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_set<std::uint64_t> ids_;  // guarded by lock_
};

// What each memory holds of its collection.
struct MemoryCore {
  std::string collection;
  std::shared_ptr<Database> database;
  std::shared_ptr<MemoryTtl> ttl;
  std::size_t dimension = 0;
  MemoryKind kind = MemoryKind::semantic;
};

// The vector, graph or metadata-only collection of that name, or Collection "Collection not
// found".
MemoryResult<Collection> lookup_memory_collection(Database& database, std::string_view name);
// Creates the collection (Cosine, Full) when there is none; refuses an existing one of another
// dimension with DimensionMismatch {expected: the stored dimension, actual: `dimension`}.
MemoryResult<std::size_t> ensure_memory_collection(Database& database, std::string_view name,
                                                   std::size_t dimension);
// ensure_memory_collection, then the ids of the stored points into `ids`.
MemoryResult<void> open_memory_collection(Database& database, std::string_view name,
                                          std::size_t dimension, IdSet& ids);
// Every stored payload with a non-negative integer "_helvo_expires_at" becomes an entry of
// `kind` (set_at = now).
MemoryResult<void> restore_ttl_from_payloads(Database& database, std::string_view name,
                                             MemoryTtl& ttl, MemoryKind kind);
// A copy of the embedding, or `dimension` zeros without one; DimensionMismatch when the lengths
// differ.
MemoryResult<std::vector<float>> check_embedding(std::size_t dimension,
                                                 std::optional<std::span<const float>> embedding);
// {"content": content}
JsonValue build_memory_payload(std::string_view content);
// The best `top_k` live hits: the search asks for top_k plus the kind's expired entries and
// drops the expired hits.
MemoryResult<std::vector<SearchResult>> search_memory(const MemoryCore& core,
                                                      std::span<const float> query,
                                                      std::size_t top_k);
// The stored point; NotFound "memory id {} is expired in {}" or "memory id {} not found in {}".
MemoryResult<Point> fetch_memory_entry(const Collection& collection, const MemoryCore& core,
                                       std::uint64_t id);
// Deletes the point, then the id from `ids` (when given), then the registry entry. An id that is
// not stored is no error.
MemoryResult<void> delete_memory_entry(const MemoryCore& core, std::uint64_t id, IdSet* ids);
// Whether a payload's integer member `key` fits a signed 64-bit value.
std::optional<std::int64_t> payload_i64(const JsonValue& payload, std::string_view key);

}  // namespace helvodb::agent
