#include "helvodb/database/statement_executor.h"

#include <utility>

#include "helvodb/exec/condition_binding.h"
#include "helvodb/exec/statement_dml.h"
#include "helvodb/exec/statement_train.h"
#include "helvodb/exec/where_filter.h"

namespace helvodb {

HelvoResult<std::optional<exec::Rows>> execute_statement(Database& database,
                                                         const helvoql::Query& query,
                                                         const helvoql::QueryParameters& params) {
  using Outcome = std::optional<exec::Rows>;
  const auto wrap = [](HelvoResult<exec::Rows> rows) -> HelvoResult<Outcome> {
    if (!rows) return std::unexpected(std::move(rows.error()));
    return Outcome(std::move(*rows));
  };
  if (query.admin) {
    return wrap(execute_flush(database, std::get<helvoql::FlushStatement>(query.admin->node)));
  }
  if (query.introspection) return wrap(execute_introspection(database, *query.introspection));
  if (query.ddl) return wrap(execute_ddl(database, *query.ddl));
  if (query.train) {
    auto collection = database.resolve_collection(query.train->collection);
    if (!collection) return std::unexpected(std::move(collection.error()));
    return wrap(exec::execute_train(*collection, *query.train));
  }
  if (query.dml) {
    const exec::DmlCollections collections{
        [&database](std::string_view name) { return database.resolve_collection(name); },
        [&database](std::string_view name) -> HelvoResult<Collection> {
          if (auto found = database.get_graph_collection(name)) return std::move(*found);
          return helvo_fail(exec::collection_not_found(name));
        }};
    return wrap(exec::execute_dml(*query.dml, params, collections));
  }
  if (query.match_clause) {
    return helvo_fail(exec::query_error("MATCH statements are not supported yet"));
  }
  return Outcome{};
}

HelvoResult<exec::Rows> execute_select_statement(Database& database, const helvoql::Query& query,
                                                 const helvoql::QueryParameters& params) {
  auto collection = database.resolve_collection(query.select.from);
  if (!collection) return std::unexpected(std::move(collection.error()));
  std::optional<helvodb::Condition> filter;
  if (query.select.where_clause) {
    auto bound = exec::bind_condition_params(*query.select.where_clause, params);
    if (!bound) return std::unexpected(std::move(bound.error()));
    filter = exec::to_filter_condition(*bound);
  }
  exec::Rows rows;
  const auto ids = collection->sorted_point_ids();
  const std::uint64_t limit = query.select.limit.value_or(10);
  for (auto& point : collection->get_points_unexpired(ids)) {
    if (rows.size() >= limit) break;
    if (!point) continue;
    if (filter && !exec::point_matches_filter(*point, *filter)) continue;
    SearchResult row;
    row.point = std::move(*point);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace helvodb
