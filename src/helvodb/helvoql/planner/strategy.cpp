/*
 * Turns collection statistics into planning decisions: which side of a filtered vector search goes
 * first, how many candidates to over-fetch, when an index, mirror or ordered walk beats a scan,
 * and what a plan step costs. Most of these take a selectivity from estimate_selectivity and bound
 * it before dividing by it. For a SELECT, choose_select_strategy gets three costs from
 * strategy_costs, lets choose_from_costs pick the cheapest, and sizes the over-fetch to match. The
 * functions keep no state, so the same statistics and arguments lead to the same choice.
 */
#include "helvodb/helvoql/planner/strategy.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <variant>

#include "helvodb/core/saturating.h"

namespace helvodb::helvoql {

namespace {

// Booleans count as numbers here, so a comparison with true or false can be labelled Histogram.
bool is_numeric(const Value& v) {
  return v.get_if<Value::Integer>() || v.get_if<Value::UnsignedInteger>() ||
         v.get_if<Value::Float>() || v.get_if<Value::Boolean>();
}

// A total order, unlike the < operator: a positive NaN sorts above infinity, so an unknown cost
// loses to a known one instead of making the comparison meaningless.
bool less(double a, double b) { return std::strong_order(a, b) == std::strong_ordering::less; }

// Relies on the enumerators' numeric order, the larger value being the weaker method; reordering
// the enum changes the result.
EstimationMethod weaker(EstimationMethod a, EstimationMethod b) {
  return static_cast<EstimationMethod>(std::max(static_cast<int>(a), static_cast<int>(b)));
}

// Derives the label from the condition and the statistics present, without asking
// estimate_selectivity, so a change to how selectivity is computed is not reflected here by
// itself.
EstimationMethod method_of(const CostEstimator& estimator, const Condition& condition) {
  const CollectionStats& stats = estimator.stats();
  switch (condition.kind()) {
    case Condition::Kind::Comparison: {
      const auto& c = std::get<Comparison>(condition.node);
      if (is_numeric(c.value) && field_histogram(stats, c.column)) {
        return EstimationMethod::Histogram;
      }
      // A parameter has no value yet to look up, so it is Heuristic even when the column has
      // statistics.
      if (c.value.get_if<Value::Parameter>()) return EstimationMethod::Heuristic;
      return field_has_statistics(stats, c.column) ? EstimationMethod::Cardinality
                                                   : EstimationMethod::Heuristic;
    }
    case Condition::Kind::In: {
      const auto& c = std::get<InCondition>(condition.node);
      // One numeric value is enough for the list to count as numeric; an empty list is not numeric
      // and falls through to the cardinality test.
      const bool numeric = std::any_of(c.values.begin(), c.values.end(), is_numeric);
      if (numeric && field_histogram(stats, c.column)) return EstimationMethod::Histogram;
      return field_has_statistics(stats, c.column) ? EstimationMethod::Cardinality
                                                   : EstimationMethod::Heuristic;
    }
    case Condition::Kind::Between: {
      const auto& c = std::get<BetweenCondition>(condition.node);
      // Both bounds must be numeric, and there is no Cardinality step in between: without a
      // histogram a range is Heuristic.
      return is_numeric(c.low) && is_numeric(c.high) && field_histogram(stats, c.column)
                 ? EstimationMethod::Histogram
                 : EstimationMethod::Heuristic;
    }
    case Condition::Kind::Like: {
      const auto& c = std::get<LikeCondition>(condition.node);
      // 'abc%' qualifies as a prefix; '%abc%' and a lone '%' do not, since they start with the
      // wildcard.
      const bool prefix = !c.pattern.empty() && c.pattern.back() == '%' && c.pattern.front() != '%';
      return prefix && field_histogram(stats, c.column) ? EstimationMethod::Cardinality
                                                        : EstimationMethod::Heuristic;
    }
    case Condition::Kind::IsNull: {
      const auto& c = std::get<IsNullCondition>(condition.node);
      return stats.field_stats.contains(c.column) && stats.total_points != 0
                 ? EstimationMethod::Cardinality
                 : EstimationMethod::Heuristic;
    }
    case Condition::Kind::And: {
      const auto& both = std::get<Condition::And>(condition.node);
      // A combined estimate is only as good as its weaker half: Histogram with Heuristic gives
      // Heuristic.
      return weaker(method_of(estimator, *both.left), method_of(estimator, *both.right));
    }
    case Condition::Kind::Or: {
      const auto& either = std::get<Condition::Or>(condition.node);
      return weaker(method_of(estimator, *either.left), method_of(estimator, *either.right));
    }
    case Condition::Kind::Not:
      return method_of(estimator, *std::get<Condition::Not>(condition.node).inner);
    case Condition::Kind::Group:
      return method_of(estimator, *std::get<Condition::Group>(condition.node).inner);
    default:
      return EstimationMethod::Heuristic;
  }
}

}  // namespace

std::string_view execution_strategy_name(ExecutionStrategy strategy) {
  switch (strategy) {
    case ExecutionStrategy::VectorFirst:
      return "VectorFirst";
    case ExecutionStrategy::GraphFirst:
      return "GraphFirst";
    case ExecutionStrategy::Parallel:
      return "Parallel";
  }
  return "VectorFirst";
}

double over_fetch_factor(double selectivity, double low, double high) {
  // std::clamp would pass a NaN through, so an unknown selectivity is given the largest factor
  // here. The inner clamp below rules out division by zero and limits the quotient to 1000; low
  // must not exceed high.
  if (std::isnan(selectivity)) return high;
  return std::clamp(1.0 / std::clamp(selectivity, 0.001, 1.0), low, high);
}

std::uint64_t over_fetch_multiple(double selectivity, double low, double high) {
  const double up = std::ceil(over_fetch_factor(selectivity, low, high));
  // Keeps the result at one or more, which the division by the multiple in
  // filtered_search_candidates needs, and keeps NaN out of the integer cast.
  if (std::isnan(up) || up < 1.0) return 1;
  return static_cast<std::uint64_t>(up);
}

std::uint64_t filtered_search_candidates(const CollectionStats& stats, const Condition* filter,
                                         std::uint64_t k, std::uint64_t cap) {
  const double selectivity =
      filter == nullptr ? 1.0 : estimate_selectivity(CostEstimator::for_planner(stats), *filter);
  const std::uint64_t multiple = over_fetch_multiple(selectivity, 1.0, 1000.0);
  // Testing k against cap / multiple first keeps k * multiple from overflowing. With k = 3 and
  // selectivity 0.25 the multiple is 4, and max(12, 13) gives 13. For a cap below 10, cap - 10
  // wraps to a huge number, so k + 10 is taken and the final min brings it back to cap.
  const std::uint64_t wanted =
      k > cap / multiple ? cap : std::max(k * multiple, k > cap - 10 ? cap : k + 10);
  return std::min(wanted, cap);
}

namespace {

constexpr std::uint64_t kIndexShortcut = 1000;
constexpr std::uint64_t kOrderedWalkPoints = 100000;
constexpr double kOrderedWalkFloor = 0.1;
// Shares of the indexed points: up to 1% allowed is scored exactly, above 80% is over-fetched, and
// what lies between walks the allowed graph.
constexpr double kExactScoreShare = 0.01;
constexpr double kOverfetchShare = 0.8;

}  // namespace

FilteredWalk choose_filtered_walk(const SearchParams& params, std::optional<std::uint64_t> allowed,
                                  std::uint64_t indexed) {
  // With empty params the share of allowed points plays no part; only whether an allowed set
  // exists matters.
  if (params.empty()) return allowed ? FilteredWalk::AllowedCandidates : FilteredWalk::Overfetch;
  if (!allowed) return FilteredWalk::Overfetch;
  const bool perfect = params.quality && std::holds_alternative<quality::Perfect>(*params.quality);
  const double ratio =
      indexed == 0 ? 0.0 : static_cast<double>(*allowed) / static_cast<double>(indexed);
  // Perfect quality is tested before the over-fetch share, so it gets exact scoring at any ratio.
  // Otherwise, of 100000 indexed points, 500 allowed give ExactScore, 50000 AllowedGraph and 90000
  // Overfetch.
  if (indexed == 0 || ratio <= kExactScoreShare || perfect) return FilteredWalk::ExactScore;
  if (ratio > kOverfetchShare) return FilteredWalk::Overfetch;
  return FilteredWalk::AllowedGraph;
}

bool index_fetch_pays(const CollectionStats& stats, std::uint64_t ids, std::uint64_t k,
                      const Condition* condition) {
  if (ids <= kIndexShortcut) return true;
  if (condition == nullptr) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Without a condition the limit is 50 ids per wanted row, but at least 1000: k = 10 allows
    // 1000 ids, k = 100 allows 5000. A k whose product would overflow gets the maximum instead.
    return ids <= (k > kMax / 50 ? kMax : std::max<std::uint64_t>(50 * k, kIndexShortcut));
  }
  const double n = static_cast<double>(std::max(stats.total_points, stats.row_count));
  if (n <= 0.0) return true;
  const auto estimator = CostEstimator::for_planner(stats);
  // The floor of 1 / n assumes at least one matching row and keeps the division below finite.
  const double sel = std::clamp(estimate_selectivity(estimator, *condition), 1.0 / n, 1.0);
  // Rows a scan reads before it has k matches: k = 10 at selectivity 0.01 means 1000 rows, or n if
  // the collection is smaller.
  const double scan_rows =
      std::max(std::min(static_cast<double>(std::max<std::uint64_t>(k, 1)) / sel, n), 1.0);
  const auto cost = [&](double rows) {
    return estimator.rows_cost(std::max(std::min(std::max(rows, 0.0), n), 1.0)).total();
  };
  // A tie goes to the index, while a NaN cost makes the comparison false and goes to the scan.
  return cost(static_cast<double>(ids)) <= cost(scan_rows);
}

bool mirror_lookup_pays(const CollectionStats& stats, std::uint64_t k, const Condition& condition) {
  const double n = static_cast<double>(std::max(stats.total_points, stats.row_count));
  if (n <= 0.0) return true;
  const auto estimator = CostEstimator::for_planner(stats);
  const double sel = std::clamp(estimate_selectivity(estimator, condition), 1.0 / n, 1.0);
  const double wanted = static_cast<double>(std::max<std::uint64_t>(k, 1));
  const OperationCostFactors& f = estimator.factors();
  // The lookup pays for all n cells whatever k is, then for the rows it fetches. With n = 1000, k
  // = 10 and selectivity 0.01 it fetches 10 rows where the scan reads 1000; at selectivity 0.5 the
  // scan needs only 20.
  const double cells = n * f.cpu_index_cost / f.seq_page_cost;
  const double lookup = cells + estimator.rows_cost(std::min(wanted, sel * n)).total();
  const double scan = estimator.rows_cost(std::min(wanted / sel, n)).total();
  // Unknown prices (NaN) keep the mirror, as before there was a choice.
  return !(scan < lookup);
}

bool ordered_walk_fits(std::uint64_t points) { return points <= kOrderedWalkPoints; }

bool ordered_walk_pays(const CollectionStats& stats, const Condition& where) {
  const double selectivity =
      std::clamp(estimate_selectivity(CostEstimator::for_planner(stats), where), 0.001, 1.0);
  // Pays when at least one row in ten is expected to match; a NaN selectivity fails the
  // comparison.
  return selectivity >= kOrderedWalkFloor;
}

StrategyCosts strategy_costs(const CollectionStats& stats, const Condition& filter,
                             std::uint64_t k) {
  const CostEstimator estimator = CostEstimator::for_planner(stats);
  const double selectivity = estimate_selectivity(estimator, filter);
  const CostPair filter_cost = estimator.filtered_scan_cost(filter);
  const std::uint64_t wanted = std::max<std::uint64_t>(k, 1);
  const CostPair search_cost = estimator.index_search_cost(wanted);
  const double e = filter_cost.total();
  const double l = search_cost.total();
  const double n = static_cast<double>(std::max(stats.total_points, stats.row_count));
  // An over-fetch cannot return more than the collection holds, so the candidate count stops at n.
  const double m = std::min(static_cast<double>(wanted) * over_fetch_factor(selectivity), n);
  StrategyCosts costs;
  // The over-fetched candidates, each read and filtered once more than a scanned row.
  costs.c0 = l + 1.5 * estimator.rows_cost(m).total();
  // The search is charged in proportion to the filter's I/O, at no less than a hundredth: I/O of
  // 20 and a search cost of 50 add 10 to the filter's cost.
  costs.c1 = e + std::max(filter_cost.io, 1.0) * l / 100.0;
  // The dearer of the two sides plus a flat 25, so costs of 40 and 30 give 65. An unknown filter
  // cost leaves the search cost alone to count.
  costs.c2 = std::isnan(e) ? l + 25.0 : std::max(l, e) + 25.0;
  return costs;
}

std::size_t overfetch_count(std::size_t k) {
  // The added 10 decides for small k: 3 gives 13, while 4 gives 16 from the multiplication.
  // Saturating arithmetic keeps a huge k from wrapping to a small count.
  return std::max(saturating_mul(std::size_t{4}, k), saturating_add(k, std::size_t{10}));
}

std::size_t rerank_candidate_count(std::size_t k) {
  // Here the sum decides up to k = 10, which gives 42; k = 11 gives 44.
  return std::max(saturating_mul(std::size_t{4}, k), saturating_add(k, std::size_t{32}));
}

std::size_t multi_query_candidate_count(std::size_t k) {
  // The factor falls in steps, so the count is not monotonic in k: 10 gives 200, 11 gives 110.
  const std::size_t factor = k <= 10 ? 20 : k <= 50 ? 10 : k <= 100 ? 5 : 2;
  return saturating_mul(factor, k);
}

ExecutionStrategy choose_from_costs(const StrategyCosts& costs) {
  // Strict comparisons settle ties: VectorFirst stays ahead of GraphFirst, and Parallel must be
  // cheaper than both. Costs of 80, 60 and 55 choose Parallel.
  const bool one_cheaper = less(costs.c1, costs.c0);
  const double best = one_cheaper ? costs.c1 : costs.c0;
  if (less(costs.c2, best)) return ExecutionStrategy::Parallel;
  return one_cheaper ? ExecutionStrategy::GraphFirst : ExecutionStrategy::VectorFirst;
}

ExecutionStrategy choose_execution_strategy(const CollectionStats& stats, const Condition* filter,
                                            std::uint64_t k) {
  if (filter == nullptr) return ExecutionStrategy::VectorFirst;
  return choose_from_costs(strategy_costs(stats, *filter, k));
}

StrategyChoice choose_select_strategy(const CollectionStats& stats, const Condition* metadata,
                                      bool similarity_ordered, std::uint64_t k) {
  StrategyChoice choice;
  if (metadata == nullptr) return choice;
  choice.selectivity = estimate_selectivity(CostEstimator::for_planner(stats), *metadata);
  // A similarity-ordered SELECT keeps the default strategy and compares no costs; only the
  // over-fetch follows the selectivity, between 2 and 10.
  if (similarity_ordered) {
    choice.over_fetch = over_fetch_multiple(choice.selectivity, 2.0, 10.0);
    return choice;
  }
  choice.strategy = choose_execution_strategy(stats, metadata, k);
  switch (choice.strategy) {
    case ExecutionStrategy::VectorFirst:
      // Only this strategy scales with selectivity: 0.05 gives 20, and 0.001 stops at 64. The
      // other two use fixed multiples.
      choice.over_fetch = over_fetch_multiple(choice.selectivity, 1.0, 64.0);
      break;
    case ExecutionStrategy::GraphFirst:
      choice.over_fetch = 1;
      break;
    case ExecutionStrategy::Parallel:
      choice.over_fetch = 2;
      break;
  }
  return choice;
}

std::string_view estimation_method_name(EstimationMethod method) {
  switch (method) {
    case EstimationMethod::Histogram:
      return "histogram";
    case EstimationMethod::Cardinality:
      return "cardinality";
    case EstimationMethod::Heuristic:
      return "heuristic";
  }
  return "heuristic";
}

SelectivityEstimate estimate_selectivity_with_method(const CostEstimator& estimator,
                                                     const Condition& condition) {
  return {method_of(estimator, condition), estimate_selectivity(estimator, condition)};
}

// Scan and vector search prices are divided by the default factors, so under the defaults they
// come out as plain unit counts: a scan of 1000 rows costs 1000 I/O and 1000 CPU.
CostPair estimate_plan_node_cost(const CostEstimator& estimator, const PlanNode& node) {
  const CollectionStats& stats = estimator.stats();
  const OperationCostFactors& f = estimator.factors();
  const OperationCostFactors& d = default_cost_factors();
  // M counts the points as they are; N is at least one, so an empty collection still costs a
  // scan of one row.
  const double m = static_cast<double>(std::max(stats.total_points, stats.row_count));
  const double n = std::max(m, 1.0);
  const double log_n = std::max(std::log2(n), 1.0);
  if (const auto* v = node.get_if<PlanNode::VectorSearch>()) {
    // With 1024 points, 10 candidates and ef_search 100, work is 10 x 110 = 1100, and half of it
    // is charged as I/O. Zero settings count as one.
    const double work =
        log_n * (std::max<double>(v->candidates, 1) + std::max<double>(v->ef_search, 1));
    return {0.5 * work * f.random_page_cost / d.random_page_cost,
            work * f.cpu_distance_cost / d.cpu_distance_cost};
  }
  if (const auto* filter = node.get_if<PlanNode::Filter>()) {
    return estimator.rows_cost(std::max(m * std::clamp(filter->selectivity, 0.0, 1.0), 1.0));
  }
  if (node.get_if<PlanNode::TableScan>()) {
    return {n * f.seq_page_cost / d.seq_page_cost, n * f.cpu_tuple_cost / d.cpu_tuple_cost};
  }
  if (const auto* lookup = node.get_if<PlanNode::IndexLookup>()) {
    double distinct = n;
    if (const auto it = stats.column_stats.find(lookup->property); it != stats.column_stats.end()) {
      // The larger of the two distinct counts is used; if both are zero or the column is unknown,
      // every row is taken as distinct.
      const auto larger = std::max(it->second.distinct_count, it->second.distinct_values);
      if (larger != 0) distinct = static_cast<double>(larger);
    }
    return {0, f.cpu_index_cost * std::max(std::log2(distinct), 1.0)};
  }
  if (const auto* traversal = node.get_if<PlanNode::MatchTraversal>()) {
    const double depth = std::max<double>(traversal->max_depth, 1);
    // Edges grow as four per level, so depth 3 gives 64, capped at the collection size.
    return {0, f.cpu_edge_cost * std::min(n, std::pow(2.0, 2.0 * depth))};
  }
  if (const auto* sequence = node.get_if<PlanNode::Sequence>()) {
    CostPair sum;
    for (const PlanNode& step : sequence->steps) {
      const CostPair part = estimate_plan_node_cost(estimator, step);
      sum.io += part.io;
      sum.cpu += part.cpu;
    }
    return sum;
  }
  // Any other step has no model of its own and costs one tuple's CPU, whatever its input size.
  return {0, f.cpu_tuple_cost};
}

// Either source is enough, but each is checked against its own total: field_stats with
// total_points, column_stats with row_count. A zero distinct count or total makes that source
// unusable.
bool field_has_statistics(const CollectionStats& stats, std::string_view field) {
  if (const auto it = stats.field_stats.find(field);
      it != stats.field_stats.end() && it->second.distinct_values != 0 && stats.total_points != 0) {
    return true;
  }
  const auto it = stats.column_stats.find(field);
  return it != stats.column_stats.end() && it->second.distinct_count != 0 && stats.row_count != 0;
}

}  // namespace helvodb::helvoql
