// The index-level searches: widths from the search quality, exact search of small collections,
// reranking, adaptive widths, batch and filtered search, exact scoring of candidate sets.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "helvodb/core/log.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb/index/parallel.h"
#include "helvodb/index/total_order.h"

namespace helvodb {
namespace {

// Turns a search quality, k and the collection size into a candidate width, walks the graph at
// that width and, where asked, rescores the finds against the stored rows. Widths and candidate
// counts saturate instead of wrapping. Exact scoring goes from an id through mappings_ to a node
// and its row, then sort_by_orientation puts the best first and cuts to k; filtered_candidates
// hands back its hits uncut. Entry points that return a HelvoResult check the query's dimension
// first, because the scoring helpers answer a wrong length with an empty list.
constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kBitmapIds = std::uint64_t{1} << 32;
// Collections up to this size are searched exactly when their rows are kept.
constexpr std::size_t kExactSearchPoints = 100;
constexpr std::size_t kMaxFilterFetch = 10000;

// The builtin returns true when the product does not fit. Without the clamp, a huge k could wrap
// round to a tiny width.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMaxSize : out;
}

// A double to an unsigned width: negative and NaN give 0, values past the range the largest.
std::size_t saturating_width(double value) {
  // The negated test also catches NaN, for which a plain `value <= 0.0` would be false.
  if (!(value > 0.0)) return 0;
  // The bound is 2^64. Converting a double that large to a 64-bit integer is undefined, so it is
  // caught before the cast.
  if (value >= 18446744073709551616.0) return kMaxSize;
  return static_cast<std::size_t>(value);
}

bool higher_is_better(DistanceMetric metric) {
  return metric == DistanceMetric::Cosine || metric == DistanceMetric::DotProduct ||
         metric == DistanceMetric::Jaccard;
}

// The total order of f32 as a signed integer: -0.0 before +0.0, NaNs at the ends by sign.
void prefetch_row(const float* row) { __builtin_prefetch(row, 0, 3); }

}  // namespace

// Each fixed quality takes a multiple of k with a floor: for k = 10, Balanced gives max(50, 160) =
// 160 and Accurate max(160, 512) = 512. Custom and Adaptive take their own number, raised to k if
// it is smaller.
std::size_t search_ef_for_quality(const SearchQuality& quality, std::size_t k, std::size_t n) {
  std::size_t ef = 0;
  if (std::holds_alternative<quality::Fast>(quality)) {
    ef = std::max<std::size_t>(saturating_mul(3, k), 96);
  } else if (std::holds_alternative<quality::Accurate>(quality)) {
    ef = std::max<std::size_t>(saturating_mul(16, k), 512);
  } else if (std::holds_alternative<quality::Perfect>(quality)) {
    ef = std::max<std::size_t>(saturating_mul(100, k), 4096);
  } else if (const auto* custom = std::get_if<quality::Custom>(&quality)) {
    ef = std::max<std::size_t>(static_cast<std::size_t>(custom->ef), k);
  } else if (const auto* adaptive = std::get_if<quality::Adaptive>(&quality)) {
    ef = std::max<std::size_t>(static_cast<std::size_t>(adaptive->min), k);
  } else {  // Balanced, and AutoTune as Balanced
    ef = std::max<std::size_t>(saturating_mul(5, k), 160);
  }
  // Past 10000 points the width grows with the square root of the size, at most doubling: a width
  // of 160 becomes 240 at 22500 points and 320 from 40000 on. Custom widths are scaled too.
  if (n > 10000) {
    const double factor = std::min(std::sqrt(static_cast<double>(n) / 10000.0), 2.0);
    ef = std::min(saturating_mul(2, ef), saturating_width(static_cast<double>(ef) * factor));
  }
  return ef;
}

// Gives a first and a second width for Adaptive and AutoTune, and nullopt for the fixed qualities;
// search_batch uses that to tell them apart.
std::optional<AdaptiveWidths> adaptive_widths(const SearchQuality& quality, std::size_t k,
                                              std::size_t n, std::size_t dimension) {
  if (const auto* adaptive = std::get_if<quality::Adaptive>(&quality)) {
    const std::size_t first = std::max<std::size_t>(static_cast<std::size_t>(adaptive->min), k);
    return AdaptiveWidths{
        first, std::min(static_cast<std::size_t>(adaptive->max), saturating_mul(2, first))};
  }
  if (std::holds_alternative<quality::AutoTune>(quality)) {
    const std::size_t per_k = n <= 1000 ? 2 : n <= 10000 ? 4 : n <= 100000 ? 8 : 12;
    const double factor = dimension <= 512 ? 1.0 : 1.5;
    // For k = 10, 50000 points and 768 dimensions: 8 * 10 * 1.5 = 120, so the pair is 120 and 240.
    const std::size_t first =
        std::max(k, saturating_width(static_cast<double>(saturating_mul(per_k, k)) * factor));
    return AdaptiveWidths{first, std::min(saturating_mul(4, first), saturating_mul(2, first))};
  }
  return std::nullopt;
}

// Compares the first and last score, relative to the smaller magnitude. Scores 0.9 and 0.4 give
// 0.5 / 0.4 = 1.25 and pass; 0.9 and 0.2 give 3.5 and fail. A NaN at either end makes the spread
// NaN, which fails the last comparison.
bool spread_accepts(std::span<const ScoredPoint> hits) {
  if (hits.size() < 2) return true;
  const float first = hits.front().score;
  const float last = hits.back().score;
  float spread = std::fabs(first - last);
  const float smaller = std::fmin(std::fabs(first), std::fabs(last));
  // Near zero the division would blow up, so the absolute spread is used there.
  if (smaller > 1.1920929e-7f) spread /= smaller;
  return spread < 2.0f;
}

// Compares total-order keys, not the floats: with NaN, `<` on floats is no strict weak ordering,
// which std::stable_sort requires. Equal scores keep their incoming order, so the order in which
// callers append hits decides ties at the cut.
void sort_by_orientation(std::vector<ScoredPoint>& hits, DistanceMetric metric, std::size_t k) {
  if (higher_is_better(metric)) {
    std::stable_sort(hits.begin(), hits.end(), [](const ScoredPoint& a, const ScoredPoint& b) {
      return total_order_key(a.score) > total_order_key(b.score);
    });
  } else {
    std::stable_sort(hits.begin(), hits.end(), [](const ScoredPoint& a, const ScoredPoint& b) {
      return total_order_key(a.score) < total_order_key(b.score);
    });
  }
  if (hits.size() > k) hits.resize(k);
}

std::optional<std::vector<float>> HnswIndex::stored_vector(std::uint64_t id) const {
  if (!keeps_vectors_) return std::nullopt;
  const auto node = mappings_.get_index(id);
  if (!node) return std::nullopt;
  std::shared_lock lock(index_lock_);
  // copy_row answers a row it does not have with an empty vector; this check turns that case into
  // nullopt.
  if (*node >= graph_->stored_rows()) return std::nullopt;
  return graph_->copy_row(*node);
}

// Takes index_lock_ itself, so it must be called without that lock held.
std::size_t HnswIndex::stored_vector_count() const {
  std::shared_lock lock(index_lock_);
  return graph_->with_vectors(
      [](const ContiguousVectors* v) -> std::size_t { return v ? v->count() : 0; });
}

// The cheap tests come first, so the lock behind stored_vector_count is taken only for small
// collections that keep their rows.
bool HnswIndex::searches_exactly(std::size_t n) const {
  return n <= kExactSearchPoints && keeps_vectors_ && stored_vector_count() > 0;
}

// Decides how many candidates to fetch for exact rescoring; nullopt means take the walk's own k.
// For k = 10 at Balanced with ef = 160, it is max(80, 30) = 80.
std::optional<std::size_t> HnswIndex::rerank_candidate_count(const SearchQuality& quality,
                                                             std::size_t k, std::size_t ef) const {
  if (!keeps_vectors_ || std::holds_alternative<quality::Perfect>(quality) ||
      std::holds_alternative<quality::Adaptive>(quality) ||
      std::holds_alternative<quality::AutoTune>(quality)) {
    return std::nullopt;
  }
  std::size_t base = saturating_mul(4, k);  // Accurate and Custom
  if (std::holds_alternative<quality::Fast>(quality)) base = k;
  if (std::holds_alternative<quality::Balanced>(quality)) base = saturating_mul(3, k);
  const std::size_t c = std::max(ef / 2, base);
  // Rescoring needs more candidates than k to choose from, and a collection of more than 2k
  // points.
  if (c <= k || len() <= saturating_mul(2, k)) return std::nullopt;
  return c;
}

// Cannot report an error: a failure is logged and looks to the caller like a search without hits.
std::vector<ScoredPoint> HnswIndex::search(std::span<const float> query, std::size_t k) const {
  auto hits = search_with_quality(query, k, quality::Balanced{});
  if (hits) return std::move(*hits);
  log_error("VectorIndex::search failed: " + hits.error().message());
  return {};
}

// Without stored rows nothing can be scored exactly, so it falls back to a graph walk at the
// Accurate width, which is approximate.
HelvoResult<std::vector<ScoredPoint>> HnswIndex::search_perfect(std::span<const float> query,
                                                                std::size_t k) const {
  if (auto ok = check_dimension(query); !ok) return helvo_fail(ok.error());
  if (keeps_vectors_ && stored_vector_count() > 0) return brute_force_search(query, k);
  return search_with_ef(query, k, search_ef_for_quality(quality::Accurate{}, k, len()));
}

HelvoResult<std::vector<ScoredPoint>> HnswIndex::search_reranked(std::span<const float> query,
                                                                 std::size_t k,
                                                                 std::size_t candidates,
                                                                 std::size_t ef) const {
  if (auto ok = check_dimension(query); !ok) return helvo_fail(ok.error());
  const auto found = search_with_ef(query, candidates, ef);
  return rerank_exact(query, found, k);
}

HelvoResult<std::vector<ScoredPoint>> HnswIndex::search_with_rerank(
    std::span<const float> query, std::size_t k, std::size_t candidates,
    const SearchQuality& quality) const {
  if (auto ok = check_dimension(query); !ok) return helvo_fail(ok.error());
  // Perfect is walked as Accurate here: the exact scores come from rescoring, but a neighbour the
  // walk misses stays missing.
  const SearchQuality used = std::holds_alternative<quality::Perfect>(quality)
                                 ? SearchQuality{quality::Accurate{}}
                                 : quality;
  auto found = search_with_quality(query, candidates, used);
  if (!found) return helvo_fail(found.error());
  return rerank_exact(query, *found, k);
}

// Replaces the candidates' scores with exact distances. Candidates without a node or a stored row
// are dropped, so fewer than k may return, and none if the graph keeps no rows. index_lock_ is
// held from the id lookup through the scoring, so the node numbers still name the same rows.
std::vector<ScoredPoint> HnswIndex::rerank_exact(std::span<const float> query,
                                                 std::span<const ScoredPoint> candidates,
                                                 std::size_t k) const {
  std::vector<ScoredPoint> out;
  if (candidates.empty() || query.size() != dimension_) return out;
  {
    std::shared_lock lock(index_lock_);
    graph_->with_vectors([&](const ContiguousVectors* v) {
      if (v == nullptr) return;
      // All ids are resolved before any scoring, so that the second loop knows which row to
      // prefetch several places ahead.
      std::vector<std::size_t> nodes(candidates.size(), kNoNode);
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (auto node = mappings_.get_index(candidates[i].id); node && *node < v->count()) {
          nodes[i] = *node;
        }
      }
      // 128 dimensions look 8 rows ahead; 32 would give 2 and are raised to 4, 768 would give 48
      // and are cut to 16.
      const std::size_t ahead = std::clamp<std::size_t>(dimension_ / 16, 4, 16);
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i + ahead < nodes.size() && nodes[i + ahead] != kNoNode) {
          prefetch_row(v->row_data(nodes[i + ahead]));
        }
        if (nodes[i] == kNoNode) continue;
        out.push_back({candidates[i].id, simd_distance(metric_, query, v->row(nodes[i]))});
      }
    });
  }
  sort_by_orientation(out, metric_, k);
  return out;
}

HelvoResult<std::vector<std::vector<ScoredPoint>>> HnswIndex::search_batch(
    std::span<const std::span<const float>> queries, std::size_t k,
    const SearchQuality& quality) const {
  // One query of the wrong length fails the whole batch before any search starts.
  for (std::span<const float> q : queries) {
    if (auto ok = check_dimension(q); !ok) return helvo_fail(ok.error());
  }
  std::vector<std::vector<ScoredPoint>> out(queries.size());
  const std::size_t n = len();
  // These searches choose their method or width query by query, so each goes through
  // search_with_quality.
  const bool per_query = std::holds_alternative<quality::Perfect>(quality) ||
                         adaptive_widths(quality, k, n, dimension_).has_value() ||
                         searches_exactly(n);
  if (per_query) {
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::optional<HelvoError> first_error;
    index_parallel_for(queries.size(), 1, [&](std::size_t begin, std::size_t end) {
      // Each index is written by one worker, so out needs no lock. After a failure the workers
      // stop at their next query and the finished results are discarded.
      for (std::size_t i = begin; i < end && !failed.load(); ++i) {
        auto hits = search_with_quality(queries[i], k, quality);
        if (hits) {
          out[i] = std::move(*hits);
          continue;
        }
        std::lock_guard lock(error_mutex);
        // Keeps the first error recorded, which need not belong to the lowest query index.
        if (!first_error) first_error = hits.error();
        failed.store(true);
      }
    });
    if (first_error) return helvo_fail(*first_error);
    return out;
  }
  // Width and candidate count are the same for the whole batch and computed once. With c set, the
  // first pass fetches c hits per query and the second rescores them down to k.
  const std::size_t ef = search_ef_for_quality(quality, k, n);
  const auto c = rerank_candidate_count(quality, k, ef);
  index_parallel_for(queries.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = search_with_ef(queries[i], c ? *c : k, ef);
  });
  if (c) {
    index_parallel_for(queries.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) out[i] = rerank_exact(queries[i], out[i], k);
    });
  }
  return out;
}

// Returns up to `fetch` hits that pass the filter, neither sorted again nor cut to a k. The lock
// spans the walk and the id lookups, so node numbers and ids belong together.
std::vector<ScoredPoint> HnswIndex::filtered_candidates(std::span<const float> query,
                                                        std::size_t fetch, std::size_t ef,
                                                        const Bitmap& allowed) const {
  std::shared_lock lock(index_lock_);
  std::vector<ScoredPoint> out;
  for (const ScoredNode& hit : backend_search(query, fetch, ef)) {
    const auto id = mappings_.get_id(hit.node);
    if (!id) continue;
    // The bitmap holds 32-bit ids. Casting 2^32 + 5 would test id 5 instead, so larger ids skip
    // the test and pass through for the caller to judge.
    if (*id < kBitmapIds && !allowed.contains(static_cast<std::uint32_t>(*id))) continue;
    out.push_back({*id, backend_score(hit.distance)});
  }
  return out;
}

HelvoResult<std::vector<ScoredPoint>> HnswIndex::search_with_filter(std::span<const float> query,
                                                                    std::size_t k,
                                                                    const SearchQuality& quality,
                                                                    const Bitmap& allowed) const {
  if (auto ok = check_dimension(query); !ok) return helvo_fail(ok.error());
  const std::size_t ef = search_ef_for_quality(quality, k, len());
  const std::size_t fetch = std::max(saturating_mul(4, k), ef);
  auto hits = filtered_candidates(query, fetch, ef, allowed);
  // For k = 10 and ef = 160 the first fetch is 160 and the retry 320, never above 10000. Fewer
  // than k hits may still remain.
  if (hits.size() < k && fetch < kMaxFilterFetch) {
    // One retry with a wider candidate list; points already found keep their place.
    const std::size_t wider = std::min(saturating_mul(2, fetch), kMaxFilterFetch);
    std::unordered_set<std::uint64_t> seen;
    for (const ScoredPoint& h : hits) seen.insert(h.id);
    for (const ScoredPoint& h : filtered_candidates(query, wider, ef, allowed)) {
      // The retry finds many of the same points again; insert reports whether an id is new, so
      // none is returned twice.
      if (seen.insert(h.id).second) hits.push_back(h);
    }
  }
  sort_by_orientation(hits, metric_, k);
  return hits;
}

// Scores without walking the graph, so no allowed id with a stored row is missed. A query of the
// wrong length gives an empty list, not an error.
std::vector<ScoredPoint> HnswIndex::score_candidates_exact(const Bitmap& candidates,
                                                           std::span<const float> query,
                                                           std::size_t k) const {
  std::vector<ScoredPoint> out;
  if (query.size() != dimension_) return out;
  graph_->with_vectors([&](const ContiguousVectors* v) {
    if (v == nullptr) return;
    out.reserve(static_cast<std::size_t>(candidates.cardinality()));
    for (std::uint32_t id : candidates.values()) {
      if (auto node = mappings_.get_index(id); node && *node < v->count()) {
        out.push_back({id, simd_distance(metric_, query, v->row(*node))});
      }
    }
    // Ids past 32 bits cannot be in the bitmap: they are scored always, for the caller's own
    // filtering to judge.
    for (std::size_t row = 0; row < v->count(); ++row) {
      // The bitmap loop covers only ids below 2^32 and this one only those from there up, so no id
      // is scored twice. It visits every row, even for a small bitmap.
      if (auto id = mappings_.get_id(row); id && *id >= kBitmapIds) {
        out.push_back({*id, simd_distance(metric_, query, v->row(row))});
      }
    }
  });
  sort_by_orientation(out, metric_, k);
  return out;
}

}  // namespace helvodb
