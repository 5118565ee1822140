/*
 * Runs the SELECT paths that rank or filter by similarity: a NOT similarity() scan, a union of
 * vector hits with a metadata filter, sparse search, hybrid dense and sparse search, and fused
 * multi-vector search. execute_similarity_query enters through run_similarity, which picks the
 * path, gathers candidate rows, rechecks graph patterns on the paths that need it and passes the
 * rows to finish_vector_rows. Paths whose rows may be dropped or reordered later fetch more than
 * the row budget. Sparse parameters are resolved to index and weight lists before a search uses
 * them.
 */
#include "helvodb/exec/similarity_executor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "helvodb/core/fusion.h"
#include "helvodb/core/log.h"
#include "helvodb/core/saturating.h"
#include "helvodb/exec/filtered_paths.h"
#include "helvodb/exec/point_reads.h"
#include "helvodb/exec/query_guard.h"
#include "helvodb/exec/relational.h"
#include "helvodb/exec/row_where.h"
#include "helvodb/exec/where_filter.h"
#include "helvodb/exec/where_rows.h"
#include "helvodb/helvoql/ast/condition_functions.h"
#include "helvodb/helvoql/planner/execution_routines.h"
#include "helvodb/index/deferred/pending_vector_buffer.h"
#include "helvodb/index/parallel.h"
#include "helvodb/index/simd/distance.h"
#include "helvodb/index/total_order.h"
#include "helvodb/text/sparse_index.h"

namespace helvodb::exec {

using helvoql::Condition;

namespace {

bool is_vector_leaf(const Condition& node) { return helvoql::is_dense_vector_predicate(node); }

bool holds_vector(const Condition& condition) {
  return helvoql::condition_any(condition, is_vector_leaf);
}

// An Or with vector predicates on exactly one side, anywhere below (through And, Group).
bool holds_mixed_or(const Condition& condition) {
  if (const auto* either = condition.get_if<Condition::Or>()) {
    const bool l = holds_vector(*either->left);
    const bool r = holds_vector(*either->right);
    // Sides that agree are searched further down: in (sim OR a) OR (sim OR b) both sides hold a
    // vector predicate, yet the left one is itself mixed, so the answer is true.
    if (l != r) return true;
    return holds_mixed_or(*either->left) || holds_mixed_or(*either->right);
  }
  if (const auto* both = condition.get_if<Condition::And>()) {
    return holds_mixed_or(*both->left) || holds_mixed_or(*both->right);
  }
  if (const auto* group = condition.get_if<Condition::Group>()) {
    return holds_mixed_or(*group->inner);
  }
  // Other nodes, Not among them, are not walked, so an Or beneath a Not does not count as mixed.
  return false;
}

// Ordering by anything but similarity can lift a row that a cut by score would have dropped, so
// the candidates are then not limited to the row budget. Only the first ORDER BY key is examined;
// similarity there, or no ordering, keeps the budget.
std::uint64_t candidate_budget(const helvoql::SelectStatement& select, std::uint64_t row_budget) {
  if (select.order_by && !select.order_by->empty() &&
      !is_similarity_ordered(select.order_by->front())) {
    return kMaxRowBudget;
  }
  return row_budget;
}

// The kept point under a NOT: the negation of the threshold test.
bool not_similarity_keeps(float s, helvoql::CompareOp op, double threshold, bool higher) {
  return !similarity_threshold_holds(s, op, threshold, higher);
}

// Checks candidates one by one against the negated threshold, since the rows wanted are those a
// nearest-neighbour search would not return. Tests run in the order vector, threshold, payload,
// expiry, metadata filter, so a point that fails the threshold costs no payload read. Requires a
// WHERE clause, which is dereferenced at once.
HelvoResult<Rows> not_similarity_scan(const Collection& collection,
                                      const helvoql::SelectStatement& select,
                                      const helvoql::QueryParameters& parameters,
                                      const VectorPredicateSummary& summary, std::uint64_t c,
                                      const ExecutionOptions& options) {
  const Condition& where = *select.where_clause;
  std::optional<std::vector<std::uint64_t>> allowed;
  std::uint64_t cap = c;
  if (summary.match_predicate_count > 0) {
    auto ids = TAVLO_TRY(
        intersect_match_ids(collection, summary.graph_patterns, parameters, options.hooks));
    allowed = std::move(ids);
    // No id list means the graph patterns are tested later, on the finished rows. That test may
    // drop rows, so stopping after c rows here could leave too few.
    if (!allowed) cap = kMaxRowBudget;
  }
  auto term = TAVLO_TRY(extract_not_similarity(where, parameters));
  std::vector<std::uint64_t> candidates =
      allowed ? std::move(*allowed)
              : collection.vector_storage->read(
                    [](const std::unique_ptr<MmapStorage>& store) { return store->ids(); });
  // The count is tested before any vector is read, so an oversized scan fails early. Exactly
  // kNotSimilarityScanLimit candidates still pass.
  if (candidates.size() > kNotSimilarityScanLimit) {
    return helvo_fail(herr::Config{
        "NOT similarity() would scan " + std::to_string(candidates.size()) +
        " vectors, exceeding the server scan limit of " + std::to_string(kNotSimilarityScanLimit) +
        ". Add a more selective metadata filter or use a positive similarity() predicate "
        "(index-accelerated)."});
  }
  if (candidates.size() > 10000 && cap > 1000) {
    log_warn("NOT similarity() query scanning " + std::to_string(candidates.size()) +
             " documents with LIMIT " + std::to_string(cap) +
             ". Consider using a smaller LIMIT for better performance.");
  }
  std::optional<helvodb::Condition> filter;
  // The vector predicates are taken out because the threshold test covers them. When nothing else
  // remains there is no filter, and the payload is then read only for the expiry test and the
  // result row.
  if (auto stripped = helvoql::strip_vector_predicates(where)) {
    filter = to_filter_condition(*stripped);
  }
  const DistanceMetric metric = collection.metric();
  const bool higher = higher_score_is_better(metric);
  const JsonValue null_payload;
  Rows rows;
  for (const std::uint64_t id : candidates) {
    // The scan ends at the cap, so the rows are the first matches in candidate order and not the
    // best scoring ones.
    if (rows.size() >= cap) break;
    auto vector = read_vector_field(collection, id, term.field);
    if (!vector) {
      log_warn("failed to retrieve vector field; point skipped",
               {{"point_id", std::to_string(id)},
                {"field", term.field},
                {"error", vector.error().message()}});
      continue;
    }
    // A point without the field is passed over silently, while a failed read above is logged
    // before it is skipped.
    if (!*vector) continue;
    float s = 0.0F;
    // The distance needs two vectors of equal length. With an empty or differently sized stored
    // vector s stays 0 and goes through the threshold test as such.
    if (!(*vector)->empty() && (*vector)->size() == term.vector.size()) {
      s = simd_distance(metric, **vector, term.vector);
    }
    if (!not_similarity_keeps(s, term.op, term.threshold, higher)) continue;
    std::optional<JsonValue> payload;
    {
      auto read = collection.payload_storage->read(
          [&](const std::unique_ptr<LogPayloadStorage>& store) { return store->retrieve(id); });
      // A failed payload read counts as no payload; the filter below then sees a null value.
      if (read && *read) payload = std::move(**read);
    }
    if (payload && point_expired(&*payload, collection.now_seconds())) continue;
    if (filter && !filter->matches(payload ? *payload : null_payload)) continue;
    SearchResult row;
    row.point.id = id;
    // The score is already computed, so the vector can be moved out. When the query used another
    // field, the row still carries the one called "vector", read separately.
    if (term.field == "vector") {
      row.point.vector = std::move(**vector);
    } else if (auto stored = read_vector_field(collection, id, "vector"); stored && *stored) {
      row.point.vector = std::move(**stored);
    }
    row.point.payload = std::move(payload);
    row.score = s;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Combines two optional conditions with And, where an absent side imposes nothing. Left stays
// left, which keeps the order of the query text.
std::optional<Condition> joined(std::optional<Condition> left, std::optional<Condition> right) {
  if (!left) return right;
  if (!right) return left;
  return Condition::and_of(std::move(*left), std::move(*right));
}

// Answers a vector predicate OR a metadata filter by running both sides separately and merging
// them by point id. split_vector_condition supplies the two sides and the condition that applies
// to both. Requires a WHERE clause.
HelvoResult<Rows> union_path(const Collection& collection, const helvoql::SelectStatement& select,
                             const helvoql::QueryParameters& parameters, std::uint64_t c) {
  const SplitCondition split = split_vector_condition(*select.where_clause);
  std::optional<helvodb::Condition> and_filter;
  if (split.and_filter) and_filter = to_filter_condition(*split.and_filter);
  std::vector<std::uint64_t> order;
  std::unordered_map<std::uint64_t, SearchResult> by_id;
  // Keeps one row per id and remembers the order of first arrival. Vector hits are added first and
  // filter hits do not replace them, so a point found by both keeps its similarity score: id 7 at
  // 0.83 from the vector side stays at 0.83 when the filter finds it again.
  const auto add = [&](SearchResult row, bool replace) {
    const std::uint64_t id = row.point.id;
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      order.push_back(id);
      by_id.emplace(id, std::move(row));
    } else if (replace) {
      it->second = std::move(row);
    }
  };
  if (split.vector_part) {
    const auto terms =
        TAVLO_TRY(helvoql::collect_similarity_conditions(*split.vector_part, parameters));
    if (!terms.empty()) {
      // Fetches more than c because the thresholds and the filter below remove rows. With c = 10
      // the search asks for 100 hits, unless kMaxRowBudget is lower, and the similarity filter is
      // given 20 as its limit.
      const std::size_t n = std::min<std::uint64_t>(saturating_mul(10, c), kMaxRowBudget);
      Rows rows = TAVLO_TRY(collection.search(terms.front().vector, n));
      const std::size_t keep = saturating_mul(2, c);
      // Only the first term drives the index search. The terms then narrow the same rows in turn,
      // so a row must pass them all.
      for (const auto& term : terms) {
        rows = filter_by_similarity(collection, std::move(rows), term.field, term.vector,
                                    term.threshold, term.op, keep);
      }
      const JsonValue null_payload;
      for (SearchResult& row : rows) {
        // The search above was not given the AND condition, so it is applied to its rows here; the
        // filter side below carries it inside its own condition.
        if (and_filter &&
            !and_filter->matches(row.point.payload ? *row.point.payload : null_payload)) {
          continue;
        }
        add(std::move(row), true);
      }
    }
  }
  if (split.or_filter) {
    const Condition side = split.and_filter ? Condition::and_of(*split.or_filter, *split.and_filter)
                                            : *split.or_filter;
    // The filter side is a planned filtered scan, in an equality index's order where that pays.
    const auto compiled = to_filter_condition(side);
    // facts is given the address of side, so side has to stay alive and unchanged until the scan
    // order has been taken.
    CollectionCandidateFacts facts(collection, &side);
    const helvoql::SelectPlan::Candidates node =
        helvoql::plan_filtered_scan(collection_stats_for_planner(collection), side, c, facts);
    ScanResult scanned = scan_filtered_points(collection, compiled, c, facts.scan_order(node));
    for (SearchResult& row : scanned.rows) add(std::move(row), false);
  }
  Rows rows;
  rows.reserve(order.size());
  // Each id stands in order once, so moving its row out of the map happens once.
  for (const std::uint64_t id : order) rows.push_back(std::move(by_id.at(id)));
  // Best first in the metric's direction, so the nearest vector hits survive the cut.
  sort_rows_best_first(rows, collection.metric());
  if (rows.size() > c) rows.resize(c);
  return rows;
}

// Reads the strategy name without regard to letter case. Any name other than average or maximum,
// including an empty one, means reciprocal rank fusion with k from the parameters, or 60.
FusionStrategy fused_strategy(const helvoql::FusionConfig& config) {
  std::string name = config.strategy;
  std::ranges::transform(name, name.begin(),
                         [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (name == "average") return fusion::Average{};
  if (name == "maximum") return fusion::Maximum{};
  std::uint32_t k = 60;
  if (auto it = config.params.find("k"); it != config.params.end()) {
    // Casting a double outside the target range is undefined, hence the clamp first and the
    // separate NaN test. A k of -5 becomes 0, 60.9 becomes 60 and 1e12 becomes 4294967295.
    const double v = std::clamp(it->second, 0.0, 4294967295.0);
    k = std::isnan(v) ? 0 : static_cast<std::uint32_t>(v);
  }
  return fusion::Rrf{k};
}

std::string four_decimals(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", v);
  return text;
}

// Maps the query's fusion clause to a strategy, with weights of 0.5 each and k = 60 where it gives
// none. Unusable weights do not fail the query: they are logged and plain RRF with k = 60 is used,
// even if the clause names another k.
FusionStrategy hybrid_strategy(const std::optional<helvoql::FusionClause>& clause) {
  using S = helvoql::FusionClauseStrategy;
  if (!clause) return fusion::Rrf{60};
  switch (clause->strategy) {
    case S::Rrf:
      return fusion::Rrf{clause->k.value_or(60)};
    case S::Weighted: {
      const float d = clause->dense_weight.value_or(0.5F);
      const float s = clause->sparse_weight.value_or(0.5F);
      const float k = clause->k ? static_cast<float>(*clause->k) : 60.0F;
      std::optional<std::string> error;
      if (d < 0.0F) {
        error = "Weights must be non-negative, got " + four_decimals(d);
      } else if (s < 0.0F) {
        error = "Weights must be non-negative, got " + four_decimals(s);
      } else if (k <= 0.0F) {
        error = "Weights must be non-negative, got " + four_decimals(k);
      }
      if (error) {
        log_warn("Weighted RRF fusion strategy invalid; falling back to RRF",
                 {{"dense_weight", four_decimals(d)},
                  {"sparse_weight", four_decimals(s)},
                  {"k", four_decimals(k)},
                  {"error", *error}});
        return fusion::Rrf{60};
      }
      return fusion::WeightedRrf{{d, s}, k};
    }
    case S::Maximum:
      return fusion::Maximum{};
    case S::Rsf: {
      const float d = clause->dense_weight.value_or(0.5F);
      const float s = clause->sparse_weight.value_or(0.5F);
      std::optional<std::string> error;
      // The weights must add up to 1 within 0.001: 0.3333 and 0.6666 pass, 0.7 and 0.2 fall back
      // to RRF. The sign tests come first, so -0.5 and 1.5 are refused although they sum to 1.
      if (d < 0.0F) {
        error = "Weights must be non-negative, got " + four_decimals(d);
      } else if (s < 0.0F) {
        error = "Weights must be non-negative, got " + four_decimals(s);
      } else if (std::fabs(d + s - 1.0F) > 0.001F) {
        error = "Weights must sum to 1.0, got " + four_decimals(d + s);
      }
      if (error) {
        log_warn("RSF fusion strategy invalid; falling back to RRF",
                 {{"dense_weight", four_decimals(d)},
                  {"sparse_weight", four_decimals(s)},
                  {"error", *error}});
        return fusion::Rrf{60};
      }
      return fusion::RelativeScore{d, s};
    }
    case S::Average:
      return fusion::Average{};
  }
  // Reached only for an enum value outside the listed cases.
  return fusion::Rrf{60};
}

// The part of WHERE that can be tested on a payload. Nothing comes back for a missing clause or
// one made of vector predicates alone, and callers take that as no filtering.
std::optional<helvodb::Condition> metadata_filter_of(const Condition* where) {
  if (where == nullptr) return std::nullopt;
  auto stripped = helvoql::strip_vector_predicates(*where);
  if (!stripped) return std::nullopt;
  return to_filter_condition(*stripped);
}

std::string index_label(const std::string& name) { return name.empty() ? "<default>" : name; }

// The sparse branch of a hybrid search: an empty list when the index does not exist.
RankedList sparse_branch(const Collection& collection, const SparseVector& query,
                         const std::string& name, std::size_t c, const helvodb::Condition* filter) {
  RankedList out;
  const JsonValue null_payload;
  // Taken before the index is read and held for the whole search, because accept reads payloads
  // through get() while the search runs. Without a filter no payload is read, so the lock object
  // stays empty.
  auto payload_lock = filter != nullptr ? collection.payload_storage->lock_shared()
                                        : std::shared_lock<std::shared_mutex>{};
  collection.sparse_indexes->read([&](const auto& map) {
    const auto it = map.find(name);
    if (it == map.end()) return;
    const SparseIndex& index = *it->second;
    if (filter == nullptr) {
      for (const auto& hit : sparse_search(index, query, c))
        out.push_back({hit.point_id, hit.score});
      return;
    }
    // The hit count is a parameter so that filtered_sparse_search decides how many hits to
    // request, since accept may reject some of them.
    const auto search = [&](std::size_t k) {
      std::vector<helvoql::ScoredId> hits;
      for (const auto& hit : sparse_search(index, query, k))
        hits.push_back({hit.point_id, hit.score});
      return hits;
    };
    const auto accept = [&](std::uint64_t id) {
      auto read = collection.payload_storage->get()->retrieve(id);
      return filter->matches(read && *read ? **read : null_payload);
    };
    for (const auto& hit : helvoql::filtered_sparse_search(search, c, accept)) {
      out.push_back({hit.id, hit.score});
    }
  });
  return out;
}

// The sparse search alone, or with `hybrid` fused with the dense NEAR beside it.
HelvoResult<Rows> sparse_and_hybrid(const Collection& collection,
                                    const helvoql::SelectStatement& select,
                                    const helvoql::QueryParameters& parameters,
                                    const VectorPredicateSummary& summary, std::uint64_t row_budget,
                                    bool hybrid, const ExecutionOptions& options) {
  const Condition* where = select.where_clause ? &*select.where_clause : nullptr;
  // When the graph patterns can be resolved to point ids up front, the sparse search is confined
  // to those ids and the row budget can stay small. This holds only for a plain sparse search with
  // no similarity condition beside it and no hit from find_match_query.
  if (summary.match_predicate_count > 0 && !hybrid && where != nullptr &&
      summary.similarity_condition_count == 0 && !helvoql::find_match_query(*where)) {
    auto ids = TAVLO_TRY(
        intersect_match_ids(collection, summary.graph_patterns, parameters, options.hooks));
    if (ids) {
      return execute_sparse_search(collection, *summary.sparse, parameters, where, row_budget,
                                   &*ids);
    }
  }
  // Graph patterns not settled above are tested on the rows by run_similarity, which may discard
  // many, so the search must not stop at the row budget.
  const std::size_t k = summary.match_predicate_count > 0 ? kMaxRowBudget : row_budget;
  if (!hybrid) {
    return execute_sparse_search(collection, *summary.sparse, parameters, where, k, nullptr);
  }
  const FusionStrategy strategy = hybrid_strategy(select.fusion_clause);
  auto query = TAVLO_TRY(resolve_sparse_vector_param(summary.sparse->vector, parameters));
  // Each branch fetches more than k so that a point ranked low in one list can still rise by
  // fusion. k = 5 gives max(10, 15) = 15 and k = 20 gives max(40, 30) = 40; saturating arithmetic
  // keeps a huge k from wrapping.
  const std::size_t c = std::max(saturating_mul(2, k), saturating_add(k, 10));
  const std::optional<helvodb::Condition> filter = metadata_filter_of(where);
  const std::string name = summary.sparse->index_name.value_or("");
  HelvoResult<RankedList> dense = RankedList{};
  RankedList sparse;
  // Job 0 is the dense search and job 1 the sparse one. They write to different variables, so they
  // need no lock between them. The lambda cannot return an error, so a dense failure is stored in
  // dense and examined after both jobs are done.
  index_parallel_for(2, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t job = begin; job < end; ++job) {
      if (job == 1) {
        sparse = sparse_branch(collection, query, name, c, filter ? &*filter : nullptr);
        continue;
      }
      RankedList list;
      if (filter) {
        // With a filter the dense search applies it while collecting, which keeps c matching hits
        // within reach; without one, ids and scores are enough because rows are built at the end.
        auto rows = filtered_vector_search(collection, *summary.dense_vector, c, Filter{*filter});
        if (!rows) {
          dense = helvo_fail(std::move(rows.error()));
          continue;
        }
        for (const SearchResult& row : *rows) list.push_back({row.point.id, row.score});
      } else {
        auto hits = collection.search_ids(*summary.dense_vector, c);
        if (!hits) {
          dense = helvo_fail(std::move(hits.error()));
          continue;
        }
        for (const ScoredPoint& hit : *hits) list.push_back({hit.id, hit.score});
      }
      dense = std::move(list);
    }
  });
  if (!dense) return helvo_fail(std::move(dense.error()));
  RankedList chosen;
  // Fusion needs two lists. If one is empty, the other passes through with its own scores instead
  // of fused ones, and two empty lists give an empty result.
  if (!dense->empty() && !sparse.empty()) {
    auto fused = TAVLO_TRY(fuse_two_lists(strategy, std::move(*dense), std::move(sparse)));
    chosen = std::move(fused);
  } else if (!dense->empty()) {
    chosen = std::move(*dense);
  } else {
    chosen = std::move(sparse);
  }
  std::vector<ScoredPoint> hits;
  hits.reserve(chosen.size());
  for (const RankedHit& h : chosen) hits.push_back({h.id, h.score});
  return materialize_rows(collection, hits, k);
}

// Dispatches on the path chosen by the caller. The summary must fit that path: sparse is
// dereferenced for Sparse and Hybrid, dense_vector for Hybrid and fused_vectors for Fused, while
// NotSimilarity and Union need a WHERE clause.
HelvoResult<Rows> run_similarity(const Collection& collection,
                                 const helvoql::SelectStatement& select,
                                 const helvoql::QueryParameters& parameters,
                                 const VectorPredicateSummary& summary, std::uint64_t row_budget,
                                 helvoql::SimilarityPath path, QueryContext& context,
                                 const ExecutionOptions& options, const DistinctStep& distinct) {
  const bool recheck = summary.match_predicate_count > 0 && select.where_clause.has_value();
  // Graph patterns are checked on the rows.
  const auto rechecked = [&](Rows rows) -> HelvoResult<Rows> {
    if (!recheck) return rows;
    // The cache lives for one pass over the rows, so nothing in it outlasts this query.
    EvaluationCache cache;
    const WhereEnvironment environment =
        where_environment_for(collection, options.hooks.match_pattern, parameters);
    return filter_rows_by_where(std::move(rows), *select.where_clause, parameters, environment,
                                cache);
  };
  const auto guard_and_finish = [&](Rows rows) -> HelvoResult<Rows> {
    // The guard sees the row count before the rows are finished. The null context goes with that,
    // since these paths have already made the check themselves.
    TAVLO_TRY(check_query_guard(collection, context, rows.size()));
    return finish_vector_rows(collection, select, parameters, std::move(rows), nullptr, distinct);
  };
  switch (path) {
    case helvoql::SimilarityPath::NotSimilarity:
    case helvoql::SimilarityPath::Union: {
      // Only these two paths widen their budget for a foreign ORDER BY; the others below work from
      // row_budget.
      const std::uint64_t c = candidate_budget(select, row_budget);
      Rows rows =
          TAVLO_TRY(path == helvoql::SimilarityPath::NotSimilarity
                        ? not_similarity_scan(collection, select, parameters, summary, c, options)
                        : union_path(collection, select, parameters, c));
      rows = TAVLO_TRY(rechecked(std::move(rows)));
      // The context is passed on here instead of checking the guard first, unlike
      // guard_and_finish.
      return finish_vector_rows(collection, select, parameters, std::move(rows), &context,
                                distinct);
    }
    case helvoql::SimilarityPath::Sparse:
    case helvoql::SimilarityPath::Hybrid: {
      Rows rows = TAVLO_TRY(sparse_and_hybrid(collection, select, parameters, summary, row_budget,
                                              path == helvoql::SimilarityPath::Hybrid, options));
      return guard_and_finish(TAVLO_TRY(rechecked(std::move(rows))));
    }
    case helvoql::SimilarityPath::Fused: {
      const FusionStrategy strategy =
          fused_strategy(summary.fused_config.value_or(helvoql::FusionConfig{}));
      // The filter is handed to the search itself, so the row budget counts points that already
      // match it.
      const std::optional<helvodb::Condition> filter =
          summary.filter ? std::optional(to_filter_condition(*summary.filter)) : std::nullopt;
      Rows rows = TAVLO_TRY(collection.multi_query_search(*summary.fused_vectors, row_budget,
                                                          strategy, filter ? &*filter : nullptr));
      return guard_and_finish(std::move(rows));
    }
  }
  return Rows{};
}

}  // namespace

// Breaks a WHERE into a vector part, a filter ORed with it and a filter ANDed to both. For ((sim
// OR a) AND b) AND c the result is vector part sim, or_filter a and and_filter b AND c. The parts
// are copies, so they do not depend on the lifetime of the input.
SplitCondition split_vector_condition(const Condition& condition) {
  if (const auto* group = condition.get_if<Condition::Group>()) {
    return split_vector_condition(*group->inner);
  }
  SplitCondition out;
  // Without a vector predicate the whole condition becomes the OR side, so union_path runs just
  // its filtered scan.
  if (!holds_vector(condition)) {
    out.or_filter = condition;
    return out;
  }
  if (const auto* either = condition.get_if<Condition::Or>()) {
    const bool l = holds_vector(*either->left);
    const bool r = holds_vector(*either->right);
    if (l && !r) {
      out.vector_part = *either->left;
      out.or_filter = *either->right;
    } else if (r && !l) {
      out.vector_part = *either->right;
      out.or_filter = *either->left;
    } else {
      // Both sides hold vector predicates here, so there is no pure filter to split off and the Or
      // stays whole.
      out.vector_part = condition;
    }
    return out;
  }
  if (const auto* both = condition.get_if<Condition::And>()) {
    const bool l = holds_mixed_or(*both->left);
    const bool r = holds_mixed_or(*both->right);
    // Splitting works only if exactly one side contains a mixed Or. That side is split by
    // recursion and the other joins the AND filter, on the left or right as written. With none or
    // two the condition is kept whole as the vector part.
    if (l != r) {
      const Condition& mixed = l ? *both->left : *both->right;
      const Condition& other = l ? *both->right : *both->left;
      out = split_vector_condition(mixed);
      out.and_filter =
          l ? joined(std::move(out.and_filter), other) : joined(other, std::move(out.and_filter));
      return out;
    }
    out.vector_part = condition;
    return out;
  }
  out.vector_part = condition;
  return out;
}

HelvoResult<Rows> execute_similarity_query(const Collection& collection,
                                           const helvoql::SelectStatement& select,
                                           const helvoql::QueryParameters& parameters,
                                           const VectorPredicateSummary& summary,
                                           std::uint64_t row_budget, helvoql::SimilarityPath path,
                                           QueryContext& context, const ExecutionOptions& options,
                                           const DistinctStep& distinct) {
  // Errors from every path come back through this one call, so a failed query is recorded once.
  auto result = run_similarity(collection, select, parameters, summary, row_budget, path, context,
                               options, distinct);
  if (!result) record_query_failure(collection);
  return result;
}

namespace {

HelvoError sparse_error(std::string text) { return herr::Query{std::move(text)}; }

// Decimal digits with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_index_key(std::string_view key) {
  // from_chars does not accept a plus sign, so one is removed here. A second one, as in "++7",
  // fails the digit test, as do signs, spaces and a lone "+".
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  for (const char ch : key) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  // Parsing into 64 bits lets 4294967296 be read and then refused by the range test. Longer digit
  // strings that overflow 64 bits are caught by the error code. Leading zeros are accepted, so
  // "007" is 7.
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc{} || end != key.data() + key.size() ||
      v > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Gives strictly ascending indices without duplicates or zero weights. Equal indices are summed:
// (5, 1.0), (2, 0.5), (5, -1.0), (2, 0.25) becomes index 2 with 0.75, and 5 vanishes because its
// weights cancel. The stable sort keeps the summing order of the input, which matters for float
// rounding.
SparseVector normalise_pairs(std::vector<std::pair<std::uint32_t, float>> pairs) {
  std::ranges::stable_sort(pairs, {}, &std::pair<std::uint32_t, float>::first);
  SparseVector out;
  for (std::size_t i = 0; i < pairs.size();) {
    float sum = 0.0F;
    std::size_t j = i;
    for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) sum += pairs[j].second;
    if (sum != 0.0F) {
      out.indices.push_back(pairs[i].first);
      out.values.push_back(sum);
    }
    i = j;
  }
  return out;
}

}  // namespace

// A literal is passed on as written, while a parameter is validated and normalised. The parameter
// may be an object with indices and values arrays or a map from index to weight; an empty one
// gives an empty vector.
HelvoResult<SparseVector> resolve_sparse_vector_param(const helvoql::SparseVectorExpr& vector,
                                                      const helvoql::QueryParameters& parameters) {
  if (const auto* literal = vector.get_if<helvoql::SparseVectorExpr::Literal>()) {
    return SparseVector{literal->vector.indices, literal->vector.values};
  }
  const std::string& name = std::get<helvoql::SparseVectorExpr::Parameter>(vector.node).name;
  const JsonValue* value = parameters.find(name);
  if (value == nullptr)
    return helvo_fail(sparse_error("Missing sparse vector parameter: $" + name));
  if (!value->is_object()) {
    return helvo_fail(sparse_error("Invalid sparse vector parameter $" + name +
                                   ": expected object with indices/values or {index: weight} map"));
  }
  const JsonObject& object = value->as_object();
  std::vector<std::pair<std::uint32_t, float>> pairs;
  const JsonValue* indices = object.find("indices");
  const JsonValue* values = object.find("values");
  // Both keys must be present to choose the array form. With only one of them the object is read
  // as a map, where "indices" or "values" fails as an index key.
  if (indices != nullptr && values != nullptr) {
    if (!indices->is_array()) {
      return helvo_fail(sparse_error("Invalid sparse vector parameter $" + name +
                                     ".indices: expected an array of integers"));
    }
    if (!values->is_array()) {
      return helvo_fail(sparse_error("Invalid sparse vector parameter $" + name +
                                     ".values: expected an array of numbers"));
    }
    std::vector<std::uint32_t> ids;
    for (const JsonValue& item : indices->as_array()) {
      // The stored type is tested, not just the value, so negative numbers and fractions are
      // refused instead of being rounded to an index.
      if (item.type() != JsonValue::Type::unsigned_integer ||
          item.as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
        return helvo_fail(sparse_error("Invalid sparse vector parameter $" + name +
                                       ".indices: expected integers in 0..4294967295"));
      }
      ids.push_back(static_cast<std::uint32_t>(item.as_unsigned()));
    }
    std::vector<float> weights;
    for (const JsonValue& item : values->as_array()) {
      if (!item.is_number()) {
        return helvo_fail(
            sparse_error("Invalid sparse vector parameter $" + name + ".values: expected numbers"));
      }
      weights.push_back(static_cast<float>(item.number_as_double()));
    }
    // The pairing loop below indexes weights by the position in ids, so the lengths have to agree
    // first.
    if (ids.size() != weights.size()) {
      return helvo_fail(sparse_error("Sparse vector parameter $" + name +
                                     ": indices and values must have equal length"));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) pairs.emplace_back(ids[i], weights[i]);
    return normalise_pairs(std::move(pairs));
  }
  // Distinct keys can name the same index, such as "7" and "+7"; normalise_pairs then adds their
  // weights.
  for (const auto& [key, weight] : object) {
    auto index = parse_index_key(key);
    if (!index) {
      return helvo_fail(sparse_error("Invalid sparse vector parameter $" + name + ": key '" + key +
                                     "' is not a valid u32 index"));
    }
    if (!weight.is_number()) {
      return helvo_fail(sparse_error("Invalid sparse vector parameter $" + name +
                                     ": value for key '" + key + "' is not a number"));
    }
    pairs.emplace_back(*index, static_cast<float>(weight.number_as_double()));
  }
  return normalise_pairs(std::move(pairs));
}

// Returns at most k sparse hits as rows, filtered by the metadata part of WHERE and by allowed. A
// null allowed means no restriction, an empty list lets nothing through, and the list must be
// sorted ascending because it is searched by bisection. Unlike sparse_branch, a missing index is
// an error here.
HelvoResult<Rows> execute_sparse_search(const Collection& collection,
                                        const helvoql::SparseVectorSearch& search,
                                        const helvoql::QueryParameters& parameters,
                                        const helvoql::Condition* where, std::size_t k,
                                        const std::vector<std::uint64_t>* allowed) {
  auto query = TAVLO_TRY(resolve_sparse_vector_param(search.vector, parameters));
  const std::string name = search.index_name.value_or("");
  const std::optional<helvodb::Condition> filter = metadata_filter_of(where);
  std::vector<ScoredPoint> hits;
  // The callback under the index read cannot return the error itself, so this flag tells a missing
  // index from one without hits.
  bool found = false;
  {
    auto payload_lock =
        filter ? collection.payload_storage->lock_shared() : std::shared_lock<std::shared_mutex>{};
    const JsonValue null_payload;
    collection.sparse_indexes->read([&](const auto& map) {
      const auto it = map.find(name);
      if (it == map.end()) return;
      found = true;
      const SparseIndex& index = *it->second;
      // Without a filter or id list the top k hits are final, so the filtered search is skipped.
      if (!filter && allowed == nullptr) {
        for (const auto& hit : sparse_search(index, query, k)) {
          hits.push_back({hit.point_id, hit.score});
        }
        return;
      }
      const auto top = [&](std::size_t n) {
        std::vector<helvoql::ScoredId> out;
        for (const auto& hit : sparse_search(index, query, n)) {
          out.push_back({hit.point_id, hit.score});
        }
        return out;
      };
      const auto accept = [&](std::uint64_t id) {
        // The id test comes first because it is cheap and spares a payload read for points outside
        // the list.
        if (allowed != nullptr && !std::ranges::binary_search(*allowed, id)) return false;
        if (!filter) return true;
        auto read = collection.payload_storage->get()->retrieve(id);
        return filter->matches(read && *read ? **read : null_payload);
      };
      for (const auto& hit : helvoql::filtered_sparse_search(top, k, accept)) {
        hits.push_back({hit.id, hit.score});
      }
    });
  }
  if (!found) {
    return helvo_fail(herr::Config{"Sparse index '" + index_label(name) + "' not found"});
  }
  // The block above has ended, so the payload lock is already released when the rows are built.
  return materialize_rows(collection, hits, k);
}

}  // namespace helvodb::exec
