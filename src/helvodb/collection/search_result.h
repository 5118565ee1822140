#pragma once
// Search hits made into results: each hit's point read back from the collection's stores, with
// expired points (point_expired, collection.h) left out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/core/json_values.h"
#include "helvodb/core/point_forms.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb/storage/mmap_storage.h"
#include "helvodb/storage/payload_storage.h"

namespace helvodb {

struct SearchResult {
  Point point;
  float score = 0.0f;
  // Which scores make up `score` ("vector_score", "bm25_score"); absent when not told.
  std::optional<std::vector<std::pair<std::string, float>>> component_scores;
};

// The hit as a result, or nothing when its vector is missing or unreadable or the point has
// expired. A payload that cannot be read leaves the point without one.
std::optional<SearchResult> materialize_hit(std::uint64_t id, float score,
                                            std::uint64_t now_seconds, const VectorStorage& vectors,
                                            const PayloadStorage& payloads);
// Every hit in order, those that give nothing dropped; the clock is read once. The caller holds
// both stores' read locks.
std::vector<SearchResult> materialize_all_hits(std::span<const ScoredPoint> hits,
                                               const VectorStorage& vectors,
                                               const PayloadStorage& payloads);
// The same with the caller's current time.
std::vector<SearchResult> materialize_all_hits(std::span<const ScoredPoint> hits,
                                               std::uint64_t now_seconds,
                                               const VectorStorage& vectors,
                                               const PayloadStorage& payloads);

// The rows of the query paths: only the first `n` hits are tried, and an expired one still
// counts against `n` (later hits are never read). A missing or unreadable vector gives an empty
// vector rather than dropping the row. The caller holds both stores' read locks.
std::vector<SearchResult> materialize_hits(std::span<const ScoredPoint> hits, std::size_t n,
                                           std::uint64_t now_seconds, const VectorStorage& vectors,
                                           const PayloadStorage& payloads);

// Replaces the result's component scores with [vector_score, bm25_score] when `parts` holds its
// id; otherwise leaves them as they are.
void annotate_hybrid_scores(
    SearchResult& result, const std::unordered_map<std::uint64_t, std::pair<float, float>>& parts);

}  // namespace helvodb
