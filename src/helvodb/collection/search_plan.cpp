/*
 * Fills in the plan of a vector search and settles its width, quality and brute-force cap. A
 * filtered plan starts as the plain requested one, so both treat rerank alike, and the filter's
 * fields are then laid over it.
 */
#include "helvodb/collection/search_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "helvodb/core/saturating.h"
#include "helvodb/helvoql/planner/strategy.h"

namespace helvodb {

// The cap is applied last so that it wins over k: k 20 with 5 candidates gives 20, while k 20000
// gives 10000. `std::clamp` would not do, as its bounds may not cross.
std::size_t filtered_search_width(std::size_t k, std::size_t candidates) {
  return std::min(std::max(candidates, k), kMaxSearchCandidates);
}

VectorSearchPlan requested_search(std::size_t k, const SearchParams& params) {
  VectorSearchPlan plan;
  plan.params = params;
  // Absent and false both leave the width at 0; they stay distinguishable through
  // `plan.params.rerank`.
  if (params.rerank && *params.rerank) plan.rerank_width = helvoql::rerank_candidate_count(k);
  return plan;
}

VectorSearchPlan filtered_search(const Filter& filter, std::size_t candidates, FilteredWalk walk,
                                 const Bitmap* allowed, std::size_t k, const SearchParams& params) {
  VectorSearchPlan plan = requested_search(k, params);
  plan.filter = &filter;
  // The count is stored as given, not yet held to the range of `filtered_search_width`.
  plan.candidates = candidates;
  plan.walk = walk;
  plan.allowed = allowed;
  return plan;
}

SearchQuality effective_quality(const SearchParams& params) {
  if (params.quality) return *params.quality;
  if (params.ef_search) return quality::Custom{*params.ef_search};
  return quality::Balanced{};
}

HelvoResult<void> check_perfect_search_cap(const SearchQuality& quality, std::size_t vectors,
                                           std::uint64_t limit) {
  // A limit of 0 refuses Perfect search on any collection that holds vectors, but an empty one
  // still passes.
  if (!std::holds_alternative<quality::Perfect>(quality) || vectors <= limit) return {};
  return helvo_fail(herr::GuardRail{
      "Perfect (brute-force) search rejected: collection has " + std::to_string(vectors) +
      " vectors, exceeding max_perfect_mode_vectors cap of " + std::to_string(limit) +
      "; raise `limits.max_perfect_mode_vectors` in HelvoConfig or use a lower quality mode"});
}

}  // namespace helvodb
