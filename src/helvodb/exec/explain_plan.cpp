/*
 * Builds the plan of a query and writes it out as the text of an EXPLAIN. build_query_plan goes
 * through match_plan_shape and build_match_plan for a graph MATCH, or through annotate_select_plan
 * for a SELECT, and adds the LET bindings. follow_select_plan can then overwrite parts of that
 * estimate with the choices of a SelectPlan, so it must run before format_query_plan for them to
 * show. The formatter draws the node tree with render_plan_tree and follows it with the optional
 * sections and summary lines.
 */
#include "helvodb/exec/explain_plan.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "helvodb/helvoql/ast/texts.h"
#include "helvodb/helvoql/planner/select_plan.h"

namespace helvodb::exec {

namespace {

// `value` with exactly `decimals` digits after the point.
std::string fixed(double value, int decimals) {
  // snprintf cuts off what doesn't fit and still ends the text, so an enormous value is shortened
  // and can't overrun the buffer. fixed(12.34, 1) gives "12.3".
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

}  // namespace

using helvoql::PlanNode;
using helvoql::QueryPlan;

helvoql::QueryPlan build_match_plan(const helvoql::MatchClause& clause,
                                    const MatchPlanShape& shape) {
  PlanNode::MatchTraversal traversal;
  traversal.strategy = shape.strategy;
  traversal.start_labels = shape.start_labels;
  traversal.max_depth = shape.max_depth;
  // Only the first pattern's relationships are counted; a clause without patterns counts as zero,
  // which also avoids calling front() on an empty list.
  traversal.relationship_count =
      clause.patterns.empty() ? 0 : clause.patterns.front().relationships.size();
  traversal.has_similarity = shape.has_similarity;
  traversal.similarity_threshold = shape.similarity_threshold;

  QueryPlan plan;
  const bool similarity = shape.has_similarity;
  // A written LIMIT makes the root a Sequence of traversal and limit, marked as not a default.
  // Without one the traversal itself is the root, so code reading the root must handle both forms.
  if (clause.return_clause.limit) {
    plan.root = PlanNode(
        PlanNode::Sequence{{PlanNode(std::move(traversal)),
                            PlanNode(PlanNode::Limit{*clause.return_clause.limit, false})}});
  } else {
    plan.root = PlanNode(std::move(traversal));
  }
  // The total is a base plus the cost of the nodes. A similarity traversal whose two steps cost
  // 0.1 and 0.2 comes to 0.05 + 0.1 + 0.2 = 0.35; the same steps without similarity come to 1.3.
  double cost = similarity ? 0.05 : 1.0;
  if (const auto* sequence = plan.root.get_if<PlanNode::Sequence>()) {
    // A Sequence is added up step by step here, so that the traversal and the limit both count.
    for (const PlanNode& step : sequence->steps) cost += helvoql::plan_node_cost(step);
  } else {
    cost += helvoql::plan_node_cost(plan.root);
  }
  plan.estimated_cost_ms = cost;
  if (similarity) plan.index_used = helvoql::IndexType::Hnsw;
  return plan;
}

// Flattens a strategy, which may hold nested hints, into the few fields the plan displays. Fields
// a case doesn't set keep their MatchPlanShape defaults.
MatchPlanShape match_plan_shape(const helvoql::MatchExecutionStrategy& strategy) {
  using Kind = helvoql::MatchExecutionStrategy::Kind;
  MatchPlanShape shape;
  shape.strategy = strategy.describe();
  switch (strategy.kind) {
    case Kind::GraphFirst:
      shape.start_labels = strategy.start_labels;
      shape.max_depth = strategy.max_depth;
      break;
    case Kind::VectorFirst:
      shape.max_depth = 1;
      shape.has_similarity = true;
      shape.similarity_threshold = strategy.threshold;
      break;
    case Kind::Parallel:
      shape.has_similarity = true;
      // Depth 1 is the fallback and has to be set before the hint is looked at. A graph hint
      // replaces it only if the hint is itself GraphFirst; likewise, the threshold is taken only
      // from a VectorFirst hint, and without one the tree shows a plain similarity line.
      shape.max_depth = 1;
      if (strategy.graph_hint && strategy.graph_hint->kind == Kind::GraphFirst) {
        shape.start_labels = strategy.graph_hint->start_labels;
        shape.max_depth = strategy.graph_hint->max_depth;
      }
      if (strategy.vector_hint && strategy.vector_hint->kind == Kind::VectorFirst) {
        shape.similarity_threshold = strategy.vector_hint->threshold;
      }
      break;
  }
  return shape;
}

helvoql::QueryPlan build_query_plan(const helvoql::Query& query,
                                    const std::set<std::string, std::less<>>& indexed_properties,
                                    const CollectionStats* stats,
                                    const helvoql::MatchPlan* match_plan) {
  QueryPlan plan;
  // A MATCH clause decides the plan by itself, and the SELECT part isn't annotated in that case.
  if (query.match_clause) {
    // A plan the caller already has is copied, so the text describes that one; planning happens
    // here only when match_plan is null.
    const helvoql::MatchPlan planned =
        match_plan ? *match_plan : helvoql::plan_match(*query.match_clause, {});
    plan = build_match_plan(*query.match_clause, match_plan_shape(planned.strategy));
  } else {
    plan = helvoql::annotate_select_plan(query.select, indexed_properties, stats,
                                         !query.compound.has_value());
  }
  // Bindings are added last because both branches above assign the whole plan and would wipe out
  // anything already in it. They are shown as "name = expression".
  for (const auto& binding : query.let_bindings) {
    plan.let_bindings.push_back(binding.name + " = " + helvoql::arithmetic_expr_text(binding.expr));
  }
  return plan;
}

namespace {

std::string_view index_text(helvoql::IndexType kind) {
  switch (kind) {
    case helvoql::IndexType::Hnsw:
      return "HNSW";
    case helvoql::IndexType::Flat:
      return "Flat";
    case helvoql::IndexType::BinaryQuantization:
      return "BinaryQuantization";
    case helvoql::IndexType::Property:
      return "PropertyIndex";
  }
  // Reached only by a value that is none of the enumerators; it keeps the function from ending
  // without a result.
  return "HNSW";
}

// The separator goes before every item but the first: "a" and "b" with ", " give "a, b", and an
// empty list gives an empty string.
std::string joined_text(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

void render_plan_tree(const PlanNode& node, std::string& out, std::string_view prefix, bool last) {
  // A Sequence draws no line of its own. Its steps appear side by side at the same prefix, with
  // only the final one closing the branch, and an empty Sequence prints nothing.
  if (const auto* sequence = node.get_if<PlanNode::Sequence>()) {
    for (std::size_t i = 0; i < sequence->steps.size(); ++i) {
      render_plan_tree(sequence->steps[i], out, prefix, i + 1 == sequence->steps.size());
    }
    return;
  }
  const std::string connector = last ? "└─ " : "├─ ";
  // Attributes are indented below their node. If more siblings follow, the vertical bar runs on
  // past them to the next node; under the last node there are only blanks.
  const std::string q = std::string(prefix) + (last ? "   " : "│  ");
  const auto line = [&](std::string_view text) {
    out += prefix;
    out += connector;
    out += text;
    out += '\n';
  };
  // The caller passes the branch sign along with the label, so a node's final attribute must be
  // given the closing corner and those before it the tee.
  const auto attribute = [&](std::string_view branch, std::string_view text) {
    out += q;
    out += branch;
    out += text;
    out += '\n';
  };
  // There is no final else, so a node type without a branch here prints nothing and raises no
  // compile error.
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, PlanNode::VectorSearch>) {
          line("VectorSearch");
          attribute("├─ Collection: ", n.collection);
          attribute("├─ ef_search: ", std::to_string(n.ef_search));
          attribute("└─ Candidates: ", std::to_string(n.candidates));
        } else if constexpr (std::is_same_v<T, PlanNode::Filter>) {
          line("Filter");
          attribute("├─ Conditions: ", n.conditions);
          // The optional attributes stand before Selectivity, which is always printed, so the
          // closing corner is there whichever of them are absent. Selectivity is a fraction shown
          // as a percentage: 0.25 becomes "25.0%".
          if (n.estimated_rows) attribute("├─ Estimated rows: ", std::to_string(*n.estimated_rows));
          if (n.estimation_method) attribute("├─ Estimation method: ", *n.estimation_method);
          attribute("└─ Selectivity: ", fixed(n.selectivity * 100.0, 1) + "%");
        } else if constexpr (std::is_same_v<T, PlanNode::Limit>) {
          line("Limit: " + std::to_string(n.count) + (n.is_default ? " (default)" : ""));
        } else if constexpr (std::is_same_v<T, PlanNode::Offset>) {
          line("Offset: " + std::to_string(n.count));
        } else if constexpr (std::is_same_v<T, PlanNode::TableScan>) {
          line("TableScan: " + n.collection);
        } else if constexpr (std::is_same_v<T, PlanNode::IndexLookup>) {
          line("IndexLookup(" + n.label + "." + n.property + ")");
          attribute("└─ Value: ", n.value);
        } else if constexpr (std::is_same_v<T, PlanNode::MatchTraversal>) {
          line("MatchTraversal");
          attribute("├─ Strategy: ", n.strategy);
          if (!n.start_labels.empty()) {
            attribute("├─ Start Labels: ", "[" + joined_text(n.start_labels, ", ") + "]");
          }
          attribute("├─ Max Depth: ", std::to_string(n.max_depth));
          attribute("├─ Relationships: ", std::to_string(n.relationship_count));
          for (const std::string& use : n.edge_index) attribute("├─ Edge Property Index: ", use);
          // Exactly one of the two lines closes the node. A threshold already implies similarity
          // and takes the place of the yes or no: 0.8 is shown as "0.80".
          if (n.similarity_threshold) {
            attribute("└─ Similarity Threshold: ",
                      fixed(static_cast<double>(*n.similarity_threshold), 2));
          } else {
            attribute("└─ Similarity: ", n.has_similarity ? "yes" : "no");
          }
        } else if constexpr (std::is_same_v<T, PlanNode::Join>) {
          line(n.join_type + "Join");
          attribute("└─ Table: ", n.table);
        } else if constexpr (std::is_same_v<T, PlanNode::GroupBy>) {
          line("GroupBy");
          attribute("└─ Columns: ", "[" + joined_text(n.columns, ", ") + "]");
        } else if constexpr (std::is_same_v<T, PlanNode::Aggregate>) {
          line("Aggregate");
          attribute("└─ Functions: ", "[" + joined_text(n.functions, ", ") + "]");
        } else if constexpr (std::is_same_v<T, PlanNode::Sort>) {
          line("Sort");
          attribute("└─ Keys: ", joined_text(n.keys, ", "));
        }
      },
      node.node);
}

void follow_select_plan(QueryPlan& plan, const helvoql::SelectPlan& run) {
  const std::string_view route = helvoql::select_route_name(run);
  // The plain "select" route leaves plan.route unset, so format_query_plan prints no Route line
  // for the common case.
  if (route != "select") plan.route = std::string(route);
  // The relational and similarity executors run no candidate node.
  if (!std::holds_alternative<helvoql::SelectPlan::Ordinary>(run.route)) return;
  const helvoql::ExecutionStrategy strategy = run.candidates.strategy.strategy;
  plan.candidate_path = std::string(helvoql::candidate_path_name(run.candidates.path));
  // Only a NEAR with a metadata filter chooses between strategies.
  if (helvoql::chooses_strategy(run.candidates.path)) {
    plan.run_strategy = std::string(helvoql::execution_strategy_name(strategy));
  }
  // The filter strategy is corrected only where there is a filter beside an HNSW search. An unset
  // index_used also compares unequal to Hnsw and leaves the plan as it is.
  if (plan.filter_strategy == helvoql::FilterStrategy::None ||
      plan.index_used != helvoql::IndexType::Hnsw) {
    return;
  }
  // The names swap viewpoint: searching vectors first means the filter is applied afterwards,
  // hence PostFilter, while GraphFirst narrows the points before the search, hence PreFilter.
  switch (strategy) {
    case helvoql::ExecutionStrategy::VectorFirst:
      plan.filter_strategy = helvoql::FilterStrategy::PostFilter;
      return;
    case helvoql::ExecutionStrategy::GraphFirst:
      plan.filter_strategy = helvoql::FilterStrategy::PreFilter;
      return;
    case helvoql::ExecutionStrategy::Parallel:
      plan.filter_strategy = helvoql::FilterStrategy::Parallel;
      return;
  }
}

std::string format_query_plan(const QueryPlan& plan) {
  std::string out = "Query Plan:\n";
  // The root has no siblings, so it is drawn as the last node with an empty prefix.
  render_plan_tree(plan.root, out, "", true);
  if (!plan.with_options.empty()) {
    out += "\nWITH options:\n";
    for (const auto& [key, value] : plan.with_options) out += "  " + key + " = " + value + "\n";
  }
  if (!plan.let_bindings.empty()) {
    out += "\nLET bindings:\n";
    for (const auto& binding : plan.let_bindings) out += "  " + binding + "\n";
  }
  if (plan.fusion_info) {
    out += "\nFUSION:\n";
    out += "  Strategy: " + plan.fusion_info->strategy + "\n";
    if (plan.fusion_info->k) out += "  k: " + std::to_string(*plan.fusion_info->k) + "\n";
    if (plan.fusion_info->weights) out += "  Weights: " + *plan.fusion_info->weights + "\n";
  }
  // Printed for every plan, with three decimals: 0.05 becomes "0.050ms". Most of the lines around
  // it depend on an optional field being set.
  out += "\nEstimated cost: " + fixed(plan.estimated_cost_ms, 3) + "ms\n";
  if (plan.index_used) out += "Index used: " + std::string(index_text(*plan.index_used)) + "\n";
  // FilterStrategy::None matches none of these branches, so a plan without a filter gets no such
  // line.
  if (plan.filter_strategy == helvoql::FilterStrategy::PreFilter) {
    out += "Filter strategy: pre-filtering (high selectivity)\n";
  } else if (plan.filter_strategy == helvoql::FilterStrategy::PostFilter) {
    out += "Filter strategy: post-filtering (low selectivity)\n";
  } else if (plan.filter_strategy == helvoql::FilterStrategy::Parallel) {
    out += "Filter strategy: parallel (index search beside a filtered scan)\n";
  }
  if (plan.route) out += "Route: " + *plan.route + "\n";
  if (plan.run_strategy) out += "Run strategy: " + *plan.run_strategy + "\n";
  if (plan.candidate_path) out += "Candidate path: " + *plan.candidate_path + "\n";
  // The outer test asks whether the value is known, the inner one what it is: a known miss prints
  // "false", an unset field prints nothing.
  if (plan.cache_hit)
    out += std::string("Cache hit: ") + (*plan.cache_hit ? "true" : "false") + "\n";
  if (plan.plan_reuse_count) {
    out += "Plan reuse count: " + std::to_string(*plan.plan_reuse_count) + "\n";
  }
  return out;
}

}  // namespace helvodb::exec
