/*
 * Stores facts as points holding a text and its embedding, and finds them again by vector search.
 * Both store methods write through store_path, which keeps the internal keys of a fact it
 * replaces. A fact with a ttl has its expiry in two places, the payload and the shared registry,
 * and the payload is written first. Opening the memory restores the registry from the payloads.
 */
#include "helvodb/agent/semantic_memory.h"

#include <limits>

namespace helvodb::agent {

MemoryResult<std::unique_ptr<SemanticMemory>> SemanticMemory::open(
    std::shared_ptr<Database> database, std::size_t dimension, std::shared_ptr<MemoryTtl> ttl) {
  std::unique_ptr<SemanticMemory> memory(
      new SemanticMemory(MemoryCore{std::string(kSemanticCollection), std::move(database),
                                    std::move(ttl), dimension, MemoryKind::semantic}));
  // The arguments now belong to the core, so the opening steps read them from there. The
  // collection is opened before the expiry is restored from its payloads.
  const MemoryCore& core = memory->core_;
  if (auto r = open_memory_collection(*core.database, core.collection, dimension, memory->ids_);
      !r) {
    return memory_fail(r.error());
  }
  if (auto r = restore_ttl_from_payloads(*core.database, core.collection, *core.ttl, core.kind);
      !r) {
    return memory_fail(r.error());
  }
  return memory;
}

MemoryResult<void> SemanticMemory::store_path(std::uint64_t id, std::string_view content,
                                              std::span<const float> embedding,
                                              std::optional<std::uint64_t> expires) {
  if (embedding.size() != core_.dimension) {
    return memory_fail(amerr::DimensionMismatch{core_.dimension, embedding.size()});
  }
  auto collection = lookup_memory_collection(*core_.database, core_.collection);
  if (!collection) return memory_fail(collection.error());
  JsonValue payload = build_memory_payload(content);
  // An id outside the set has no fact to carry keys from, so the fetch is skipped.
  if (ids_.contains(id)) {
    // The memory's own keys of the fact being replaced stay with it; an expired or unreadable
    // fact carries nothing over.
    if (auto stored = fetch_memory_entry(*collection, core_, id);
        stored && stored->payload && stored->payload->is_object()) {
      for (const auto& [key, value] : stored->payload->as_object()) {
        // Keys that the new payload already has win over the stored ones, and stored keys without
        // the prefix are dropped.
        if (key.starts_with("_helvo_") && payload.as_object().find(key) == nullptr) {
          payload.as_object().set(key, value);
        }
      }
    }
  }
  // Set after the carry-over so that a new expiry replaces the old one. Without one, the old
  // expiry stays: a fact stored at 1000 with a ttl of 60 and stored again plainly at 1030 still
  // expires at 1060.
  if (expires) payload.as_object().set(std::string(kExpiresAtKey), JsonValue(*expires));
  std::vector<Point> points(1);
  points[0].id = id;
  points[0].vector.assign(embedding.begin(), embedding.end());
  points[0].payload = std::move(payload);
  if (auto r = collection->upsert(std::move(points)); !r) {
    return memory_fail(AgentMemoryError::collection(r.error()));
  }
  ids_.insert(id);
  return {};
}

MemoryResult<void> SemanticMemory::store(std::uint64_t id, std::string_view content,
                                         std::span<const float> embedding) {
  return store_path(id, content, embedding, std::nullopt);
}

MemoryResult<void> SemanticMemory::store_with_ttl(std::uint64_t id, std::string_view content,
                                                  std::span<const float> embedding,
                                                  std::uint64_t ttl_seconds) {
  // A ttl of zero means the fact is already over, so it is deleted instead of written. The
  // dimension is still checked, so a wrong embedding fails as it would with any other ttl.
  if (ttl_seconds == 0) {
    if (embedding.size() != core_.dimension) {
      return memory_fail(amerr::DimensionMismatch{core_.dimension, embedding.size()});
    }
    return remove(id);
  }
  // The expiry is computed once, so payload and registry hold the same value, saturated where the
  // sum would wrap to a past time.
  const std::uint64_t now = core_.ttl->now_seconds();
  std::uint64_t expires = 0;
  if (__builtin_add_overflow(now, ttl_seconds, &expires)) {
    expires = std::numeric_limits<std::uint64_t>::max();
  }
  if (auto r = store_path(id, content, embedding, expires); !r) return r;
  // Reached only after the write succeeded, so a failed store leaves the registry entry as it was.
  core_.ttl->insert(core_.kind, id, expires, core_.ttl->now_seconds());
  return {};
}

MemoryResult<std::vector<Fact>> SemanticMemory::query(std::span<const float> embedding,
                                                      std::size_t top_k) {
  auto hits = search_memory(core_, embedding, top_k);
  if (!hits) return memory_fail(hits.error());
  std::vector<Fact> out;
  out.reserve(hits->size());
  for (SearchResult& hit : *hits) {
    // A hit without a string content still yields a fact, with empty content, so the result has
    // one fact per hit in search order.
    Fact fact{hit.point.id, hit.score, {}};
    if (hit.point.payload && hit.point.payload->is_object()) {
      const JsonValue* content = hit.point.payload->as_object().find("content");
      if (content != nullptr && content->is_string()) fact.content = content->as_string();
    }
    out.push_back(std::move(fact));
  }
  return out;
}

MemoryResult<void> SemanticMemory::remove(std::uint64_t id) {
  // store_with_ttl also ends here when its ttl is zero.
  return delete_memory_entry(core_, id, &ids_);
}

MemoryResult<std::string> SemanticMemory::serialize() const {
  return serialize_memory_collection(*core_.database, core_.collection, ids_);
}

MemoryResult<void> SemanticMemory::deserialize(std::string_view bytes) {
  return deserialize_memory_collection(*core_.database, core_.collection, bytes, ids_);
}

}  // namespace helvodb::agent
