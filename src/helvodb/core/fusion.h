#pragma once
// Fusion of ranked hit lists: several searches for one request (dense and text halves of a
// hybrid search, one list per query vector, branches of a SELECT) merged into one list of
// distinct ids with one fused score each, best first. Pure computation: no state, no locks.

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "helvodb/core/error.h"

namespace helvodb {

// One entry of a ranked list.
struct RankedHit {
  std::uint64_t id = 0;
  float score = 0.0f;
  bool operator==(const RankedHit&) const = default;
};
using RankedList = std::vector<RankedHit>;

namespace fusion {
// Mean of the id's scores over the branches that hold it.
struct Average {};
// The id's highest score; NaN never beats a number.
struct Maximum {};
// Sum over branches of 1 / (k + rank), rank from 1.
struct Rrf {
  std::uint32_t k = 60;
};
// avg_weight x mean + max_weight x max + hit_weight x (share of branches holding the id).
struct Weighted {
  float avg_weight = 0;
  float max_weight = 0;
  float hit_weight = 0;
};
// Weighted sum of min-max normalised scores of the dense (0) and sparse (1) branch.
struct RelativeScore {
  float dense_weight = 0;
  float sparse_weight = 0;
};
// Sum over branches of weights[i] / (k + position), position from 0.
struct WeightedRrf {
  std::vector<float> weights;
  float k = 60;
};
}  // namespace fusion

using FusionStrategy = std::variant<fusion::Average, fusion::Maximum, fusion::Rrf, fusion::Weighted,
                                    fusion::RelativeScore, fusion::WeightedRrf>;

namespace fusion_error {
struct InvalidWeightSum {
  float sum = 0;
};
struct NegativeWeight {
  float value = 0;
};
struct WeightCountMismatch {
  std::size_t weights = 0;
  std::size_t branches = 0;
};
}  // namespace fusion_error

using FusionError = std::variant<fusion_error::InvalidWeightSum, fusion_error::NegativeWeight,
                                 fusion_error::WeightCountMismatch>;

// "Weights must sum to 1.0, got 0.9000", "Weights must be non-negative, got -0.1000",
// "WeightedRRF requires one weight per branch: 3 weights for 2 branches".
std::string fusion_error_text(const FusionError& error);

// The fused list, best first (IEEE total order, no tie-break). No branches, or only empty ones,
// give an empty list before any weight is checked.
std::expected<RankedList, FusionError> fuse(const FusionStrategy& strategy,
                                            std::vector<RankedList> branches);

// Per id, one score per branch that holds it, in branch order; an id repeated inside a branch
// counts once with its highest score (a number beats NaN).
std::unordered_map<std::uint64_t, std::vector<float>> collect_branch_scores(
    const std::vector<RankedList>& branches);

// fuse of [first, second]; both empty answer an empty list without validation. A fusion error
// is HELVO-009 "Fusion error: {}".
HelvoResult<RankedList> fuse_two_lists(const FusionStrategy& strategy, RankedList first,
                                       RankedList second);

// Config error (HELVO-009) "Fusion error: {}" for a fusion failure.
HelvoError fusion_config_error(const FusionError& error);

}  // namespace helvodb
