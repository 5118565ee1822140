#pragma once
// The plan EXPLAIN shows for a SELECT, and the cost it prints: the step execution would start
// from (a table scan, an index lookup or a vector search), the filter with its estimated
// selectivity, joins, grouping, aggregates, sort, offset and limit; whether the filter runs
// before or after the vector search; and a cost in milliseconds, from the statistics when they
// give one, else from fixed per-step weights. Nothing is executed; building a plan never fails.

#include <set>
#include <string>
#include <vector>

#include "helvodb/filter/statistics.h"
#include "helvodb/helvoql/ast/plan.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql {

// The fixed weight of one plan step: a vector search 0.05, a filter (1 - selectivity) x 0.01, a
// limit or offset 0.001, a table scan 1.0, an index lookup 0.0001, a traversal 0.05 per level
// plus 0.1 (plus 0.05 with similarity), a join 0.1, grouping, aggregates and sort 0.02 each; a
// Sequence sums its steps (-0.0 when it has none).
double plan_node_cost(const PlanNode& node);

// The statistics' own estimate, (page + CPU) / 1000, when statistics are given and it is above
// zero; otherwise 1.0 (0.05 with a vector predicate in the WHERE) plus the fixed weights of the
// root's direct steps, or of the root itself when it is not a Sequence.
double estimate_plan_cost(const PlanNode& root, bool has_vector_predicate,
                          const CollectionStats* stats);

// One text per scalar leaf of a WHERE, left before right, its values hidden ("a = ?", "b IN
// (...)", "c BETWEEN ? AND ?"); `has_vector_predicate` tells whether a NEAR, NEAR_FUSED,
// SPARSE_NEAR or similarity() leaf occurs (such leaves give no text).
struct ConditionLeaves {
  std::vector<std::string> texts;
  bool has_vector_predicate = false;
};
ConditionLeaves format_condition_leaves(const Condition& condition);

// The plan of one SELECT over its FROM collection, given the payload properties with a secondary
// index and the collection's statistics (null when it has none). `default_limit` adds the
// default LIMIT 10 step when the statement has no LIMIT (a plain SELECT, not a compound one).
QueryPlan annotate_select_plan(const SelectStatement& select,
                               const std::set<std::string, std::less<>>& indexed_properties,
                               const CollectionStats* stats, bool default_limit);

}  // namespace helvodb::helvoql
