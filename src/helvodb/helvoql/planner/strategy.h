#pragma once
// The choice of how a filtered vector search runs, and the selectivity estimate with the method
// EXPLAIN names: 0 searches the index and filters an over-fetched candidate list, 1 filters first
// and searches the survivors, 2 runs both sides and joins them.

#include <cstdint>
#include <string_view>

#include "helvodb/filter/statistics.h"
#include "helvodb/helvoql/ast/plan.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/planner/estimates.h"

namespace helvodb::helvoql {

// The over-fetch of strategy 0: 1 / selectivity with the selectivity held to [0.001, 1] and the
// factor to [1, 64].
double over_fetch_factor(double selectivity);

struct StrategyCosts {
  double c0 = 0;
  double c1 = 0;
  double c2 = 0;
};
StrategyCosts strategy_costs(const CollectionStats& stats, const Condition& filter,
                             std::uint64_t k);
// 2 only when C2 is strictly below the cheaper of C0 and C1; 1 when C1 < C0; else 0. Costs are
// compared as a total order, so a NaN never wins by being unordered.
int choose_from_costs(const StrategyCosts& costs);
// 0 without a filter.
int choose_execution_strategy(const CollectionStats& stats, const Condition* filter,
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
