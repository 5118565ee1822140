#pragma once
// Small routines of statement execution: a filtered top-k over a sparse index, min-max
// normalisation of one score list before fusion, a literal as a payload value, and the id an
// inserted edge receives when the statement gives none.

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helvodb/core/clock.h"
#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql {

struct ScoredId {
  std::uint64_t id = 0;
  float score = 0;
  bool operator==(const ScoredId&) const = default;
};

// The index's own top-k search for a given k, best first (the caller binds index and query).
using TopKSearch = std::function<std::vector<ScoredId>(std::size_t k)>;
using IdPredicate = std::function<bool(std::uint64_t)>;

// Without a predicate: one search for k. With one: a search for max(4k, k + 10) hits, filtered
// in order; when fewer than k survive, one more for max(8k, k + 20) (products saturate). At most
// k hits, best first; no third attempt, so fewer than k may come back.
std::vector<ScoredId> filtered_sparse_search(const TopKSearch& search, std::size_t k,
                                             const IdPredicate& accept);

// (score - min) / (max - min) over the scores that are not NaN; every id 0.5 when that range is
// below the f32 epsilon (one entry, equal scores, all NaN). A NaN score stays NaN; a repeated id
// takes its later entry.
std::unordered_map<std::uint64_t, float> min_max_normalize_scores(
    const std::vector<ScoredId>& scores);

// A literal as a payload value: numbers (a non-finite float as null), texts, booleans, a
// temporal expression as its epoch second read from `clock`; null for anything else (null,
// parameters, subqueries).
JsonValue literal_to_json(Value literal, const WallClock& clock);
JsonValue literal_to_json(Value literal);

// FNV-1a 64 over source and target (8 bytes little-endian each), then the label's bytes.
std::uint64_t derive_edge_id(std::uint64_t source, std::uint64_t target, std::string_view label);

}  // namespace helvodb::helvoql
