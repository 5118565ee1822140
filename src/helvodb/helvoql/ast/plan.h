#pragma once
// The query plan that EXPLAIN shows and the plan cache keeps: a tree of steps with the planner's
// estimates and the statement's WITH options, LET bindings and fusion settings as text. Data only;
// the planner fills it, the executor sets the two cache members.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql {

#include "helvodb/helvoql/ast/node_macros.h"

enum class IndexType : std::uint8_t { Hnsw, Flat, BinaryQuantization, Property };
// How a filtered vector search runs, as EXPLAIN tells it: PreFilter filters first (the run's
// GraphFirst), PostFilter filters the index's hits (VectorFirst), Parallel does both at once.
enum class FilterStrategy : std::uint8_t { None, PreFilter, PostFilter, Parallel };

struct PlanNode {
  struct VectorSearch {
    std::string collection;
    std::uint32_t ef_search;
    std::uint32_t candidates;
    friend bool operator==(const VectorSearch&, const VectorSearch&) = default;
  };
  struct Filter {
    std::string conditions;  // rendered conditions joined by " AND "
    double selectivity = 0;
    std::optional<std::uint64_t> estimated_rows;
    std::optional<std::string> estimation_method;  // "cardinality", "heuristic", "histogram"
    friend bool operator==(const Filter&, const Filter&) = default;
  };
  struct Limit {
    std::uint64_t count = 0;
    bool is_default = false;  // the statement wrote no LIMIT
    friend bool operator==(const Limit&, const Limit&) = default;
  };
  struct Offset {
    std::uint64_t count = 0;
    friend bool operator==(const Offset&, const Offset&) = default;
  };
  struct TableScan {
    std::string collection;
    friend bool operator==(const TableScan&, const TableScan&) = default;
  };
  struct IndexLookup {
    std::string label;
    std::string property;
    std::string value;
    friend bool operator==(const IndexLookup&, const IndexLookup&) = default;
  };
  struct Sequence {
    std::vector<PlanNode> steps;  // in execution order
    friend bool operator==(const Sequence&, const Sequence&) = default;
  };
  struct MatchTraversal {
    std::string strategy;
    std::vector<std::string> start_labels;
    std::uint32_t max_depth = 0;
    std::uint64_t relationship_count = 0;
    bool has_similarity = false;
    std::optional<float> similarity_threshold;
    // The first pattern's relationships the edge property index narrows, one line each.
    std::vector<std::string> edge_index;
    friend bool operator==(const MatchTraversal&, const MatchTraversal&) = default;
  };
  struct Join {
    std::string join_type;
    std::string table;
    friend bool operator==(const Join&, const Join&) = default;
  };
  struct GroupBy {
    std::vector<std::string> columns;
    friend bool operator==(const GroupBy&, const GroupBy&) = default;
  };
  struct Aggregate {
    std::vector<std::string> functions;
    friend bool operator==(const Aggregate&, const Aggregate&) = default;
  };
  struct Sort {
    std::vector<std::string> keys;
    friend bool operator==(const Sort&, const Sort&) = default;
  };
  using Variant = std::variant<VectorSearch, Filter, Limit, Offset, TableScan, IndexLookup,
                               Sequence, MatchTraversal, Join, GroupBy, Aggregate, Sort>;
  HELVOQL_TAGGED_NODE(PlanNode)
};

struct FusionInfo {
  std::string strategy;  // "RRF", "Weighted", "Maximum", "RSF", "Average"
  std::optional<std::uint32_t> k;
  std::optional<std::string> weights;  // "vector=..., graph=..., dense=..., sparse=..."
  friend bool operator==(const FusionInfo&, const FusionInfo&) = default;
};

struct QueryPlan {
  PlanNode root;  // the single step, or a Sequence of several
  double estimated_cost_ms = 0;
  std::optional<IndexType> index_used;
  FilterStrategy filter_strategy = FilterStrategy::None;
  std::vector<std::pair<std::string, std::string>> with_options;  // (name, value as text)
  std::vector<std::string> let_bindings;                          // "name = expression"
  std::optional<FusionInfo> fusion_info;
  // The route a SELECT's plan takes when it is not the ordinary path's candidate node
  // ("relational", "ordered_walk", "not_similarity", "union", "sparse", "hybrid", "fused").
  std::optional<std::string> route;
  // The plan the ordinary SELECT path runs: its strategy ("VectorFirst", "GraphFirst",
  // "Parallel") and candidate path ("scan", "index", "near_index", ...). None for statements
  // that do not run it (MATCH, compound statements, the relational and similarity routes).
  std::optional<std::string> run_strategy;
  std::optional<std::string> candidate_path;
  std::optional<bool> cache_hit;                  // set by the executor only
  std::optional<std::uint64_t> plan_reuse_count;  // set by the executor only
  friend bool operator==(const QueryPlan&, const QueryPlan&) = default;
};

#undef HELVOQL_UNIT
#undef HELVOQL_TAGGED_NODE

}  // namespace helvodb::helvoql
