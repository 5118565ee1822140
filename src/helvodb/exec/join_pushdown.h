#pragma once
// SELECTs with JOINs: the WHERE split into conditions on the FROM collection, conditions each
// joined table answers for itself while it is materialised, and conditions that need the joined
// rows; the FROM collection's query, then every JOIN in clause order, then the post-join
// conditions, then OFFSET and LIMIT over the joined rows.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/core/error.h"
#include "helvodb/exec/aggregate_execution.h"
#include "helvodb/exec/row_where.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

enum class JoinConditionClass : std::uint8_t { join, base, mixed, unknown };

using NameSet = std::set<std::string, std::less<>>;

struct JoinPushdown {
  std::vector<helvoql::Condition> column_store;  // only joined tables' columns
  std::vector<helvoql::Condition> base;          // only the FROM collection's columns
  std::vector<helvoql::Condition> post_join;     // both sides, or an unknown qualifier
};

// Every clause's table and alias.
NameSet collect_join_names(const std::vector<helvoql::JoinClause>& joins);

// An unqualified name is base; a qualifier is join when it names a JOIN table or alias, base
// when it names a FROM alias, unknown otherwise.
JoinConditionClass classify_column_qualifier(std::string_view column, const NameSet& from_aliases,
                                             const NameSet& join_names);
JoinConditionClass classify_join_condition(const helvoql::Condition& condition,
                                           const NameSet& from_aliases, const NameSet& join_names);

// Splits And nodes (through Group) and appends every other node to the list of its class.
void split_join_filters(const helvoql::Condition& condition, const NameSet& from_aliases,
                        const NameSet& join_names, JoinPushdown& out);

// The pushed conditions that belong to one JOIN: every qualifier names the clause's table or
// alias.
bool condition_targets_join(const helvoql::Condition& condition, const helvoql::JoinClause& clause);

// What a JOIN query needs of the layer that runs it.
struct JoinServices {
  CollectionResolver resolve;
  // The collection query entry: a SELECT without JOINs on one collection.
  std::function<HelvoResult<std::vector<SearchResult>>(const Collection&, const helvoql::Query&,
                                                       const helvoql::QueryParameters&)>
      run_select;
  // The row-test environment of the FROM collection, for the post-join conditions.
  std::function<WhereEnvironment(const Collection&)> environment_for;
};

// Runs the query's SELECT with its JOINs (without JOINs: run_select's answer unchanged).
// HELVO-002 for a FROM or JOIN name that resolves to nothing; the errors of binding, of the
// base query, of the joins and of the post-join conditions as they are.
HelvoResult<std::vector<SearchResult>> execute_join_query(const JoinServices& services,
                                                          const helvoql::Query& query,
                                                          const helvoql::QueryParameters& params);

}  // namespace helvodb::exec
