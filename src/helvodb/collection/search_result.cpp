#include "helvodb/collection/search_result.h"

#include <chrono>

#include "helvodb/collection/collection.h"

namespace helvodb {

std::optional<SearchResult> materialize_hit(std::uint64_t id, float score,
                                            std::uint64_t now_seconds, const VectorStorage& vectors,
                                            const PayloadStorage& payloads) {
  auto vector = vectors.retrieve(id);
  if (!vector || !*vector) return std::nullopt;
  std::optional<JsonValue> payload;
  if (auto p = payloads.retrieve(id); p) payload = std::move(*p);
  if (payload && point_expired(&*payload, now_seconds)) return std::nullopt;
  SearchResult r;
  r.point.id = id;
  r.point.vector = std::move(**vector);
  r.point.payload = std::move(payload);
  r.score = score;
  return r;
}

std::vector<SearchResult> materialize_all_hits(std::span<const ScoredPoint> hits,
                                               const VectorStorage& vectors,
                                               const PayloadStorage& payloads) {
  const std::uint64_t now = unix_seconds(std::chrono::system_clock::now());
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (const ScoredPoint& h : hits) {
    if (auto r = materialize_hit(h.id, h.score, now, vectors, payloads))
      out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace helvodb
