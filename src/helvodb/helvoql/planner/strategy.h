#pragma once
// The choice of how a filtered vector search runs (the one place a SELECT's strategy is chosen),
// and the selectivity estimate with the method EXPLAIN names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "helvodb/core/options.h"
#include "helvodb/filter/statistics.h"
#include "helvodb/helvoql/ast/plan.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/planner/estimates.h"

namespace helvodb::helvoql {

// How a filtered vector search runs: VectorFirst searches the index and filters an over-fetched
// candidate list, GraphFirst filters first and searches the survivors, Parallel runs both sides
// and joins them.
enum class ExecutionStrategy : std::uint8_t { VectorFirst, GraphFirst, Parallel };
// "VectorFirst", "GraphFirst", "Parallel": the log and EXPLAIN text.
std::string_view execution_strategy_name(ExecutionStrategy strategy);

// The one over-fetch rule: 1 / selectivity with the selectivity held to [0.001, 1] and the
// factor to [low, high]; an unknown (NaN) selectivity over-fetches by `high`.
double over_fetch_factor(double selectivity, double low = 1.0, double high = 64.0);
// The factor as a candidate multiple: rounded up, at least 1.
std::uint64_t over_fetch_multiple(double selectivity, double low, double high);
// The candidates of each list a filter applies to after the search, where no statistics price
// the filter (a text search's filter, the two lists of a dense-and-text hybrid, the filtered
// lists of a multi-query search): max(4k, k + 10), both saturating.
std::size_t overfetch_count(std::size_t k);
// The candidates an exactly reranked search asks the index for: max(4k, k + 32), saturating.
std::size_t rerank_candidate_count(std::size_t k);
// Candidates per vector of a multi-query search: 20k up to k 10, 10k to 50, 5k to 100, else 2k
// (saturating).
std::size_t multi_query_candidate_count(std::size_t k);
// The index candidates of a filtered search that has no plan of its own (a search command's
// filter, a hybrid or graph-restricted branch): k times the over-fetch of the filter's
// selectivity (none: 1) within [1, 1000], at least k + 10, at most `cap`; `cap` when k is
// above it.
std::uint64_t filtered_search_candidates(const CollectionStats& stats, const Condition* filter,
                                         std::uint64_t k, std::uint64_t cap);

// The planner's choice for a SELECT with a vector search: the strategy and its over-fetch.
// Without a metadata filter, VectorFirst with no over-fetch. Ordered by similarity(), always
// VectorFirst, over-fetching within [2, 10]. Otherwise by the three costs: VectorFirst
// over-fetching within [1, 64], GraphFirst with none, Parallel with 2.
struct StrategyChoice {
  ExecutionStrategy strategy = ExecutionStrategy::VectorFirst;
  std::uint64_t over_fetch = 1;
  double selectivity = 1.0;  // of the metadata filter; 1 without one
  bool operator==(const StrategyChoice&) const = default;
};
StrategyChoice choose_select_strategy(const CollectionStats& stats, const Condition* metadata,
                                      bool similarity_ordered, std::uint64_t k);

// How a filtered vector search walks the index. At the default quality: the allowed ids'
// candidates when the secondary indexes name them, else the over-fetched search. At a quality
// of the statement's: the over-fetched search without allowed ids; every allowed id scored
// exactly when they are at most 1 % of the indexed vectors, the index is empty or the quality
// is Perfect (which promises the exact answer); the over-fetched search above 80 %; else the
// graph walk restricted to them.
FilteredWalk choose_filtered_walk(const SearchParams& params, std::optional<std::uint64_t> allowed,
                                  std::uint64_t indexed);

// The candidate paths of a SELECT without a vector search decide here too. Whether fetching
// `ids` points the secondary indexes name is no dearer than the scan that finds k rows of the
// condition: at most 1000 ids always; without a condition at most max(50k, 1000); else by the
// one row price of each, the scan reading k / selectivity rows (selectivity held to
// [1 / points, 1]). An empty collection fetches.
bool index_fetch_pays(const CollectionStats& stats, std::uint64_t ids, std::uint64_t k,
                      const Condition* condition);

// Whether the column-store mirror's lookup pays for a filter without a vector search: its pass
// over every cell of the column (each at the index-entry rate, relative to a row's page) and
// the fetch of the rows it names (at most k of selectivity x points) against the scan that
// reads k / selectivity rows to find k. A LIMIT 10 over a common value scans a hundred rows; a
// large LIMIT or a rare value asks the mirror.
bool mirror_lookup_pays(const CollectionStats& stats, std::uint64_t k, const Condition& condition);

// Whether a secondary index's key order may answer an ORDER BY on its field: the collection
// holds at most 100000 points (checked first, before any statistics are read).
bool ordered_walk_fits(std::uint64_t points);
// Whether walking that order for `ORDER BY field ... WHERE ...` pays: the WHERE keeps at least a
// tenth of the points (a walk past rows the filter drops costs more than a scan and a sort).
bool ordered_walk_pays(const CollectionStats& stats, const Condition& where);

struct StrategyCosts {
  double c0 = 0;
  double c1 = 0;
  double c2 = 0;
};
StrategyCosts strategy_costs(const CollectionStats& stats, const Condition& filter,
                             std::uint64_t k);
// Parallel (C2) only when C2 is strictly below the cheaper of C0 and C1; GraphFirst (C1) when
// C1 < C0; else VectorFirst (C0). Costs are compared as a total order, so a NaN never wins by
// being unordered.
ExecutionStrategy choose_from_costs(const StrategyCosts& costs);
// VectorFirst without a filter.
ExecutionStrategy choose_execution_strategy(const CollectionStats& stats, const Condition* filter,
                                            std::uint64_t k);

enum class EstimationMethod : std::uint8_t { Histogram, Cardinality, Heuristic };
std::string_view estimation_method_name(EstimationMethod method);  // "histogram", ...

struct SelectivityEstimate {
  EstimationMethod method = EstimationMethod::Heuristic;
  double selectivity = 1.0;
};
// The selectivity of `estimate_selectivity` with how it was reached.
SelectivityEstimate estimate_selectivity_with_method(const CostEstimator& estimator,
                                                     const Condition& condition);

// The (page, CPU) cost of one EXPLAIN plan node, each factor taken relative to its default; a
// Sequence sums its steps. Never fails.
CostPair estimate_plan_node_cost(const CostEstimator& estimator, const PlanNode& node);

// Whether usable distinct counts exist for the field.
bool field_has_statistics(const CollectionStats& stats, std::string_view field);

}  // namespace helvodb::helvoql
