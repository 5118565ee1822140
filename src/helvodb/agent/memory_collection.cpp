/*
 * Carries the shared path between a memory and its stored collection. Opening creates the
 * collection or checks its dimension and then loads the stored ids, so a TTL restore, which fails
 * without a collection, belongs after it. Search and single reads consult the TTL registry so that
 * expired entries stay hidden while their points are still stored. Deletion changes the collection
 * first, and the id set and registry follow only once that has succeeded.
 */
#include "helvodb/agent/memory_collection.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "helvodb/core/saturating.h"
#include "helvodb/database/database.h"

namespace helvodb::agent {

// The order of the result is unspecified, since the set is unordered. The caller gets its own copy
// and can work on it without holding the lock.
std::vector<std::uint64_t> IdSet::copy() const {
  std::shared_lock lock(lock_);
  return {ids_.begin(), ids_.end()};
}

bool IdSet::contains(std::uint64_t id) const {
  std::shared_lock lock(lock_);
  return ids_.contains(id);
}

void IdSet::insert(std::uint64_t id) {
  std::unique_lock lock(lock_);
  ids_.insert(id);
}

void IdSet::erase(std::uint64_t id) {
  std::unique_lock lock(lock_);
  ids_.erase(id);
}

void IdSet::replace(std::span<const std::uint64_t> ids) {
  std::unique_lock lock(lock_);
  ids_.clear();
  ids_.insert(ids.begin(), ids.end());
}

// Scans the whole set under the shared lock, so the cost grows with the number of ids.
std::optional<std::uint64_t> IdSet::max() const {
  std::shared_lock lock(lock_);
  if (ids_.empty()) return std::nullopt;
  return *std::max_element(ids_.begin(), ids_.end());
}

std::size_t IdSet::size() const {
  std::shared_lock lock(lock_);
  return ids_.size();
}

MemoryResult<Collection> lookup_memory_collection(Database& database, std::string_view name) {
  // The first kind that holds the name wins: vector, then graph, then metadata-only.
  if (auto c = database.get_vector_collection(name)) return *c;
  if (auto c = database.get_graph_collection(name)) return *c;
  if (auto c = database.get_metadata_collection(name)) return *c;
  return memory_fail(AgentMemoryError::collection_not_found());
}

MemoryResult<std::size_t> ensure_memory_collection(Database& database, std::string_view name,
                                                   std::size_t dimension) {
  const CollectionHandle existing = database.get_vector_collection(name);
  if (!existing) {
    if (auto r =
            database.create_collection(name, dimension, DistanceMetric::Cosine, StorageMode::Full);
        !r) {
      return memory_fail(amerr::Database{r.error()});
    }
    return dimension;
  }
  // The stored dimension is the expected side here, because an existing collection is never
  // changed to fit the caller. In check_embedding the memory's dimension takes that place.
  const std::uint64_t stored = existing->dimension();
  if (stored != dimension) {
    return memory_fail(amerr::DimensionMismatch{static_cast<std::size_t>(stored), dimension});
  }
  return dimension;
}

MemoryResult<void> open_memory_collection(Database& database, std::string_view name,
                                          std::size_t dimension, IdSet& ids) {
  if (auto r = ensure_memory_collection(database, name, dimension); !r) {
    return memory_fail(r.error());
  }
  // If the collection has gone since the step above, `ids` keeps its former content and the call
  // still succeeds.
  if (const CollectionHandle c = database.get_vector_collection(name)) {
    const std::vector<std::uint64_t> stored = c->sorted_point_ids();
    ids.replace(stored);
  }
  return {};
}

MemoryResult<void> restore_ttl_from_payloads(Database& database, std::string_view name,
                                             MemoryTtl& ttl, MemoryKind kind) {
  auto collection = lookup_memory_collection(database, name);
  if (!collection) return memory_fail(collection.error());
  const std::vector<std::uint64_t> ids = collection->sorted_point_ids();
  const std::vector<std::optional<Point>> points = collection->fetch_points(ids);
  // Read once, so all restored entries share the same set_at.
  const std::uint64_t now = ttl.now_seconds();
  for (const std::optional<Point>& p : points) {
    if (!p || !p->payload || !p->payload->is_object()) continue;
    const JsonValue* at = p->payload->as_object().find(kExpiresAtKey);
    // Only a value held as unsigned counts; one held as signed is skipped even when it is
    // positive. An expiry already past is not filtered here but handed to the registry like the
    // others.
    if (at == nullptr || at->type() != JsonValue::Type::unsigned_integer) continue;
    ttl.insert(kind, p->id, at->as_unsigned(), now);
  }
  return {};
}

MemoryResult<std::vector<float>> check_embedding(std::size_t dimension,
                                                 std::optional<std::span<const float>> embedding) {
  // No embedding and an empty one differ: with dimension 3 the first gives {0, 0, 0}, the second
  // fails with expected 3, actual 0.
  if (!embedding) return std::vector<float>(dimension, 0.0f);
  if (embedding->size() != dimension) {
    return memory_fail(amerr::DimensionMismatch{dimension, embedding->size()});
  }
  return std::vector<float>(embedding->begin(), embedding->end());
}

JsonValue build_memory_payload(std::string_view content) {
  JsonObject o;
  o.set("content", JsonValue(std::string(content)));
  return JsonValue(std::move(o));
}

MemoryResult<std::vector<SearchResult>> search_memory(const MemoryCore& core,
                                                      std::span<const float> query,
                                                      std::size_t top_k) {
  if (query.size() != core.dimension) {
    return memory_fail(amerr::DimensionMismatch{core.dimension, query.size()});
  }
  auto collection = lookup_memory_collection(*core.database, core.collection);
  if (!collection) return memory_fail(collection.error());
  // Tested after the lookup, so asking for zero hits from a missing collection still reports the
  // missing collection.
  if (top_k == 0) return std::vector<SearchResult>{};
  // Expired points still compete in the search. With top_k 3 and 2 expired entries it asks for 5,
  // so 3 live hits remain even if both expired ones rank first. The saturating sum keeps a huge
  // top_k from wrapping round to a small one.
  const std::size_t k = saturating_add(top_k, core.ttl->count_expired(core.kind));
  auto hits = collection->search(query, k);
  if (!hits) return memory_fail(AgentMemoryError::collection(hits.error()));
  std::vector<SearchResult> out;
  // Bounded by the hits found, as top_k itself may be far too large to reserve.
  out.reserve(std::min(top_k, hits->size()));
  for (SearchResult& hit : *hits) {
    if (out.size() == top_k) break;
    if (core.ttl->is_expired(core.kind, hit.point.id)) continue;
    out.push_back(std::move(hit));
  }
  return out;
}

MemoryResult<Point> fetch_memory_entry(const Collection& collection, const MemoryCore& core,
                                       std::uint64_t id) {
  // The registry is asked before the collection, so an expired id is reported as expired whether
  // or not its point is still stored.
  if (core.ttl->is_expired(core.kind, id)) {
    return memory_fail(
        amerr::NotFound{"memory id " + std::to_string(id) + " is expired in " + core.collection});
  }
  const std::uint64_t ids[] = {id};
  std::vector<std::optional<Point>> points = collection.get_points_unexpired(ids);
  if (points.empty() || !points.front()) {
    return memory_fail(
        amerr::NotFound{"memory id " + std::to_string(id) + " not found in " + core.collection});
  }
  return std::move(*points.front());
}

MemoryResult<void> delete_memory_entry(const MemoryCore& core, std::uint64_t id, IdSet* ids) {
  auto collection = lookup_memory_collection(*core.database, core.collection);
  if (!collection) return memory_fail(collection.error());
  const std::uint64_t one[] = {id};
  // A failed delete returns before the id set and registry are touched, so both still describe the
  // stored point and the call can be repeated.
  if (auto r = collection->delete_points(one); !r) {
    return memory_fail(AgentMemoryError::collection(r.error()));
  }
  if (ids != nullptr) ids->erase(id);
  core.ttl->remove(core.kind, id);
  return {};
}

std::optional<std::int64_t> payload_i64(const JsonValue& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const JsonValue* v = payload.as_object().find(key);
  if (v == nullptr) return std::nullopt;
  if (v->type() == JsonValue::Type::signed_integer) return v->as_signed();
  // The bound is tested before the cast, which would otherwise turn large values negative:
  // 9223372036854775807 is returned, 9223372036854775808 gives nothing.
  if (v->type() == JsonValue::Type::unsigned_integer &&
      v->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_unsigned());
  }
  return std::nullopt;
}

}  // namespace helvodb::agent
