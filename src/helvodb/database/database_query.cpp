// The query entry of a database: scalar subqueries, validation, dispatch, the plan cache and
// EXPLAIN's planner, and the collection lookups every statement executor shares.

#include <chrono>
#include <memory>
#include <utility>

#include "base/file_read.h"
#include "helvodb/collection/statistics_file.h"
#include "helvodb/database/collection_name.h"
#include "helvodb/database/database.h"
#include "helvodb/database/statement_executor.h"
#include "helvodb/exec/compound_query.h"
#include "helvodb/exec/explain_plan.h"
#include "helvodb/exec/match_edge_index.h"
#include "helvodb/exec/match_query.h"
#include "helvodb/exec/scalar_subquery.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/filter/statistics.h"
#include "helvodb/helvoql/ast/forms.h"
#include "helvodb/helvoql/validation/validation.h"

namespace helvodb {

namespace {

// Bounds how much load_collection_stats will read from a statistics file.
constexpr tavlo::FileReadLimit kStatsReadLimit{kStatsFileMaxBytes, "statistics files"};

// A subquery that aggregates answers the payload of its one row (the aggregate values by name).
HelvoResult<JsonValue> aggregate_through_entry(Database& database, const helvoql::Query& query,
                                               const helvoql::QueryParameters& params) {
  // Goes through the full query entry, so a subquery is validated and has its own nested
  // subqueries resolved like any other statement.
  auto rows = database.execute_query(query, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No row, or a row without payload, becomes an empty object instead of an error.
  if (rows->empty() || !rows->front().point.payload) return JsonValue(JsonObject{});
  return *rows->front().point.payload;
}

HelvoResult<exec::Rows> dispatch_database_query(Database& database, const helvoql::Query& query,
                                                const helvoql::QueryParameters& params,
                                                std::string_view source, exec::MatchRowText* text) {
  // There are three outcomes: an error, the rows of a statement handled there, or an empty
  // optional, which means the query is left for the SELECT path below.
  auto statement = execute_statement(database, query, params, text);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (*statement) return std::move(**statement);

  // The key is made once: a plan made from this state of the data is filed under it, even when
  // a write lands while the SELECT runs.
  const std::shared_ptr<const exec::PlanCacheKey> filed_key =
      database.statement_plan_cache_key(query, params, source);
  const exec::PlanCacheKey& key = *filed_key;
  const std::shared_ptr<exec::CachedPlan> cached = database.plan_cache().find(key);
  auto slot = std::make_shared<exec::PlanSlot>();
  slot->query = &query;
  // A cached selection is reused only under a bound key. Otherwise the slot stays without one and
  // the statement is planned again, even though an entry was found.
  if (cached && key.bound) slot->given = cached->select;
  // The branches of a compound query run without the slot, since each is a query of its own.
  // Nothing is then handed over in slot->made, and the explain call below has to work without it.
  HelvoResult<exec::Rows> rows =
      query.compound ? exec::execute_compound_query(
                           query, params,
                           [&](const helvoql::Query& branch, const helvoql::QueryParameters& p) {
                             return execute_select_statement(database, branch, p);
                           })
                     : execute_select_statement(database, query, params, slot);
  // A failed run files no plan, and a hit needs no second entry.
  if (!rows || cached) return rows;

  auto entry = std::make_shared<exec::CachedPlan>();
  if (key.bound) entry->select = slot->made;
  // Passes on the selection the run really made, so that EXPLAIN later describes that one. A null
  // pointer is fine and makes execute_explain plan for itself.
  entry->plan = database.execute_explain(query, params, slot->made.get());
  entry->collections = helvoql::collect_query_collections(query);
  entry->created_at = std::chrono::steady_clock::now();
  database.plan_cache().insert(key, std::move(entry));
  return rows;
}

}  // namespace

HelvoResult<std::vector<SearchResult>> Database::execute_query(
    const helvoql::Query& query, const helvoql::QueryParameters& parameters) {
  // The empty source says there is no statement text, so the plan key is computed directly and not
  // looked up by text.
  return execute_query(query, parameters, {}, nullptr);
}

helvoql::ParseResult<Database::ParsedStatement> Database::parse_statement(std::string_view text) {
  auto parsed = parsed_statements_.get_or_parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ParsedStatement statement;
  statement.query_ = std::move(*parsed);
  // The text is copied because the argument is only a view and the statement may outlive the
  // caller's buffer. It later serves as the source for the plan key lookup.
  statement.text_ = std::string(text);
  return statement;
}

HelvoResult<std::vector<SearchResult>> Database::execute_query(
    const ParsedStatement& statement, const helvoql::QueryParameters& parameters,
    exec::MatchRowText* text) {
  return execute_query(*statement.query_, parameters, statement.text_, text);
}

HelvoResult<std::vector<SearchResult>> Database::execute_query(
    const helvoql::Query& query, const helvoql::QueryParameters& parameters,
    std::string_view source, exec::MatchRowText* text) {
  // The resolver gets two ways to run a subquery: one returns its rows, the other a single payload
  // of aggregate values. Both come back into this entry, which is how deeper nesting is worked
  // off.
  const exec::SubqueryRunner runner{
      [this](const helvoql::Query& q, const helvoql::QueryParameters& p) {
        return execute_query(q, p);
      },
      [this](const helvoql::Query& q, const helvoql::QueryParameters& p) {
        return aggregate_through_entry(*this, q, p);
      }};
  auto resolved = exec::resolve_scalar_subqueries(query, parameters, runner);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // A rewritten query starts over without the source text. The text describes the query before its
  // subqueries were replaced by values, so a plan key must not be filed under it.
  if (*resolved) return execute_query(**resolved, parameters);

  // Runs after the subqueries are resolved, so it sees the query in the form that will be
  // executed.
  if (auto valid = helvoql::validate_statement_features(query); !valid) {
    return helvo_fail(herr::Query{valid.error().to_string()});
  }
  // Correlated subqueries left in INSERT rows or UPDATE values have no outer row to read.
  if (exec::dml_values_correlated(query)) {
    return helvo_fail(herr::Query{
        "correlated subqueries (referencing an outer column) are not supported; rewrite the "
        "predicate without a reference to the outer query"});
  }
  return dispatch_database_query(*this, query, parameters, source, text);
}

HelvoResult<CollectionHandle> Database::resolve_collection(std::string_view name) {
  // get_any_collection finds a registered collection at once: the kind lookups would each read
  // its "config.json" to refuse the other kinds, on every statement.
  if (auto found = get_any_collection(name)) return std::move(found->second);
  // Reports the recorded open error if there is one, so a damaged collection is not mistaken for
  // an unknown name.
  return helvo_fail(collection_unavailable(name));
}

std::optional<std::string> Database::collection_kind(std::string_view name) {
  // Each lookup accepts only its own kind, so the order does not affect the answer. The lookups
  // may open the collection from disk; nullopt covers both an unknown name and one that fails to
  // open.
  if (get_graph_collection(name)) return "graph";
  if (get_metadata_collection(name)) return "metadata";
  if (get_vector_collection(name)) return "vector";
  return std::nullopt;
}

exec::PlanCacheKey Database::compute_plan_cache_key(
    const helvoql::Query& query, const helvoql::QueryParameters& parameters) const {
  // The schema epoch and the generations of the collections go into the key, so creating or
  // deleting a collection, or a changed version, leads to a different key. Old entries are not
  // searched for and removed here.
  return exec::make_plan_cache_key(
      query, parameters, schema_epoch(),
      [this](std::string_view name) { return registered_generations(name); });
}

std::shared_ptr<const exec::PlanCacheKey> Database::statement_plan_cache_key(
    const helvoql::Query& query, const helvoql::QueryParameters& parameters,
    std::string_view source) const {
  const auto generations = [this](std::string_view name) { return registered_generations(name); };
  std::optional<std::string> statement;
  if (!source.empty()) statement = exec::StatementKeys::statement_text(source, parameters);
  if (statement) {
    // The remembered key is looked up with the current epoch and generations, not by text alone,
    // because the same text needs a new key once the data has moved on.
    if (auto key = statement_keys_.find(*statement, schema_epoch(), generations)) return key;
  }
  auto key = std::make_shared<const exec::PlanCacheKey>(
      exec::make_plan_cache_key(query, parameters, schema_epoch(), generations));
  if (statement) {
    // The stored key and the returned one are the same shared object. The query's collections are
    // stored with it.
    statement_keys_.insert(std::move(*statement), key, helvoql::collect_query_collections(query));
  }
  return key;
}

HelvoResult<std::optional<CollectionStats>> Database::load_collection_stats(std::string_view name) {
  // The name is about to become part of a path, so it is checked first.
  if (auto valid = validate_collection_name(name); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto cached = collection_stats(name)) return cached;
  const std::filesystem::path path = data_dir_ / std::string(name) / std::string(kStatsFileName);
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // A missing file is a normal result: success with an empty optional. Only a file that exists but
  // cannot be read or parsed gives an error.
  if (ec || !std::filesystem::exists(path, ec)) return std::optional<CollectionStats>{};
  auto text = tavlo::read_file(path, kStatsReadLimit);
  if (!text) return helvo_fail(HelvoError(IoError::other(text.error().message)));
  auto stats = collection_stats_from_json(*text);
  if (!stats) {
    return helvo_fail(HelvoError::serialization("failed to parse stats: " + stats.error().message));
  }
  // Stored as a copy before the value is moved into the result, so the next call is answered from
  // memory.
  store_collection_stats(name, *stats);
  return std::optional<CollectionStats>(std::move(*stats));
}

helvoql::QueryPlan Database::execute_explain(const helvoql::Query& query,
                                             const helvoql::QueryParameters& parameters,
                                             const exec::PlannedSelect* planned) {
  // A MATCH statement names its collection by the parameter "_collection", as when it runs.
  std::string from = query.select.from;
  if (from.empty() && query.match_clause) {
    if (const JsonValue* named = parameters.find("_collection"); named && named->is_string()) {
      from = named->as_string();
    }
  }
  std::optional<CollectionStats> stats;
  // Statistics only refine the plan. If they cannot be loaded, the error is dropped and the plan
  // is built without them.
  if (auto loaded = load_collection_stats(from); loaded) stats = std::move(*loaded);
  std::set<std::string, std::less<>> indexed;
  for (auto& field : indexed_fields(from)) indexed.insert(field);
  // A MATCH prints the plan it runs, made by the same planner over the same collection.
  std::optional<helvoql::MatchPlan> match_plan;
  // Finds registered collections only and does not open one. For any other name the plan rests on
  // the query and whatever statistics were loaded. The handle also keeps the collection alive to
  // the end of the function.
  const auto found = find_any_registered(from);
  if (query.match_clause && found) {
    match_plan = exec::plan_match_statement(*found->second, *query.match_clause);
  }
  helvoql::QueryPlan plan = exec::build_query_plan(query, indexed, stats ? &*stats : nullptr,
                                                   match_plan ? &*match_plan : nullptr);
  if (query.match_clause && found) {
    exec::note_edge_index_use(plan, *found->second, *query.match_clause, parameters);
  }
  // The plan the ordinary path runs: the one the run made, else made now the same way.
  std::shared_ptr<const exec::PlannedSelect> made;
  if (planned == nullptr && found && !query.match_clause) {
    if (auto fresh = exec::plan_select_statement(*found->second, query, parameters)) {
      // planned is a plain pointer, so the new plan is moved into made, which lives until the
      // function returns.
      made = std::move(*fresh);
      planned = made.get();
    }
  }
  if (planned != nullptr && planned->plan) exec::follow_select_plan(plan, *planned->plan);
  return plan;
}

HelvoResult<helvoql::QueryPlan> Database::explain_query(
    const helvoql::Query& query, const helvoql::QueryParameters& parameters) {
  if (auto valid = helvoql::validate_statement_features(query); !valid) {
    return helvo_fail(herr::Query{valid.error().to_string()});
  }
  if (auto entry = plan_cache_.get(compute_plan_cache_key(query, parameters))) {
    // A copy, because the cached entry is shared and the fields set below belong to this answer
    // alone.
    helvoql::QueryPlan plan = entry->plan;
    plan.cache_hit = true;
    plan.plan_reuse_count = entry->reuse_count.load();
    return plan;
  }
  // The new plan is not put into the cache here; dispatch_database_query files plans when a
  // statement runs. Explaining the same query twice without running it therefore reports no hit
  // the second time either.
  helvoql::QueryPlan plan = execute_explain(query, parameters);
  plan.cache_hit = false;
  plan.plan_reuse_count = 0;
  return plan;
}

}  // namespace helvodb
