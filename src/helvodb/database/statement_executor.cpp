/*
 * Sends a parsed query to the executor of the part it carries, and runs SELECTs with hooks that
 * lead back into the same database. The routing function tests the parts in turn and resolves
 * collection names through the database only in the branch that needs them. An empty optional
 * tells its caller that no part applied. The SELECT entry builds a name resolver, then the
 * execution options, then the join services, each from the ones before.
 */
#include "helvodb/database/statement_executor.h"

#include <algorithm>
#include <chrono>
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
#include "helvodb/helvoql/ast/with_options.h"

namespace helvodb {

HelvoResult<std::optional<exec::Rows>> execute_statement(Database& database,
                                                         const helvoql::Query& query,
                                                         const helvoql::QueryParameters& params,
                                                         exec::MatchRowText* text) {
  using Outcome = std::optional<exec::Rows>;
  // Lifts an executor's rows into the optional. Success with no rows still becomes a present
  // value, so a schema change is not mistaken for the empty Outcome at the end.
  const auto wrap = [](HelvoResult<exec::Rows> rows) -> HelvoResult<Outcome> {
    if (!rows) return std::unexpected(std::move(rows.error()));
    return Outcome(std::move(*rows));
  };
  if (query.admin) {
    // std::get throws unless the node holds a FlushStatement, so another admin statement would
    // need its own branch.
    return wrap(execute_flush(database, std::get<helvoql::FlushStatement>(query.admin->node)));
  }
  if (query.introspection) {
    return wrap(execute_introspection(database, *query.introspection, params));
  }
  if (query.ddl) return wrap(execute_ddl(database, *query.ddl));
  if (query.train) {
    auto collection = writable(database.resolve_collection(query.train->collection));
    if (!collection) return std::unexpected(std::move(collection.error()));
    return wrap(exec::execute_train(*collection, *query.train));
  }
  if (query.dml) {
    // A data change gets two lookups: the first takes whatever resolve_collection finds, the
    // second only what get_graph_collection finds.
    const exec::DmlCollections collections{
        [&database](std::string_view name) { return writable(database.resolve_collection(name)); },
        [&database](std::string_view name) -> HelvoResult<Collection> {
          if (auto found = database.get_graph_collection(name)) return *found;
          return helvo_fail(exec::collection_not_found(name));
        }};
    return wrap(exec::execute_dml(*query.dml, params, collections));
  }
  if (query.match_clause) {
    exec::MatchRunOptions options;
    options.text = text;
    return wrap(exec::execute_cross_collection_match(
        query, params,
        [&database](std::string_view name) { return writable(database.resolve_collection(name)); },
        options));
  }
  return Outcome{};
}

namespace {

// The hooks of one SELECT: MATCH statements and WHERE graph patterns through the MATCH
// executor (each pattern run once per collection and statement), joins and aggregation through
// the relational executor. The WHERE patterns of one collection share one guard: that
// collection's limits, with the statement's WITH timeout_ms, counted from the statement's start,
// so a pattern without a bound on its walk still ends.
exec::ExecutionOptions select_options(const exec::CollectionResolver& resolve,
                                      const helvoql::Query& query) {
  exec::ExecutionOptions options;
  options.hooks.execute_match = [](const Collection& collection, const helvoql::Query& match,
                                   const helvoql::QueryParameters& params, QueryContext& context) {
    return exec::execute_match_admitted(collection, match, params, context);
  };
  // The guard is made at the collection's first pattern; a null pointer marks that this has not
  // happened yet.
  struct PatternState {
    exec::MatchPredicateCache cache;
    std::unique_ptr<exec::MatchGuard> guard;
  };
  struct PatternCaches {
    // Held for a whole hook call, matching included, so the patterns of a statement run one at a
    // time and the map, caches and guards need no other lock.
    std::mutex lock;
    // Keyed by the address of the payload storage, so copies of a Collection that share the
    // storage reach the same state.
    std::map<const void*, PatternState> by_collection;
    std::optional<std::uint64_t> timeout_ms;
    std::chrono::steady_clock::time_point started;
  };
  // Held by shared pointer so that copies of the hook still use the same caches and guards.
  auto caches = std::make_shared<PatternCaches>();
  if (query.select.with_clause)
    caches->timeout_ms = helvoql::with_timeout_ms(*query.select.with_clause);
  caches->started = system_monotonic_clock()();
  options.hooks.match_pattern =
      [caches](const Collection& collection, const helvoql::GraphPattern& pattern,
               const helvoql::QueryParameters& params) -> HelvoResult<std::vector<std::uint64_t>> {
    std::lock_guard lock(caches->lock);
    auto& state = caches->by_collection[collection.payload_storage.get()];
    if (!state.guard) {
      GuardrailLimits limits = collection.guardrail_limits();
      // The statement's timeout replaces the collection's, whether it is shorter or longer.
      if (caches->timeout_ms) limits.timeout_ms = *caches->timeout_ms;
      state.guard = exec::MatchGuard::from_limits(limits);
      // A guard made late still counts from the start: with a 100 ms timeout and a first pattern
      // after 40 ms, 60 ms remain.
      state.guard->started_at = caches->started;
    }
    auto ids = exec::execute_match_predicate(state.cache, collection, pattern, params, {},
                                             state.guard.get());
    if (!ids) return std::unexpected(std::move(ids.error()));
    std::vector<std::uint64_t> out((*ids)->begin(), (*ids)->end());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Set last, because the options handed over here must already carry the two hooks above.
  options.hooks.execute_relational = exec::relational_hook(resolve, options);
  return options;
}

}  // namespace

HelvoResult<exec::Rows> execute_select_statement(Database& database, const helvoql::Query& query,
                                                 const helvoql::QueryParameters& params,
                                                 std::shared_ptr<exec::PlanSlot> plan) {
  const exec::CollectionResolver resolve = [&database](std::string_view name) -> CollectionHandle {
    auto found = database.resolve_collection(name);
    // The lookup error is dropped and becomes a null handle, which users of the resolver must test
    // for.
    if (!found) return nullptr;
    return std::move(*found);
  };
  exec::ExecutionOptions options = select_options(resolve, query);
  options.plan = std::move(plan);
  const exec::JoinServices services = exec::join_services(resolve, options, params);
  return exec::execute_join_query(services, query, params);
}

}  // namespace helvodb
