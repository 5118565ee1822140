#pragma once
// Aggregate SELECTs over one collection: a full scan of its points, filtered by the WHERE clause,
// folded per group with the planner's chunk fold and answered as one JSON value (an object
// without GROUP BY, an array of group rows with one). Aggregates that only HAVING names are
// accumulated too, so a group is never dropped for lack of a value it could have had.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/exec/aggregate_results.h"
#include "helvodb/exec/row_where.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

// Finds a collection by name, whatever its kind (vector, then graph, then metadata-only); null
// when none has it.
using CollectionResolver = std::function<CollectionHandle(std::string_view name)>;

inline constexpr std::uint64_t kDefaultGroupLimit = 10000;
inline constexpr std::uint64_t kMaxGroupLimit = 1000000;
// Scans of at least this many ids run in chunks of kAggregationChunk on the thread pool.
inline constexpr std::size_t kParallelAggregationFrom = 10000;
inline constexpr std::size_t kAggregationChunk = 1000;

// The first integer WITH option "group_limit" or "max_groups", clamped to [1, 1000000]; else
// 10000.
std::uint64_t group_limit_of(const std::optional<helvoql::WithClause>& with);

// The HAVING chain on one finalized group: terms joined left to right with no precedence, a
// term true when its aggregate has a number that meets the (bound, numeric) value; equality
// within a relative float epsilon.
bool having_holds(const helvoql::HavingClause& having, const AggregateResult& result);

// How the scan runs; tests force each path to compare them.
enum class AggregationPath : std::uint8_t { automatic, sequential, parallel };

// Runs the aggregate SELECT `select` on `collection`. `environment` serves WHERE clauses that
// need row evaluation (similarity thresholds, graph patterns). Errors: HELVO-010
// "execute_aggregate requires aggregation functions in SELECT", "HAVING clause requires GROUP BY
// clause", parameter binding errors, row-evaluation errors; HELVO-009 "Too many groups (limit:
// N)".
HelvoResult<JsonValue> execute_aggregate(const Collection& collection,
                                         const helvoql::SelectStatement& select,
                                         const helvoql::QueryParameters& parameters,
                                         const WhereEnvironment& environment,
                                         AggregationPath path = AggregationPath::automatic);

// The collection named by FROM, else by a string parameter "_collection", then
// execute_aggregate. HELVO-002 for an unknown name; HELVO-010 "aggregation query requires a
// target collection. ..." when there is no name. `environment_for` gives the row-test
// environment of the found collection. Scalar subqueries and feature validation are the
// caller's (the statement entry does both before it gets here).
HelvoResult<JsonValue> resolve_aggregation_target(
    const CollectionResolver& resolve, const helvoql::SelectStatement& select,
    const helvoql::QueryParameters& parameters,
    const std::function<WhereEnvironment(const Collection&)>& environment_for);

}  // namespace helvodb::exec
