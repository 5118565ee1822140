/*
 * Binds, plans and runs one SELECT, with each stage relying on the one before it. `bind_select`
 * settles the statement text and gathers what its vector predicates say into a `PlannedSelect`,
 * `plan_statement` adds the plan, and `dispatch_query` follows the plan's route. On the ordinary
 * route `run_select` gets rows from one candidate node and passes the same `Rows` through the
 * plan's steps, which edit it in place. The plan, the facts object and the run hold pointers into
 * the bound statement and summary, so those must stay put until the rows are returned.
 */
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

// The search goes depth first, left before right, so `a AND (s1 OR s2)` yields s1. Not and Group
// are looked through, so a negated search is found too. The pointer refers into the given tree and
// is valid only as long as that tree; null means there is no sparse search.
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

// An OFFSET past the end empties the rows: with 3 rows and OFFSET 5 the skip is min(5, 3) = 3.
// Taking the minimum before the casts keeps the iterator arithmetic within the vector.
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
        // The recursion reaches leaves below And, Or, Not and Group. The last branch takes any
        // leaf type with a `column` member, so a new one of that kind is handled without a change
        // here, while leaves without it keep their text.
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
  // Without an alias nothing is rewritten, not even names prefixed with the collection's own name.
  // `bind_select` relies on the same test to avoid copying the statement.
  if (s.from_alias.empty()) return;
  const auto is_alias = [&s](std::string_view name) {
    // Once there is an alias, both the collection name and the aliases count as prefixes, so for
    // FROM c a both "a.price" and "c.price" are offered for stripping.
    return name == s.from || std::ranges::find(s.from_alias, name) != s.from_alias.end();
  };
  if (s.where_clause) strip_from_alias(*s.where_clause, is_alias);
  if (s.order_by) {
    for (auto& item : *s.order_by) {
      // Only plain field items hold a name to rewrite here; other ORDER BY expressions are left as
      // written.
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
  // The shape flags are copied before this return; everything else keeps its defaults, so a
  // statement without a WHERE has no filter, no vectors and zero counts.
  if (where == nullptr) return summary;
  summary.match_predicate_count = helvoql::count_matching_conditions(*where, is_graph_match);
  summary.similarity_condition_count =
      helvoql::count_matching_conditions(*where, is_similarity_leaf);
  helvoql::collect_graph_match_patterns(*where, summary.graph_patterns);
  // Copied out of the tree, as are the other parts, so the summary owns its data apart from the
  // statement.
  if (const auto* sparse = first_sparse(*where)) summary.sparse = *sparse;
  if (auto fused = TAVLO_TRY(helvoql::find_fused_vector_search(*where, parameters))) {
    summary.fused_vectors = std::move(fused->vectors);
    summary.fused_config = std::move(fused->fusion);
  }
  summary.dense_vector = TAVLO_TRY(helvoql::find_vector_search(*where, parameters));
  // The original WHERE is not changed. The result may be absent, and callers then pass a null
  // filter onwards.
  summary.filter = helvoql::strip_vector_predicates(*where);
  return summary;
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
    // Sorting first makes the early stop well defined: the rows kept are the matching ones with
    // the lowest ids, whatever order the ids came in.
    std::ranges::sort(ids);
    constexpr std::size_t kBatch = 1024;
    // Reading in batches avoids fetching every point when `m` is reached early. With 2500 ids the
    // batches are 1024, 1024 and 452, and the loop ends before the next batch once `m` rows have
    // passed. An `m` of 0 reads nothing.
    for (std::size_t start = 0; start < ids.size() && rows.size() < m; start += kBatch) {
      const auto batch = std::span(ids).subspan(start, std::min(kBatch, ids.size() - start));
      for (auto& point : collection.get_points_unexpired(batch)) {
        if (!point) continue;
        RowContext context;
        context.parameters = &parameters;
        context.id = point->id;
        // The context points into `point` for both payload and vector, so the point may be moved
        // into a row only after the WHERE has been evaluated.
        context.payload = point->payload ? &*point->payload : nullptr;
        context.vector = &point->vector;
        auto holds = TAVLO_TRY(evaluate_where(where, context, environment, cache));
        if (!holds) continue;
        rows.push_back(row_of_point(std::move(*point)));
        // This leaves only the batch loop; the outer condition then stops the walk as well.
        if (rows.size() >= m) break;
      }
    }
    return rows;
  }
  // Every id scored against the NEAR vector, the metadata filter applied, best m kept.
  const DistanceMetric metric = collection.metric();
  const std::vector<float>& query_vector = *summary.dense_vector;
  // Converted once for the whole id set instead of per point. Only this metadata filter is tested
  // below, not the whole WHERE as in the branch above.
  const std::optional<helvodb::Condition> filter =
      summary.filter ? std::optional(to_filter_condition(*summary.filter)) : std::nullopt;
  const JsonValue null_payload;
  for (auto& point : collection.get_points_unexpired(ids)) {
    // Scoring needs two vectors of the same length, so points that are gone, have no vector or
    // differ in dimension are left out and the query does not fail because of them.
    if (!point || point->vector.size() != query_vector.size() || point->vector.empty()) continue;
    // A point without a payload is still tested, against a default JSON value, so the filter
    // itself decides whether a missing payload matches.
    if (filter && !filter->matches(point->payload ? *point->payload : null_payload)) continue;
    SearchResult row = row_of_point(std::move(*point));
    row.score = simd_distance(metric, row.point.vector, query_vector);
    rows.push_back(std::move(row));
  }
  // Ordering by id gives the score sort the same input on each run, regardless of the order in
  // which the pattern produced its ids.
  std::ranges::sort(
      rows, [](const SearchResult& a, const SearchResult& b) { return a.point.id < b.point.id; });
  sort_rows_best_first(rows, metric);
  // The cut has to follow the scoring and sorting: any id may hold the best score, so stopping
  // early as the branch above does would lose better rows.
  if (rows.size() > m) rows.resize(static_cast<std::size_t>(m));
  return rows;
}

// Values belong to rows by position, so `values` must have been computed from these rows in their
// present order. Extra entries on either side are ignored.
void write_let_values(Rows& rows, const std::vector<NamedScores>& values) {
  for (std::size_t i = 0; i < rows.size() && i < values.size(); ++i) {
    std::optional<JsonValue>& payload = rows[i].point.payload;
    // A payload that is a scalar or an array has no place for named values and is left untouched,
    // whereas a missing payload becomes an object.
    if (payload && !payload->is_object()) continue;
    if (!payload) payload = JsonValue(JsonObject{});
    for (const auto& [name, value] : values[i]) {
      // JSON has no number for NaN or infinity, so such a score is stored as a default JSON value
      // under the same name. An existing field of that name is set to the new value.
      payload->as_object().set(
          name, std::isfinite(value) ? JsonValue(static_cast<double>(value)) : JsonValue());
    }
  }
}

// What one run of the ordinary path works from beside its plan.
struct SelectRun {
  // May be null, in which case the Guard step does nothing; the ordered walk in `run_ordinary`
  // dereferences it and needs it set.
  QueryContext* query_context = nullptr;
  // Read without a null test, so it must be set before `run_select` or `run_ordinary` is called.
  const ExecutionOptions* options = nullptr;
  CollectionCandidateFacts* facts = nullptr;
};

// The candidate node of the plan.
HelvoResult<Rows> run_candidate_node(const Collection& collection, const helvoql::Query& query,
                                     const helvoql::QueryParameters& parameters,
                                     const PlannedSelect& planned, const SelectRun& run,
                                     const WhereEnvironment& environment, EvaluationCache& cache) {
  const helvoql::SelectStatement& s = query.select;
  const VectorPredicateSummary& summary = planned.summary;
  const ExecutionOptions& options = *run.options;
  const helvoql::SelectPlan::Candidates& node = planned.plan->candidates;
  // This path and the graph one evaluate the WHERE on points and dereference it directly.
  // `bind_select` sets `evaluated` only when there is a WHERE.
  if (node.path == helvoql::CandidatePath::Evaluated) {
    EvaluatedInput input;
    input.where = &*s.where_clause;
    input.parameters = &parameters;
    input.k = static_cast<std::size_t>(node.fetch);
    if (s.with_clause) input.search = helvoql::search_params_of(*s.with_clause);
    input.trace = options.trace;
    return evaluated_where_rows(collection, input, environment, cache);
  }
  if (node.path == helvoql::CandidatePath::GraphMatch) {
    auto ids = TAVLO_TRY(run.facts->take_graph_ids());
    if (options.trace != nullptr) options.trace->candidate_path = "graph_match";
    // No id list means no candidates, which is an empty answer and not an error.
    if (!ids) return Rows{};
    return graph_match_rows(collection, query, parameters, summary, std::move(*ids), node.keep,
                            environment, cache);
  }
  // The input borrows pointers to the NEAR vector, the filter and the plan node, all owned by
  // `planned`, which outlives the call.
  MetadataPathInput input;
  input.near_vector = summary.dense_vector ? &*summary.dense_vector : nullptr;
  // The similarity conditions are collected from the full WHERE, since the summary keeps only
  // their count and its filter no longer contains vector predicates.
  if (node.path == helvoql::CandidatePath::Similarity) {
    input.similarity =
        TAVLO_TRY(helvoql::collect_similarity_conditions(*s.where_clause, parameters));
  }
  input.where = summary.filter ? &*summary.filter : nullptr;
  if (s.with_clause) input.search = helvoql::search_params_of(*s.with_clause);
  input.fusion = s.fusion_clause;
  input.node = &node;
  input.facts = run.facts;
  input.trace = options.trace;
  return run_candidates(collection, input);
}

// One step after the candidates, in the plan's order.
HelvoResult<void> run_step(const Collection& collection, const helvoql::Query& query,
                           const helvoql::QueryParameters& parameters, const SelectRun& run,
                           const helvoql::SelectPlan::Step& step, Rows& rows,
                           const WhereEnvironment& environment, EvaluationCache& cache) {
  using Plan = helvoql::SelectPlan;
  const helvoql::SelectStatement& s = query.select;
  // The chain has no final else, so a step type that no branch names compiles and leaves the rows
  // as they are. A new step type needs its own branch here.
  return std::visit(
      [&](const auto& node) -> HelvoResult<void> {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Plan::ResidualFilter>) {
          // Graph patterns and the hybrid search's text MATCH are checked on the rows.
          rows = TAVLO_TRY(filter_rows_by_where(std::move(rows), *s.where_clause, parameters,
                                                environment, cache));
          // The cut follows the filter. With a cut of 10 and 40 rows of which 25 pass, 10 remain;
          // cutting first could leave fewer than 10 although more rows match.
          if (node.cut && rows.size() > *node.cut) rows.resize(static_cast<std::size_t>(*node.cut));
        } else if constexpr (std::is_same_v<T, Plan::GroupVectors>) {
          // A static empty list gives the conditional below two lvalues to choose from, so the
          // statement's aggregates are bound by reference and not copied.
          static const std::vector<helvoql::AggregateFunction> kNoAggregates;
          const auto* aggregates = select_aggregates(s.columns);
          rows = group_vector_rows(rows, s.group_by->columns,
                                   aggregates != nullptr ? *aggregates : kNoAggregates);
        } else if constexpr (std::is_same_v<T, Plan::Guard>) {
          if (run.query_context != nullptr) {
            // The guard sees the row count at this point of the plan, so the place of the step
            // decides which rows are counted.
            TAVLO_TRY(check_query_guard(collection, *run.query_context, rows.size()));
          }
        } else if constexpr (std::is_same_v<T, Plan::Distinct>) {
          dedup_distinct_rows(rows, s.columns);
        } else if constexpr (std::is_same_v<T, Plan::Windows>) {
          const auto& mixed = *s.columns.get_if<SelectColumns::Mixed>();
          std::vector<WindowRow> window_rows;
          window_rows.reserve(rows.size());
          // The window rows hold pointers into `rows`, so `rows` must not grow, shrink or be
          // reordered until the window functions have been evaluated.
          for (SearchResult& row : rows) window_rows.push_back({&row.point.payload, row.score});
          evaluate_window_functions(window_rows, mixed.window_functions);
        } else if constexpr (std::is_same_v<T, Plan::Order>) {
          std::vector<NamedScores> let_values;
          if (!query.let_bindings.empty()) {
            // Evaluated before sorting, while index i of the values still belongs to row i.
            let_values = evaluate_let_bindings(query.let_bindings, rows);
          }
          TAVLO_TRY(apply_order_by(collection, rows, *s.order_by, parameters, let_values));
        } else if constexpr (std::is_same_v<T, Plan::Offset>) {
          drop_offset(rows, node.count);
        } else if constexpr (std::is_same_v<T, Plan::Limit>) {
          if (rows.size() > node.count) rows.resize(static_cast<std::size_t>(node.count));
        } else if constexpr (std::is_same_v<T, Plan::LetValues>) {
          // Evaluated afresh on the rows as they now stand: values computed for an earlier ORDER
          // BY were matched by position, and sorting or cutting rows breaks that match.
          write_let_values(rows, evaluate_let_bindings(query.let_bindings, rows));
        }
        return {};
      },
      step);
}

// The ordinary path: the plan's candidate node, then its steps.
HelvoResult<Rows> run_select(const Collection& collection, const helvoql::Query& query,
                             const helvoql::QueryParameters& parameters,
                             const PlannedSelect& planned, const SelectRun& run) {
  const ExecutionOptions& options = *run.options;
  const helvoql::SelectPlan& plan = *planned.plan;
  if (options.trace != nullptr) options.trace->strategy = plan.candidates.strategy.strategy;
  // One cache and one environment serve both the candidate node and the residual filter, so they
  // are created here and live for the whole run.
  EvaluationCache cache;
  const WhereEnvironment environment =
      where_environment_for(collection, options.hooks.match_pattern, parameters);
  // The result is kept for inspection instead of being unwrapped with TAVLO_TRY, because the
  // failure must be recorded before it is returned.
  auto candidates =
      run_candidate_node(collection, query, parameters, planned, run, environment, cache);
  if (!candidates) {
    record_query_failure(collection);
    return helvo_fail(std::move(candidates.error()));
  }
  Rows rows = std::move(*candidates);
  for (const helvoql::SelectPlan::Step& step : plan.steps) {
    auto done = run_step(collection, query, parameters, run, step, rows, environment, cache);
    if (!done) {
      // The WHERE's own failures count against the collection; the guard's and the order's not.
      if (std::holds_alternative<helvoql::SelectPlan::ResidualFilter>(step)) {
        record_query_failure(collection);
      }
      return helvo_fail(std::move(done.error()));
    }
  }
  // Reached only when the candidates and every step succeeded, so a run is not counted as a
  // success and then refused by a later step.
  record_query_success(collection);
  return rows;
}

// The binder: parameters, FROM's alias, the vector-predicate shape and summary, the budgets.
HelvoResult<PlannedSelect> bind_select(const helvoql::Query& query,
                                       const helvoql::QueryParameters& parameters) {
  PlannedSelect out;
  if (query.select.where_clause) {
    Condition where = TAVLO_TRY(bind_condition_params(*query.select.where_clause, parameters));
    // The statement is copied only if binding changed the WHERE. Otherwise `bound` stays empty and
    // `PlannedSelect::query` hands back the caller's own statement.
    if (!(where == *query.select.where_clause)) {
      out.bound = query;
      out.bound->select.where_clause = std::move(where);
    }
  }
  if (!query.select.from_alias.empty()) {
    // If the WHERE was already bound, the alias is stripped from that copy; a second copy would
    // lose the bound parameters.
    if (!out.bound) out.bound = query;
    strip_from_alias(out.bound->select);
  }
  // Taken after the last change to `out.bound`, so the reference stays valid and the budget, shape
  // and summary all describe the final statement.
  const helvoql::SelectStatement& s = out.bound ? out.bound->select : query.select;
  out.budget = row_budget(s);
  if (s.where_clause) {
    out.shape = TAVLO_TRY(helvoql::check_vector_predicate_shapes(*s.where_clause));
  }
  out.summary =
      TAVLO_TRY(summarize(s.where_clause ? &*s.where_clause : nullptr, parameters, out.shape));
  // Covers GROUP BY with columns when the WHERE holds a vector search or a similarity condition. A
  // GROUP BY without either is not marked here.
  out.group_by_vectors = s.group_by && !s.group_by->columns.empty() && s.where_clause &&
                         (helvoql::contains_vector_search(*s.where_clause) ||
                          out.summary.similarity_condition_count > 0);
  // LIMIT counts groups while the budget counts rows. With LIMIT 5, five fetched rows might all
  // fall into one group, so vector grouping asks for 100000 rows and other statements for limit
  // plus offset.
  out.row_budget = out.group_by_vectors ? kMaxRowBudget : out.budget.fetch;
  out.evaluated = s.where_clause && needs_row_evaluation(*s.where_clause);
  return out;
}

CollectionCandidateFacts::GraphIds graph_ids_of(const Collection& collection,
                                                const PlannedSelect& planned,
                                                const helvoql::QueryParameters& parameters,
                                                const ExecutionHooks& hooks) {
  // An empty function tells the facts object that there is no pattern to resolve.
  if (planned.summary.graph_patterns.empty()) return {};
  // The pattern walk is deferred until the ids are asked for. Everything is captured by reference,
  // so the collection, plan, parameters and hooks must outlive the facts object that holds this
  // function.
  return [&collection, &planned, &parameters, &hooks] {
    return intersect_match_ids(collection, planned.summary.graph_patterns, parameters, hooks);
  };
}

// The planner's input from the bound statement.
helvoql::SelectPlanInput plan_input(const PlannedSelect& planned, const helvoql::Query& query,
                                    const ExecutionOverrides& overrides, bool relational_executor) {
  const helvoql::SelectStatement& s = query.select;
  const VectorPredicateSummary& summary = planned.summary;
  helvoql::SelectPlanInput in;
  // The input borrows the statement and the filter, so `query` must be the bound statement
  // belonging to `planned`.
  in.select = &s;
  in.joins_or_aggregation = !s.joins.empty() || s.is_aggregation_query();
  in.relational_executor = relational_executor;
  in.shape = planned.shape;
  in.filter = summary.filter ? &*summary.filter : nullptr;
  in.near = summary.dense_vector.has_value();
  in.similarity = summary.similarity_condition_count > 0;
  in.match_predicates = summary.match_predicate_count;
  in.evaluated = planned.evaluated;
  in.text_match = s.where_clause && helvoql::find_match_query(*s.where_clause).has_value();
  // Reported only together with a match predicate; an OR in a WHERE without one leaves this false.
  in.or_in_where =
      summary.match_predicate_count > 0 && s.where_clause && contains_or(*s.where_clause);
  if (s.order_by && !s.order_by->empty()) {
    // The two flags differ for mixed orders: with ORDER BY price followed by a similarity item,
    // the first is false and the second true.
    in.similarity_ordered_first = is_similarity_ordered(s.order_by->front());
    in.similarity_ordered = std::ranges::any_of(*s.order_by, is_similarity_ordered);
  }
  in.group_by_vectors = planned.group_by_vectors;
  const auto* mixed = s.columns.get_if<SelectColumns::Mixed>();
  in.window_functions = mixed != nullptr && !mixed->window_functions.empty();
  in.let = !query.let_bindings.empty();
  // The row budget includes the offset and the limit does not: LIMIT 20 OFFSET 30 gives 50 and 20.
  in.row_budget = planned.row_budget;
  in.limit = planned.budget.limit;
  in.field_ordered = fast_path_shape(query, summary);
  in.forced_ordered_walk = overrides.fast_path;
  if (s.with_clause) in.search = helvoql::search_params_of(*s.with_clause);
  in.forced = overrides.strategy;
  return in;
}

// Plans the bound statement; LET bindings outside the relational route refuse the similarity
// executor's shapes, which the ordinary path they are left to cannot run.
HelvoResult<void> plan_statement(const Collection& collection, const helvoql::Query& query,
                                 const ExecutionOverrides& overrides, bool relational_executor,
                                 PlannedSelect& planned, CollectionCandidateFacts& facts) {
  const helvoql::Query& q = planned.query(query);
  planned.plan =
      helvoql::plan_select(collection_stats_for_planner(collection),
                           plan_input(planned, q, overrides, relational_executor), facts);
  // The LET check needs the route, so it runs after planning. When it fails, `planned` already
  // holds a plan, and callers must discard it, as both do by returning the error.
  if (!std::holds_alternative<helvoql::SelectPlan::Relational>(planned.plan->route)) {
    TAVLO_TRY(helvoql::check_let_shapes(q, planned.shape));
  }
  return {};
}

void trace_route(const ExecutionOptions& options, std::string_view route) {
  if (options.trace != nullptr) options.trace->route = std::string(route);
}

// The relational route: the join or aggregation executor answers the statement whole.
HelvoResult<Rows> run_relational(const Collection& collection, const helvoql::Query& query,
                                 const helvoql::QueryParameters& parameters, QueryContext& context,
                                 const ExecutionOptions& options) {
  // Three outcomes are told apart: no answer at all, an answer that is an error, and an answer
  // with rows.
  std::optional<HelvoResult<Rows>> answered;
  if (options.hooks.execute_relational) {
    answered = options.hooks.execute_relational(collection, query, parameters);
  }
  // A plan made where the executor was present, run where it is not.
  if (!answered)
    return helvo_fail(herr::Query{"JOINs and aggregations need the relational executor"});
  if (!*answered) return helvo_fail(std::move(answered->error()));
  // Success and the route are written only after the guard accepts the row count, so a refused
  // result leaves neither behind.
  TAVLO_TRY(check_query_guard(collection, context, (*answered)->size()));
  record_query_success(collection);
  trace_route(options, "relational");
  return std::move(**answered);
}

// The ordinary route: the key-order walk when the plan has one, else (or when a point it
// names has gone since) the candidate node and the steps.
HelvoResult<Rows> run_ordinary(const Collection& collection, const helvoql::Query& query,
                               const helvoql::QueryParameters& parameters,
                               const PlannedSelect& planned, const SelectRun& run) {
  const helvoql::SelectPlan& plan = *planned.plan;
  const ExecutionOptions& options = *run.options;
  if (plan.ordered_walk) {
    if (auto rows =
            run_ordered_walk(collection, query, parameters, planned.budget, *plan.ordered_walk)) {
      if (options.trace != nullptr) options.trace->fast_path = true;
      // The walk bypasses the plan's steps, including their Guard, so the row count is checked
      // here instead.
      TAVLO_TRY(check_query_guard(collection, *run.query_context, rows->size()));
      record_query_success(collection);
      trace_route(options, "ordered_walk");
      return std::move(*rows);
    }
  }
  // Written before the run, so the trace names this route even if the run then fails.
  trace_route(options, "select");
  return run_select(collection, query, parameters, planned, run);
}

}  // namespace

RowBudget row_budget(const helvoql::SelectStatement& select) {
  RowBudget budget;
  budget.limit = select.limit ? std::min(*select.limit, kMaxRowBudget) : kDefaultLimit;
  // The addition saturates because an OFFSET near the 64-bit maximum would otherwise wrap to a
  // small fetch. LIMIT 20 OFFSET 30 gives 50, OFFSET 5 alone gives 10 + 5 = 15, and LIMIT 100000
  // OFFSET 5 stays at 100000.
  budget.fetch = select.offset ? std::min<std::uint64_t>(
                                     saturating_add(budget.limit, *select.offset), kMaxRowBudget)
                               : budget.limit;
  return budget;
}

HelvoResult<Rows> execute_query(const Collection& collection, const helvoql::Query& query,
                                const helvoql::QueryParameters& parameters,
                                const ExecutionOptions& options) {
  if (!query.compound) return dispatch_query(collection, query, parameters, "default", options);
  // The database's chain and merge, so a compound statement answers alike at either entry.
  return execute_compound_query(
      query, parameters, [&](const helvoql::Query& branch, const helvoql::QueryParameters& values) {
        // Each branch goes through admission, binding and planning on its own, under the same rate
        // key and options.
        return dispatch_query(collection, branch, values, "default", options);
      });
}

HelvoResult<std::shared_ptr<const PlannedSelect>> plan_select_statement(
    const Collection& collection, const helvoql::Query& query,
    const helvoql::QueryParameters& parameters, const ExecutionOverrides& overrides,
    bool relational_executor) {
  // The result is then a null pointer inside a successful result, so callers must test the pointer
  // as well as the error.
  if (query.match_clause || query.compound) return std::shared_ptr<const PlannedSelect>{};
  // The object is placed on the heap before planning, so pointers taken into its bound statement
  // and summary stay valid when the shared pointer is handed out.
  auto planned = std::make_shared<PlannedSelect>(TAVLO_TRY(bind_select(query, parameters)));
  // EXPLAIN plans without running a graph pattern's walk: with patterns the run's hook is
  // present, so the plan assumes their ids.
  CollectionCandidateFacts::GraphIds graph_ids;
  if (!planned->summary.graph_patterns.empty()) {
    graph_ids = [] {
      return HelvoResult<std::optional<std::vector<std::uint64_t>>>(std::vector<std::uint64_t>{});
    };
  }
  CollectionCandidateFacts facts(collection,
                                 planned->summary.filter ? &*planned->summary.filter : nullptr,
                                 std::move(graph_ids));
  TAVLO_TRY(plan_statement(collection, query, overrides, relational_executor, *planned, facts));
  return std::shared_ptr<const PlannedSelect>(std::move(planned));
}

HelvoResult<Rows> dispatch_query(const Collection& collection, const helvoql::Query& query,
                                 const helvoql::QueryParameters& parameters,
                                 std::string_view rate_key, const ExecutionOptions& options) {
  // Admission comes first, so a refused query costs no binding or planning and never reaches a
  // hook.
  auto admitted = TAVLO_TRY(admit_query(collection, query, rate_key));
  QueryContext& context = admitted;

  if (query.match_clause) {
    if (!options.hooks.execute_match) {
      return helvo_fail(herr::Query{"MATCH statements need the MATCH executor"});
    }
    return options.hooks.execute_match(collection, query, parameters, context);
  }

  // The database's cached plan for this very statement, else bind and plan now.
  PlanSlot* slot =
      options.plan != nullptr && options.plan->query == &query ? options.plan.get() : nullptr;
  // Holding a copy of the shared pointer keeps the plan alive for this run even if the slot is
  // changed meanwhile.
  const std::shared_ptr<const PlannedSelect> given = slot != nullptr ? slot->given : nullptr;
  std::shared_ptr<PlannedSelect> fresh;
  if (!given) fresh = std::make_shared<PlannedSelect>(TAVLO_TRY(bind_select(query, parameters)));
  const PlannedSelect& planned = given ? *given : *fresh;
  const helvoql::Query& q = planned.query(query);
  // Built for each run, even with a given plan, because graph ids come from this run's collection,
  // parameters and hooks.
  CollectionCandidateFacts facts(collection,
                                 planned.summary.filter ? &*planned.summary.filter : nullptr,
                                 graph_ids_of(collection, planned, parameters, options.hooks));
  // `planned` refers to the same object as `fresh` here, so the plan stored through `fresh` is the
  // one read below. A given plan is never modified.
  if (fresh) {
    TAVLO_TRY(plan_statement(collection, query, options.overrides,
                             static_cast<bool>(options.hooks.execute_relational), *fresh, facts));
    // Handed back only after planning and its checks succeeded, so a failed statement leaves no
    // plan in the slot.
    if (slot != nullptr) slot->made = fresh;
  }

  // The plan's route, and nothing else.
  const helvoql::SelectPlan& plan = *planned.plan;
  if (std::holds_alternative<helvoql::SelectPlan::Relational>(plan.route)) {
    return run_relational(collection, q, parameters, context, options);
  }
  if (const auto* similarity = std::get_if<helvoql::SelectPlan::Similarity>(&plan.route)) {
    auto rows = TAVLO_TRY(execute_similarity_query(
        collection, q.select, parameters, planned.summary, planned.row_budget, similarity->path,
        context, options, DistinctStep{}));
    trace_route(options, helvoql::select_route_name(plan));
    return rows;
  }
  // The run points at locals of this function, which is enough because the rows are returned by
  // value before they go out of scope.
  SelectRun run;
  run.query_context = &context;
  run.options = &options;
  run.facts = &facts;
  return run_ordinary(collection, q, parameters, planned, run);
}

}  // namespace helvodb::exec
