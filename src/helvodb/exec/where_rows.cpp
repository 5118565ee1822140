#include "helvodb/exec/where_rows.h"

#include <algorithm>
#include <iterator>

#include "helvodb/index/deferred/pending_vector_buffer.h"
#include "helvodb/index/simd/distance.h"

namespace helvodb::exec {

WhereEnvironment where_environment(const Collection& collection,
                                   const helvoql::QueryParameters& parameters,
                                   const ExecutionHooks& hooks) {
  WhereEnvironment environment;
  const DistanceMetric metric = collection.metric();
  environment.distance = [metric](std::span<const float> a, std::span<const float> b) {
    return simd_distance(metric, a, b);
  };
  environment.higher_is_better = higher_score_is_better(metric);
  environment.match =
      [&collection, &parameters,
       &hooks](const helvoql::GraphPattern& pattern) -> HelvoResult<std::vector<std::uint64_t>> {
    if (!hooks.match_pattern) {
      return helvo_fail(herr::Query{"Graph pattern predicates need the MATCH executor"});
    }
    return hooks.match_pattern(collection, pattern, parameters);
  };
  return environment;
}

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
    auto holds = evaluate_where(where, context, environment, cache);
    if (!holds) return helvo_fail(std::move(holds.error()));
    if (*holds) kept.push_back(std::move(row));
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
    auto found = hooks.match_pattern(collection, pattern, parameters);
    if (!found) return helvo_fail(std::move(found.error()));
    std::ranges::sort(*found);
    found->erase(std::unique(found->begin(), found->end()), found->end());
    if (!ids) {
      ids = std::move(*found);
      continue;
    }
    std::vector<std::uint64_t> both;
    std::ranges::set_intersection(*ids, *found, std::back_inserter(both));
    ids = std::move(both);
  }
  return ids;
}

}  // namespace helvodb::exec
