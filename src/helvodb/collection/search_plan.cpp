#include "helvodb/collection/search_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "helvodb/core/saturating.h"

namespace helvodb {

double heuristic_selectivity(const Condition& c) {
  switch (c.kind) {
    case Condition::Kind::Eq:
    case Condition::Kind::IsNull:
      return 0.1;
    case Condition::Kind::Neq:
    case Condition::Kind::IsNotNull:
      return 0.9;
    case Condition::Kind::In:
      return std::min(0.05 * static_cast<double>(c.values.size()), 0.8);
    case Condition::Kind::And: {
      if (c.conditions.empty()) return 1.0;
      double product = 1.0;
      for (const Condition& part : c.conditions) product *= heuristic_selectivity(part);
      return std::max(product, 0.01);
    }
    case Condition::Kind::Or: {
      double sum = 0.0;
      for (const Condition& part : c.conditions) sum += heuristic_selectivity(part);
      return std::min(sum, 1.0);
    }
    case Condition::Kind::Not:
      return std::max(
          1.0 - (c.conditions.empty() ? 0.3 : heuristic_selectivity(c.conditions.front())), 0.01);
    default:
      return 0.3;
  }
}

std::size_t filtered_candidate_count(std::size_t k, double selectivity) {
  const double lower = std::min(static_cast<double>(saturating_add(k, 10)),
                                static_cast<double>(kMaxSearchCandidates));
  const double wanted = std::ceil(static_cast<double>(k) / std::max(selectivity, 1e-9));
  const double c = std::min(static_cast<double>(kMaxSearchCandidates), std::max(lower, wanted));
  return static_cast<std::size_t>(c);
}

std::size_t overfetch_count(std::size_t k) {
  return std::max(saturating_mul(4, k), saturating_add(k, 10));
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
