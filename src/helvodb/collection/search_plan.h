#pragma once
// The arithmetic of a collection's vector searches: how many candidates each search asks the
// index for, which quality a request's options mean, and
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

// The index candidates of a filtered search: the caller's count held to [k, 10000] (10000 when
// k is above it).
std::size_t filtered_search_width(std::size_t k, std::size_t candidates);
// Candidates per vector of a multi-query search: 20k up to k 10, 10k to 50, 5k to 100, else 2k.
std::size_t multi_query_candidate_count(std::size_t k);
// The quality a request's options stand for: the quality, else Custom(ef_search), else Balanced.
SearchQuality effective_quality(const SearchParams& params);
// Perfect quality over more than `limit` vectors is HELVO-027 with the cap's text; every other
// quality, and exactly `limit` vectors, pass.
HelvoResult<void> check_perfect_search_cap(const SearchQuality& quality, std::size_t vectors,
                                           std::uint64_t limit);

}  // namespace helvodb
