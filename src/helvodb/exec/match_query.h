#pragma once
// The MATCH statement on one collection: the strategy chosen (or forced), run under the
// collection's storage read locks (vector store first), ordered by RETURN's ORDER BY, made into
// result rows, counted against the guard rails and cut to LIMIT; with the execution metrics.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/core/error.h"
#include "helvodb/exec/match_projection.h"
#include "helvodb/exec/match_types.h"
#include "helvodb/exec/match_vector_first.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/planner/match_strategy.h"

namespace helvodb::exec {

// Process-wide MATCH figures (created on first use, never reset): queries, successes, failures,
// rows, time, a latency histogram by elapsed milliseconds (0; 1-4; 5-9; 10-24; 25-49; 50-99;
// 100-249; 250-499; 500-999; 1000-4999; 5000 and above) and the pattern depths.
struct GraphQueryMetrics {
  std::atomic<std::uint64_t> queries{0};
  std::atomic<std::uint64_t> successes{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> total_nanos{0};
  std::array<std::atomic<std::uint64_t>, 11> latency_buckets{};
  std::atomic<std::uint64_t> depth_sum{0};
  std::atomic<std::uint64_t> max_depth{0};
};
GraphQueryMetrics& graph_query_metrics();
// The histogram bucket of an elapsed time in milliseconds.
std::size_t latency_bucket(std::uint64_t elapsed_ms);

// What the planner asks of a collection's graph: its point count, its edges, its label count.
helvoql::MatchGraphFacts match_graph_facts(const Collection& collection);
// The planner's plan of the statement over the collection: what the run runs and EXPLAIN prints.
helvoql::MatchPlan plan_match_statement(const Collection& collection,
                                        const helvoql::MatchClause& clause);

struct MatchRunOptions {
  // Runs this strategy instead of the planner's plan (tests; EXPLAIN shows the planner's).
  std::optional<helvoql::MatchExecutionStrategy> forced_strategy;
  // Where the rows are written as answer text instead of being answered (none: they are
  // answered); the statement then answers no rows.
  MatchRowText* text = nullptr;
  // Filled with the strategy the run took (the trace a test compares with EXPLAIN's).
  helvoql::MatchExecutionStrategy* ran = nullptr;
};

// Runs the chosen strategy under the locks the caller holds (`env`), with the vector side's
// search made before they were taken (`candidates`, for VectorFirst and a Parallel whose vector
// hint is one). Parallel runs its two sides on two workers and merges rows of equal bindings
// (the better score wins), then sorts best score first.
HelvoResult<std::vector<MatchResult>> execute_match(const Collection& collection,
                                                    const MatchEnv& env,
                                                    const helvoql::MatchClause& clause,
                                                    MatchGuard* guard,
                                                    const helvoql::MatchExecutionStrategy& strategy,
                                                    const VectorCandidates* candidates);

// Orders the rows by RETURN's ORDER BY (first item primary, each stable): depth, alias.property
// by the payload value order (missing first), similarity(field, $v) by closeness (the metric's
// value, negated for distances), bare similarity() the same on the row's score (none: last in
// ascending order), arithmetic over the bound nodes' properties. Other fields and aggregates
// are HELVO-018.
HelvoResult<void> build_match_order_by(const MatchEnv& env, std::vector<MatchResult>& rows,
                                       const helvoql::MatchClause& clause);

// The statement on one collection with its guard rails (`guard` may be null: no limits).
HelvoResult<std::vector<SearchResult>> execute_match_query(const Collection& collection,
                                                           const helvoql::MatchClause& clause,
                                                           const helvoql::QueryParameters& params,
                                                           MatchGuard* guard,
                                                           const MatchRunOptions& options = {});

// A parsed MATCH statement on a collection: "LET bindings are not supported with MATCH queries
// in this version" first (a statement without a MATCH clause is a query error), then admission
// under the collection's guard rails with the client key "default" (an open circuit breaker or
// the rate limit refuses it; WITH timeout_ms applies), then the run under a guard made from the
// admitted limits.
HelvoResult<std::vector<SearchResult>> execute_match_on_collection(
    const Collection& collection, const helvoql::Query& query,
    const helvoql::QueryParameters& params, const MatchRunOptions& options = {});
// The same for a statement its caller has admitted already (a SELECT's MATCH hook).
HelvoResult<std::vector<SearchResult>> execute_match_admitted(
    const Collection& collection, const helvoql::Query& query,
    const helvoql::QueryParameters& params, const QueryContext& context,
    const MatchRunOptions& options = {});

}  // namespace helvodb::exec
