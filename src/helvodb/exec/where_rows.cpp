/*
 * Tests rows against a full WHERE tree, and separately reduces several graph patterns to the ids
 * they have in common; an error from either evaluation ends the call and reaches the caller.
 */
#include "helvodb/exec/where_rows.h"

#include <algorithm>
#include <iterator>

#include "base/error.h"

namespace helvodb::exec {

HelvoResult<Rows> filter_rows_by_where(Rows rows, const helvoql::Condition& where,
                                       const helvoql::QueryParameters& parameters,
                                       const WhereEnvironment& environment,
                                       EvaluationCache& cache) {
  Rows kept;
  kept.reserve(rows.size());
  for (SearchResult& row : rows) {
    RowContext context;
    context.parameters = &parameters;
    context.id = row.point.id;
    context.payload = row.point.payload ? &*row.point.payload : nullptr;
    context.vector = &row.point.vector;
    auto holds = TAVLO_TRY(evaluate_where(where, context, environment, cache));
    // The context points into the row, so the row may be moved only after its evaluation is done.
    if (holds) kept.push_back(std::move(row));
  }
  return kept;
}

HelvoResult<std::optional<std::vector<std::uint64_t>>> intersect_match_ids(
    const Collection& collection, const std::vector<helvoql::GraphPattern>& patterns,
    const helvoql::QueryParameters& parameters, const ExecutionHooks& hooks) {
  if (!hooks.match_pattern || patterns.empty()) {
    return std::optional<std::vector<std::uint64_t>>{};
  }
  std::optional<std::vector<std::uint64_t>> ids;
  for (const auto& pattern : patterns) {
    auto found = TAVLO_TRY(hooks.match_pattern(collection, pattern, parameters));
    std::ranges::sort(found);
    // set_intersection needs sorted input and would keep ids repeated on both sides. Matches 5, 2,
    // 5 and then 9, 5, 2 become 2, 5 and 2, 5, 9, which leaves 2, 5.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (!ids) {
      ids = std::move(found);
      continue;
    }
    std::vector<std::uint64_t> both;
    std::ranges::set_intersection(*ids, found, std::back_inserter(both));
    ids = std::move(both);
  }
  return ids;
}

}  // namespace helvodb::exec
