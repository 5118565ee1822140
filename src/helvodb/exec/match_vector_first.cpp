/*
 * Answers a MATCH by finding the points close to a query vector and joining them to the graph
 * patterns. vector_first_candidates makes the index search and hands over ids only;
 * execute_vector_first scores those ids exactly from the stores in its environment. If the scored
 * variable heads the first pattern, the walk starts at the hits; otherwise their scores become a
 * filter on the traversal. Stored vectors the index did not return are scanned exactly as well, in
 * the first case only while the row limit is unfilled.
 */
#include "helvodb/exec/match_vector_first.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/exec/match_conditions.h"
#include "helvodb/helvoql/planner/match_strategy.h"
#include "helvodb/index/simd/distance.h"

namespace helvodb::exec {

namespace {

struct Hit {
  std::uint64_t id = 0;
  float score = 0;
};

// The comparison turns with the metric: against a threshold of 0.7, a cosine score of 0.8 passes
// and a Euclidean distance of 0.8 does not. NaN never passes.
bool meets_threshold(float score, float threshold, bool higher_closer) {
  if (std::isnan(score)) return false;
  return higher_closer ? score >= threshold : score <= threshold;
}

// The exact score of one stored point against the query, or nothing when it has no vector of
// the query's length.
std::optional<float> exact_score(const MatchEnv& env, std::uint64_t id,
                                 std::span<const float> query) {
  if (env.stores.vectors == nullptr) return std::nullopt;
  auto stored = env.stores.vectors->retrieve(id);
  // A read error, an absent vector and a different length all count as no score, so the distance
  // is computed only over spans of equal length.
  if (!stored || !*stored || (*stored)->size() != query.size()) return std::nullopt;
  return simd_distance(env.metric, **stored, query);
}

// Every stored vector not in `skip` that meets the threshold, best first (ties by id).
std::vector<Hit> exact_hits(const MatchEnv& env, std::span<const float> query, float threshold,
                            const std::unordered_set<std::uint64_t>& skip) {
  const bool higher = higher_is_closer(env.metric);
  std::vector<Hit> out;
  if (env.stores.vectors == nullptr) return out;
  for (const std::uint64_t id : env.stores.vectors->ids()) {
    // Ids in skip were already judged by the caller, including those that failed the threshold, so
    // they are not scored twice.
    if (skip.contains(id)) continue;
    const auto s = exact_score(env, id, query);
    if (s && meets_threshold(*s, threshold, higher)) out.push_back({id, *s});
  }
  std::ranges::sort(out, [&](const Hit& a, const Hit& b) {
    const auto c = total_order(a.score, b.score);
    if (c != 0) return higher ? c > 0 : c < 0;
    return a.id < b.id;
  });
  return out;
}

// Only AND is searched, left side first: under an OR a row can satisfy WHERE without being
// similar, so the condition could not pick the candidates. Less-than comparisons are refused
// because the search finds the closest points. The pointer answered belongs to the clause's tree.
const helvoql::SimilarityCondition* similarity_for(const helvoql::Condition& where,
                                                   const std::string& alias) {
  if (const auto* s = where.get_if<helvoql::SimilarityCondition>()) {
    if (s->op != helvoql::CompareOp::Gt && s->op != helvoql::CompareOp::Gte) return nullptr;
    return helvoql::similarity_target_of(*s).alias == alias ? s : nullptr;
  }
  if (const auto* a = where.get_if<helvoql::Condition::And>()) {
    if (const auto* left = similarity_for(*a->left, alias)) return left;
    return similarity_for(*a->right, alias);
  }
  return nullptr;
}

}  // namespace

void sort_by_score(std::vector<MatchResult>& rows, DistanceMetric metric) {
  const bool higher = higher_is_closer(metric);
  std::ranges::stable_sort(rows, [&](const MatchResult& a, const MatchResult& b) {
    // Scored rows go before unscored ones. Two unscored rows compare as equal, which the sort
    // needs for a consistent order and which leaves them in the order they were found.
    if (!a.score || !b.score) return a.score.has_value() && !b.score.has_value();
    const auto c = total_order(*a.score, *b.score);
    return higher ? c > 0 : c < 0;
  });
}

HelvoResult<VectorCandidates> vector_first_candidates(const Collection& collection,
                                                      const helvoql::MatchClause& clause,
                                                      const helvoql::QueryParameters& params,
                                                      const std::string& alias, std::uint64_t top_k,
                                                      float threshold) {
  const helvoql::SimilarityCondition* similarity =
      clause.where_clause ? similarity_for(*clause.where_clause, alias) : nullptr;
  if (similarity == nullptr) {
    return helvo_fail(
        herr::Query{"VectorFirst strategy requires a similarity condition in WHERE clause"});
  }
  VectorCandidates out;
  out.alias = alias;
  out.threshold = threshold;
  out.query = TAVLO_TRY(resolve_similarity_vector(similarity->vector, params));
  // An empty query vector is no error here: it skips the vector check and the search, and
  // execute_vector_first answers it with no rows.
  if (out.query.empty()) return out;
  TAVLO_TRY(collection.check_vector_search(out.query));
  const std::uint64_t stored =
      collection.vector_storage->read([](const std::unique_ptr<MmapStorage>& s) {
        return s ? static_cast<std::uint64_t>(s->len()) : std::uint64_t{0};
      });
  // Asking for 100 of 80 stored points would return them all, so the index is bypassed and the run
  // scores every vector itself. An empty or absent store counts 0 and also ends here.
  if (top_k >= stored) {
    out.exhaustive = true;
    return out;
  }
  const auto hits = TAVLO_TRY(collection.search_ids(out.query, static_cast<std::size_t>(top_k)));
  out.hit_ids.reserve(hits.size());
  for (const ScoredPoint& h : hits) out.hit_ids.push_back(h.id);
  return out;
}

HelvoResult<std::vector<MatchResult>> execute_vector_first(const Collection& collection,
                                                           const MatchEnv& env,
                                                           const helvoql::MatchClause& clause,
                                                           MatchGuard* guard,
                                                           const VectorCandidates& candidates) {
  if (candidates.query.empty()) return std::vector<MatchResult>{};
  const bool higher = higher_is_closer(env.metric);

  // The index's hits rescored exactly (the WHERE clause scores the same way), in search order.
  std::vector<Hit> first_pass;
  std::unordered_set<std::uint64_t> searched;
  if (candidates.exhaustive) {
    // searched is still empty here, so this scan leaves nothing out.
    first_pass = exact_hits(env, candidates.query, candidates.threshold, searched);
  } else {
    for (const std::uint64_t id : candidates.hit_ids) {
      // An id the search returned twice is scored once, and it stays in searched even below the
      // threshold, which keeps it out of the later scan.
      if (!searched.insert(id).second) continue;
      const auto s = exact_score(env, id, candidates.query);
      if (s && meets_threshold(*s, candidates.threshold, higher)) first_pass.push_back({id, *s});
    }
  }

  MatchRun run;
  run.collection = &collection;
  run.env = &env;
  run.clause = &clause;
  run.guard = guard;
  run.limit = match_row_limit(clause.return_clause);
  run.similarity_projection = true;
  std::uint64_t examined = 0;

  if (clause.patterns.empty()) {
    // Without patterns there are no rows, yet with a guard each hit still checks the deadline, so
    // an expired statement with hits fails instead of answering empty.
    for (std::size_t i = 0; i < first_pass.size() && guard != nullptr; ++i) {
      TAVLO_TRY(guard->check_deadline());
    }
    return std::vector<MatchResult>{};
  }

  const helvoql::GraphPattern& first = clause.patterns.front();
  // Only the first node of the first pattern counts as the anchor; the scored variable anywhere
  // else takes the filter branch below.
  const bool anchored = !first.nodes.empty() && first.nodes.front().alias &&
                        *first.nodes.front().alias == candidates.alias;
  if (anchored) {
    const helvoql::NodePattern& head = first.nodes.front();
    // Shared by both passes of walk_hits, so a binding set produced from an index hit is not
    // answered again from the scan.
    BindingSetSeen seen;
    auto walk_hits = [&](const std::vector<Hit>& hits) -> HelvoResult<void> {
      for (const Hit& hit : hits) {
        if (run.results.size() >= run.limit) break;
        if (guard != nullptr) {
          TAVLO_TRY(guard->check_deadline());
        }
        ++examined;
        if (!node_matches_pattern(hit.id, head, env.stores)) continue;
        // The walk gets the score through the run, not as an argument, so it must be set before
        // each walk.
        run.row_score = hit.score;
        const StartCandidate start{hit.id};
        TAVLO_TRY(walk_pattern_from(run, first, start, seen));
      }
      return {};
    };
    TAVLO_TRY(walk_hits(first_pass));
    // The full scan is paid for only when needed: with a limit of 10 and 4 rows from the index
    // hits, the remaining vectors are scored and walked too.
    if (!candidates.exhaustive && run.results.size() < run.limit) {
      TAVLO_TRY(walk_hits(exact_hits(env, candidates.query, candidates.threshold, searched)));
    }
    // Later patterns do not start from a hit; without this reset the last hit's score would still
    // be in the run while they execute.
    run.row_score.reset();
    run.similarity_projection = false;
    for (std::size_t i = 1; i < clause.patterns.size(); ++i) {
      if (run.results.size() >= run.limit) break;
      TAVLO_TRY(execute_match_pattern(run, clause.patterns[i]));
    }
  } else {
    // The similarity names a later node: its qualifying points are found exactly, and the
    // traversal keeps the completions that bind that node to one of them.
    std::unordered_map<std::uint64_t, float> scores;
    for (const Hit& h : first_pass) scores.emplace(h.id, h.score);
    // Here the scan does not wait for the limit: the map is a filter, and a qualifying point left
    // out of it would lose its completions.
    if (!candidates.exhaustive) {
      for (const Hit& h : exact_hits(env, candidates.query, candidates.threshold, searched)) {
        scores.emplace(h.id, h.score);
      }
    }
    examined = scores.size();
    run.alias_scores = &scores;
    run.scored_alias = candidates.alias;
    for (const helvoql::GraphPattern& pattern : clause.patterns) {
      if (run.results.size() >= run.limit) break;
      TAVLO_TRY(execute_match_pattern(run, pattern));
    }
    // The run holds a bare pointer to the local map, which dies with this block, while the run is
    // used further down.
    run.alias_scores = nullptr;
  }
  if (guard != nullptr) {
    // Added once at the end, atomically because the guard's counters are shared by workers: 5
    // points examined and 12 expansions add 17 nodes and 12 edges. A run that fails earlier adds
    // nothing here.
    guard->nodes_visited.fetch_add(examined + run.expansions);
    guard->edges_traversed.fetch_add(run.expansions);
  }
  sort_by_score(run.results, env.metric);
  return std::move(run.results);
}

}  // namespace helvodb::exec
