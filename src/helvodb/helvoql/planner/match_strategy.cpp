/*
 * Turns a parsed MATCH clause and a few graph counts into an execution strategy. Planning first
 * looks for a similarity test that a vector search could start from, and gathers the counts only
 * if there is one. The choice then works by elimination: each condition that rules out a vector
 * start returns GraphFirst at once, and only a clause that passes them all can become VectorFirst
 * or Parallel. The order of these checks matters, because later ones rely on the similarity being
 * present. Nothing is kept between calls, and the strategy owns copies of the labels and alias it
 * needs.
 */
#include "helvodb/helvoql/planner/match_strategy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

namespace helvodb::helvoql {

namespace {

// Text without a dot is returned whole, so both "r.since" and a bare "r" give "r" and match the
// alias r. The result is a view into the argument and must not outlive it.
std::string_view dot_prefix(std::string_view text) {
  const auto dot = text.find('.');
  return dot == std::string_view::npos ? text : text.substr(0, dot);
}

bool names_alias(std::string_view column, const std::vector<std::string>& aliases) {
  const std::string_view prefix = dot_prefix(column);
  return std::ranges::any_of(aliases, [&](const std::string& a) { return a == prefix; });
}

// The column of a leaf that names one (vector and graph predicates have none here).
const std::string* leaf_column(const Condition& c) {
  if (const auto* x = c.get_if<Comparison>()) return &x->column;
  if (const auto* x = c.get_if<InCondition>()) return &x->column;
  if (const auto* x = c.get_if<BetweenCondition>()) return &x->column;
  if (const auto* x = c.get_if<LikeCondition>()) return &x->column;
  if (const auto* x = c.get_if<IsNullCondition>()) return &x->column;
  if (const auto* x = c.get_if<MatchCondition>()) return &x->column;
  if (const auto* x = c.get_if<ContainsCondition>()) return &x->column;
  if (const auto* x = c.get_if<ContainsTextCondition>()) return &x->column;
  if (const auto* x = c.get_if<GeoDistanceCondition>()) return &x->column;
  if (const auto* x = c.get_if<GeoBboxCondition>()) return &x->column;
  return nullptr;
}

// The range checks must come before the cast, because converting a NaN or an out-of-range double
// to an integer is undefined behaviour. Positive infinity ends at the maximum, NaN at 0.
std::uint64_t saturate_to_u64(double raw) {
  if (std::isnan(raw) || raw <= 0) return 0;
  // 2^64 as a double: anything at or above it does not fit.
  if (raw >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(raw);
}

// Comparing with kMax / 100 detects the overflow before the multiplication could wrap.
std::uint64_t saturating_times_100(std::uint64_t v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return v > kMax / 100 ? kMax : v * 100;
}

}  // namespace

MatchExecutionStrategy MatchExecutionStrategy::graph_first(std::vector<std::string> labels,
                                                           std::uint32_t depth) {
  MatchExecutionStrategy s;
  s.kind = Kind::GraphFirst;
  s.start_labels = std::move(labels);
  s.max_depth = depth;
  return s;
}

MatchExecutionStrategy MatchExecutionStrategy::vector_first(std::string alias, std::uint64_t top_k,
                                                            float threshold) {
  MatchExecutionStrategy s;
  s.kind = Kind::VectorFirst;
  s.similarity_alias = std::move(alias);
  s.top_k = top_k;
  s.threshold = threshold;
  return s;
}

// The hints are held as shared pointers to const, so copies of a Parallel strategy share them and
// neither can be changed through a copy.
MatchExecutionStrategy MatchExecutionStrategy::parallel(MatchExecutionStrategy graph,
                                                        MatchExecutionStrategy vector) {
  MatchExecutionStrategy s;
  s.kind = Kind::Parallel;
  s.graph_hint = std::make_shared<const MatchExecutionStrategy>(std::move(graph));
  s.vector_hint = std::make_shared<const MatchExecutionStrategy>(std::move(vector));
  return s;
}

std::string MatchExecutionStrategy::describe() const {
  switch (kind) {
    case Kind::VectorFirst: {
      // Large enough for any float: the greatest has 39 digits before the point, plus sign, point,
      // two decimals and the terminator.
      char digits[64];
      std::snprintf(digits, sizeof digits, "%.2f", static_cast<double>(threshold));
      return "VectorFirst: Search top-" + std::to_string(top_k) + " candidates for '" +
             similarity_alias + "' with threshold " + digits + ", then validate graph";
    }
    case Kind::GraphFirst: {
      std::string labels;
      for (std::size_t i = 0; i < start_labels.size(); ++i) {
        if (i != 0) labels += ", ";
        labels += start_labels[i];
      }
      if (labels.empty()) labels = "any";
      return "GraphFirst: Traverse from nodes with labels [" + labels + "], max depth " +
             std::to_string(max_depth);
    }
    case Kind::Parallel:
      // Each hint writes its own text through the same method; an absent hint leaves its line
      // empty after the dash.
      return "Parallel:\n  - " + (graph_hint ? graph_hint->describe() : std::string()) + "\n  - " +
             (vector_hint ? vector_hint->describe() : std::string());
  }
  return {};
}

// The left side of an AND is tried first, so with two usable tests the leftmost wins. A similarity
// with another operator gives null, and the search goes on in the right side. The pointer refers
// into `where`, which must outlive it.
const SimilarityCondition* find_vector_start_similarity(const Condition& where) {
  if (const auto* s = where.get_if<SimilarityCondition>()) {
    return s->op == CompareOp::Gt || s->op == CompareOp::Gte ? s : nullptr;
  }
  if (const auto* a = where.get_if<Condition::And>()) {
    if (const auto* left = find_vector_start_similarity(*a->left)) return left;
    return find_vector_start_similarity(*a->right);
  }
  return nullptr;
}

SimilarityTarget similarity_target_of(const SimilarityCondition& similarity) {
  SimilarityTarget t;
  const std::string_view field = similarity.field;
  const auto dot = field.find('.');
  if (dot == std::string_view::npos) {
    t.alias = std::string(field);
    t.property = "embedding";
  } else {
    t.alias = std::string(field.substr(0, dot));
    const std::string_view rest = field.substr(dot + 1);
    // Segments after the second are dropped: "doc.title.raw" gives alias "doc" and property
    // "title". Without a second dot, find returns npos and the whole rest is taken.
    t.property = std::string(rest.substr(0, rest.find('.')));
  }
  t.threshold = static_cast<float>(similarity.threshold);
  return t;
}

// Unlike the search for a vector start, this descends through OR, NOT and groups too, since a
// mention of the alias counts wherever it stands.
bool condition_references_alias(const Condition& condition,
                                const std::vector<std::string>& aliases) {
  if (const auto* a = condition.get_if<Condition::And>()) {
    return condition_references_alias(*a->left, aliases) ||
           condition_references_alias(*a->right, aliases);
  }
  if (const auto* o = condition.get_if<Condition::Or>()) {
    return condition_references_alias(*o->left, aliases) ||
           condition_references_alias(*o->right, aliases);
  }
  if (const auto* n = condition.get_if<Condition::Not>()) {
    return condition_references_alias(*n->inner, aliases);
  }
  if (const auto* g = condition.get_if<Condition::Group>()) {
    return condition_references_alias(*g->inner, aliases);
  }
  const std::string* column = leaf_column(condition);
  return column != nullptr && names_alias(*column, aliases);
}

// For limit 10, threshold 0.75, some edges and selectivity 0.25, the factor is 4 and the count is
// 10 * 4 / 0.25 = 160, inside [10, 1000]. A stricter threshold raises the count, as fewer of the
// candidates are expected to pass.
std::uint64_t match_candidate_count(std::optional<std::uint64_t> limit_clause, float threshold,
                                    double avg_degree, double selectivity) {
  const std::uint64_t limit = limit_clause.value_or(100);
  double factor = 2.0;
  if (avg_degree > 0) {
    // A selectivity of 0 makes this infinite, which the cap turns into 10; NaN is tested
    // separately because min would not reliably replace it.
    const double q = 1.0 / selectivity;
    factor = std::isnan(q) ? 10.0 : std::min(q, 10.0);
  }
  // The floor keeps a threshold of 1 or more from dividing by zero or a negative number.
  const double divisor = std::max(1.0 - static_cast<double>(threshold), 0.01);
  const double raw = std::ceil(static_cast<double>(limit) * factor / divisor);
  // With threshold 1, limit 10 and factor 10 the raw 10000 is cut to 1000. With threshold -1 and
  // factor 1 the raw 5 is raised to 10, so the search asks for no fewer candidates than the limit.
  // Because the upper bound saturates instead of wrapping, it cannot fall below the lower one,
  // which clamp requires.
  return std::clamp(saturate_to_u64(raw), limit, saturating_times_100(limit));
}

MatchExecutionStrategy build_parallel_strategy(std::optional<std::uint64_t> limit,
                                               const std::optional<SimilarityTarget>& target,
                                               std::vector<std::string> start_labels,
                                               std::uint32_t max_depth, double avg_degree,
                                               double selectivity) {
  const float threshold = target ? target->threshold : 0.0f;
  return MatchExecutionStrategy::parallel(
      MatchExecutionStrategy::graph_first(std::move(start_labels), max_depth),
      MatchExecutionStrategy::vector_first(
          target ? target->alias : std::string(),
          match_candidate_count(limit, threshold, avg_degree, selectivity), threshold));
}

// Only the first pattern supplies the labels and the depth, while relationship aliases are
// collected from all patterns.
MatchExecutionStrategy choose_match_strategy(const MatchClause& clause,
                                             const MatchPlannerStats& stats) {
  const SimilarityCondition* similarity =
      clause.where_clause ? find_vector_start_similarity(*clause.where_clause) : nullptr;
  const ReturnClause& ret = clause.return_clause;

  std::vector<std::string> labels;
  std::uint32_t depth = 1;
  if (clause.patterns.empty()) {
    if (similarity == nullptr) return MatchExecutionStrategy::graph_first({}, 1);
  } else {
    const GraphPattern& first = clause.patterns.front();
    if (!first.nodes.empty()) labels = first.nodes.front().labels;
    // The depth sums the second value of each range, counting 1 for a relationship without one: a
    // range ending in 3 followed by a plain relationship gives 4. A pattern of a single node gets
    // 0.
    depth = 0;
    for (const RelationshipPattern& rel : first.relationships) {
      depth += rel.range ? rel.range->second : 1U;  // wraps, as u32 addition does
    }
    if (similarity == nullptr) return MatchExecutionStrategy::graph_first(labels, depth);

    std::vector<std::string> rel_aliases;
    for (const GraphPattern& p : clause.patterns) {
      for (const RelationshipPattern& rel : p.relationships) {
        if (rel.alias) rel_aliases.push_back(*rel.alias);
      }
    }
    // A relationship alias used in the WHERE, the returned items or the ORDER BY keeps the
    // statement on the graph traversal.
    bool refers =
        clause.where_clause && condition_references_alias(*clause.where_clause, rel_aliases);
    for (const ReturnItem& item : ret.items) {
      refers = refers || names_alias(item.expression, rel_aliases);
    }
    if (ret.order_by) {
      for (const OrderByItem& item : *ret.order_by) {
        if (const auto* f = item.expr.get_if<OrderByExpr::Field>()) {
          refers = refers || names_alias(f->name, rel_aliases);
        } else if (const auto* s = item.expr.get_if<OrderByExpr::Similarity>()) {
          refers = refers || names_alias(s->similarity.field, rel_aliases);
        }
      }
    }
    if (refers) return MatchExecutionStrategy::graph_first(labels, depth);
  }

  // One sort key that is not a similarity is enough to rule out a vector start: the top hits are
  // picked by nearness and could leave out rows which that key would put first.
  if (ret.order_by) {
    for (const OrderByItem& item : *ret.order_by) {
      if (item.expr.get_if<OrderByExpr::Similarity>() == nullptr &&
          item.expr.get_if<OrderByExpr::SimilarityBare>() == nullptr) {
        return MatchExecutionStrategy::graph_first(labels, depth);
      }
    }
  }

  // The dereference is sound because both branches above have returned when no similarity was
  // found.
  const SimilarityTarget target = similarity_target_of(*similarity);
  if (!clause.patterns.empty() && !clause.patterns.front().nodes.empty()) {
    const NodePattern& first = clause.patterns.front().nodes.front();
    // VectorFirst needs the similarity to be on the very node where the first pattern starts, so
    // that the hits can serve as its start nodes. A similarity on a later node falls through to
    // the size test below.
    if (first.alias && *first.alias == target.alias) {
      return MatchExecutionStrategy::vector_first(
          target.alias,
          match_candidate_count(ret.limit, target.threshold, stats.avg_degree, stats.selectivity),
          target.threshold);
    }
  }
  // All three bounds are strict, so exactly 10000 nodes do not qualify. The comparison uses 0.8f
  // because the threshold was narrowed to float: against the double 0.8, a written threshold of
  // 0.8 would round slightly upward and pass.
  if (stats.node_count > 10000 && stats.avg_degree > 5.0 && target.threshold > 0.8f) {
    return build_parallel_strategy(ret.limit, target, std::move(labels), depth, stats.avg_degree,
                                   stats.selectivity);
  }
  return MatchExecutionStrategy::graph_first(std::move(labels), depth);
}

// 5000 nodes with 20000 edges give an average degree of 4, and 8 labels a selectivity of 0.125.
// The zero cases are handled apart to avoid dividing by zero.
MatchPlannerStats match_planner_stats(const MatchGraphFacts& facts) {
  MatchPlannerStats s;
  s.node_count = facts.node_count;
  s.edge_count = facts.edge_count;
  s.avg_degree = facts.node_count == 0 ? 0.0
                                       : static_cast<double>(facts.edge_count) /
                                             static_cast<double>(facts.node_count);
  s.selectivity = facts.label_count == 0 ? 1.0 : 1.0 / static_cast<double>(facts.label_count);
  return s;
}

// For VectorFirst the pointer refers into this plan itself, so it must not be used after the plan
// is moved or destroyed.
const MatchExecutionStrategy* MatchPlan::vector_search() const {
  using Kind = MatchExecutionStrategy::Kind;
  if (strategy.kind == Kind::VectorFirst) return &strategy;
  if (strategy.kind == Kind::Parallel && strategy.vector_hint &&
      strategy.vector_hint->kind == Kind::VectorFirst) {
    return strategy.vector_hint.get();
  }
  return nullptr;
}

MatchPlan plan_match(const MatchClause& clause, const std::function<MatchGraphFacts()>& facts) {
  // The statistics only matter to a statement that a vector search could start.
  const bool vector_start =
      clause.where_clause && find_vector_start_similarity(*clause.where_clause) != nullptr;
  // An empty `facts` function is allowed and leaves the default statistics. Their zero degree
  // gives the candidate factor 2, and their zero node count rules out Parallel, but VectorFirst
  // can still be chosen.
  const MatchPlannerStats stats =
      vector_start && facts ? match_planner_stats(facts()) : MatchPlannerStats{};
  return MatchPlan{choose_match_strategy(clause, stats)};
}

}  // namespace helvodb::helvoql
