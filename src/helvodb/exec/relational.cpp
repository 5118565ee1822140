#include "helvodb/exec/relational.h"

#include <memory>
#include <utility>

#include "helvodb/exec/where_rows.h"

namespace helvodb::exec {

Rows aggregate_answer_rows(JsonValue answer) {
  Rows rows;
  const auto add = [&](JsonValue payload) {
    SearchResult row;
    row.point.payload = std::move(payload);
    rows.push_back(std::move(row));
  };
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
  inner.hooks.execute_relational = relational_hook(resolve, options);
  JoinServices services;
  services.resolve = std::move(resolve);
  services.run_select = [inner = std::move(inner)](const Collection& from,
                                                   const helvoql::Query& base,
                                                   const helvoql::QueryParameters& params) {
    return execute_query(from, base, params, inner);
  };
  // The environment refers to these hooks, which live as long as the services.
  services.environment_for = [&parameters, hooks = options.hooks](const Collection& from) {
    return where_environment(from, parameters, hooks);
  };
  return services;
}

RelationalHook relational_hook(CollectionResolver resolve, ExecutionOptions options) {
  return [resolve = std::move(resolve), options = std::move(options)](
             const Collection& collection, const helvoql::Query& query,
             const helvoql::QueryParameters& parameters) -> std::optional<HelvoResult<Rows>> {
    const helvoql::SelectStatement& select = query.select;
    if (!select.joins.empty()) {
      return execute_join_query(join_services(resolve, options, parameters), query, parameters);
    }
    if (!select.is_aggregation_query()) return std::nullopt;
    auto answer = execute_aggregate(collection, select, parameters,
                                    where_environment(collection, parameters, options.hooks));
    if (!answer) return HelvoResult<Rows>(std::unexpected(std::move(answer.error())));
    return HelvoResult<Rows>(aggregate_answer_rows(std::move(*answer)));
  };
}

}  // namespace helvodb::exec
