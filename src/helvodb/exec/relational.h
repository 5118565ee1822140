#pragma once
// The statements the collection query entry hands up whole (ExecutionHooks::execute_relational):
// SELECTs with JOINs, run by the join executor over the collections a resolver finds, and
// aggregate SELECTs, run by the aggregate scan and answered as rows. Also the row-test
// environment of a collection, which every path needs for WHERE trees a stored filter cannot
// answer.

#include <functional>
#include <optional>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/exec/aggregate_execution.h"
#include "helvodb/exec/join_pushdown.h"
#include "helvodb/exec/row_where.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

// The ids a graph pattern in a WHERE matches on a collection (ExecutionHooks::match_pattern).
using PatternMatcher = std::function<HelvoResult<std::vector<std::uint64_t>>(
    const Collection&, const helvoql::GraphPattern&, const helvoql::QueryParameters&)>;

// Row tests on `collection`: its metric's distance (larger is closer for Cosine, DotProduct and
// Jaccard), graph patterns through `match_pattern` (empty: a Query error). `collection`,
// `match_pattern` and `parameters` are borrowed for the environment's life: it is made for one
// statement's row tests, and copying the collection into it cost every statement two copies.
WhereEnvironment where_environment_for(const Collection& collection,
                                       const PatternMatcher& match_pattern,
                                       const helvoql::QueryParameters& parameters);
// A temporary matcher would be gone before the environment's first row test.
WhereEnvironment where_environment_for(const Collection& collection, PatternMatcher&& match_pattern,
                                       const helvoql::QueryParameters& parameters) = delete;

// An aggregate answer as rows: one row per group (one for an answer without GROUP BY), the
// group's object as payload, id 0, score 0.
Rows aggregate_answer_rows(JsonValue answer);

// What a JOIN query needs, over the collection query entry: the base query runs through
// execute_query with `options` (and the relational hook, so an aggregating base query is
// answered too); post-join conditions test rows with the FROM collection's environment.
// `parameters` is borrowed for the services' life.
JoinServices join_services(CollectionResolver resolve, const ExecutionOptions& options,
                           const helvoql::QueryParameters& parameters);

using RelationalHook = std::function<std::optional<HelvoResult<Rows>>(
    const Collection&, const helvoql::Query&, const helvoql::QueryParameters&)>;

// JOINs go to execute_join_query (the FROM collection found through `resolve`, the base query
// through execute_query with `options` and this hook), aggregate statements
// (is_aggregation_query) to execute_aggregate; anything else is not handled (nothing).
RelationalHook relational_hook(CollectionResolver resolve, ExecutionOptions options);

}  // namespace helvodb::exec
