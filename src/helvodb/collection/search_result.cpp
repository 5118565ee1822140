/*
 * Reads each hit's vector and payload back from the stores and builds results under two policies.
 * `materialize_all_hits` goes through `materialize_hit` and drops a hit without a vector;
 * `materialize_hits` does its own reads because it keeps such a row. Both drop expired points and
 * keep the order of the hits.
 */
#include "helvodb/collection/search_result.h"

#include <algorithm>
#include <chrono>

#include "helvodb/collection/collection.h"

namespace helvodb {

std::optional<SearchResult> materialize_hit(std::uint64_t id, float score,
                                            std::uint64_t now_seconds, const VectorStorage& vectors,
                                            const PayloadStorage& payloads) {
  auto vector = vectors.retrieve(id);
  // Two tests in one: the first catches a failed read, the second an id that has no vector.
  if (!vector || !*vector) return std::nullopt;
  std::optional<JsonValue> payload;
  if (auto p = payloads.retrieve(id); p) payload = std::move(*p);
  // Expiry is judged from the payload alone, so a hit without a payload is kept.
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
  // One time serves the whole list, so two points with the same expiry are kept or dropped
  // together even when the reads take long.
  const std::uint64_t now = unix_seconds(std::chrono::system_clock::now());
  return materialize_all_hits(hits, now, vectors, payloads);
}

std::vector<SearchResult> materialize_all_hits(std::span<const ScoredPoint> hits, std::uint64_t now,
                                               const VectorStorage& vectors,
                                               const PayloadStorage& payloads) {
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (const ScoredPoint& h : hits) {
    if (auto r = materialize_hit(h.id, h.score, now, vectors, payloads))
      out.push_back(std::move(*r));
  }
  return out;
}

std::vector<SearchResult> materialize_hits(std::span<const ScoredPoint> hits, std::size_t n,
                                           std::uint64_t now_seconds, const VectorStorage& vectors,
                                           const PayloadStorage& payloads) {
  std::vector<SearchResult> out;
  // The bound counts hits tried, not rows returned: with n 3 and the second hit expired, two rows
  // come back and the fourth hit is not looked at.
  const std::size_t tried = std::min(n, hits.size());
  out.reserve(tried);
  for (std::size_t i = 0; i < tried; ++i) {
    SearchResult r;
    r.point.id = hits[i].id;
    r.score = hits[i].score;
    // On a failed read or a missing vector the point keeps its default empty vector, and the row
    // goes on.
    if (auto v = vectors.retrieve(hits[i].id); v && *v) r.point.vector = std::move(**v);
    if (auto p = payloads.retrieve(hits[i].id); p && *p) r.point.payload = std::move(**p);
    if (r.point.payload && point_expired(&*r.point.payload, now_seconds)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

void annotate_hybrid_scores(
    SearchResult& result, const std::unordered_map<std::uint64_t, std::pair<float, float>>& parts) {
  const auto it = parts.find(result.point.id);
  if (it == parts.end()) return;
  // The pair carries no labels, so whoever fills `parts` must put the vector score first and the
  // BM25 score second.
  result.component_scores = {
      {{"vector_score", it->second.first}, {"bm25_score", it->second.second}}};
}

}  // namespace helvodb
