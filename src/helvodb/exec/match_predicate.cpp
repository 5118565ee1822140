/*
 * Turns the MATCH predicates of a WHERE condition into id sets and ranks points inside such a set.
 * intersect_match_ids gathers the patterns, gets each one's ids through execute_match_predicate
 * and narrows a running set; search_in_id_set then takes an id set and scores its members, either
 * one by one or through the index. The cache is the state shared between calls: a pattern is
 * looked up there before any storage lock is taken or any graph walk starts, and stored there only
 * after its walk succeeded.
 */
#include "helvodb/exec/match_predicate.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "base/error.h"
#include "helvodb/collection/search_plan.h"
#include "helvodb/collection/secondary_reads.h"
#include "helvodb/exec/filtered_paths.h"
#include "helvodb/exec/match_pattern.h"
#include "helvodb/exec/query_guard.h"
#include "helvodb/exec/where_filter.h"
#include "helvodb/helvoql/ast/condition_functions.h"
#include "helvodb/index/simd/distance.h"

namespace helvodb::exec {

namespace {

constexpr std::size_t kDirectScoreLimit = 10000;
constexpr std::size_t kMatchFetchChunk = 1024;
constexpr std::size_t kIndexCandidateCap = 100000;

// Query parameters, the collection and the FROM aliases are not part of the comparison, so a cache
// must not outlive the statement whose values produced its entries. Node and relationship order
// counts.
bool same_pattern(const helvoql::GraphPattern& a, const helvoql::GraphPattern& b) {
  return a.name == b.name && a.nodes == b.nodes && a.relationships == b.relationships;
}

// Names are joined without escaping, for error text only: d and x give ["d", "x"], and an empty
// list gives [].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

void collect_predicates(const helvoql::Condition& c,
                        std::vector<const helvoql::GraphPattern*>& out) {
  // Only AND and parentheses are descended. A MATCH under any other condition is not collected,
  // because a row may satisfy the WHERE without it and intersecting its ids would drop valid rows.
  if (const auto* a = c.get_if<helvoql::Condition::And>()) {
    collect_predicates(*a->left, out);
    collect_predicates(*a->right, out);
  } else if (const auto* g = c.get_if<helvoql::Condition::Group>()) {
    collect_predicates(*g->inner, out);
  } else if (const auto* m = c.get_if<helvoql::GraphMatchPredicate>()) {
    out.push_back(&m->pattern);
  }
}

}  // namespace

const IdSet* MatchPredicateCache::find(const helvoql::GraphPattern& pattern) const {
  for (const auto& e : entries_) {
    if (same_pattern(e->pattern, pattern)) return &e->ids;
  }
  return nullptr;
}

const IdSet& MatchPredicateCache::keep(const helvoql::GraphPattern& pattern, IdSet ids) {
  // Each entry has its own allocation, so the id set pointers already handed out stay valid when
  // the vector grows. Nothing checks for an equal pattern here; callers call find first.
  entries_.push_back(std::make_unique<Entry>(Entry{pattern, std::move(ids)}));
  return entries_.back()->ids;
}

HelvoResult<const IdSet*> execute_match_predicate(
    MatchPredicateCache& cache, const Collection& collection, const MatchStores& stores,
    const helvoql::GraphPattern& pattern, const helvoql::QueryParameters& params,
    const std::vector<std::string>& from_aliases, MatchGuard* guard) {
  // A hit skips the checks below, which the pattern passed when its entry was made.
  if (const IdSet* hit = cache.find(pattern)) return hit;
  if (pattern.nodes.empty()) {
    return helvo_fail(herr::Query{"MATCH predicate requires at least one node"});
  }
  const helvoql::NodePattern& first = pattern.nodes.front();
  if (!first.alias) {
    return helvo_fail(herr::Query{
        "MATCH predicate in SELECT WHERE requires an alias on the first node, e.g. MATCH "
        "(d:Doc)-[:REL]->(x)"});
  }
  const std::string& anchor = *first.alias;
  // An anchor outside a non-empty alias list is refused in two cases: a later node carries a
  // listed alias, or the anchor names its own collection. Otherwise the pattern still runs.
  if (!from_aliases.empty() && std::ranges::find(from_aliases, anchor) == from_aliases.end()) {
    for (std::size_t i = 1; i < pattern.nodes.size(); ++i) {
      const auto& alias = pattern.nodes[i].alias;
      if (alias && std::ranges::find(from_aliases, *alias) != from_aliases.end()) {
        return helvo_fail(herr::Query{"MATCH predicate anchor alias '" + anchor +
                                      "' must be the declared FROM/JOIN alias '" + *alias +
                                      "' used elsewhere in the pattern"});
      }
    }
    if (first.collection) {
      return helvo_fail(herr::Query{"MATCH predicate anchor alias '" + anchor +
                                    "' has a @collection override; anchor on one of the "
                                    "FROM/JOIN aliases: " +
                                    quoted_list(from_aliases)});
    }
  }
  helvoql::MatchClause clause;
  clause.patterns.push_back(pattern);
  // RETURN * in effect: only the bindings are read here, so nothing is projected.
  MatchEnv env;
  env.params = &params;
  env.stores = stores;
  env.edges = collection.graph ? &collection.graph->edges() : nullptr;
  env.metric = collection.metric();
  // A failed walk returns here, before keep, so errors are never cached and an equal pattern would
  // run again.
  const auto rows = TAVLO_TRY(check_match_patterns(collection, env, clause, guard));
  IdSet ids;
  for (const MatchResult& m : rows) {
    // The set folds duplicates: a node that starts five matches adds one id. Rows that leave the
    // anchor unbound add nothing.
    if (const auto it = m.bindings.find(anchor); it != m.bindings.end()) ids.insert(it->second);
  }
  return &cache.keep(pattern, std::move(ids));
}

HelvoResult<const IdSet*> execute_match_predicate(MatchPredicateCache& cache,
                                                  const Collection& collection,
                                                  const helvoql::GraphPattern& pattern,
                                                  const helvoql::QueryParameters& params,
                                                  const std::vector<std::string>& from_aliases,
                                                  MatchGuard* guard) {
  // Looked up before locking, so a repeated pattern costs no storage lock.
  if (const IdSet* hit = cache.find(pattern)) return hit;
  // Both locks must live until the walk returns, since the stores below are raw pointers into the
  // locked storage. The vector lock is taken before the payload lock.
  auto vector_lock = collection.vector_storage->lock_shared();
  auto payload_lock = collection.payload_storage->lock_shared();
  const MatchStores stores{collection.vector_storage->get().get(),
                           collection.payload_storage->get().get()};
  return execute_match_predicate(cache, collection, stores, pattern, params, from_aliases, guard);
}

HelvoResult<std::optional<IdSet>> intersect_match_ids(const Collection& collection,
                                                      const helvoql::Condition& where,
                                                      const helvoql::QueryParameters& params,
                                                      const std::vector<std::string>& from_aliases,
                                                      MatchPredicateCache& cache,
                                                      MatchGuard* guard) {
  std::vector<const helvoql::GraphPattern*> patterns;
  collect_predicates(where, patterns);
  // No value means the WHERE sets no such restriction, while an empty set means no id can match;
  // callers must keep the two apart.
  if (patterns.empty()) return std::optional<IdSet>();
  IdSet running;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const IdSet* ids = TAVLO_TRY(
        execute_match_predicate(cache, collection, *patterns[i], params, from_aliases, guard));
    if (i == 0) {
      // Copied, not moved, because the cached set must stay whole for later lookups. With {1,2,3}
      // first and {2,3,9} next, running ends as {2,3}.
      running = *ids;
    } else {
      std::erase_if(running, [&](std::uint64_t id) { return !ids->contains(id); });
    }
    // Patterns after this point are not run, so their errors do not surface either.
    if (running.empty()) break;
  }
  return std::optional<IdSet>(std::move(running));
}

HelvoResult<std::vector<SearchResult>> search_in_id_set(const Collection& collection,
                                                        std::span<const float> query,
                                                        const IdSet& ids,
                                                        const helvoql::Condition* filter,
                                                        std::size_t k) {
  if (ids.empty()) return std::vector<SearchResult>{};
  TAVLO_TRY(collection.check_vector_search(query));
  const DistanceMetric metric = collection.metric();
  // Euclidean and Hamming are distances, where smaller is better; for the other metrics a larger
  // score ranks first.
  const bool higher = metric != DistanceMetric::Euclidean && metric != DistanceMetric::Hamming;
  std::optional<helvodb::Condition> compiled;
  if (filter != nullptr) {
    if (auto metadata = helvoql::strip_vector_predicates(*filter)) {
      compiled = to_filter_condition(*metadata);
    }
  }

  if (ids.size() > kDirectScoreLimit) {
    Bitmap allowed;
    for (const std::uint64_t id : ids) {
      // The bitmap takes 32-bit ids. Without this test the cast would wrap, and 4294967301 would
      // admit the unrelated id 5.
      if (id <= 0xFFFFFFFFULL) allowed.add(static_cast<std::uint32_t>(id));
    }
    // Without a metadata filter k candidates are requested; with one, the planner picks the width,
    // since filtering can discard hits afterwards.
    std::size_t candidates = k;
    if (compiled) {
      CollectionCandidateFacts facts(collection, *compiled);
      candidates = static_cast<std::size_t>(
          helvoql::plan_filtered_search(collection_stats_for_planner(collection), facts.stripped(),
                                        k, kMaxSearchCandidates, {}, facts)
              .width);
      if (const std::optional<Bitmap>& narrowed = facts.filter_ids()) {
        allowed.intersect_with(*narrowed);
      }
    }
    // The hold spans both the index search and the merge of unindexed points, and is released
    // before the hits are materialized.
    auto gate = collection.hold_unindexed();
    auto hits = TAVLO_TRY(collection.index->read([&](const std::unique_ptr<HnswIndex>& index) {
      return index->search_with_filter(query, std::min(candidates, kIndexCandidateCap),
                                       SearchQuality{quality::Balanced{}}, allowed);
    }));
    hits = collection.merge_unindexed(std::move(hits), query,
                                      std::min(candidates, kIndexCandidateCap), metric, &allowed);
    gate.unlock();
    // The index admits every id of 2^32 and above; those are not in the bitmap's set.
    std::erase_if(hits, [](const ScoredPoint& h) { return h.id > 0xFFFFFFFFULL; });
    // The filter is passed again because narrowing the bitmap above is optional.
    return collection.materialize_vector_hits(hits, compiled ? &*compiled : nullptr, k, metric);
  }

  // The hash set has no order of its own; sorting makes the fetch order, and so the order of ties,
  // repeatable.
  std::vector<std::uint64_t> sorted(ids.begin(), ids.end());
  std::ranges::sort(sorted);
  std::vector<SearchResult> rows;
  for (std::size_t at = 0; at < sorted.size(); at += kMatchFetchChunk) {
    // The last chunk may be short: 2,500 ids are fetched as 1,024, 1,024 and 452.
    const std::size_t n = std::min(kMatchFetchChunk, sorted.size() - at);
    for (auto& point :
         collection.get_points_unexpired(std::span<const std::uint64_t>(sorted).subspan(at, n))) {
      if (!point) continue;
      // A point without a payload is tested as a JSON null, so the filter itself decides whether
      // it passes.
      if (compiled && !compiled->matches(point->payload ? *point->payload : JsonValue())) continue;
      const float s = !point->vector.empty() && point->vector.size() == query.size()
                          ? simd_distance(metric, point->vector, query)
                          : 0.0f;
      rows.push_back(SearchResult{std::move(*point), s, std::nullopt});
    }
  }
  std::ranges::stable_sort(rows, [&](const SearchResult& a, const SearchResult& b) {
    const auto c = total_order(a.score, b.score);
    return higher ? c > 0 : c < 0;
  });
  // Cut only after every surviving point was scored and sorted, so k limits the answer and not the
  // work.
  if (rows.size() > k) rows.resize(k);
  return rows;
}

}  // namespace helvodb::exec
