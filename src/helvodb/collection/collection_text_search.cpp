// The collection's BM25 text search and its hybrid search: a dense vector search and a text
// search fused by weighted reciprocal rank. Rows are read under the vector store's read lock and
// then the payload store's, with the clock read once per call.

#include <algorithm>
#include <queue>

#include "helvodb/collection/collection.h"
#include "helvodb/collection/search_plan.h"
#include "helvodb/helvoql/planner/strategy.h"
#include "helvodb/index/total_order.h"

namespace helvodb {
namespace {

using Parts = std::unordered_map<std::uint64_t, std::pair<float, float>>;

// Both maps are keyed by point id. A score is the sum of the pair in the parts, where first is the
// dense share and second the text share.
struct Fused {
  std::unordered_map<std::uint64_t, float> scores;
  Parts parts;
};

// Without a text index the result is empty. The index's read lock ends with this call, so callers
// take the store locks only afterwards.
std::vector<ScoredPoint> text_hits(const Collection& c, std::string_view text, std::size_t k) {
  std::vector<ScoredPoint> out;
  c.bm25->read([&](const std::unique_ptr<Bm25Index>& index) {
    if (!index) return;
    for (const Bm25Hit& h : index->search(text, k)) out.push_back({h.point_id, h.score});
  });
  return out;
}

// The weight clamped to [0, 1] (0.5 when absent) and the rank constant (60 when absent, 0 as 1).
std::pair<float, float> hybrid_weights(std::optional<float> weight) {
  const float wv = std::clamp(weight.value_or(0.5f), 0.0f, 1.0f);
  // The text share is taken from the clamped value, so both shares stay in range: 0.7 gives 0.7
  // and 0.3, while 1.5 gives 1 and 0.
  return {wv, 1.0f - wv};
}
float rank_constant_of(std::optional<std::uint32_t> rc) {
  // Ranks count from zero, so a constant of 0 would divide by zero at the first hit; hence the
  // floor of 1.
  return static_cast<float>(rc ? std::max<std::uint32_t>(*rc, 1) : 60);
}

// Only positions count; the scores in the two lists are ignored, so both must arrive best first.
// With weights of 0.5 and constant 60, a point first in the dense list and third in the text list
// gets 0.5/60 + 0.5/62, about 0.0164. A point in one list keeps that single term.
Fused fuse_weighted_rrf(const std::vector<ScoredPoint>& dense, const std::vector<ScoredPoint>& text,
                        float wv, float wt, float rc) {
  Fused f;
  f.scores.reserve(dense.size() + text.size());
  f.parts.reserve(dense.size() + text.size());
  for (std::size_t i = 0; i < dense.size(); ++i) {
    const float add = wv / (rc + static_cast<float>(i));
    // A missing id starts at zero through operator[], so the same addition serves first and
    // repeated sightings.
    f.scores[dense[i].id] += add;
    f.parts[dense[i].id].first += add;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const float add = wt / (rc + static_cast<float>(i));
    f.scores[text[i].id] += add;
    f.parts[text[i].id].second += add;
  }
  return f;
}

// The k highest fused scores through a heap of at most k + 1 entries; at a tie on the cut the
// larger ids stay. Best first.
std::vector<ScoredPoint> select_top_fused(const std::unordered_map<std::uint64_t, float>& fused,
                                          std::size_t k) {
  if (k == 0) return {};
  using Entry = std::pair<std::int32_t, std::uint64_t>;  // (total-order key, id)
  // With std::greater the top is the weakest entry, so popping at k + 1 entries discards the right
  // one. Pairs compare the id after the key: with k = 2 and ids 5, 7 and 9 tied, 5 is popped.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  for (const auto& [id, score] : fused) {
    heap.emplace(total_order_key(score), id);
    if (heap.size() > k) heap.pop();
  }
  std::vector<ScoredPoint> out;
  out.reserve(heap.size());
  while (!heap.empty()) {
    // The heap holds only the integer key, so the float score is looked up again by id.
    out.push_back({heap.top().second, fused.at(heap.top().second)});
    heap.pop();
  }
  // The heap empties weakest first, so the list is turned round.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

Collection::Rows Collection::text_search(std::string_view text, std::size_t k) const {
  const std::vector<ScoredPoint> hits = text_hits(*this, text, k);
  const std::uint64_t now = now_seconds();
  auto vectors = vector_storage->lock_shared();
  auto payloads = payload_storage->lock_shared();
  if (!vector_storage->get() || !payload_storage->get()) return {};
  Rows rows = materialize_all_hits(hits, now, *vector_storage->get(), *payload_storage->get());
  for (SearchResult& r : rows) r.component_scores = {{{"bm25_score", r.score}}};
  return rows;
}

Collection::Rows Collection::text_search_filtered(std::string_view text, std::size_t k,
                                                  const Filter& filter) const {
  // The filter runs after the ranking, so more than k hits are fetched to make up for those it
  // rejects. When the candidates run out first, fewer than k rows come back.
  const std::vector<ScoredPoint> hits = text_hits(*this, text, helvoql::overfetch_count(k));
  const std::uint64_t now = now_seconds();
  Rows rows;
  auto vectors = vector_storage->lock_shared();
  auto payloads = payload_storage->lock_shared();
  if (!vector_storage->get() || !payload_storage->get()) return rows;
  for (const ScoredPoint& h : hits) {
    if (rows.size() >= k) break;
    auto p = payload_storage->get()->retrieve(h.id);
    // A failed read and an absent payload are both skipped, so a point without a payload is not
    // returned here, whatever the filter.
    if (!p || !*p) continue;
    if (point_expired(&**p, now) || !filter.matches(**p)) continue;
    // The vector is read only once the payload has passed, which spares that read for rejected
    // hits.
    auto v = vector_storage->get()->retrieve(h.id);
    if (!v || !*v) continue;
    SearchResult r;
    r.point.id = h.id;
    r.point.vector = std::move(**v);
    r.point.payload = std::move(**p);
    r.score = h.score;
    r.component_scores = {{{"bm25_score", h.score}}};
    rows.push_back(std::move(r));
  }
  return rows;
}

HelvoResult<Collection::Rows> Collection::hybrid_search(
    std::span<const float> vector, std::string_view text, std::size_t k,
    std::optional<float> weight, std::optional<std::uint32_t> rank_constant) const {
  const CollectionConfig cfg = config();
  if (vector.size() != cfg.dimension)
    return helvo_fail(
        herr::DimensionMismatch{static_cast<std::size_t>(cfg.dimension), vector.size()});
  const auto [wv, wt] = hybrid_weights(weight);
  // Each list goes deeper than k because a point in both can beat a leader of one. With k = 10 and
  // default weights, a point 13th in both lists scores 2 * 0.5/72, about 0.0139, against 0.5/60,
  // about 0.0083, for a point that leads just one. The doubling saturates at SIZE_MAX instead of
  // wrapping.
  const std::size_t n = k > SIZE_MAX / 2 ? SIZE_MAX : 2 * k;
  const std::vector<ScoredPoint> dense = rescore_with_pq(vector, n);
  const std::vector<ScoredPoint> texts = text_hits(*this, text, n);
  const Fused fused = fuse_weighted_rrf(dense, texts, wv, wt, rank_constant_of(rank_constant));
  const std::vector<ScoredPoint> top = select_top_fused(fused.scores, k);
  const std::uint64_t now = now_seconds();
  auto vectors = vector_storage->lock_shared();
  auto payloads = payload_storage->lock_shared();
  Rows rows = materialize_all_hits(top, now, *vector_storage->get(), *payload_storage->get());
  // The shares come from the fusion result, since a row carries only the summed score.
  for (SearchResult& r : rows) annotate_hybrid_scores(r, fused.parts);
  return rows;
}

HelvoResult<Collection::Rows> Collection::hybrid_search_filtered(
    std::span<const float> vector, std::string_view text, std::size_t k,
    std::optional<float> weight, std::optional<std::uint32_t> rank_constant,
    const Filter& filter) const {
  const CollectionConfig cfg = config();
  if (vector.size() != cfg.dimension)
    return helvo_fail(
        herr::DimensionMismatch{static_cast<std::size_t>(cfg.dimension), vector.size()});
  const auto [wv, wt] = hybrid_weights(weight);
  const std::size_t c = helvoql::overfetch_count(k);
  const std::vector<ScoredPoint> dense = rescore_with_pq(vector, c);
  const std::vector<ScoredPoint> texts = text_hits(*this, text, c);
  const Fused fused = fuse_weighted_rrf(dense, texts, wv, wt, rank_constant_of(rank_constant));
  std::vector<ScoredPoint> sorted;
  // All fused candidates are sorted rather than cut to k, because the filter below may reject any
  // number of the leaders.
  sorted.reserve(fused.scores.size());
  for (const auto& [id, score] : fused.scores) sorted.push_back({id, score});
  std::stable_sort(sorted.begin(), sorted.end(), [](const ScoredPoint& a, const ScoredPoint& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  const std::uint64_t now = now_seconds();
  Rows rows;
  auto vectors = vector_storage->lock_shared();
  auto payloads = payload_storage->lock_shared();
  for (const ScoredPoint& h : sorted) {
    // The walk goes from best to worst, so it can stop at k accepted rows; skipped candidates do
    // not count towards k.
    if (rows.size() >= k) break;
    auto v = vector_storage->get()->retrieve(h.id);
    if (!v || !*v) continue;
    auto p = payload_storage->get()->retrieve(h.id);
    if (!p || !*p) continue;
    if (point_expired(&**p, now) || !filter.matches(**p)) continue;
    SearchResult r;
    r.point.id = h.id;
    r.point.vector = std::move(**v);
    r.point.payload = std::move(**p);
    r.score = h.score;
    annotate_hybrid_scores(r, fused.parts);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace helvodb
