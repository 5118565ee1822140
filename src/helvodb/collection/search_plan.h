#pragma once
// The arithmetic of a collection's vector searches: how selective a filter is guessed to be, how
// many candidates each search asks the index for, which quality a request's options mean, and
// the cap on brute-force (Perfect) searches.

#include <cstddef>
#include <cstdint>

#include "helvodb/core/error.h"
#include "helvodb/core/options.h"
#include "helvodb/filter/condition.h"

namespace helvodb {

// Index candidates are never asked for beyond this many.
inline constexpr std::size_t kMaxSearchCandidates = 10000;
// Query vectors a multi-query search takes at most.
inline constexpr std::size_t kMaxMultiQueryVectors = 10;

// The fraction of points a filter is guessed to keep, from fixed values per kind (no
// statistics): Eq and IsNull 0.1; Neq and IsNotNull 0.9; In min(0.05 x values, 0.8); And the
// product (at least 0.01, 1 when empty); Or the sum (at most 1, 0 when empty); Not
// max(1 - inner, 0.01); anything else 0.3.
double heuristic_selectivity(const Condition& condition);

// Candidates for a filter checked after the search: ceil(k / max(s, 1e-9)) clamped to
// [min(k + 10, 10000), 10000].
std::size_t filtered_candidate_count(std::size_t k, double selectivity);
// max(4k, k + 10), both saturating.
std::size_t overfetch_count(std::size_t k);
// Candidates per vector of a multi-query search: 20k up to k 10, 10k to 50, 5k to 100, else 2k.
std::size_t multi_query_candidate_count(std::size_t k);
// The quality a request's options stand for: the quality, else Custom(ef_search), else Balanced.
SearchQuality effective_quality(const SearchParams& params);
// Perfect quality over more than `limit` vectors is HELVO-027 with the cap's text; every other
// quality, and exactly `limit` vectors, pass.
HelvoResult<void> check_perfect_search_cap(const SearchQuality& quality, std::size_t vectors,
                                           std::uint64_t limit);

}  // namespace helvodb
