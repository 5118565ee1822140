#include "helvodb/exec/select_executor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "helvodb/core/log.h"
#include "helvodb/core/saturating.h"
#include "helvodb/exec/compound_query.h"
#include "helvodb/exec/condition_binding.h"
#include "helvodb/exec/distinct.h"
#include "helvodb/exec/evaluated_where.h"
#include "helvodb/exec/field_order_fast_path.h"
#include "helvodb/exec/filtered_paths.h"
#include "helvodb/exec/point_reads.h"
#include "helvodb/exec/query_guard.h"
#include "helvodb/exec/relational.h"
#include "helvodb/exec/row_ordering.h"
#include "helvodb/exec/row_where.h"
#include "helvodb/exec/select_utilities.h"
#include "helvodb/exec/similarity_executor.h"
#include "helvodb/exec/vector_grouping.h"
#include "helvodb/exec/where_filter.h"
#include "helvodb/exec/where_rows.h"
#include "helvodb/exec/window_functions.h"
#include "helvodb/helvoql/ast/condition_functions.h"
#include "helvodb/helvoql/ast/with_options.h"
#include "helvodb/helvoql/planner/estimates.h"
#include "helvodb/helvoql/planner/select_route.h"
#include "helvodb/helvoql/planner/strategy.h"
#include "helvodb/index/deferred/pending_vector_buffer.h"
#include "helvodb/index/simd/distance.h"

namespace helvodb::exec {

using helvoql::Condition;
using helvoql::SelectColumns;

namespace {

bool is_similarity_leaf(const Condition& node) {
  return node.kind() == Condition::Kind::Similarity;
}

const helvoql::SparseVectorSearch* first_sparse(const Condition& condition) {
  if (const auto* sparse = condition.get_if<helvoql::SparseVectorSearch>()) return sparse;
  if (const auto* both = condition.get_if<Condition::And>()) {
    if (const auto* left = first_sparse(*both->left)) return left;
    return first_sparse(*both->right);
  }
  if (const auto* either = condition.get_if<Condition::Or>()) {
    if (const auto* left = first_sparse(*either->left)) return left;
    return first_sparse(*either->right);
  }
  if (const auto* negated = condition.get_if<Condition::Not>()) {
    return first_sparse(*negated->inner);
  }
  if (const auto* group = condition.get_if<Condition::Group>()) {
    return first_sparse(*group->inner);
  }
  return nullptr;
}

void drop_offset(Rows& rows, std::optional<std::uint64_t> offset) {
  if (!offset) return;
  const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(*offset, rows.size()));
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
}

// The column names of a WHERE and an ORDER BY without the FROM alias they may be written with
// ("a.price" for FROM c a), so payload lookups see the field itself.
void strip_from_alias(Condition& condition, const std::function<bool(std::string_view)>& is_alias) {
  const auto strip = [&](std::string& column) { column = strip_alias_prefix(column, is_alias); };
  std::visit(
      [&](auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Condition::And> || std::is_same_v<T, Condition::Or>) {
          strip_from_alias(*node.left, is_alias);
          strip_from_alias(*node.right, is_alias);
        } else if constexpr (std::is_same_v<T, Condition::Not> ||
                             std::is_same_v<T, Condition::Group>) {
          strip_from_alias(*node.inner, is_alias);
        } else if constexpr (requires { node.column; }) {
          strip(node.column);
        }
      },
      condition.node);
}

void strip_from_alias(helvoql::SelectStatement& s) {
  if (s.from_alias.empty()) return;
  const auto is_alias = [&s](std::string_view name) {
    return name == s.from || std::ranges::find(s.from_alias, name) != s.from_alias.end();
  };
  if (s.where_clause) strip_from_alias(*s.where_clause, is_alias);
  if (s.order_by) {
    for (auto& item : *s.order_by) {
      if (auto* field = std::get_if<helvoql::OrderByExpr::Field>(&item.expr.node)) {
        field->name = strip_alias_prefix(field->name, is_alias);
      }
    }
  }
}

HelvoResult<VectorPredicateSummary> summarize(const Condition* where,
                                              const helvoql::QueryParameters& parameters,
                                              const helvoql::VectorPredicateShape& shape) {
  VectorPredicateSummary summary;
  summary.has_union = shape.has_union;
  summary.has_not_similarity = shape.has_not_similarity;
  if (where == nullptr) return summary;
  summary.match_predicate_count = helvoql::count_matching_conditions(*where, is_graph_match);
  summary.similarity_condition_count =
      helvoql::count_matching_conditions(*where, is_similarity_leaf);
  helvoql::collect_graph_match_patterns(*where, summary.graph_patterns);
  if (const auto* sparse = first_sparse(*where)) summary.sparse = *sparse;
  if (auto fused = TAVLO_TRY(helvoql::find_fused_vector_search(*where, parameters))) {
    summary.fused_vectors = std::move(fused->vectors);
    summary.fused_config = std::move(fused->fusion);
  }
  summary.dense_vector = TAVLO_TRY(helvoql::find_vector_search(*where, parameters));
  summary.filter = helvoql::strip_vector_predicates(*where);
  return summary;
}

const ExecutionOptions& no_options() {
  static const ExecutionOptions kNone;
  return kNone;
}

// The fetch count of the candidate paths.
std::uint64_t fetch_count(const helvoql::SelectStatement& s, const VectorPredicateSummary& summary,
                          std::uint64_t k) {
  const bool ordered = s.order_by && !s.order_by->empty();
  if (ordered && !is_similarity_ordered(s.order_by->front())) return kMaxRowBudget;
  if (summary.match_predicate_count == 0) return k;
  if (summary.dense_vector || summary.similarity_condition_count > 0) {
    return std::max<std::uint64_t>(k, std::min<std::uint64_t>(saturating_mul(10, k), 10000));
  }
  return kMaxRowBudget;
}

// The planner's choice for the statement: its metadata filter and similarity order, priced
// with the collection's statistics.
helvoql::StrategyChoice choose_strategy(const Collection& collection,
                                        const helvoql::SelectStatement& s,
                                        const VectorPredicateSummary& summary, std::uint64_t k) {
  std::optional<Condition> metadata;
  if (summary.filter) metadata = helvoql::extract_metadata_condition(*summary.filter);
  const bool similarity_ordered =
      s.order_by && std::ranges::any_of(*s.order_by, [](const helvoql::SelectOrderBy& item) {
        return is_similarity_ordered(item);
      });
  const helvoql::StrategyChoice choice =
      metadata ? helvoql::choose_select_strategy(collection_stats_for_planner(collection),
                                                 &*metadata, similarity_ordered, k)
               : helvoql::StrategyChoice{};
  if (similarity_ordered && metadata) {
    log_debug("CBO selected execution strategy (ORDER BY similarity() path)",
              {{"strategy", "VectorFirst"},
               {"over_fetch", std::to_string(choice.over_fetch)},
               {"use_early_termination", "true"},
               {"recompute_scores", "false"}});
    return choice;
  }
  log_debug(similarity_ordered ? "CBO selected execution strategy (ORDER BY similarity() path)"
                               : "CBO selected execution strategy (calibrated cost path)",
            {{"strategy", std::string(execution_strategy_name(choice.strategy))},
             {"over_fetch", std::to_string(choice.over_fetch)}});
  return choice;
}

// The WHERE's graph-pattern ids walked in ascending order, each point tested against the whole
// WHERE, until `m` pass; or, with a NEAR vector, the id set scored exactly.
HelvoResult<Rows> graph_match_rows(const Collection& collection, const helvoql::Query& query,
                                   const helvoql::QueryParameters& parameters,
                                   const VectorPredicateSummary& summary,
                                   std::vector<std::uint64_t> ids, std::uint64_t m,
                                   const WhereEnvironment& environment, EvaluationCache& cache) {
  const Condition& where = *query.select.where_clause;
  Rows rows;
  if (!summary.dense_vector) {
    std::ranges::sort(ids);
    constexpr std::size_t kBatch = 1024;
    for (std::size_t start = 0; start < ids.size() && rows.size() < m; start += kBatch) {
      const auto batch = std::span(ids).subspan(start, std::min(kBatch, ids.size() - start));
      for (auto& point : collection.get_points_unexpired(batch)) {
        if (!point) continue;
        RowContext context;
        context.parameters = &parameters;
        context.id = point->id;
        context.payload = point->payload ? &*point->payload : nullptr;
        context.vector = &point->vector;
        auto holds = evaluate_where(where, context, environment, cache);
        if (!holds) return helvo_fail(std::move(holds.error()));
        if (!*holds) continue;
        rows.push_back(row_of_point(std::move(*point)));
        if (rows.size() >= m) break;
      }
    }
    return rows;
  }
  // Every id scored against the NEAR vector, the metadata filter applied, best m kept.
  const DistanceMetric metric = collection.metric();
  const std::vector<float>& query_vector = *summary.dense_vector;
  const std::optional<helvodb::Condition> filter =
      summary.filter ? std::optional(to_filter_condition(*summary.filter)) : std::nullopt;
  const JsonValue null_payload;
  for (auto& point : collection.get_points_unexpired(ids)) {
    if (!point || point->vector.size() != query_vector.size() || point->vector.empty()) continue;
    if (filter && !filter->matches(point->payload ? *point->payload : null_payload)) continue;
    SearchResult row = row_of_point(std::move(*point));
    row.score = simd_distance(metric, row.point.vector, query_vector);
    rows.push_back(std::move(row));
  }
  std::ranges::sort(
      rows, [](const SearchResult& a, const SearchResult& b) { return a.point.id < b.point.id; });
  sort_rows_best_first(rows, metric);
  if (rows.size() > m) rows.resize(static_cast<std::size_t>(m));
  return rows;
}

void write_let_values(Rows& rows, const std::vector<NamedScores>& values) {
  for (std::size_t i = 0; i < rows.size() && i < values.size(); ++i) {
    std::optional<JsonValue>& payload = rows[i].point.payload;
    if (payload && !payload->is_object()) continue;
    if (!payload) payload = JsonValue(JsonObject{});
    for (const auto& [name, value] : values[i]) {
      payload->as_object().set(
          name, std::isfinite(value) ? JsonValue(static_cast<double>(value)) : JsonValue());
    }
  }
}

HelvoResult<Rows> run_select(const Collection& collection, const helvoql::Query& query,
                             const helvoql::QueryParameters& parameters, SelectContext& context) {
  const helvoql::SelectStatement& s = query.select;
  const VectorPredicateSummary& summary = context.summary;
  const ExecutionOptions& options = context.options != nullptr ? *context.options : no_options();
  const std::uint64_t k = context.row_budget;
  const bool has_where = s.where_clause.has_value();
  const bool has_or =
      summary.match_predicate_count > 0 && has_where && contains_or(*s.where_clause);
  const std::uint64_t f = fetch_count(s, summary, k);

  helvoql::StrategyChoice decision = choose_strategy(collection, s, summary, k);
  if (options.overrides.strategy) decision.strategy = *options.overrides.strategy;
  if (options.trace != nullptr) options.trace->strategy = decision.strategy;

  const bool ordered = s.order_by && !s.order_by->empty();
  std::uint64_t m = k;
  if (ordered) {
    m = is_similarity_ordered(s.order_by->front()) && !summary.dense_vector ? kMaxRowBudget : k;
    if (!is_similarity_ordered(s.order_by->front())) m = kMaxRowBudget;
  }

  EvaluationCache cache;
  const WhereEnvironment environment =
      where_environment_for(collection, options.hooks.match_pattern, parameters);
  std::optional<Rows> candidates;
  const bool evaluated = has_where && needs_row_evaluation(*s.where_clause);
  // A NEAR beside a text MATCH is the hybrid search, whose rows the MATCH then filters; it is
  // asked for more rows so that the filter leaves enough.
  const bool hybrid_text = has_where && !evaluated && summary.dense_vector &&
                           helvoql::find_match_query(*s.where_clause).has_value();
  if (evaluated) {
    EvaluatedInput input;
    input.where = &*s.where_clause;
    input.parameters = &parameters;
    input.k = static_cast<std::size_t>(f);
    if (s.with_clause) input.search = helvoql::search_params_of(*s.with_clause);
    input.trace = options.trace;
    auto rows = evaluated_where_rows(collection, input, environment, cache);
    if (!rows) {
      record_query_failure(collection);
      return helvo_fail(std::move(rows.error()));
    }
    candidates = std::move(*rows);
  }
  if (!candidates && summary.match_predicate_count > 0 && has_where &&
      summary.similarity_condition_count == 0 && !helvoql::find_match_query(*s.where_clause)) {
    auto ids = intersect_match_ids(collection, summary.graph_patterns, parameters, options.hooks);
    if (!ids) return helvo_fail(std::move(ids.error()));
    if (*ids) {
      if (options.trace != nullptr) options.trace->candidate_path = "graph_match";
      auto rows = graph_match_rows(collection, query, parameters, summary, std::move(**ids), m,
                                   environment, cache);
      if (!rows) return helvo_fail(std::move(rows.error()));
      candidates = std::move(*rows);
    }
  }
  if (!candidates) {
    MetadataPathInput input;
    input.near_vector = summary.dense_vector ? &*summary.dense_vector : nullptr;
    if (summary.similarity_condition_count > 0 && has_where) {
      auto terms = helvoql::collect_similarity_conditions(*s.where_clause, parameters);
      if (!terms) return helvo_fail(std::move(terms.error()));
      input.similarity = std::move(*terms);
    }
    input.where = summary.filter ? &*summary.filter : nullptr;
    input.k = static_cast<std::size_t>(
        hybrid_text ? std::min(std::max(saturating_mul(4, f), saturating_add(f, 10)), kMaxRowBudget)
                    : f);
    input.deferred_filter = has_or;
    if (s.with_clause) input.search = helvoql::search_params_of(*s.with_clause);
    input.fusion = s.fusion_clause;
    input.strategy = decision.strategy;
    input.over_fetch = decision.over_fetch;
    input.trace = options.trace;
    auto rows = dispatch_metadata_only(collection, input);
    if (!rows) {
      record_query_failure(collection);
      return helvo_fail(std::move(rows.error()));
    }
    candidates = std::move(*rows);
  }
  Rows rows = std::move(*candidates);

  // Graph patterns and the hybrid search's text MATCH are checked on the rows themselves.
  if (hybrid_text || (summary.match_predicate_count > 0 && has_where)) {
    auto kept =
        filter_rows_by_where(std::move(rows), *s.where_clause, parameters, environment, cache);
    if (!kept) {
      record_query_failure(collection);
      return helvo_fail(std::move(kept.error()));
    }
    rows = std::move(*kept);
    if (hybrid_text && rows.size() > f) rows.resize(static_cast<std::size_t>(f));
  }

  if (context.group_by_vectors && s.group_by) {
    static const std::vector<helvoql::AggregateFunction> kNoAggregates;
    const auto* aggregates = select_aggregates(s.columns);
    rows = group_vector_rows(rows, s.group_by->columns,
                             aggregates != nullptr ? *aggregates : kNoAggregates);
  }

  if (context.query_context != nullptr) {
    if (auto guard = check_query_guard(collection, *context.query_context, rows.size()); !guard) {
      return helvo_fail(std::move(guard.error()));
    }
  }

  if (s.distinct == helvoql::DistinctMode::All) {
    if (context.distinct) {
      context.distinct(s, rows);
    } else {
      dedup_distinct_rows(rows, s.columns);
    }
  }

  if (const auto* mixed = s.columns.get_if<SelectColumns::Mixed>();
      mixed != nullptr && !mixed->window_functions.empty()) {
    std::vector<WindowRow> window_rows;
    window_rows.reserve(rows.size());
    for (SearchResult& row : rows) window_rows.push_back({&row.point.payload, row.score});
    evaluate_window_functions(window_rows, mixed->window_functions);
  }

  if (ordered) {
    std::vector<NamedScores> let_values;
    if (!query.let_bindings.empty()) let_values = evaluate_let_bindings(query.let_bindings, rows);
    if (auto sorted = apply_order_by(collection, rows, *s.order_by, parameters, let_values);
        !sorted) {
      return helvo_fail(std::move(sorted.error()));
    }
  }
  drop_offset(rows, s.offset);
  if (rows.size() > context.limit) rows.resize(static_cast<std::size_t>(context.limit));
  if (!query.let_bindings.empty()) {
    write_let_values(rows, evaluate_let_bindings(query.let_bindings, rows));
  }
  record_query_success(collection);
  return rows;
}

// What the dispatcher works from, made once per statement: the statement with its WHERE
// parameters bound and FROM's alias stripped (none when nothing changed), the vector-predicate
// shape and summary, the row budget and the ordinary path's candidate budget.
struct PreparedSelect {
  std::optional<helvoql::Query> bound;
  helvoql::VectorPredicateShape shape;
  VectorPredicateSummary summary;
  RowBudget budget;
  bool group_by_vectors = false;
  std::uint64_t row_budget = 0;
};

HelvoResult<PreparedSelect> prepare_select(const helvoql::Query& query,
                                           const helvoql::QueryParameters& parameters) {
  PreparedSelect out;
  if (query.select.where_clause) {
    Condition where = TAVLO_TRY(bind_condition_params(*query.select.where_clause, parameters));
    if (!(where == *query.select.where_clause)) {
      out.bound = query;
      out.bound->select.where_clause = std::move(where);
    }
  }
  if (!query.select.from_alias.empty()) {
    if (!out.bound) out.bound = query;
    strip_from_alias(out.bound->select);
  }
  const helvoql::SelectStatement& s = out.bound ? out.bound->select : query.select;
  out.budget = row_budget(s);
  if (s.where_clause) {
    out.shape = TAVLO_TRY(helvoql::check_vector_predicate_shapes(*s.where_clause));
  }
  out.summary =
      TAVLO_TRY(summarize(s.where_clause ? &*s.where_clause : nullptr, parameters, out.shape));
  out.group_by_vectors = s.group_by && !s.group_by->columns.empty() && s.where_clause &&
                         (helvoql::contains_vector_search(*s.where_clause) ||
                          out.summary.similarity_condition_count > 0);
  out.row_budget = out.group_by_vectors ? kMaxRowBudget : out.budget.fetch;
  return out;
}

}  // namespace

RowBudget row_budget(const helvoql::SelectStatement& select) {
  RowBudget budget;
  budget.limit = select.limit ? std::min(*select.limit, kMaxRowBudget) : kDefaultLimit;
  budget.fetch = select.offset ? std::min<std::uint64_t>(
                                     saturating_add(budget.limit, *select.offset), kMaxRowBudget)
                               : budget.limit;
  return budget;
}

std::string_view execution_strategy_name(ExecutionStrategy strategy) {
  switch (strategy) {
    case ExecutionStrategy::VectorFirst:
      return "VectorFirst";
    case ExecutionStrategy::GraphFirst:
      return "GraphFirst";
    case ExecutionStrategy::Parallel:
      return "Parallel";
  }
  return "VectorFirst";
}

HelvoResult<Rows> execute_query(const Collection& collection, const helvoql::Query& query,
                                const helvoql::QueryParameters& parameters,
                                const ExecutionOptions& options) {
  if (!query.compound) return dispatch_query(collection, query, parameters, "default", options);
  // The database's chain and merge, so a compound statement answers alike at either entry.
  return execute_compound_query(
      query, parameters, [&](const helvoql::Query& branch, const helvoql::QueryParameters& values) {
        return dispatch_query(collection, branch, values, "default", options);
      });
}

std::optional<helvoql::StrategyChoice> planned_select_strategy(
    const Collection& collection, const helvoql::Query& query,
    const helvoql::QueryParameters& parameters) {
  // MATCH, compound statements, joins and aggregations never run the ordinary path themselves.
  if (query.match_clause || query.compound || !query.select.joins.empty() ||
      query.select.is_aggregation_query()) {
    return std::nullopt;
  }
  auto prepared = prepare_select(query, parameters);
  if (!prepared) return std::nullopt;
  const helvoql::SelectStatement& s = prepared->bound ? prepared->bound->select : query.select;
  return choose_strategy(collection, s, prepared->summary, prepared->row_budget);
}

HelvoResult<Rows> dispatch_query(const Collection& collection, const helvoql::Query& query,
                                 const helvoql::QueryParameters& parameters,
                                 std::string_view rate_key, const ExecutionOptions& options) {
  auto admitted = admit_query(collection, query, rate_key);
  if (!admitted) return helvo_fail(std::move(admitted.error()));
  QueryContext& context = *admitted;

  if (query.match_clause) {
    if (!options.hooks.execute_match) {
      return helvo_fail(herr::Query{"MATCH statements need the MATCH executor"});
    }
    return options.hooks.execute_match(collection, query, parameters, context);
  }

  PreparedSelect prepared = TAVLO_TRY(prepare_select(query, parameters));
  const helvoql::Query& q = prepared.bound ? *prepared.bound : query;
  const helvoql::SelectStatement& s = q.select;
  const RowBudget& budget = prepared.budget;
  const helvoql::VectorPredicateShape& shape = prepared.shape;
  auto& summary = prepared.summary;

  if (options.hooks.execute_relational) {
    if (auto answered = options.hooks.execute_relational(collection, q, parameters)) {
      if (!*answered) return helvo_fail(std::move(answered->error()));
      if (auto guard = check_query_guard(collection, context, (*answered)->size()); !guard) {
        return helvo_fail(std::move(guard.error()));
      }
      record_query_success(collection);
      return std::move(**answered);
    }
  }

  const bool evaluated = s.where_clause && needs_row_evaluation(*s.where_clause);
  if (auto rows = evaluated ? std::nullopt
                            : try_field_order_fast_path(collection, q, parameters, summary, budget,
                                                        options.overrides)) {
    if (options.trace != nullptr) options.trace->fast_path = true;
    if (auto guard = check_query_guard(collection, context, rows->size()); !guard) {
      return helvo_fail(std::move(guard.error()));
    }
    record_query_success(collection);
    return std::move(*rows);
  }

  const helvoql::SelectRoute route = TAVLO_TRY(helvoql::route_select_statement(q, shape));

  SelectContext select_context;
  select_context.summary = std::move(summary);
  select_context.query_context = &context;
  select_context.limit = budget.limit;
  select_context.row_budget = prepared.row_budget;
  select_context.group_by_vectors = prepared.group_by_vectors;
  select_context.options = &options;

  if (route == helvoql::SelectRoute::similarity_first && !evaluated) {
    if (auto handled = TAVLO_TRY(execute_similarity_query(
            collection, s, parameters, select_context.summary, select_context.row_budget, context,
            options, select_context.distinct))) {
      return std::move(*handled);
    }
  }
  return execute_select(collection, q, parameters, select_context);
}

HelvoResult<Rows> execute_select(const Collection& collection, const helvoql::Query& query,
                                 const helvoql::QueryParameters& parameters,
                                 SelectContext& context) {
  return run_select(collection, query, parameters, context);
}

}  // namespace helvodb::exec
