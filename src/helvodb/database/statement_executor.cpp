#include "helvodb/database/statement_executor.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "helvodb/exec/match_cross_collection.h"
#include "helvodb/exec/match_predicate.h"
#include "helvodb/exec/match_query.h"
#include "helvodb/exec/relational.h"
#include "helvodb/exec/statement_dml.h"
#include "helvodb/exec/statement_train.h"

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
    return wrap(exec::execute_cross_collection_match(
        query, params,
        [&database](std::string_view name) { return database.resolve_collection(name); }));
  }
  return Outcome{};
}

namespace {

// The hooks of one SELECT: MATCH statements and WHERE graph patterns through the MATCH
// executor (each pattern run once per collection and statement), joins and aggregation through
// the relational executor.
exec::ExecutionOptions select_options(const exec::CollectionResolver& resolve) {
  exec::ExecutionOptions options;
  options.hooks.execute_match = [](const Collection& collection, const helvoql::Query& query,
                                   const helvoql::QueryParameters& params, QueryContext& context) {
    return exec::execute_match_admitted(collection, query, params, context);
  };
  struct PatternCaches {
    std::mutex lock;
    std::map<const void*, exec::MatchPredicateCache> by_collection;
  };
  auto caches = std::make_shared<PatternCaches>();
  options.hooks.match_pattern =
      [caches](const Collection& collection, const helvoql::GraphPattern& pattern,
               const helvoql::QueryParameters& params) -> HelvoResult<std::vector<std::uint64_t>> {
    std::lock_guard lock(caches->lock);
    auto& cache = caches->by_collection[collection.payload_storage.get()];
    auto ids = exec::execute_match_predicate(cache, collection, pattern, params, {});
    if (!ids) return std::unexpected(std::move(ids.error()));
    std::vector<std::uint64_t> out((*ids)->begin(), (*ids)->end());
    std::sort(out.begin(), out.end());
    return out;
  };
  options.hooks.execute_relational = exec::relational_hook(resolve, options);
  return options;
}

}  // namespace

HelvoResult<exec::Rows> execute_select_statement(Database& database, const helvoql::Query& query,
                                                 const helvoql::QueryParameters& params) {
  const exec::CollectionResolver resolve =
      [&database](std::string_view name) -> std::optional<Collection> {
    auto found = database.resolve_collection(name);
    if (!found) return std::nullopt;
    return std::move(*found);
  };
  const exec::ExecutionOptions options = select_options(resolve);
  const exec::JoinServices services = exec::join_services(resolve, options, params);
  return exec::execute_join_query(services, query, params);
}

}  // namespace helvodb
