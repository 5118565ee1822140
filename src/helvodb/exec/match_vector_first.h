#pragma once
// MATCH from a vector search: the nearest neighbours of the WHERE clause's similarity vector
// that meet its threshold are the candidates of the similarity's node variable, and every
// completion of the pattern from them (the graph walk, with the whole WHERE clause) is a row,
// scored by its hit. When the search could have missed qualifying points (it was cut at its
// candidate count and fewer rows than needed were found) the rest of the stored vectors are
// scored exactly, so the rows are those a graph traversal finds, whatever the strategy.

#include <cstdint>
#include <string>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/exec/match_pattern.h"
#include "helvodb/exec/match_types.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// The vector side's search, run before the statement takes its storage locks.
struct VectorCandidates {
  std::string alias;
  float threshold = 0;
  std::vector<float> query;            // empty: the statement has no rows
  std::vector<std::uint64_t> hit_ids;  // the index's answer, best first
  bool exhaustive = false;             // the search asked for every stored vector
};

// The similarity for `alias` among the WHERE clause's top-level conjuncts ("VectorFirst strategy
// requires a similarity condition in WHERE clause" without one), its query vector and the
// index's `top_k` nearest ids.
HelvoResult<VectorCandidates> vector_first_candidates(const Collection& collection,
                                                      const helvoql::MatchClause& clause,
                                                      const helvoql::QueryParameters& params,
                                                      const std::string& alias, std::uint64_t top_k,
                                                      float threshold);

// The rows, best score first (stable), under the storage locks the caller holds (`env`).
HelvoResult<std::vector<MatchResult>> execute_vector_first(const Collection& collection,
                                                           const MatchEnv& env,
                                                           const helvoql::MatchClause& clause,
                                                           MatchGuard* guard,
                                                           const VectorCandidates& candidates);

// Sorts best first for the metric, stable, rows without a score last.
void sort_by_score(std::vector<MatchResult>& rows, DistanceMetric metric);

}  // namespace helvodb::exec
