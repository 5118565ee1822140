#pragma once
// Small walks the SELECT and MATCH paths share: the graph patterns a WHERE conjunction holds,
// whether an aggregate works on the score, and a column name without its alias.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// Appends the pattern of every graph-match predicate reached through And (left first) and
// Group; Or, Not and other leaves end their branch.
void collect_graph_match_conditions(const helvoql::Condition& condition,
                                    std::vector<const helvoql::GraphPattern*>& out);

// The aggregates of a SELECT of aggregates alone or mixed with columns; nothing for any other.
const std::vector<helvoql::AggregateFunction>* select_aggregates(
    const helvoql::SelectColumns& columns);

// The score keyword under any function; a column named "score" (any letter case) under AVG and
// MAX only.
bool is_score_aggregate(const helvoql::AggregateFunction& aggregate);

// The text after the first '.' when `is_alias` accepts the text before it; else `name` whole.
std::string strip_alias_prefix(std::string_view name,
                               const std::function<bool(std::string_view)>& is_alias);

}  // namespace helvodb::exec
