#include "helvodb/agent/episodic_memory.h"

#include <limits>

#include "helvodb/core/saturating.h"
#include "helvodb/database/database.h"

namespace helvodb::agent {

std::optional<std::pair<std::string, std::int64_t>> read_episode_payload(const JsonValue* payload) {
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  const JsonValue* description = payload->as_object().find("description");
  if (description == nullptr || !description->is_string()) return std::nullopt;
  const std::optional<std::int64_t> t = payload_i64(*payload, "timestamp");
  if (!t) return std::nullopt;
  return std::make_pair(description->as_string(), *t);
}

MemoryResult<std::unique_ptr<EpisodicMemory>> EpisodicMemory::open(
    std::shared_ptr<Database> database, std::size_t dimension, std::shared_ptr<MemoryTtl> ttl) {
  std::unique_ptr<EpisodicMemory> memory(
      new EpisodicMemory(MemoryCore{std::string(kEpisodicCollection), std::move(database),
                                    std::move(ttl), dimension, MemoryKind::episodic}));
  const MemoryCore& core = memory->core_;
  if (auto r = ensure_memory_collection(*core.database, core.collection, dimension); !r) {
    return memory_fail(r.error());
  }
  if (const CollectionHandle c = core.database->get_vector_collection(core.collection)) {
    const std::vector<std::uint64_t> ids = c->sorted_point_ids();
    const std::vector<std::optional<Point>> points = c->get_points_unexpired(ids);
    for (const std::optional<Point>& p : points) {
      if (!p || !p->payload) continue;
      if (auto t = payload_i64(*p->payload, "timestamp")) memory->index_.insert(p->id, *t);
    }
  }
  if (auto r = restore_ttl_from_payloads(*core.database, core.collection, *core.ttl, core.kind);
      !r) {
    return memory_fail(r.error());
  }
  return memory;
}

MemoryResult<void> EpisodicMemory::record(std::uint64_t id, std::int64_t timestamp,
                                          std::string_view description,
                                          std::span<const float> embedding) {
  auto vector = check_embedding(core_.dimension, embedding);
  if (!vector) return memory_fail(vector.error());
  auto collection = lookup_memory_collection(*core_.database, core_.collection);
  if (!collection) return memory_fail(collection.error());
  JsonObject payload;
  payload.set("description", JsonValue(std::string(description)));
  payload.set("timestamp", JsonValue(timestamp));
  std::vector<Point> points(1);
  points[0].id = id;
  points[0].vector = std::move(*vector);
  points[0].payload = JsonValue(std::move(payload));
  if (auto r = collection->upsert(std::move(points)); !r) {
    return memory_fail(AgentMemoryError::collection(r.error()));
  }
  index_.insert(id, timestamp);
  return {};
}

template <class Candidates>
MemoryResult<std::vector<Episode>> EpisodicMemory::read_candidates(std::size_t limit,
                                                                   Candidates&& candidates) {
  auto collection = lookup_memory_collection(*core_.database, core_.collection);
  if (!collection) return memory_fail(collection.error());
  std::vector<Episode> answer;
  if (limit == 0) return answer;
  const std::size_t n = index_.size();
  std::size_t m = saturating_mul(2, limit);
  const std::size_t cap = saturating_mul(2, std::max(n, limit));
  for (;;) {
    const std::vector<std::pair<std::uint64_t, std::int64_t>> found = candidates(m);
    if (found.empty()) return answer;
    std::vector<std::uint64_t> ids;
    ids.reserve(found.size());
    for (const auto& [id, t] : found) ids.push_back(id);
    const std::vector<std::optional<Point>> points = collection->get_points_unexpired(ids);
    std::vector<Episode> pass;
    for (const std::optional<Point>& p : points) {
      if (pass.size() == limit) break;
      if (!p || core_.ttl->is_expired(core_.kind, p->id)) continue;
      auto read = read_episode_payload(p->payload ? &*p->payload : nullptr);
      if (!read) continue;
      pass.push_back(Episode{p->id, std::move(read->first), read->second});
    }
    answer = std::move(pass);
    if (found.size() < m || answer.size() == limit) return answer;
    const std::size_t next = saturating_mul(m, 2);
    if (next > cap || next == m) return answer;
    m = next;
  }
}

MemoryResult<std::vector<Episode>> EpisodicMemory::recent(std::size_t limit,
                                                          std::optional<std::int64_t> since) {
  return read_candidates(limit, [&](std::size_t m) { return index_.recent(m, since); });
}

MemoryResult<std::vector<Episode>> EpisodicMemory::older_than(std::int64_t before,
                                                              std::size_t limit) {
  return read_candidates(limit, [&](std::size_t m) { return index_.older_than(m, before); });
}

MemoryResult<std::vector<ScoredEpisode>> EpisodicMemory::recall_similar(
    std::span<const float> embedding, std::size_t top_k) {
  auto hits = search_memory(core_, embedding, top_k);
  if (!hits) return memory_fail(hits.error());
  std::vector<ScoredEpisode> out;
  out.reserve(hits->size());
  for (SearchResult& hit : *hits) {
    auto read = read_episode_payload(hit.point.payload ? &*hit.point.payload : nullptr);
    if (!read) continue;
    out.push_back(ScoredEpisode{hit.point.id, std::move(read->first), read->second, hit.score});
  }
  return out;
}

MemoryResult<std::optional<StoredEpisode>> EpisodicMemory::get(std::uint64_t id) {
  auto collection = lookup_memory_collection(*core_.database, core_.collection);
  if (!collection) return memory_fail(collection.error());
  const std::uint64_t one[] = {id};
  std::vector<std::optional<Point>> points = collection->get_points_unexpired(one);
  if (points.empty() || !points.front()) return std::optional<StoredEpisode>{};
  Point& p = *points.front();
  if (core_.ttl->is_expired(core_.kind, id) || !p.payload) return std::optional<StoredEpisode>{};
  StoredEpisode episode;
  if (p.payload->is_object()) {
    const JsonValue* description = p.payload->as_object().find("description");
    if (description != nullptr && description->is_string()) {
      episode.description = description->as_string();
    }
  }
  episode.timestamp = payload_i64(*p.payload, "timestamp").value_or(0);
  episode.vector = std::move(p.vector);
  return std::optional<StoredEpisode>(std::move(episode));
}

MemoryResult<void> EpisodicMemory::remove(std::uint64_t id) {
  auto collection = lookup_memory_collection(*core_.database, core_.collection);
  if (!collection) return memory_fail(collection.error());
  const std::uint64_t one[] = {id};
  if (auto r = collection->delete_points(one); !r) {
    return memory_fail(AgentMemoryError::collection(r.error()));
  }
  index_.remove(id);
  core_.ttl->remove(core_.kind, id);
  return {};
}

MemoryResult<std::string> EpisodicMemory::serialize() const {
  auto collection = lookup_memory_collection(*core_.database, core_.collection);
  if (!collection) return memory_fail(collection.error());
  const std::vector<std::uint64_t> ids = index_.ids();
  return export_memory_collection(*collection, ids);
}

MemoryResult<void> EpisodicMemory::apply_import(Collection& collection, MemorySnapshot document) {
  // The timestamps are kept aside before the points move into the upsert.
  std::vector<std::pair<std::uint64_t, std::int64_t>> timestamps;
  timestamps.reserve(document.points.size());
  for (const Point& p : document.points) {
    if (!p.payload) continue;
    if (auto t = payload_i64(*p.payload, "timestamp")) timestamps.emplace_back(p.id, *t);
  }
  if (auto r = apply_memory_import(collection, std::move(document)); !r) return r;
  index_.clear();
  for (const auto& [id, t] : timestamps) index_.insert(id, t);
  return {};
}

MemoryResult<void> EpisodicMemory::deserialize(std::string_view bytes) {
  auto collection = lookup_memory_collection(*core_.database, core_.collection);
  if (!collection) return memory_fail(collection.error());
  auto document = prepare_memory_import(bytes, *collection);
  if (!document) return memory_fail(document.error());
  if (!*document) return {};
  return apply_import(*collection, std::move(**document));
}

}  // namespace helvodb::agent
