#pragma once
// GROUP BY over the hits of a vector search: one row per group key, carrying the group's column
// values, FIRST() values and score aggregates, scored by the group's best or average score.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helvodb/collection/search_result.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// AVG(score), MAX(score) and the like: the Score argument, or a column named "score" (any
// letter case) under AVG or MAX.
bool is_score_aggregate(const helvoql::AggregateFunction& aggregate);

enum class ScoreAggregate : std::uint8_t { none, max, avg };

// "max" when some score aggregate is a MAX, else "avg" for an AVG, else none.
ScoreAggregate choose_score_aggregate(const std::vector<helvoql::AggregateFunction>& aggregates);

// The rows grouped by the top-level payload members `columns` (a row lacking one is skipped),
// in order of each group's first row; the best row of a group is its first highest score.
std::vector<SearchResult> group_vector_rows(
    const std::vector<SearchResult>& rows, const std::vector<std::string>& columns,
    const std::vector<helvoql::AggregateFunction>& aggregates);

}  // namespace helvodb::exec
