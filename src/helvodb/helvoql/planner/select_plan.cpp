/*
 * Describes a SELECT as a QueryPlan tree with selectivity, filter strategy and estimated cost
 * attached; it does not run the statement. annotate_select_plan flattens the WHERE into leaf
 * texts, picks one source node, then appends filter, joins, grouping, aggregates, sort, offset and
 * limit in that order. The filter's selectivity feeds the choice between pre- and post-filtering,
 * and the finished tree feeds the cost. Statistics are optional: without them fixed costs and a
 * halving of selectivity per leaf take their place.
 */
#include "helvodb/helvoql/planner/select_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "helvodb/helvoql/ast/condition_functions.h"
#include "helvodb/helvoql/ast/texts.h"
#include "helvodb/helvoql/planner/estimates.h"
#include "helvodb/helvoql/planner/strategy.h"

namespace helvodb::helvoql {
namespace {

// Ceiling for k, so that narrowing it to 32 bits for the VectorSearch node cannot wrap.
constexpr std::uint64_t kMaxCandidates = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kDefaultEfSearch = 100;
constexpr std::uint64_t kDefaultLimit = 10;

std::string_view compare_text(CompareOp op) {
  switch (op) {
    case CompareOp::Eq:
      return "=";
    case CompareOp::NotEq:
      return "!=";
    case CompareOp::Gt:
      return ">";
    case CompareOp::Gte:
      return ">=";
    case CompareOp::Lt:
      return "<";
    case CompareOp::Lte:
      return "<=";
  }
  return "=";
}

// Walks the tree depth first, left before right, so the texts keep the tree's order. Vector leaves
// set the flag and add no text; AND, OR, NOT and groups add nothing of their own. A vector leaf
// combined with price > 5 and tag IN (1, 2) gives the flag plus "price > ?" and "tag IN (...)".
// The number of texts matters as well as their wording, because filter_step derives its fallback
// selectivity from it.
void collect_leaves(const Condition& condition, ConditionLeaves& out) {
  const auto add = [&](std::string text) { out.texts.push_back(std::move(text)); };
  switch (condition.kind()) {
    case Condition::Kind::VectorSearch:
    case Condition::Kind::VectorFusedSearch:
    case Condition::Kind::SparseVectorSearch:
    case Condition::Kind::Similarity:
      out.has_vector_predicate = true;
      return;
    case Condition::Kind::Comparison: {
      const auto& c = std::get<Comparison>(condition.node);
      add(c.column + " " + std::string(compare_text(c.op)) + " ?");
      return;
    }
    case Condition::Kind::In: {
      const auto& c = std::get<InCondition>(condition.node);
      add(c.column + (c.negated ? " NOT IN (...)" : " IN (...)"));
      return;
    }
    case Condition::Kind::Between:
      add(std::get<BetweenCondition>(condition.node).column + " BETWEEN ? AND ?");
      return;
    case Condition::Kind::Like:
      add(std::get<LikeCondition>(condition.node).column + " LIKE ?");
      return;
    case Condition::Kind::IsNull: {
      const auto& c = std::get<IsNullCondition>(condition.node);
      add(c.column + (c.is_null ? " IS NULL" : " IS NOT NULL"));
      return;
    }
    case Condition::Kind::Match:
      add(std::get<MatchCondition>(condition.node).column + " MATCH ?");
      return;
    case Condition::Kind::GraphMatch:
      add("MATCH (...)");
      return;
    case Condition::Kind::Contains: {
      const auto& c = std::get<ContainsCondition>(condition.node);
      const std::string_view mode = c.mode == ContainsMode::Any   ? " CONTAINS ANY ?"
                                    : c.mode == ContainsMode::All ? " CONTAINS ALL ?"
                                                                  : " CONTAINS ?";
      add(c.column + std::string(mode));
      return;
    }
    case Condition::Kind::ContainsText:
      add(std::get<ContainsTextCondition>(condition.node).column + " CONTAINS_TEXT ?");
      return;
    case Condition::Kind::GeoDistance: {
      const auto& c = std::get<GeoDistanceCondition>(condition.node);
      // The coordinates are printed as they are, while the distance compared against stays a
      // placeholder.
      add("GEO_DISTANCE(" + c.column + ", " + shortest_number_text(c.lat) + ", " +
          shortest_number_text(c.lng) + ") " + std::string(compare_text(c.op)) + " ?");
      return;
    }
    case Condition::Kind::GeoBbox:
      add("GEO_BBOX(" + std::get<GeoBboxCondition>(condition.node).column + ", ...)");
      return;
    case Condition::Kind::And: {
      const auto& both = std::get<Condition::And>(condition.node);
      collect_leaves(*both.left, out);
      collect_leaves(*both.right, out);
      return;
    }
    case Condition::Kind::Or: {
      const auto& either = std::get<Condition::Or>(condition.node);
      collect_leaves(*either.left, out);
      collect_leaves(*either.right, out);
      return;
    }
    case Condition::Kind::Not:
      collect_leaves(*std::get<Condition::Not>(condition.node).inner, out);
      return;
    case Condition::Kind::Group:
      collect_leaves(*std::get<Condition::Group>(condition.node).inner, out);
      return;
  }
}

// The WITH option ef_search (first key equal to it ignoring ASCII case), when it is an integer:
// its low 32 bits. Otherwise the default.
std::uint32_t plan_ef_search(const SelectStatement& select) {
  if (!select.with_clause) return kDefaultEfSearch;
  for (const WithOption& option : select.with_clause->options) {
    // Testing the length first lets the loop below index nine characters without a bounds check.
    if (option.key.size() != 9) continue;
    bool same = true;
    for (std::size_t i = 0; i < 9 && same; ++i) {
      const char c = option.key[i];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      same = lower == "ef_search"[i];
    }
    if (!same) continue;
    const auto* integer = option.value.get_if<WithValue::Integer>();
    return integer != nullptr ? static_cast<std::uint32_t>(integer->value) : kDefaultEfSearch;
  }
  return kDefaultEfSearch;
}

// Converts a row estimate to an integer without an out-of-range cast, which would be undefined
// behaviour. Zero, negative and NaN inputs give 0, as the negated test also catches NaN. Values
// from 2^64 up give the largest 64-bit count, and fractions are dropped, so 2.9 gives 2.
std::uint64_t saturated_rows(double rows) {
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (!(rows > 0)) return 0;
  if (rows >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rows);
}

// Pre-filtering searches the survivors of a full scan; post-filtering searches the whole index
// and filters its hits. Without statistics or a vector predicate the selectivity alone decides.
FilterStrategy choose_filter_strategy(double selectivity, bool has_vector_predicate,
                                      const CollectionStats* stats, std::uint64_t k,
                                      std::uint32_t ef) {
  if (stats == nullptr || !has_vector_predicate) {
    // With the fallback of 0.5 per leaf, three leaves (0.125) still post-filter and four (0.0625)
    // pre-filter.
    return selectivity > 0.1 ? FilterStrategy::PostFilter : FilterStrategy::PreFilter;
  }
  // When at least half the rows survive, the cost comparison below is skipped.
  if (selectivity >= 0.5) return FilterStrategy::PostFilter;
  const CostEstimator estimator = CostEstimator::for_planner(*stats);
  const OperationCostFactors& f = estimator.factors();
  // Kept at 1 or more so that an empty collection does not reach log2(0).
  const double n =
      std::max(static_cast<double>(std::max(stats->total_points, stats->row_count)), 1.0);
  const double candidates = std::max(std::floor(std::max(selectivity * n, 1.0)), 1.0);
  const double work = std::max<double>(ef, 1) + std::max<double>(static_cast<double>(k), 1);
  // These two factors scale the work relative to a random page cost of 4.0 and a distance cost of
  // 0.1; at exactly those values both are 1.
  const double r = f.random_page_cost / 4.0;
  const double d = f.cpu_distance_cost / 0.1;
  // Both sides grow with log2 of the points searched times ef + k. With n = 1,000,000, selectivity
  // 0.01, ef 100 and k 10, pre-filtering searches 10,000 points: 13.29 * 110, about 1462 steps,
  // against 19.93 * 110, about 2192, for the whole index. Pre-filtering must also pay for a full
  // scan, so it wins only while that scan costs less than the steps it saves.
  const double pre_steps = std::max(std::log2(candidates), 1.0) * work;
  const double pre = 0.5 * pre_steps * r + pre_steps * d + estimator.scan_cost(1.0).total();
  const double post_steps = std::max(std::log2(n), 1.0) * work;
  const double post =
      0.5 * post_steps * r + post_steps * d +
      std::max({static_cast<double>(k), static_cast<double>(ef), 1.0}) * f.cpu_tuple_cost;
  // A tie goes to post-filtering.
  return post > pre ? FilterStrategy::PreFilter : FilterStrategy::PostFilter;
}

// Needs a WHERE clause once statistics are given, since it is dereferenced below. The caller meets
// this by calling only when there are leaf texts, which come from that clause.
PlanNode filter_step(const SelectStatement& select, const ConditionLeaves& leaves,
                     const CollectionStats* stats) {
  PlanNode::Filter filter;
  for (std::size_t i = 0; i < leaves.texts.size(); ++i) {
    if (i != 0) filter.conditions += " AND ";
    filter.conditions += leaves.texts[i];
  }
  // Each leaf is assumed to pass half the rows, so two leaves give 0.25. Statistics, when present,
  // replace this value in both branches below.
  filter.selectivity = std::pow(0.5, static_cast<double>(leaves.texts.size()));
  if (stats != nullptr) {
    const double n = static_cast<double>(std::max(stats->total_points, stats->row_count));
    const auto metadata = extract_metadata_condition(*select.where_clause);
    // With no metadata condition there is nothing to estimate from, so every row is taken to pass.
    if (!metadata) {
      filter.selectivity = 1.0;
      filter.estimated_rows = saturated_rows(n);
      filter.estimation_method = "heuristic";
    } else {
      const SelectivityEstimate estimate =
          estimate_selectivity_with_method(CostEstimator::for_planner(*stats), *metadata);
      filter.selectivity = estimate.selectivity;
      // Rounded up so that a fractional row still counts: selectivity 0.0015 over 1000 rows
      // reports 2.
      filter.estimated_rows = saturated_rows(std::ceil(estimate.selectivity * n));
      filter.estimation_method = std::string(estimation_method_name(estimate.method));
    }
  }
  return filter;
}

std::string_view join_type_name(JoinType type) {
  switch (type) {
    case JoinType::Inner:
      return "Inner";
    case JoinType::Left:
      return "Left";
    case JoinType::Right:
      return "Right";
    case JoinType::Full:
      return "Full";
  }
  return "Inner";
}

// The result points into `columns` and must not outlive it; null means the select list is of a
// kind that carries no aggregates.
const std::vector<AggregateFunction>* select_aggregates(const SelectColumns& columns) {
  if (const auto* only = columns.get_if<SelectColumns::Aggregations>()) {
    return &only->aggregations;
  }
  if (const auto* mixed = columns.get_if<SelectColumns::Mixed>()) return &mixed->aggregations;
  return nullptr;
}

FusionInfo fusion_info(const FusionClause& fusion) {
  // Indexed by the enumerator's numeric value, so the order here must follow the enum's, and a new
  // strategy needs an entry.
  constexpr std::string_view kNames[] = {"RRF", "Weighted", "Maximum", "RSF", "Average"};
  FusionInfo info;
  info.strategy = kNames[static_cast<std::size_t>(fusion.strategy)];
  info.k = fusion.k;
  std::string weights;
  const auto add = [&](std::string_view name, const std::string& value) {
    if (!weights.empty()) weights += ", ";
    weights += name;
    weights += '=';
    weights += value;
  };
  if (fusion.vector_weight) {
    add("vector", plain_number_text(*fusion.vector_weight));
  }
  if (fusion.graph_weight) add("graph", plain_number_text(*fusion.graph_weight));
  if (fusion.dense_weight) add("dense", plain_number_text(*fusion.dense_weight));
  if (fusion.sparse_weight) {
    add("sparse", plain_number_text(*fusion.sparse_weight));
  }
  if (!weights.empty()) info.weights = std::move(weights);
  return info;
}

}  // namespace

// Fixed relative costs for use without statistics; only filters, sequences and traversals depend
// on their contents. A filter costs more the more rows it removes: selectivity 0.25 gives 0.0075,
// and 1.0 gives 0.
double plan_node_cost(const PlanNode& node) {
  if (node.get_if<PlanNode::VectorSearch>()) return 0.05;
  if (const auto* filter = node.get_if<PlanNode::Filter>()) {
    return (1.0 - filter->selectivity) * 0.01;
  }
  if (node.get_if<PlanNode::Limit>() || node.get_if<PlanNode::Offset>()) return 0.001;
  if (node.get_if<PlanNode::TableScan>()) return 1.0;
  if (node.get_if<PlanNode::IndexLookup>()) return 0.0001;
  if (const auto* sequence = node.get_if<PlanNode::Sequence>()) {
    // Negative zero is the exact identity of floating-point addition, so the sum equals its terms
    // even when these are -0.0.
    double sum = -0.0;
    for (const PlanNode& step : sequence->steps) sum += plan_node_cost(step);
    return sum;
  }
  if (const auto* traversal = node.get_if<PlanNode::MatchTraversal>()) {
    // A depth of 3 with a similarity condition costs 0.15 + 0.1 + 0.05 = 0.3.
    return traversal->max_depth * 0.05 + 0.1 + (traversal->has_similarity ? 0.05 : 0.0);
  }
  if (node.get_if<PlanNode::Join>()) return 0.1;
  return 0.02;  // GroupBy, Aggregate, Sort
}

double estimate_plan_cost(const PlanNode& root, bool has_vector_predicate,
                          const CollectionStats* stats) {
  if (stats != nullptr) {
    const CostPair pair = estimate_plan_node_cost(CostEstimator::for_planner(*stats), root);
    const double estimate = (pair.io + pair.cpu) * 0.001;
    // A zero or NaN estimate falls through to the fixed costs.
    if (estimate > 0) return estimate;
  }
  // The base is added on top of the nodes' own costs. A vector search followed by a limit gives
  // 0.05 + 0.05 + 0.001 = 0.101, and a lone table scan gives 1.0 + 1.0 = 2.0.
  double cost = has_vector_predicate ? 0.05 : 1.0;
  if (const auto* sequence = root.get_if<PlanNode::Sequence>()) {
    for (const PlanNode& step : sequence->steps) cost += plan_node_cost(step);
  } else {
    cost += plan_node_cost(root);
  }
  return cost;
}

ConditionLeaves format_condition_leaves(const Condition& condition) {
  ConditionLeaves leaves;
  collect_leaves(condition, leaves);
  return leaves;
}

QueryPlan annotate_select_plan(const SelectStatement& select,
                               const std::set<std::string, std::less<>>& indexed_properties,
                               const CollectionStats* stats, bool default_limit) {
  QueryPlan plan;
  const ConditionLeaves leaves =
      select.where_clause ? format_condition_leaves(*select.where_clause) : ConditionLeaves{};
  const std::uint32_t ef = plan_ef_search(select);
  // Only this k is capped; the Limit node further down shows the statement's own number.
  const std::uint64_t k = select.limit ? std::min(*select.limit, kMaxCandidates) : kDefaultLimit;
  std::vector<PlanNode> steps;

  // Index lookups are considered only when the root of the WHERE is itself the equality or IN. For
  // a = 1 AND b = 2 the root is the AND, so the source is a table scan even if a is indexed.
  const Condition* root = select.where_clause ? &*select.where_clause : nullptr;
  const auto indexed = [&](const std::string& column) {
    return !indexed_properties.empty() && indexed_properties.contains(column);
  };
  if (root == nullptr) {
    steps.emplace_back(PlanNode::TableScan{select.from});
  } else if (leaves.has_vector_predicate) {
    // A vector leaf anywhere in the tree takes precedence over a property index.
    steps.emplace_back(PlanNode::VectorSearch{select.from, ef, static_cast<std::uint32_t>(k)});
    plan.index_used = IndexType::Hnsw;
  } else if (const auto* c = root->get_if<Comparison>();
             c != nullptr && c->op == CompareOp::Eq && indexed(c->column)) {
    steps.emplace_back(PlanNode::IndexLookup{select.from, c->column, value_debug_text(c->value)});
    plan.index_used = IndexType::Property;
  } else if (const auto* in = root->get_if<InCondition>(); in != nullptr && indexed(in->column)) {
    steps.emplace_back(
        PlanNode::IndexLookup{select.from, in->column, in->negated ? "NOT IN (...)" : "IN (...)"});
    plan.index_used = IndexType::Property;
  } else {
    steps.emplace_back(PlanNode::TableScan{select.from});
  }

  // A WHERE made only of vector leaves has no texts, so it gets no Filter node and no filter
  // strategy.
  if (!leaves.texts.empty()) {
    PlanNode filter = filter_step(select, leaves, stats);
    // The selectivity has to be read before the node is moved into `steps`.
    plan.filter_strategy = choose_filter_strategy(filter.get_if<PlanNode::Filter>()->selectivity,
                                                  leaves.has_vector_predicate, stats, k, ef);
    steps.push_back(std::move(filter));
  }
  for (const JoinClause& join : select.joins) {
    steps.emplace_back(PlanNode::Join{std::string(join_type_name(join.join_type)), join.table});
  }
  if (select.group_by) steps.emplace_back(PlanNode::GroupBy{select.group_by->columns});
  if (const auto* aggregates = select_aggregates(select.columns);
      aggregates != nullptr && !aggregates->empty()) {
    PlanNode::Aggregate step;
    for (const AggregateFunction& a : *aggregates) {
      step.functions.emplace_back(aggregate_type_name(a.function_type));
    }
    steps.emplace_back(std::move(step));
  }
  if (select.order_by) {
    PlanNode::Sort sort;
    for (const SelectOrderBy& item : *select.order_by) {
      auto [expression, direction] = sort_key_text(item);
      sort.keys.push_back(expression + " " + direction);
    }
    steps.emplace_back(std::move(sort));
  }
  if (select.offset) steps.emplace_back(PlanNode::Offset{*select.offset});
  if (select.limit) {
    steps.emplace_back(PlanNode::Limit{*select.limit, false});
  } else if (default_limit) {
    // The flag sets this default apart from a limit written in the statement, which passes false.
    steps.emplace_back(PlanNode::Limit{kDefaultLimit, true});
  }

  // `steps` is never empty here, as each branch of the source choice adds one node. A single step
  // becomes the root itself, without a Sequence around it; `steps` is moved from either way and
  // must not be used afterwards.
  plan.root =
      steps.size() == 1 ? std::move(steps.front()) : PlanNode(PlanNode::Sequence{std::move(steps)});
  // Has to follow the assignment of the root, which it walks.
  plan.estimated_cost_ms = estimate_plan_cost(plan.root, leaves.has_vector_predicate, stats);
  if (select.with_clause) {
    for (const WithOption& option : select.with_clause->options) {
      // Options are listed in statement order, including those that play no part in this plan;
      // only ef_search is read above.
      plan.with_options.emplace_back(option.key, with_value_text(option.value));
    }
  }
  if (select.fusion_clause) plan.fusion_info = fusion_info(*select.fusion_clause);
  return plan;
}

}  // namespace helvodb::helvoql
