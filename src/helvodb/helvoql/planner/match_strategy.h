#pragma once
// How a MATCH statement runs: graph traversal from the pattern's start nodes (GraphFirst), a
// vector search whose hits are walked through the pattern (VectorFirst), or both side by side
// (Parallel). The choice looks only at the parsed clause and a few graph statistics; it reads no
// data and never fails. EXPLAIN shows the strategy's `describe` text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql {

struct MatchExecutionStrategy {
  enum class Kind : std::uint8_t { GraphFirst, VectorFirst, Parallel };
  Kind kind = Kind::GraphFirst;
  // GraphFirst
  std::vector<std::string> start_labels;  // empty: any node
  std::uint32_t max_depth = 0;
  // VectorFirst
  std::string similarity_alias;
  std::uint64_t top_k = 0;
  float threshold = 0;
  // Parallel: graph_hint is a GraphFirst, vector_hint a VectorFirst (or anything else, which the
  // executor then skips with a warning).
  std::shared_ptr<const MatchExecutionStrategy> graph_hint;
  std::shared_ptr<const MatchExecutionStrategy> vector_hint;

  static MatchExecutionStrategy graph_first(std::vector<std::string> labels, std::uint32_t depth);
  static MatchExecutionStrategy vector_first(std::string alias, std::uint64_t top_k,
                                             float threshold);
  static MatchExecutionStrategy parallel(MatchExecutionStrategy graph,
                                         MatchExecutionStrategy vector);

  // "GraphFirst: Traverse from nodes with labels [{}], max depth {}", "VectorFirst: Search
  // top-{} candidates for '{}' with threshold {:.2f}, then validate graph", or "Parallel:" with
  // the two hints' texts on indented lines.
  std::string describe() const;
};

// What the planner asks of the target collection's graph: counts only, nothing decided.
struct MatchGraphFacts {
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::size_t label_count = 0;
};

// What the choice prices, derived from the facts.
struct MatchPlannerStats {
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  double avg_degree = 0;   // outgoing edges per point; 0 without points
  double selectivity = 1;  // 1 / (a node count of the edge store), 1 when that count is 0
};

// The similarity a vector search can serve: alias (first dot segment of the field), property
// (second segment; "embedding" for a field without a dot) and the threshold narrowed to 32 bits.
struct SimilarityTarget {
  std::string alias;
  std::string property;
  float threshold = 0;
};

// The similarity test a vector search may start from: a conjunct reached from the root through
// AND only (the root itself included) that keeps points closer than its threshold (`>` or
// `>=`, which a distance metric reads as "nearer than"). A similarity under OR, NOT or
// parentheses, or one that keeps the farther points, is no such start: answering it from the
// nearest neighbours would drop or invent rows.
const SimilarityCondition* find_vector_start_similarity(const Condition& where);
SimilarityTarget similarity_target_of(const SimilarityCondition& similarity);

// True when a leaf's column (not a vector or graph predicate) has a dot prefix among `aliases`.
bool condition_references_alias(const Condition& condition,
                                const std::vector<std::string>& aliases);

// How many vector candidates to fetch: limit = LIMIT or 100; factor = min(1 / selectivity, 10)
// with edges, else 2; ceil(limit * factor / max(1 - threshold, 0.01)) saturated to 64 bits and
// held to [limit, limit * 100] (the upper bound saturating too).
std::uint64_t match_candidate_count(std::optional<std::uint64_t> limit, float threshold,
                                    double avg_degree, double selectivity);

// Parallel {GraphFirst {labels, depth}, VectorFirst {alias, count, threshold}}; without a target
// the alias is empty and the threshold 0.
MatchExecutionStrategy build_parallel_strategy(std::optional<std::uint64_t> limit,
                                               const std::optional<SimilarityTarget>& target,
                                               std::vector<std::string> start_labels,
                                               std::uint32_t max_depth, double avg_degree,
                                               double selectivity);

MatchExecutionStrategy choose_match_strategy(const MatchClause& clause,
                                             const MatchPlannerStats& stats);

// Edges per point (0 without points) and the label selectivity, 1 / label count (1 without
// labels).
MatchPlannerStats match_planner_stats(const MatchGraphFacts& facts);

// The plan a MATCH statement runs and EXPLAIN prints: the strategy, and the vector search the
// run makes before it takes the stores' locks.
struct MatchPlan {
  MatchExecutionStrategy strategy;
  // The strategy itself when it is VectorFirst, a Parallel's vector hint when that is one; else
  // null (a Parallel without a VectorFirst hint runs its graph side alone).
  const MatchExecutionStrategy* vector_search() const;
};

// The planner's plan. `facts` is asked only when a vector search could start the statement:
// a graph-only pattern reads no counts.
MatchPlan plan_match(const MatchClause& clause, const std::function<MatchGraphFacts()>& facts);

}  // namespace helvodb::helvoql
