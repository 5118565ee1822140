/*
 * Routes JOIN and aggregate SELECTs to their executors and builds the row-test environment both
 * use. The hook and the join services refer to each other: a JOIN builds services whose base query
 * runs with a fresh hook installed, so nested statements are routed the same way. Environments and
 * services borrow the statement's parameters, so they must not outlive that statement.
 */
#include "helvodb/exec/relational.h"

#include <memory>
#include <utility>

#include "helvodb/index/simd/distance.h"
#include "helvodb/text/bm25_index.h"

namespace helvodb::exec {

namespace {

// A metric not listed here counts as a distance, where smaller is closer.
bool larger_is_closer(DistanceMetric metric) {
  return metric == DistanceMetric::Cosine || metric == DistanceMetric::DotProduct ||
         metric == DistanceMetric::Jaccard;
}

}  // namespace

WhereEnvironment where_environment_for(const Collection& collection,
                                       const PatternMatcher& match_pattern,
                                       const helvoql::QueryParameters& parameters) {
  const DistanceMetric metric = collection.metric();
  WhereEnvironment environment;
  environment.distance = [metric](std::span<const float> a, std::span<const float> b) {
    return simd_distance(metric, a, b);
  };
  environment.higher_is_better = larger_is_closer(metric);
  environment.match =
      [&collection, &match_pattern, &parameters](
          const helvoql::GraphPattern& pattern) -> HelvoResult<std::vector<std::uint64_t>> {
    // An empty matcher fails only when a pattern is tested, so statements without graph patterns
    // run without one.
    if (!match_pattern) {
      return helvo_fail(herr::Query{"graph MATCH predicates are not available for this query"});
    }
    return match_pattern(collection, pattern, parameters);
  };
  environment.text_hits = [&collection](std::string_view query) {
    std::vector<TextHit> hits;
    collection.bm25->read([&](const std::unique_ptr<Bm25Index>& index) {
      if (!index) return;
      // Asking for as many hits as there are documents keeps the search from cutting off matches.
      // They are copied out because the index is only reachable inside the read; with no index the
      // list is empty.
      for (const Bm25Hit& hit : index->search(query, index->document_count())) {
        hits.push_back({hit.point_id, hit.score});
      }
    });
    return hits;
  };
  return environment;
}

Rows aggregate_answer_rows(JsonValue answer) {
  Rows rows;
  const auto add = [&](JsonValue payload) {
    SearchResult row;
    row.point.payload = std::move(payload);
    rows.push_back(std::move(row));
  };
  // An array of three groups gives three rows and an empty array none, while a single object gives
  // one.
  if (answer.is_array()) {
    for (auto& group : answer.as_array()) add(std::move(group));
  } else {
    add(std::move(answer));
  }
  return rows;
}

JoinServices join_services(CollectionResolver resolve, const ExecutionOptions& options,
                           const helvoql::QueryParameters& parameters) {
  ExecutionOptions inner = options;
  // Copies the resolver, so this must come before the move into the services below.
  inner.hooks.execute_relational = relational_hook(resolve, options);
  JoinServices services;
  services.resolve = std::move(resolve);
  services.run_select = [inner = std::move(inner)](const Collection& from,
                                                   const helvoql::Query& base,
                                                   const helvoql::QueryParameters& params) {
    return execute_query(from, base, params, inner);
  };
  services.environment_for = [&parameters,
                              matcher = options.hooks.match_pattern](const Collection& from) {
    return where_environment_for(from, matcher, parameters);
  };
  return services;
}

RelationalHook relational_hook(CollectionResolver resolve, ExecutionOptions options) {
  return [resolve = std::move(resolve), options = std::move(options)](
             const Collection& collection, const helvoql::Query& query,
             const helvoql::QueryParameters& parameters) -> std::optional<HelvoResult<Rows>> {
    const helvoql::SelectStatement& select = query.select;
    // Tested before aggregation, so a statement with both goes whole to the join executor.
    if (!select.joins.empty()) {
      return execute_join_query(join_services(resolve, options, parameters), query, parameters);
    }
    // Nothing means not handled, which the caller can tell apart from an error or an empty row
    // list.
    if (!select.is_aggregation_query()) return std::nullopt;
    auto answer = execute_aggregate(
        collection, select, parameters,
        where_environment_for(collection, options.hooks.match_pattern, parameters));
    if (!answer) return HelvoResult<Rows>(helvo_fail(std::move(answer.error())));
    return HelvoResult<Rows>(aggregate_answer_rows(std::move(*answer)));
  };
}

}  // namespace helvodb::exec
