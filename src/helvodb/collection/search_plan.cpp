#include "helvodb/collection/search_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "helvodb/core/saturating.h"

namespace helvodb {

std::size_t filtered_search_width(std::size_t k, std::size_t candidates) {
  return std::min(std::max(candidates, k), kMaxSearchCandidates);
}

std::size_t multi_query_candidate_count(std::size_t k) {
  const std::size_t factor = k <= 10 ? 20 : k <= 50 ? 10 : k <= 100 ? 5 : 2;
  return saturating_mul(factor, k);
}

SearchQuality effective_quality(const SearchParams& params) {
  if (params.quality) return *params.quality;
  if (params.ef_search) return quality::Custom{*params.ef_search};
  return quality::Balanced{};
}

HelvoResult<void> check_perfect_search_cap(const SearchQuality& quality, std::size_t vectors,
                                           std::uint64_t limit) {
  if (!std::holds_alternative<quality::Perfect>(quality) || vectors <= limit) return {};
  return helvo_fail(herr::GuardRail{
      "Perfect (brute-force) search rejected: collection has " + std::to_string(vectors) +
      " vectors, exceeding max_perfect_mode_vectors cap of " + std::to_string(limit) +
      "; raise `limits.max_perfect_mode_vectors` in HelvoConfig or use a lower quality mode"});
}

}  // namespace helvodb
