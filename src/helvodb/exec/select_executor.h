#pragma once
// Running a parsed SELECT against one collection: admission under the collection's guard rails,
// binding and planning (or the plan cache's plan), then the plan's route: the relational
// executor, the similarity executor, or the ordinary SELECT path (the field-ordered walk, the
// candidate node the planner chose, vector GROUP BY, DISTINCT, windows, ORDER BY, OFFSET,
// LIMIT, LET values).
//
// The collection layer sits below this one, so the collection's query entry is the free
// function `execute_query(collection, ...)` here rather than a member of `Collection`.
//
// What this layer cannot do alone comes in through `ExecutionHooks`: MATCH statements and the
// ids a graph pattern in a WHERE matches (the MATCH executor sits beside), and the statements
// the database runs over several collections (joins, grouped aggregation).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/core/error.h"
#include "helvodb/core/guardrails.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"
#include "helvodb/helvoql/planner/run_plan.h"
#include "helvodb/helvoql/planner/select_route.h"
#include "helvodb/helvoql/planner/strategy.h"

namespace helvodb::exec {

using Rows = std::vector<SearchResult>;

// Rows one SELECT may ask for before OFFSET, and the LIMIT it answers without one.
inline constexpr std::uint64_t kMaxRowBudget = 100000;
inline constexpr std::uint64_t kDefaultLimit = 10;

// The statement's row limit (LIMIT capped at 100000, 10 without one) and the rows needed before
// OFFSET (limit + OFFSET, saturating, capped at 100000; the limit without an OFFSET).
struct RowBudget {
  std::uint64_t limit = kDefaultLimit;
  std::uint64_t fetch = kDefaultLimit;
  bool operator==(const RowBudget&) const = default;
};
RowBudget row_budget(const helvoql::SelectStatement& select);

// How the ordinary path produces candidate rows for a filtered statement (the planner's type):
// search the vector index with the filter, scan with the filter, or both and merge. The names
// are their log text.
using helvoql::execution_strategy_name;
using helvoql::ExecutionStrategy;

// Pieces supplied by the layers beside and above this one; any may be empty.
struct ExecutionHooks {
  // A MATCH statement on the collection, admitted already. Empty: the statement is refused.
  std::function<HelvoResult<Rows>(const Collection&, const helvoql::Query&,
                                  const helvoql::QueryParameters&, QueryContext&)>
      execute_match;
  // The point ids a graph pattern in a WHERE matches. Empty: such a WHERE is refused.
  std::function<HelvoResult<std::vector<std::uint64_t>>(
      const Collection&, const helvoql::GraphPattern&, const helvoql::QueryParameters&)>
      match_pattern;
  // Statements the ordinary path hands up whole: joins and grouped aggregation over the
  // collection's points (the executor that owns them answers the projected rows). Empty: the
  // planner routes them to the ordinary path, which runs them without the join or the grouping.
  std::function<std::optional<HelvoResult<Rows>>(const Collection&, const helvoql::Query&,
                                                 const helvoql::QueryParameters&)>
      execute_relational;
};

// Test and benchmark switches: a fixed strategy instead of the cost-based choice, and the
// field-ordered fast path forced off (or on, where its shape allows it regardless of the
// selectivity floor and the collection size bound).
struct ExecutionOverrides {
  std::optional<ExecutionStrategy> strategy;
  std::optional<bool> fast_path;
};

// Which way a statement went, for tests and EXPLAIN-like diagnostics, each written where that
// part runs.
struct ExecutionTrace {
  std::string route;  // the plan's route as run (`select_route_name`): "select", "union", ...
  bool fast_path = false;
  std::optional<ExecutionStrategy> strategy;  // the ordinary path's choice, when it made one
  std::string candidate_path;                 // e.g. "scan", "index", "eq_lookup", "mirror"
};

struct PlanSlot;

struct ExecutionOptions {
  ExecutionHooks hooks;
  ExecutionOverrides overrides;
  ExecutionTrace* trace = nullptr;  // filled when given
  std::shared_ptr<PlanSlot> plan;   // the database's plan cache entry for the statement
};

// What the vector predicates of a WHERE say, gathered once by the dispatcher for both executors.
struct VectorPredicateSummary {
  std::uint64_t match_predicate_count = 0;
  std::uint64_t similarity_condition_count = 0;
  std::optional<std::vector<float>> dense_vector;                // the NEAR vector
  std::optional<helvoql::Condition> filter;                      // the WHERE without vector leaves
  std::optional<helvoql::SparseVectorSearch> sparse;             // the first SPARSE_NEAR
  std::optional<std::vector<std::vector<float>>> fused_vectors;  // NEAR_FUSED
  std::optional<helvoql::FusionConfig> fused_config;
  std::vector<helvoql::GraphPattern> graph_patterns;
  bool has_union = false;
  bool has_not_similarity = false;
};

// Removes the rows that repeat an earlier row's selected values (the statement's DISTINCT).
using DistinctStep =
    std::function<void(const helvoql::SelectStatement&, std::vector<SearchResult>&)>;

// A SELECT bound and planned once: the statement with its WHERE parameters bound and FROM's
// alias stripped (none when nothing changed), the vector-predicate shape and summary, the row
// budget, and its plan (none only before planning). The database's plan cache keeps it for the
// same statement and parameters.
struct PlannedSelect {
  std::optional<helvoql::Query> bound;
  helvoql::VectorPredicateShape shape;
  VectorPredicateSummary summary;
  RowBudget budget;
  bool group_by_vectors = false;
  std::uint64_t row_budget = 0;
  bool evaluated = false;  // the WHERE needs the row evaluator
  std::optional<helvoql::SelectPlan> plan;

  const helvoql::Query& query(const helvoql::Query& original) const {
    return bound ? *bound : original;
  }
};

// The plan the database hands down for one statement and takes back: `given` runs instead of
// planning again; otherwise the plan made is left in `made`. Only the statement the slot was
// filled for (`query`, by identity) uses it; the inner SELECTs of a join plan for themselves.
struct PlanSlot {
  const helvoql::Query* query = nullptr;
  std::shared_ptr<const PlannedSelect> given;
  std::shared_ptr<const PlannedSelect> made;
};

// The collection's entry for one parsed query. A compound query runs as the database runs it
// (`execute_compound_query`: each branch with LIMIT 100000, merged by `apply_set_operation`, cut
// by the first SELECT's LIMIT), each branch through `dispatch_query`; anything else goes to
// `dispatch_query` with the rate key "default".
HelvoResult<Rows> execute_query(const Collection& collection, const helvoql::Query& query,
                                const helvoql::QueryParameters& parameters,
                                const ExecutionOptions& options = {});

// Binds and plans the statement as its run does (the overrides' strategy forced; the relational
// executor present unless told), asking the collection's indexes what the planner needs.
// Nothing for MATCH and compound statements.
HelvoResult<std::shared_ptr<const PlannedSelect>> plan_select_statement(
    const Collection& collection, const helvoql::Query& query,
    const helvoql::QueryParameters& parameters, const ExecutionOverrides& overrides = {},
    bool relational_executor = true);

// Admission, MATCH hand-over, binding and planning (or the slot's plan), then the plan's route:
// the relational hook, the similarity executor, or the ordinary path (the field-ordered walk,
// else the candidate node and the steps).
HelvoResult<Rows> dispatch_query(const Collection& collection, const helvoql::Query& query,
                                 const helvoql::QueryParameters& parameters,
                                 std::string_view rate_key, const ExecutionOptions& options = {});

}  // namespace helvodb::exec
