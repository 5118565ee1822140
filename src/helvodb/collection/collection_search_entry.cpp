// The collection's k-nearest-neighbour search (`search`, one query as its plan says: a quality
// level or a statement's options, a payload filter walked as planned), bare ids, several query
// vectors fused, and batches.
//
// Lock order while rows are read back: the vector store's read lock, then the payload store's;
// the configuration and the index lock themselves for their own reads, never across those.

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/call_counts.h"
#include "base/error.h"
#include "helvodb/collection/collection.h"
#include "helvodb/collection/search_plan.h"
#include "helvodb/collection/secondary_reads.h"
#include "helvodb/core/saturating.h"
#include "helvodb/helvoql/planner/strategy.h"
#include "helvodb/index/hnsw/index_search_plan.h"
#include "helvodb/index/parallel.h"
#include "helvodb/index/total_order.h"

namespace helvodb {
namespace {

// Keeps the order of the hits, so a point's position in the list still shows its rank when the
// lists are fused.
RankedList ranked(const std::vector<ScoredPoint>& hits) {
  RankedList out;
  out.reserve(hits.size());
  for (const ScoredPoint& h : hits) out.push_back({h.id, h.score});
  return out;
}

// Best first for the metric: similarities descending with NaN last, distances ascending in the
// total order. Stable.
void sort_rows(std::vector<SearchResult>& rows, DistanceMetric metric) {
  if (higher_score_is_better(metric)) {
    std::stable_sort(rows.begin(), rows.end(), [](const SearchResult& a, const SearchResult& b) {
      // Comparing with NaN is false both ways, which would make NaN equal to every score and break
      // the ordering that std::stable_sort requires. It is therefore settled before the plain
      // comparison.
      if (std::isnan(a.score) || std::isnan(b.score))
        return !std::isnan(a.score) && std::isnan(b.score);
      return a.score > b.score;
    });
  } else {
    std::stable_sort(rows.begin(), rows.end(), [](const SearchResult& a, const SearchResult& b) {
      return total_order_key(a.score) < total_order_key(b.score);
    });
  }
}

// The filtered rows of one candidate list (the caller holds both stores' read locks).
std::vector<SearchResult> filter_rows(std::span<const ScoredPoint> hits, const Condition* filter,
                                      std::optional<std::uint64_t> now,
                                      const VectorStorage& vectors,
                                      const PayloadStorage& payloads) {
  std::vector<SearchResult> rows;
  const JsonValue null_payload;
  for (const ScoredPoint& h : hits) {
    std::optional<JsonValue> payload;
    // A failed read and a missing payload both leave `payload` empty, and the point stays in the
    // running.
    if (auto p = payloads.retrieve(h.id); p && *p) payload = std::move(**p);
    // Expiry is tested only when the caller passes a time and the point has a payload.
    if (now && payload && point_expired(&*payload, *now)) continue;
    // A point without a payload is matched as JSON null, so a condition that accepts null can
    // still keep it.
    if (filter != nullptr && !filter->matches(payload ? *payload : null_payload)) continue;
    // The vector is read last, so points already rejected cost no vector read. A hit whose vector
    // can't be read is dropped, which means the result can be shorter than the hit list.
    auto vector = vectors.retrieve(h.id);
    if (!vector || !*vector) continue;
    SearchResult r;
    r.point.id = h.id;
    r.point.vector = std::move(**vector);
    r.point.payload = std::move(payload);
    r.score = h.score;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Every query checked against the dimension (the first wrong length is the error), then one
// batched index search for `c` candidates each at Balanced, merged with unindexed vectors.
HelvoResult<std::vector<std::vector<ScoredPoint>>> batched_candidates(
    const Collection& c, const std::vector<std::vector<float>>& queries, std::size_t candidates) {
  const CollectionConfig cfg = c.config();
  for (const auto& q : queries) {
    if (q.size() != cfg.dimension)
      return helvo_fail(herr::DimensionMismatch{static_cast<std::size_t>(cfg.dimension), q.size()});
  }
  // The spans only view the callers' vectors, so `queries` must stay unchanged until the search is
  // done.
  std::vector<std::span<const float>> spans(queries.begin(), queries.end());
  const auto gate = c.hold_unindexed();
  auto lists = c.index->read([&](const std::unique_ptr<HnswIndex>& i) {
    return i->search_batch(spans, candidates, quality::Balanced{});
  });
  if (!lists) return lists;
  // List q belongs to queries[q]. Each is merged up to the full candidate count, not the final k,
  // to leave spare hits for the filtering or fusion that follows.
  for (std::size_t q = 0; q < lists->size(); ++q)
    (*lists)[q] = c.merge_unindexed(std::move((*lists)[q]), queries[q], candidates, cfg.metric);
  return lists;
}

}  // namespace

std::uint64_t Collection::now_seconds() const { return unix_seconds(wall_clock()); }

// Counts only what the graph holds: vectors still waiting in a buffer are not included, and a
// missing index counts as 0.
std::size_t Collection::indexed_vector_count() const {
  return index->read([](const std::unique_ptr<HnswIndex>& i) { return i ? i->len() : 0; });
}

HelvoResult<std::vector<ScoredPoint>> Collection::search_ids(std::span<const float> query,
                                                             std::size_t k) const {
  TAVLO_TRY(check_vector_search(query));
  return planned_hits(query, k, {});
}

HelvoResult<void> Collection::check_perfect_search_guard(const SearchQuality& quality) const {
  // Other quality levels are not capped, so they return before the limits or the index are read.
  if (!std::holds_alternative<quality::Perfect>(quality)) return {};
  const std::uint64_t limit =
      limits->read([](const CollectionLimits& l) { return l.max_perfect_mode_vectors; });
  return check_perfect_search_cap(quality, indexed_vector_count(), limit);
}

// Filters, sorts and then cuts, in that order: cutting to k first would throw away matches further
// down the list. Fewer than k rows come back when too few hits pass.
Collection::Rows Collection::materialize_vector_hits(std::span<const ScoredPoint> hits,
                                                     const Condition* filter, std::size_t k,
                                                     DistanceMetric metric) const {
  const std::uint64_t now = now_seconds();
  Rows rows;
  {
    // The block ends the hold on both stores as soon as the rows are copied out, so sorting and
    // trimming run without locks.
    auto vectors = vector_storage->lock_shared();
    auto payloads = payload_storage->lock_shared();
    rows = filter_rows(hits, filter, now, *vector_storage->get(), *payload_storage->get());
  }
  sort_rows(rows, metric);
  if (rows.size() > k) rows.resize(k);
  for (SearchResult& r : rows) r.component_scores = {{{"vector_score", r.score}}};
  return rows;
}

std::optional<Bitmap> Collection::find_indexed_candidates(const Condition& condition) const {
  return resolve_filter_ids(*secondary_indexes, condition);
}

// Turns the plan into a walk over the index, runs it and merges the unindexed vectors. A plan
// without search parameters, either unfiltered or overfetching, goes to rescore_with_pq instead;
// the remaining plans keep the scores search_index gives them. With a filter, more than k hits may
// come back, and the caller has to filter and cut them.
HelvoResult<std::vector<ScoredPoint>> Collection::planned_hits(std::span<const float> query,
                                                               std::size_t k,
                                                               const VectorSearchPlan& plan) const {
  using Walk = IndexSearchPlan::Walk;
  const SearchQuality quality = effective_quality(plan.params);
  IndexSearchPlan index_plan;
  index_plan.quality = quality;
  std::size_t asked = k;
  if (plan.filter == nullptr) {
    if (plan.params.empty()) return rescore_with_pq(query, k);
    // `rerank` has three states: unset leaves the walk to the quality level, true reranks at the
    // plan's width, and false searches by width alone.
    if (!plan.params.rerank) {
      index_plan.walk = Walk::Quality;
    } else if (*plan.params.rerank) {
      index_plan.walk = Walk::Rerank;
      index_plan.rerank = plan.rerank_width;
    } else {
      index_plan.walk = Walk::Width;
    }
  } else {
    asked = filtered_search_width(k, plan.candidates);
    switch (plan.walk) {
      case FilteredWalk::Overfetch:
        // Passes the widened count, not k, because the filter is applied only later, in
        // materialize_vector_hits.
        if (plan.params.empty()) return rescore_with_pq(query, asked);
        index_plan.walk = Walk::Quality;
        break;
      case FilteredWalk::AllowedCandidates:
        index_plan.walk = Walk::AllowedCandidates;
        // Ten times k, or the asked width if that is larger: k = 10 gives 100 when 60 are asked
        // and 250 when 250 are.
        index_plan.ef = std::max(k * 10, asked);
        break;
      case FilteredWalk::ExactScore:
        index_plan.walk = Walk::AllowedExact;
        break;
      case FilteredWalk::AllowedGraph:
        index_plan.walk = Walk::AllowedGraph;
        break;
    }
    // Overfetch leaves `allowed` unset, so neither the walk nor the merge is restricted to a set
    // of ids, and the filter does its work afterwards.
    if (plan.walk != FilteredWalk::Overfetch) index_plan.allowed = plan.allowed;
  }
  // Taken only after the returns through rescore_with_pq, which takes its own hold, so no path
  // here takes it twice.
  const auto gate = hold_unindexed();
  auto hits = index->read([&](const std::unique_ptr<HnswIndex>& i) {
    // The width depends on the index's current size, which is read inside this call, so a local
    // copy of the plan is completed here. Using k instead of `asked` makes no difference, since
    // the Width walk is chosen only without a filter, where the two are equal.
    IndexSearchPlan run = index_plan;
    if (run.walk == Walk::Width) run.ef = search_ef_for_quality(quality, k, i->len());
    return search_index(*i, query, asked, run);
  });
  if (!hits) return helvo_fail(hits.error());
  return merge_unindexed(std::move(*hits), query, asked, config().metric, index_plan.allowed);
}

HelvoResult<Collection::Rows> Collection::search(std::span<const float> query, std::size_t k,
                                                 const VectorSearchPlan& plan) const {
  tavlo::count_call(tavlo::CountedCall::vector_search);
  TAVLO_TRY(check_vector_search(query));
  // Runs before any searching, so a Perfect query over the limit is refused without walking the
  // index.
  TAVLO_TRY(check_perfect_search_guard(effective_quality(plan.params)));
  // A walk inside the allowed ids over none asks nothing.
  if (plan.filter != nullptr && plan.walk != FilteredWalk::Overfetch &&
      (plan.allowed == nullptr || plan.allowed->empty())) {
    // Success with no rows, not an error, though the checks above can still fail first. Going on
    // with a null `allowed` would let merge_unindexed treat the call as unrestricted.
    return Rows{};
  }
  const std::vector<ScoredPoint> hits = TAVLO_TRY(planned_hits(query, k, plan));
  if (plan.filter != nullptr) {
    // materialize_vector_hits takes both store locks itself, so this return must stay above the
    // locks below; a thread must not lock a std::shared_mutex it already holds.
    return materialize_vector_hits(hits, &plan.filter->condition, k, config().metric);
  }
  const std::uint64_t now = now_seconds();
  auto vectors = vector_storage->lock_shared();
  auto payloads = payload_storage->lock_shared();
  Rows rows = materialize_all_hits(hits, now, *vector_storage->get(), *payload_storage->get());
  for (SearchResult& r : rows) r.component_scores = {{{"vector_score", r.score}}};
  return rows;
}

// Gets one candidate list per query vector, filters each, fuses them into a single ranking and
// reads back the first k. The rows carry the fused score, not the metric's.
HelvoResult<Collection::Rows> Collection::multi_query_search(
    const std::vector<std::vector<float>>& queries, std::size_t k, const FusionStrategy& strategy,
    const Condition* filter) const {
  if (queries.empty())
    return helvo_fail(herr::Config{"multi_query_search requires at least one vector"});
  if (queries.size() > kMaxMultiQueryVectors) {
    return helvo_fail(herr::Config{"multi_query_search supports at most " +
                                   std::to_string(kMaxMultiQueryVectors) + " vectors, got " +
                                   std::to_string(queries.size())});
  }
  auto lists = batched_candidates(*this, queries, helvoql::multi_query_candidate_count(k));
  if (!lists) return helvo_fail(lists.error());
  std::vector<RankedList> branches;
  branches.reserve(lists->size());
  {
    // Without a filter this is an empty lock that holds nothing. The block must end before the
    // rows are read back: keeping the payload lock while taking the vector store's would reverse
    // the lock order.
    auto payloads = filter ? payload_storage->lock_shared() : std::shared_lock<std::shared_mutex>{};
    for (std::vector<ScoredPoint>& hits : *lists) {
      if (filter != nullptr) {
        // Filtering comes before fusion, so rejected points take up no ranks in the lists being
        // fused.
        std::erase_if(hits, [&](const ScoredPoint& h) {
          auto p = payload_storage->get()->retrieve(h.id);
          return !p || !*p || !filter->matches(**p);
        });
      }
      branches.push_back(ranked(hits));
    }
  }
  auto fused = fuse(strategy, std::move(branches));
  if (!fused) return helvo_fail(fusion_config_error(fused.error()));
  std::vector<ScoredPoint> top;
  // Takes the front of the fused list as it stands, and all of it when it has fewer than k
  // entries.
  for (std::size_t i = 0; i < fused->size() && i < k; ++i)
    top.push_back({(*fused)[i].id, (*fused)[i].score});
  const std::uint64_t now = now_seconds();
  auto vectors = vector_storage->lock_shared();
  auto payloads = payload_storage->lock_shared();
  return materialize_all_hits(top, now, *vector_storage->get(), *payload_storage->get());
}

HelvoResult<std::vector<Collection::Rows>> Collection::batch_search(
    const std::vector<std::vector<float>>& queries, std::size_t k,
    const std::vector<std::optional<Filter>>& filters) const {
  tavlo::count_call(tavlo::CountedCall::vector_batch_search);
  tavlo::count_call(tavlo::CountedCall::vector_batch_results_asked, k);
  // Each query needs its own filter slot, empty when it has none. The loop below indexes `filters`
  // by query number and relies on this check.
  if (filters.size() != queries.size()) {
    return helvo_fail(herr::Config{"Queries count (" + std::to_string(queries.size()) +
                                   ") does not match filters count (" +
                                   std::to_string(filters.size()) + ")"});
  }
  const DistanceMetric metric = config().metric;
  // Asks for overfetch_count(k) candidates per query because filtering may remove some before the
  // cut to k.
  auto lists = batched_candidates(*this, queries, helvoql::overfetch_count(k));
  if (!lists) return helvo_fail(lists.error());
  // Sized up front so that each parallel task writes only the slots of its own queries, which
  // needs no lock and keeps the results in query order.
  std::vector<Rows> out(queries.size());
  // The calling thread holds both read locks across the whole parallel loop, and the tasks read
  // the stores through the references below without locking again.
  auto vectors = vector_storage->lock_shared();
  auto payloads = payload_storage->lock_shared();
  const VectorStorage& vs = *vector_storage->get();
  const PayloadStorage& ps = *payload_storage->get();
  index_parallel_for(queries.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t q = begin; q < end; ++q) {
      const Condition* f = filters[q] ? &filters[q]->condition : nullptr;
      Rows rows = filter_rows((*lists)[q], f, std::nullopt, vs, ps);
      // Sorting before the cut makes sure the k rows kept are the best of those that passed the
      // filter.
      sort_rows(rows, metric);
      if (rows.size() > k) rows.resize(k);
      out[q] = std::move(rows);
    }
  });
  return out;
}

}  // namespace helvodb
