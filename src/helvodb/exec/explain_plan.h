#pragma once
// EXPLAIN's plan of a statement and its text. The plan is descriptive: what execution would start
// from, the filter's selectivity, the cost and the pre- or post-filter choice; nothing runs.
// The text draws the plan tree with box-drawing connectors and appends the plan-wide facts.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/filter/statistics.h"
#include "helvodb/helvoql/ast/plan.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/planner/match_strategy.h"
#include "helvodb/helvoql/planner/run_plan.h"
#include "helvodb/helvoql/planner/strategy.h"

namespace helvodb::exec {

// A MATCH statement's plan: the strategy text and shape the MATCH planner chose.
struct MatchPlanShape {
  std::string strategy;  // the strategy's text, line feeds included
  std::vector<std::string> start_labels;
  std::uint32_t max_depth = 0;
  bool has_similarity = false;
  std::optional<float> similarity_threshold;
};

// GraphFirst: its labels and depth, no similarity; VectorFirst: no labels, depth 1, its
// threshold; Parallel: the graph hint's labels and depth (when it is GraphFirst, else none and
// 1), similarity, and the vector hint's threshold when it is VectorFirst.
MatchPlanShape match_plan_shape(const helvoql::MatchExecutionStrategy& strategy);

// One traversal step (and a Limit step for a RETURN LIMIT); cost 0.05 with similarity, else
// 1.0, plus each step's fixed weight; the HNSW index with similarity.
helvoql::QueryPlan build_match_plan(const helvoql::MatchClause& clause,
                                    const MatchPlanShape& shape);

// A MATCH clause described from the plan it runs (`match_plan`; absent, as the planner plans it
// over a collection without points); anything else the SELECT plan of its main statement, with the
// default limit unless it is compound. LET bindings become "name = expression". Never fails; leaves
// the two cache members unset.
helvoql::QueryPlan build_query_plan(const helvoql::Query& query,
                                    const std::set<std::string, std::less<>>& indexed_properties,
                                    const CollectionStats* stats,
                                    const helvoql::MatchPlan* match_plan);

// The plan the SELECT runs, written into EXPLAIN's: its route when that is not the candidate
// node alone; for the ordinary path its strategy and candidate path, and a filtered vector search's
// filter strategy as the run takes it (GraphFirst pre-filters, VectorFirst post-filters, Parallel
// does both) in place of the description's own estimate.
void follow_select_plan(helvoql::QueryPlan& plan, const helvoql::SelectPlan& run);

// The EXPLAIN text: "Query Plan:", the tree, then WITH options, LET bindings, FUSION, the cost
// with three decimals and the index, filter strategy and cache lines that apply. Every line ends
// with a line feed.
std::string format_query_plan(const helvoql::QueryPlan& plan);
// Appends one node drawn under `prefix`; `last` picks the closing connector.
void render_plan_tree(const helvoql::PlanNode& node, std::string& out, std::string_view prefix,
                      bool last);

}  // namespace helvodb::exec
