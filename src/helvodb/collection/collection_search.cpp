// The top-k vector search of a collection: the graph's candidates, rescored from the stored PQ
// codes when the collection keeps them, merged with the vectors not yet in the graph, and read
// back as results.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "base/call_counts.h"
#include "helvodb/collection/collection.h"
#include "helvodb/core/log.h"
#include "helvodb/index/hnsw/index_search_plan.h"
#include "helvodb/index/simd/distance.h"
#include "helvodb/index/total_order.h"

namespace helvodb {
namespace {

using Codes = std::unordered_map<std::uint64_t, std::vector<std::uint16_t>>;

// Below this many coded candidates the lookups are summed one by one.
constexpr std::size_t kAdcKernelMinimum = 8;

using MergeHook = std::function<void()>;
// One hook shared by every collection in the process. It starts empty, and merge_unindexed skips
// it until set_unindexed_merge_hook installs one.
MergeHook unindexed_merge_hook;

// k x oversampling (saturating), but never fewer than k + 32.
std::size_t rescore_fetch(std::size_t k, std::uint32_t oversampling) {
  std::size_t fetch = 0;
  if (__builtin_mul_overflow(k, static_cast<std::size_t>(oversampling), &fetch)) {
    // On overflow the builtin leaves the wrapped product in `fetch`, which could be far too small,
    // so the largest value replaces it.
    fetch = std::numeric_limits<std::size_t>::max();
  }
  // The floor wins for small requests: k = 10 with oversampling 4 gives 40 against 42, so 42 are
  // fetched, while k = 100 gives 400 against 132, so 400 are. Close to the type's maximum, k + 32
  // would wrap, and k itself becomes the floor.
  const std::size_t floor = k > std::numeric_limits<std::size_t>::max() - 32 ? k : k + 32;
  return std::max(fetch, floor);
}

// The index's own top `n` (a search failure is logged by the index and gives nothing).
std::vector<ScoredPoint> index_candidates(const Collection& c, std::span<const float> query,
                                          std::size_t n) {
  return c.index->read([&](const std::unique_ptr<HnswIndex>& index) {
    // Without an index the list is empty, and results can then come only from the vectors that
    // merge_unindexed adds.
    if (!index) return std::vector<ScoredPoint>{};
    return search_index(*index, query, n, {}).value_or(std::vector<ScoredPoint>{});
  });
}

void keep_hnsw_scores(const HelvoError& e) {
  log_warn("batch ADC rescore rejected candidates; keeping HNSW scores", {{"err", e.message()}});
}

// Euclidean candidates by asymmetric distance: one lookup table per query, then table sums.
void rescore_euclidean(std::vector<ScoredPoint>& candidates, const Codes& codes,
                       const ProductQuantizer& pq, std::span<const float> query) {
  const std::size_t m = pq.num_subspaces();
  const std::size_t k = pq.num_centroids();
  // Pairs a candidate's position with a pointer into the codes map. The pointers stay valid
  // because rescore_with_pq holds the read lock on the codes for the whole call. A candidate with
  // no stored code is left out and keeps its graph score.
  std::vector<std::pair<std::size_t, const std::vector<std::uint16_t>*>> found;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto it = codes.find(candidates[i].id); it != codes.end())
      found.emplace_back(i, &it->second);
  }
  if (found.empty()) return;
  // All codes are checked before the first score is written, so a bad one leaves the whole list on
  // graph scores instead of a mix caused by stopping halfway. The range check also keeps the table
  // lookups below inside their subspace's row.
  for (const auto& [i, code] : found) {
    if (code->size() != m) {
      keep_hnsw_scores(herr::IndexCorrupted{"PQ vector has " + std::to_string(code->size()) +
                                            " codes, expected num_subspaces " + std::to_string(m)});
      return;
    }
    for (std::size_t j = 0; j < m; ++j) {
      if ((*code)[j] >= k) {
        keep_hnsw_scores(herr::IndexCorrupted{"PQ code " + std::to_string((*code)[j]) +
                                              " at subspace " + std::to_string(j) +
                                              " >= num_centroids " + std::to_string(k)});
        return;
      }
    }
  }
  const std::vector<float> table = pq.compute_distance_table(query);
  if (found.size() >= kAdcKernelMinimum) {
    // Zero subspaces would make the remainder and the division below divide by zero.
    if (m == 0) {
      keep_hnsw_scores(herr::InvalidVector{"ADC subspace count m must be > 0"});
      return;
    }
    if (table.size() % m != 0) {
      keep_hnsw_scores(herr::InvalidVector{"ADC lookup table length " +
                                           std::to_string(table.size()) +
                                           " is not divisible by m=" + std::to_string(m)});
      return;
    }
    const std::size_t stride = table.size() / m;
    for (const auto& [i, code] : found) {
      candidates[i].score = std::sqrt(simd_adc_distance(table, *code, m, stride));
    }
    return;
  }
  for (const auto& [i, code] : found) {
    float sum = 0.0f;
    // The table holds k entries per subspace, one row after another. With k = 256, code 5 in
    // subspace 2 is read at 2 * 256 + 5 = 517.
    for (std::size_t j = 0; j < m; ++j) sum += table[j * k + (*code)[j]];
    candidates[i].score = std::sqrt(sum);
  }
}

// Other metrics: the metric's score between the (rotated) query and each decoded code.
void rescore_decoded(std::vector<ScoredPoint>& candidates, const Codes& codes,
                     const ProductQuantizer& pq, std::span<const float> query,
                     DistanceMetric metric) {
  // Declared outside the branch because `q` may view it, and it has to live as long as the loop
  // below.
  std::vector<float> rotated;
  std::span<const float> q = query;
  if (pq.rotation()) {
    rotated = apply_rotation(*pq.rotation(), query);
    q = rotated;
  }
  for (ScoredPoint& sr : candidates) {
    auto it = codes.find(sr.id);
    if (it == codes.end()) continue;
    auto decoded = pq.decode(it->second);
    // Unlike the Euclidean path, a code that fails to decode or has the wrong length costs only
    // this candidate its new score; the others are still rescored.
    if (!decoded || decoded->size() != q.size()) {
      const std::string err = decoded ? "decoded length " + std::to_string(decoded->size()) +
                                            " differs from the query's " + std::to_string(q.size())
                                      : decoded.error().message();
      log_warn("PQ rescore failed; using HNSW score", {{"sr.id", sr.id}, {"err", err}});
      continue;
    }
    sr.score = simd_distance(metric, q, *decoded);
  }
}

// Best first: descending for similarities, ascending for distances, NaN last either way.
void sort_rescored(std::vector<ScoredPoint>& hits, DistanceMetric metric) {
  if (hits.size() < 2) return;
  if (higher_score_is_better(metric)) {
    std::stable_sort(hits.begin(), hits.end(), [](const ScoredPoint& a, const ScoredPoint& b) {
      // A number goes ahead of a NaN, and two NaNs count as equal, which keeps the comparison a
      // valid ordering for the sort.
      if (std::isnan(a.score) || std::isnan(b.score))
        return !std::isnan(a.score) && std::isnan(b.score);
      return total_order_key(a.score) > total_order_key(b.score);
    });
  } else {
    std::stable_sort(hits.begin(), hits.end(), [](const ScoredPoint& a, const ScoredPoint& b) {
      return total_order_key(a.score) < total_order_key(b.score);
    });
  }
}

}  // namespace

// Searches the graph, rescores from PQ codes where they apply, cuts to k and then merges the
// vectors not yet indexed. With another storage mode or an oversampling of zero or unset, it asks
// the graph for just k and does no rescoring.
std::vector<ScoredPoint> Collection::rescore_with_pq(std::span<const float> query,
                                                     std::size_t k) const {
  const Collection& c = *this;
  // One copy of the configuration serves the whole search, so the storage mode, metric and
  // oversampling belong together even if the configuration changes meanwhile.
  const CollectionConfig config = c.config();
  const DistanceMetric metric = config.metric;
  const std::uint32_t oversampling = config.pq_rescore_oversampling.value_or(0);
  std::vector<ScoredPoint> hits;
  // Taken before the graph is read and kept until the merge has returned, so both reads happen
  // under a single hold. planned_hits and batched_candidates follow the same order.
  const auto gate = hold_unindexed();
  if (config.storage_mode != StorageMode::ProductQuantization || oversampling == 0) {
    hits = index_candidates(c, query, k);
  } else {
    hits = index_candidates(c, query, rescore_fetch(k, oversampling));
    // Codes are locked before the quantizer, and only after the index read has finished. Both
    // locks are released at the end of this branch, before the merge.
    auto codes_lock = c.pq_codes->lock_shared();
    auto quantizer_lock = c.pq_quantizer->lock_shared();
    const std::optional<ProductQuantizer>& pq = c.pq_quantizer->get();
    if (!pq) {
      // With no quantizer there is nothing to rescore with, so the widened list is cut back to k
      // in the graph's own order.
      if (hits.size() > k) hits.resize(k);
    } else {
      if (metric == DistanceMetric::Euclidean) {
        rescore_euclidean(hits, c.pq_codes->get(), *pq, query);
      } else {
        rescore_decoded(hits, c.pq_codes->get(), *pq, query, metric);
      }
      // Sorting has to come before the cut: rescoring can lift a candidate from beyond position k
      // into the top k.
      sort_rescored(hits, metric);
      if (hits.size() > k) hits.resize(k);
    }
  }
  return merge_unindexed(std::move(hits), query, k, metric);
}

std::vector<ScoredPoint> Collection::merge_unindexed(std::vector<ScoredPoint> hits,
                                                     std::span<const float> query, std::size_t k,
                                                     DistanceMetric metric,
                                                     const Bitmap* allowed) const {
  // Runs after the index has been searched and before any unindexed vector is read.
  if (unindexed_merge_hook) unindexed_merge_hook();
  hits = merge_pending_hits(std::move(hits), *pending_buffer, query, k, metric, allowed);
  if (deferred_indexer && deferred_indexer->enabled()) {
    const BufferState state = deferred_indexer->buffer()->state();
    // The deferred buffer is consulted only in these two states; in any other it adds nothing to
    // the hits.
    if (state == BufferState::buffering || state == BufferState::draining) {
      hits = merge_deferred_results(std::move(hits), *deferred_indexer, query, k, metric);
    }
  }
  return hits;
}

// Replaces the hook installed before; an empty function turns it off again.
void Collection::set_unindexed_merge_hook(std::function<void()> hook) {
  unindexed_merge_hook = std::move(hook);
}

// The order of the checks decides which error is reported: a deleted collection fails as not
// found, and a metadata-only one as unsupported, whatever the query's length.
HelvoResult<void> Collection::check_vector_search(std::span<const float> query) const {
  if (auto live = check_live(); !live) return live;
  const CollectionConfig config = this->config();
  if (config.metadata_only) {
    return helvo_fail(herr::SearchNotSupported{config.name});
  }
  if (query.size() != config.dimension) {
    return helvo_fail(
        herr::DimensionMismatch{static_cast<std::size_t>(config.dimension), query.size()});
  }
  return {};
}

}  // namespace helvodb
