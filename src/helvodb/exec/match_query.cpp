/*
 * Runs a MATCH statement from plan to answer. The plan picks graph-first, vector-first or both
 * sides in parallel; vector candidates are gathered first when the plan has a vector search, and
 * matching then works on stores held under shared locks. The matches are counted in the metrics,
 * put in ORDER BY order, and either turned into result rows or written straight into the caller's
 * text. One MatchEnv carries the stores, edges, parameters and metric through these steps, and an
 * optional MatchGuard bounds time and row count. Admission checks and guard creation sit in the
 * entry points at the end, which lead into the same run.
 */
#include "helvodb/exec/match_query.h"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "helvodb/core/log.h"
#include "helvodb/exec/filtered_paths.h"
#include "helvodb/exec/match_conditions.h"
#include "helvodb/exec/match_pattern.h"
#include "helvodb/exec/match_projection.h"
#include "helvodb/exec/query_guard.h"
#include "helvodb/exec/value_order.h"
#include "helvodb/index/simd/distance.h"

namespace helvodb::exec {

namespace {

using helvoql::MatchExecutionStrategy;
using Kind = MatchExecutionStrategy::Kind;

// The depth the metrics record: the first pattern's relationships (upper bound, or 1 each).
std::uint64_t pattern_depth(const helvoql::MatchClause& clause) {
  // No patterns counts as depth 1, while a first pattern that is a lone node gives 0. A range 1..3
  // followed by a plain relationship gives 3 + 1 = 4.
  if (clause.patterns.empty()) return 1;
  std::uint64_t depth = 0;
  for (const auto& rel : clause.patterns.front().relationships) {
    depth += rel.range ? rel.range->second : 1U;
  }
  return depth;
}

// Gathers column names and condition kinds but no compared values, so statements that differ only
// in their literals share one signature. Condition types without a branch here add nothing.
void collect_shape(const helvoql::Condition& c, std::set<std::string>& columns,
                   std::set<std::string>& kinds) {
  using C = helvoql::Condition;
  if (const auto* a = c.get_if<C::And>()) {
    collect_shape(*a->left, columns, kinds);
    collect_shape(*a->right, columns, kinds);
  } else if (const auto* o = c.get_if<C::Or>()) {
    collect_shape(*o->left, columns, kinds);
    collect_shape(*o->right, columns, kinds);
  } else if (const auto* n = c.get_if<C::Not>()) {
    collect_shape(*n->inner, columns, kinds);
  } else if (const auto* g = c.get_if<C::Group>()) {
    collect_shape(*g->inner, columns, kinds);
  } else if (const auto* x = c.get_if<helvoql::Comparison>()) {
    columns.insert(x->column);
    kinds.insert("comparison");
  } else if (const auto* x = c.get_if<helvoql::InCondition>()) {
    columns.insert(x->column);
    kinds.insert("in");
  } else if (const auto* x = c.get_if<helvoql::BetweenCondition>()) {
    columns.insert(x->column);
    kinds.insert("between");
  } else if (const auto* x = c.get_if<helvoql::LikeCondition>()) {
    columns.insert(x->column);
    kinds.insert("like");
  }
}

// The query-shape signature the per-collection pattern statistics are kept under.
std::string shape_signature(const helvoql::MatchClause& clause) {
  // Sets sort and remove duplicates, so the order in which types or conditions were written does
  // not change the signature.
  std::set<std::string> types;
  for (const auto& p : clause.patterns) {
    for (const auto& rel : p.relationships) types.insert(rel.types.begin(), rel.types.end());
  }
  std::set<std::string> columns;
  std::set<std::string> kinds;
  if (clause.where_clause) collect_shape(*clause.where_clause, columns, kinds);
  std::string out;
  // Each name ends with \x1f and each set with \x1e, even an empty one, so a name cannot slip from
  // one set into the next. Type KNOWS with "age > 30" gives KNOWS, \x1f, \x1e, age, \x1f, \x1e,
  // comparison, \x1f, \x1e.
  for (const auto* set : {&types, &columns, &kinds}) {
    for (const std::string& s : *set) out += s + '\x1f';
    out += '\x1e';
  }
  return out;
}

// A failed exchange reloads cur, so the loop ends either with v stored or with another thread's
// value that is at least v.
void atomic_max(std::atomic<std::uint64_t>& target, std::uint64_t v) {
  std::uint64_t cur = target.load();
  while (cur < v && !target.compare_exchange_weak(cur, v)) {
  }
}

// A failed run adds to the query count, total time and latency buckets, but not to rows, depth or
// the per-shape statistics.
void record_execution(const Collection& collection, const helvoql::MatchClause& clause,
                      std::chrono::steady_clock::duration elapsed, bool success,
                      std::uint64_t row_count) {
  GraphQueryMetrics& m = graph_query_metrics();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Clamped because a negative count cast to unsigned would become a huge number.
  const std::uint64_t elapsed_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  m.queries.fetch_add(1);
  m.total_nanos.fetch_add(nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos));
  m.latency_buckets[latency_bucket(elapsed_ms)].fetch_add(1);
  if (!success) {
    m.failures.fetch_add(1);
    return;
  }
  const std::uint64_t depth = pattern_depth(clause);
  m.successes.fetch_add(1);
  m.rows.fetch_add(row_count);
  m.depth_sum.fetch_add(depth);
  atomic_max(m.max_depth, depth);
  if (!collection.match_stats) return;
  collection.match_stats->write([&](std::unordered_map<std::string, MatchRunStats>& stats) {
    const std::string key = shape_signature(clause);
    auto it = stats.find(key);
    if (it == stats.end()) {
      // At capacity new shapes are dropped, while shapes already present keep being updated.
      if (stats.size() >= Collection::kMatchStatsCapacity) return;
      it = stats.emplace(key, MatchRunStats{}).first;
    }
    MatchRunStats& s = it->second;
    s.runs += 1;
    s.total_ms += static_cast<double>(elapsed_ms);
    s.average_ms = s.total_ms / static_cast<double>(s.runs);
    s.last_run = std::chrono::system_clock::now();
  });
}

void record_latency(const Collection& collection, std::uint64_t sample_us) {
  if (!collection.query_metrics) return;
  QueryMetrics& q = *collection.query_metrics;
  // The first sample is stored as it is, so the average does not have to climb from zero.
  if (q.match_queries.fetch_add(1) == 0) {
    q.match_latency_avg_us.store(sample_us);
    return;
  }
  std::uint64_t avg = q.match_latency_avg_us.load();
  // Moving average with weight one tenth for the new sample, in integers: average 1000 and sample
  // 2000 give (2000 + 9000) / 10 = 1100. A failed exchange reloads avg and the new value is
  // computed again from it.
  while (!q.match_latency_avg_us.compare_exchange_weak(avg, (sample_us + 9 * avg) / 10)) {
  }
}

// Rows of equal binding sets merged, each vector row matched with at most one graph row.
std::vector<MatchResult> merge_parallel(std::vector<MatchResult> vector_rows,
                                        std::vector<MatchResult> graph_rows,
                                        DistanceMetric metric) {
  const bool higher = higher_is_closer(metric);
  std::unordered_map<std::string, std::vector<std::size_t>> by_signature;
  // Walks backwards so that back() later yields the lowest index first: rows 0 and 2 with equal
  // signatures are stored as [2, 0], and row 0 is paired first.
  for (std::size_t i = vector_rows.size(); i-- > 0;) {
    const MatchResult& a = vector_rows[i];
    by_signature[binding_signature(a.bindings, a.edge_bindings, a.edge_paths)].push_back(i);
  }
  // Moved only after the signatures are built. The stored indices stay valid because graph rows
  // without a partner are appended behind the vector rows.
  std::vector<MatchResult> out = std::move(vector_rows);
  for (MatchResult& b : graph_rows) {
    auto it = by_signature.find(binding_signature(b.bindings, b.edge_bindings, b.edge_paths));
    if (it == by_signature.end() || it->second.empty()) {
      out.push_back(std::move(b));
      continue;
    }
    MatchResult& a = out[it->second.back()];
    // Taking the index out keeps a second graph row with the same signature from merging into the
    // same vector row; it is appended instead if no other is left.
    it->second.pop_back();
    // A missing score counts as the worst for the metric, so a scored row beats an unscored one.
    // On a tie, also when both lack a score, the vector row's score stays.
    const float worst =
        higher ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    const float as = a.score.value_or(worst);
    const float bs = b.score.value_or(worst);
    const bool b_better = higher ? total_order(bs, as) > 0 : total_order(bs, as) < 0;
    if (b_better) {
      a.score = b.score;
      // The better row's bindings win: a better graph row overwrites, otherwise it only fills in
      // aliases the vector row lacks. The other fields of the vector row are kept either way.
      for (const auto& [alias, id] : b.bindings) a.bindings.insert_or_assign(alias, id);
    } else {
      for (const auto& [alias, id] : b.bindings) a.bindings.emplace(alias, id);
    }
  }
  sort_by_score(out, metric);
  return out;
}

// One ORDER BY item's key of one row.
struct SortKey {
  // One item uses the same member for all its rows, and order_keys reports which through by_value.
  // An empty value stands for a property that was not found.
  double number = 0;               // depth, similarity, score, arithmetic
  std::optional<JsonValue> value;  // alias.property
};

// Makes larger mean closer under either kind of metric: distances 0.2 and 0.5 become -0.2 and
// -0.5, so the nearer one is the larger key. Descending order therefore puts the closest first.
float closeness_key(float d, DistanceMetric metric) { return higher_is_closer(metric) ? d : -d; }

// Computes one key per row, at the same index as the row, so the result is valid only until the
// rows are reordered.
HelvoResult<std::vector<SortKey>> order_keys(const MatchEnv& env,
                                             const std::vector<MatchResult>& rows,
                                             const helvoql::OrderByItem& item, bool& by_value) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  std::vector<SortKey> keys(rows.size());
  by_value = false;
  if (const auto* f = item.expr.get_if<helvoql::OrderByExpr::Field>()) {
    if (f->name == "depth") {
      for (std::size_t i = 0; i < rows.size(); ++i) keys[i].number = rows[i].depth;
      return keys;
    }
    const auto dot = f->name.find('.');
    // Rejects a name without a dot, such as "age", and one with an empty side at the first dot,
    // such as ".age" or "p.".
    if (dot == std::string::npos || dot == 0 || dot + 1 == f->name.size()) {
      return helvo_fail(herr::GraphNotSupported{
          "MATCH ORDER BY expression '" + f->name +
          "' is not supported (use similarity(), depth, or alias.property)"});
    }
    by_value = true;
    const std::string alias = f->name.substr(0, dot);
    // The view is made before substr so that it points into the item's own string;
    // std::string::substr would leave it pointing at a destroyed temporary. Only the first dot
    // splits, so "p.address.city" gives alias p and property "address.city".
    const std::string_view property = std::string_view(f->name).substr(dot + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto bound = rows[i].bindings.find(alias);
      // An unbound alias, a missing payload or an absent property leaves the key empty instead of
      // failing the statement.
      if (bound == rows[i].bindings.end()) continue;
      const auto payload = env.stores.shared_payload(bound->second);
      if (!payload) continue;
      // The value is copied because the payload is held only for this pass of the loop.
      if (const JsonValue* v = get_nested_value(*payload, property)) keys[i].value = *v;
    }
    return keys;
  }
  if (const auto* s = item.expr.get_if<helvoql::OrderByExpr::Similarity>()) {
    const auto query = TAVLO_TRY(resolve_similarity_vector(s->similarity.vector, *env.params));
    const std::string& field = s->similarity.field;
    const auto dot = field.find('.');
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Preset to the least close key, so each continue below leaves the row at the far end of the
      // order.
      keys[i].number = kNegInf;
      std::uint64_t node = rows[i].node_id;
      // A dotted field such as "p.embedding" compares the node bound to p; an undotted one
      // compares the row's own node.
      if (dot != std::string::npos) {
        const auto bound = rows[i].bindings.find(field.substr(0, dot));
        if (bound == rows[i].bindings.end()) continue;
        node = bound->second;
      }
      if (env.stores.vectors == nullptr) continue;
      auto stored = env.stores.vectors->retrieve(node);
      // A failed read counts like a missing vector here. Lengths are compared before the distance
      // call, which gets two vectors of equal, non-zero size.
      if (!stored || !*stored || (*stored)->size() != query.size() || query.empty()) continue;
      keys[i].number = closeness_key(simd_distance(env.metric, **stored, query), env.metric);
    }
    return keys;
  }
  if (item.expr.get_if<helvoql::OrderByExpr::SimilarityBare>() != nullptr) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Uses the score the match already carries and reads no vector.
      keys[i].number = rows[i].score ? closeness_key(*rows[i].score, env.metric) : kNegInf;
    }
    return keys;
  }
  if (const auto* a = item.expr.get_if<helvoql::OrderByExpr::Arithmetic>()) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Builds one object per row with each payload under its alias, as in {"p": {...}, "q":
      // {...}}. A node without a payload leaves its alias out.
      JsonObject bound;
      for (const auto& [alias, node] : rows[i].bindings) {
        if (auto payload = env.stores.payload(node)) bound.set(alias, std::move(*payload));
      }
      const JsonValue view(std::move(bound));
      ScoredRow row;
      row.score =
          rows[i].score ? *rows[i].score : 1.0f / (static_cast<float>(rows[i].depth) + 1.0f);
      row.payload = &view;
      keys[i].number = evaluate_arithmetic(a->expr, row);
    }
    return keys;
  }
  return helvo_fail(herr::GraphNotSupported{
      "MATCH ORDER BY aggregate expression is not supported (use similarity(), depth, "
      "alias.property, or arithmetic over properties)"});
}

}  // namespace

GraphQueryMetrics& graph_query_metrics() {
  // One instance for the whole process, initialised on first use in a thread-safe way; its
  // counters are updated atomically.
  static GraphQueryMetrics metrics;
  return metrics;
}

std::size_t latency_bucket(std::uint64_t ms) {
  // Upper bounds are exclusive: 0 ms falls in bucket 0, 1 ms in bucket 1, 5 ms in bucket 2. From
  // 5000 ms on the result is 10, so an array indexed by it needs eleven slots.
  constexpr std::array<std::uint64_t, 10> kUpper{1, 5, 10, 25, 50, 100, 250, 500, 1000, 5000};
  std::size_t i = 0;
  while (i < kUpper.size() && ms >= kUpper[i]) ++i;
  return i;
}

helvoql::MatchGraphFacts match_graph_facts(const Collection& collection) {
  helvoql::MatchGraphFacts f;
  f.node_count = collection.point_count();
  f.edge_count = collection.graph ? collection.graph->edges().edge_total() : 0;
  f.label_count = collection.label_index->read([](const LabelIndex& l) { return l.label_count(); });
  return f;
}

helvoql::MatchPlan plan_match_statement(const Collection& collection,
                                        const helvoql::MatchClause& clause) {
  // The facts are passed as a callable, so they are gathered only if the planner asks for them.
  // The lambda refers to the caller's collection.
  return helvoql::plan_match(clause, [&] { return match_graph_facts(collection); });
}

HelvoResult<std::vector<MatchResult>> execute_match(
    const Collection& collection, const MatchEnv& env, const helvoql::MatchClause& clause,
    MatchGuard* guard, const MatchExecutionStrategy& strategy, const VectorCandidates* candidates) {
  switch (strategy.kind) {
    case Kind::GraphFirst:
      return check_match_patterns(collection, env, clause, guard);
    case Kind::VectorFirst:
      // Vector-first cannot start without candidates and fails here, whereas the parallel strategy
      // treats their absence as an empty vector side.
      if (candidates == nullptr) {
        return helvo_fail(
            herr::Query{"VectorFirst strategy requires a similarity condition in WHERE clause"});
      }
      return execute_vector_first(collection, env, clause, guard, *candidates);
    case Kind::Parallel:
      break;
  }
  const bool vector_side = strategy.vector_hint && strategy.vector_hint->kind == Kind::VectorFirst;
  if (!vector_side) {
    log_warn("Parallel strategy vector_hint is not VectorFirst; skipping vector path");
  }
  // Both start as successful empty answers, so a vector side that is not run merges as no rows.
  // Each task writes only its own result, and parallel_invoke returns after both have finished.
  HelvoResult<std::vector<MatchResult>> a = std::vector<MatchResult>{};
  HelvoResult<std::vector<MatchResult>> b = std::vector<MatchResult>{};
  tbb::parallel_invoke(
      [&] {
        if (vector_side && candidates != nullptr) {
          a = execute_vector_first(collection, env, clause, guard, *candidates);
        }
      },
      [&] { b = check_match_patterns(collection, env, clause, guard); });
  // When both sides fail, the vector side's error is the one reported.
  TAVLO_TRY(tavlo::status_of(a));
  TAVLO_TRY(tavlo::status_of(b));
  return merge_parallel(std::move(*a), std::move(*b), env.metric);
}

HelvoResult<void> build_match_order_by(const MatchEnv& env, std::vector<MatchResult>& rows,
                                       const helvoql::MatchClause& clause) {
  const auto& order = clause.return_clause.order_by;
  if (!order) return {};
  // Sorts by the last item first. Each pass is stable, so for ORDER BY a, b the final pass on a
  // keeps rows with equal a in their b order.
  for (auto item = order->rbegin(); item != order->rend(); ++item) {
    bool by_value = false;
    // Computed anew for each item, because the previous pass has moved the rows and keys are
    // matched by index.
    const auto keys = TAVLO_TRY(order_keys(env, rows, *item, by_value));
    std::vector<std::size_t> perm(rows.size());
    std::iota(perm.begin(), perm.end(), 0);
    const bool desc = item->descending;
    std::ranges::stable_sort(perm, [&](std::size_t x, std::size_t y) {
      // Descending order swaps the operands instead of negating the result: equal keys still
      // compare as not less, which the sort requires and which keeps ties in their earlier order.
      const SortKey& kx = keys[desc ? y : x];
      const SortKey& ky = keys[desc ? x : y];
      if (by_value) {
        return compare_payload_values(kx.value ? &*kx.value : nullptr,
                                      ky.value ? &*ky.value : nullptr) < 0;
      }
      return total_order(kx.number, ky.number) < 0;
    });
    std::vector<MatchResult> sorted;
    sorted.reserve(rows.size());
    for (const std::size_t i : perm) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
  }
  return {};
}

HelvoResult<std::vector<SearchResult>> execute_match_query(const Collection& collection,
                                                           const helvoql::MatchClause& clause,
                                                           const helvoql::QueryParameters& params,
                                                           MatchGuard* guard,
                                                           const MatchRunOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  CircuitBreaker* breaker =
      collection.guard_rails ? &collection.guard_rails->circuit_breaker() : nullptr;
  // Failures from here on return through this lambda, so the circuit breaker counts each of them
  // once.
  auto fail = [&](HelvoError e) -> HelvoResult<std::vector<SearchResult>> {
    if (breaker != nullptr) breaker->record_failure();
    return helvo_fail(std::move(e));
  };
  const helvoql::MatchPlan plan = options.forced_strategy
                                      ? helvoql::MatchPlan{*options.forced_strategy}
                                      : plan_match_statement(collection, clause);
  const MatchExecutionStrategy& strategy = plan.strategy;
  log_debug("MATCH execution strategy selected", {{"strategy", strategy.describe()}});
  // Reported before the run, so the caller learns the strategy even when the statement fails.
  if (options.ran != nullptr) *options.ran = strategy;

  std::optional<VectorCandidates> candidates;
  if (const MatchExecutionStrategy* vector_hint = plan.vector_search()) {
    auto c = vector_first_candidates(collection, clause, params, vector_hint->similarity_alias,
                                     vector_hint->top_k, vector_hint->threshold);
    if (!c) {
      record_execution(collection, clause, std::chrono::steady_clock::now() - started, false, 0);
      return fail(c.error());
    }
    candidates = std::move(*c);
  }

  const DistanceMetric metric = collection.metric();
  // Payload reads come from the column-store mirror once the log has answered as many of them
  // as the collection holds points (the rule full scans follow); the build takes the locks.
  if (collection.column_store) (void)column_mirror_due(collection);
  // Both locks are held until the function returns, through ordering and projection as well,
  // because env keeps raw pointers to the stores behind them.
  auto vector_lock = collection.vector_storage->lock_shared();
  auto payload_lock = collection.payload_storage->lock_shared();
  std::optional<CollectionColumns::View> columns;
  if (collection.column_store) columns.emplace(collection.column_store->view());
  // Atomic because the two sides of a parallel run share this env and may read payloads at the
  // same time.
  std::atomic<std::uint64_t> log_reads{0};
  MatchEnv env;
  env.params = &params;
  env.stores.vectors = collection.vector_storage->get().get();
  env.stores.payloads = collection.payload_storage->get().get();
  env.stores.columns = columns ? &*columns : nullptr;
  std::optional<PayloadReader> reader;
  if (columns) reader.emplace(*env.stores.payloads, *columns);
  env.stores.reader = reader ? &*reader : nullptr;
  env.stores.log_reads = &log_reads;
  // Counted when the statement ends, whichever way it ends.
  struct CountReads {
    // Declared after log_reads, so its destructor runs while that counter still exists.
    const Collection& collection;
    std::atomic<std::uint64_t>& reads;
    ~CountReads() {
      if (collection.scanned_points) collection.scanned_points->fetch_add(reads.load());
    }
  } count_reads{collection, log_reads};
  PayloadMemo memo;
  env.stores.memo = &memo;
  env.edges = collection.graph ? &collection.graph->edges() : nullptr;
  // Taken before the checks: a rebuild clears the dirty flag before it installs the new image,
  // but keeps the pending count until it has.
  std::shared_ptr<const CsrSnapshot> csr = env.edges ? env.edges->csr_snapshot() : nullptr;
  // The local shared pointer keeps the image alive while env holds a raw one. An empty image, or
  // one with edge changes outstanding, is not handed to env.
  if (csr && csr->row_count() > 0 && !env.edges->dirty() && env.edges->pending_mutations() == 0) {
    env.csr = csr.get();
  }
  env.metric = metric;

  auto matched =
      execute_match(collection, env, clause, guard, strategy, candidates ? &*candidates : nullptr);
  // The recorded time covers planning and matching, not ordering or projection, and the row count
  // is taken before expiry and LIMIT.
  record_execution(collection, clause, std::chrono::steady_clock::now() - started,
                   matched.has_value(), matched ? matched->size() : 0);
  if (!matched) return fail(matched.error());
  if (guard != nullptr) {
    if (auto r = guard->check_deadline(); !r) return fail(r.error());
  }
  if (auto r = build_match_order_by(env, *matched, clause); !r) return fail(r.error());
  // A LIMIT is itself bounded by kMatchRowCap; without one, nothing is trimmed here.
  const std::uint64_t cap = clause.return_clause.limit
                                ? std::min<std::uint64_t>(*clause.return_clause.limit, kMatchRowCap)
                                : std::numeric_limits<std::uint64_t>::max();
  if (options.text != nullptr) {
    // Written as they are answered: the count and the guard rails as below, no result rows.
    auto written = write_match_rows(*matched, env, clause.return_clause.items,
                                    collection.now_seconds(), cap, *options.text);
    if (!written) return fail(written.error());
    if (guard != nullptr) {
      // fetch_add returns the earlier value, so the count is added again: 5 before and 3 written
      // give 8. The count includes rows beyond the cap that were not written.
      const std::uint64_t total = guard->cardinality.fetch_add(*written) + *written;
      if (guard->max_cardinality < total) {
        return fail(to_error(violation::CardinalityExceeded{guard->max_cardinality, total}));
      }
    }
    // Set only after the cardinality check. When that check fails, the text already holds rows
    // while the flag is unchanged.
    options.text->written = true;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    record_latency(collection, us < 0 ? 0 : static_cast<std::uint64_t>(us));
    if (breaker != nullptr) breaker->record_success();
    // The rows are in the text, so the empty vector does not mean that nothing matched.
    return std::vector<SearchResult>{};
  }
  auto rows = match_results_to_search_results(std::move(*matched), env, clause.return_clause.items,
                                              collection.now_seconds());
  if (!rows) return fail(rows.error());
  if (guard != nullptr) {
    const std::uint64_t total = guard->cardinality.fetch_add(rows->size()) + rows->size();
    if (guard->max_cardinality < total) {
      return fail(to_error(violation::CardinalityExceeded{guard->max_cardinality, total}));
    }
  }
  // Trimmed after the guard has counted, so LIMIT does not lower the cardinality: 500 rows with
  // LIMIT 10 still fail a maximum of 100.
  if (rows->size() > cap) rows->resize(cap);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  // Only statements that succeed reach the latency average.
  record_latency(collection, us < 0 ? 0 : static_cast<std::uint64_t>(us));
  if (breaker != nullptr) breaker->record_success();
  return rows;
}

namespace {

// What a MATCH statement must be before it is admitted or run.
HelvoResult<void> check_match_statement(const helvoql::Query& query) {
  if (!query.match_clause) return helvo_fail(herr::Query{"statement is not a MATCH query"});
  if (!query.let_bindings.empty()) {
    return helvo_fail(
        herr::Query{"LET bindings are not supported with MATCH queries in this version"});
  }
  return {};
}

}  // namespace

HelvoResult<std::vector<SearchResult>> execute_match_admitted(
    const Collection& collection, const helvoql::Query& query,
    const helvoql::QueryParameters& params, const QueryContext& context,
    const MatchRunOptions& options) {
  TAVLO_TRY(check_match_statement(query));
  // The guard's deadline runs on the collection's own guard-rail clock when there is one,
  // otherwise on the system's monotonic clock.
  MonotonicClock clock =
      collection.guard_rails ? collection.guard_rails->clock() : system_monotonic_clock();
  auto guard = MatchGuard::from_limits(context.limits, std::move(clock));
  // The statement check guarantees that match_clause is set. The guard is owned here and outlives
  // the call that borrows it.
  return execute_match_query(collection, *query.match_clause, params, guard.get(), options);
}

HelvoResult<std::vector<SearchResult>> execute_match_on_collection(
    const Collection& collection, const helvoql::Query& query,
    const helvoql::QueryParameters& params, const MatchRunOptions& options) {
  // Checked before admission, so a statement that cannot run is never submitted to it. The
  // admitted entry point repeats the check because it can also be called directly.
  TAVLO_TRY(check_match_statement(query));
  if (!collection.guard_rails) {
    // Without guard rails there is no admission step, and the limits are those of a default
    // QueryContext.
    return execute_match_admitted(collection, query, params, QueryContext{}, options);
  }
  const auto admitted = TAVLO_TRY(admit_query(collection, query, "default"));
  return execute_match_admitted(collection, query, params, admitted, options);
}

}  // namespace helvodb::exec
