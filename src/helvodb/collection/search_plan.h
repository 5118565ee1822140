#pragma once
// The plan of one vector search at the collection (`Collection::search`), the index width of a
// filtered one, which quality a request's options mean, and the cap on brute-force (Perfect)
// searches. The widths are the planner's (helvoql/planner/strategy.h).

#include <cstddef>
#include <cstdint>

#include "helvodb/core/error.h"
#include "helvodb/core/options.h"
#include "helvodb/filter/condition.h"
#include "helvodb/storage/bitmap.h"

namespace helvodb {

// Index candidates are never asked for beyond this many.
inline constexpr std::size_t kMaxSearchCandidates = 10000;
// Query vectors a multi-query search takes at most.
inline constexpr std::size_t kMaxMultiQueryVectors = 10;

// The index candidates of a filtered search: the caller's count held to [k, 10000] (10000 when
// k is above it).
std::size_t filtered_search_width(std::size_t k, std::size_t candidates);

// How one vector search runs. Empty: the index at Balanced, rescored from the PQ codes when the
// collection keeps them. With `params`: their quality (`effective_quality`) under the Perfect
// cap, searched as it is (rerank absent), reranked exactly over `rerank_width` candidates
// (true) or at the quality's width (false). With `filter`: `candidates` index hits (held to
// [k, 10000]) walked as `walk` says (chosen by the planner; a walk inside `allowed` over none
// asks nothing and answers nothing), the rows the filter refuses dropped. Pointers are
// borrowed for the call.
struct VectorSearchPlan {
  SearchParams params;
  std::size_t rerank_width = 0;
  const Filter* filter = nullptr;
  std::size_t candidates = 0;
  FilteredWalk walk = FilteredWalk::Overfetch;
  const Bitmap* allowed = nullptr;
};
// A request's options as a plan: its parameters with the planner's rerank width for k.
VectorSearchPlan requested_search(std::size_t k, const SearchParams& params);
// A filtered search as the planner planned it.
VectorSearchPlan filtered_search(const Filter& filter, std::size_t candidates, FilteredWalk walk,
                                 const Bitmap* allowed, std::size_t k, const SearchParams& params);
// The quality a request's options stand for: the quality, else Custom(ef_search), else Balanced.
SearchQuality effective_quality(const SearchParams& params);
// Perfect quality over more than `limit` vectors is HELVO-027 with the cap's text; every other
// quality, and exactly `limit` vectors, pass.
HelvoResult<void> check_perfect_search_cap(const SearchQuality& quality, std::size_t vectors,
                                           std::uint64_t limit);

}  // namespace helvodb
