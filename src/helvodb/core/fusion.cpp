/*
 * Merges several ranked lists into one score per id and sorts the result. fuse answers empty input
 * itself and otherwise lets std::visit pick the Fuser overload for the strategy. Strategies with
 * weights validate them before computing anything; they then gather scores through
 * collect_branch_scores, first_positions or normalized, fill a map from id to fused score and end
 * in sorted_best_first. fuse_two_lists wraps this for exactly two lists and turns a FusionError
 * into the engine's Config error. The position of a list among the branches matters to the
 * strategies that weight branches separately.
 */
#include "helvodb/core/fusion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "helvodb/core/log.h"

namespace helvodb {
namespace {

// Ascending in the IEEE 754 total order of f32 (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
std::int32_t total_key(float f) {
  // A negative float has its sign bit set, so a larger magnitude gives a larger bit pattern, the
  // reverse of the wanted order. For those, bits >> 31 is all ones, the unsigned shift makes it
  // 0x7FFFFFFF, and the XOR flips every bit but the sign. For positive values the mask is 0 and
  // the bits stay. Thus -0 maps to -1 and +0 to 0.
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::string four_places(float value) {
  // The largest float prints 39 digits before the point; with sign, point, four decimals and
  // terminator that still fits in 64.
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", static_cast<double>(value));
  return text;
}

// Highest fused score first.
RankedList sorted_best_first(const std::unordered_map<std::uint64_t, float>& fused) {
  RankedList out;
  out.reserve(fused.size());
  for (const auto& [id, score] : fused) out.push_back({id, score});
  // Comparing the floats directly would break the strict weak ordering std::sort requires as soon
  // as a NaN appears; the integer keys are totally ordered. Equal scores come out in no fixed
  // order, because the input is an unordered map and the sort is not stable.
  std::sort(out.begin(), out.end(), [](const RankedHit& a, const RankedHit& b) {
    return total_key(a.score) > total_key(b.score);
  });
  return out;
}

// Each id's first position in the branch; positions count every entry, repeats included.
std::unordered_map<std::uint64_t, std::size_t> first_positions(const RankedList& branch) {
  std::unordered_map<std::uint64_t, std::size_t> positions;
  positions.reserve(branch.size());
  // try_emplace leaves an existing entry alone, so the first position stays. Ids 7, 9, 7, 4 give 7
  // at 0, 9 at 1 and 4 at 3, not 2.
  for (std::size_t i = 0; i < branch.size(); ++i) positions.try_emplace(branch[i].id, i);
  return positions;
}

// The larger of two scores where NaN never wins over a number.
float max_ignoring_nan(float current, float candidate) {
  if (std::isnan(candidate)) return current;
  if (std::isnan(current)) return candidate;
  return std::max(current, candidate);
}

// Min-max scaling: scores 2, 4 and 6 become 0, 0.5 and 1. A null or empty branch gives an empty
// map. For an id listed twice, the later entry overwrites the earlier one.
std::unordered_map<std::uint64_t, float> normalized(const RankedList* branch) {
  std::unordered_map<std::uint64_t, float> out;
  if (branch == nullptr || branch->empty()) return out;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (const RankedHit& h : *branch) {
    if (std::isnan(h.score)) continue;
    lo = std::min(lo, h.score);
    hi = std::max(hi, h.score);
  }
  const float range = hi - lo;
  // Negated so that a NaN range counts as flat too. A single hit or equal scores give range 0, and
  // a branch of only NaN leaves lo above hi, so the range is negative. In these cases the ids get
  // 0.5 and the division by zero is avoided.
  const bool flat = !(range >= std::numeric_limits<float>::epsilon());
  for (const RankedHit& h : *branch) out[h.id] = flat ? 0.5f : (h.score - lo) / range;
  return out;
}

std::expected<void, FusionError> check_non_negative(std::initializer_list<float> weights) {
  for (float w : weights) {
    if (w < 0) return std::unexpected(FusionError{fusion_error::NegativeWeight{w}});
  }
  return {};
}

std::expected<void, FusionError> check_sum(float sum) {
  // The tolerance allows for rounding, since decimal weights such as 0.1 have no exact float form:
  // a sum of 1.0005 passes, 1.002 does not.
  if (std::fabs(sum - 1.0f) > 0.001f) {
    return std::unexpected(FusionError{fusion_error::InvalidWeightSum{sum}});
  }
  return {};
}

// Holds a reference to the lists, not a copy, so it must not outlive them; fuse uses it as a
// temporary within one expression. The overloads rely on fuse having ruled out input without any
// hit.
struct Fuser {
  std::vector<RankedList>& branches;

  std::expected<RankedList, FusionError> operator()(const fusion::Average& /*s*/) const {
    std::unordered_map<std::uint64_t, float> fused;
    for (const auto& [id, scores] : collect_branch_scores(branches)) {
      float sum = 0.0f;
      for (float s : scores) sum += s;
      fused[id] = sum / static_cast<float>(scores.size());
    }
    return sorted_best_first(fused);
  }

  std::expected<RankedList, FusionError> operator()(const fusion::Maximum& /*s*/) const {
    std::unordered_map<std::uint64_t, float> fused;
    // Needs no grouping by branch, since repeats within a branch and across branches fall under
    // the same maximum.
    for (const RankedList& branch : branches) {
      for (const RankedHit& h : branch) {
        auto [it, fresh] = fused.try_emplace(h.id, h.score);
        if (!fresh) it->second = max_ignoring_nan(it->second, h.score);
      }
    }
    return sorted_best_first(fused);
  }

  std::expected<RankedList, FusionError> operator()(const fusion::Rrf& s) const {
    std::unordered_map<std::uint64_t, float> fused;
    for (const RankedList& branch : branches) {
      for (const auto& [id, position] : first_positions(branch)) {
        // fused[id] starts at 0 on first use. With k 60, an id that is first in two lists gets
        // 1/61 + 1/61, about 0.0328. The scores themselves play no part, only the places.
        fused[id] += 1.0f / (static_cast<float>(position + 1) + static_cast<float>(s.k));
      }
    }
    return sorted_best_first(fused);
  }

  std::expected<RankedList, FusionError> operator()(const fusion::Weighted& s) const {
    if (auto ok = check_non_negative({s.avg_weight, s.max_weight, s.hit_weight}); !ok)
      return std::unexpected(ok.error());
    if (auto ok = check_sum((s.avg_weight + s.max_weight) + s.hit_weight); !ok)
      return std::unexpected(ok.error());
    const auto total_branches = static_cast<float>(branches.size());
    std::unordered_map<std::uint64_t, float> fused;
    for (const auto& [id, scores] : collect_branch_scores(branches)) {
      float sum = 0.0f;
      // The infinity is only a start value, replaced by the first score that is not NaN.
      float best = -std::numeric_limits<float>::infinity();
      for (float v : scores) {
        sum += v;
        if (!std::isnan(v)) best = std::max(best, v);
      }
      const auto n = static_cast<float>(scores.size());
      // Empty branches count in total_branches. Scores 0.8 and 0.4 from two of four branches, with
      // weights 0.5, 0.3 and 0.2, give 0.6 x 0.5 + 0.8 x 0.3 + 0.5 x 0.2 = 0.64.
      fused[id] =
          ((sum / n) * s.avg_weight + best * s.max_weight) + (n / total_branches) * s.hit_weight;
    }
    return sorted_best_first(fused);
  }

  std::expected<RankedList, FusionError> operator()(const fusion::RelativeScore& s) const {
    if (auto ok = check_non_negative({s.dense_weight, s.sparse_weight}); !ok)
      return std::unexpected(ok.error());
    if (auto ok = check_sum(s.dense_weight + s.sparse_weight); !ok)
      return std::unexpected(ok.error());
    if (branches.size() > 2) {
      log_warn("RelativeScore fusion received " + std::to_string(branches.size()) +
               " branches but only supports 2 (dense + sparse). Branches beyond index 1 are "
               "ignored.");
    }
    const auto dense = normalized(branches.empty() ? nullptr : &branches[0]);
    const auto sparse = normalized(branches.size() < 2 ? nullptr : &branches[1]);
    std::unordered_map<std::uint64_t, float> fused;
    // An id missing from the sparse side counts 0 there. With weights 0.7 dense and 0.3 sparse,
    // normalised scores 1.0 and 0.5 give 0.85.
    for (const auto& [id, d] : dense) {
      const auto it = sparse.find(id);
      const float sp = it == sparse.end() ? 0.0f : it->second;
      fused[id] = s.sparse_weight * sp + s.dense_weight * d;
    }
    for (const auto& [id, sp] : sparse) {
      // Ids present in both were finished in the loop above; without this test their dense share
      // would be overwritten.
      if (!dense.contains(id)) fused[id] = s.sparse_weight * sp;
    }
    return sorted_best_first(fused);
  }

  std::expected<RankedList, FusionError> operator()(const fusion::WeightedRrf& s) const {
    for (float w : s.weights) {
      if (w < 0) return std::unexpected(FusionError{fusion_error::NegativeWeight{w}});
    }
    // Written as a negation so that NaN is refused as well. A positive k keeps the divisor above
    // zero at position 0.
    if (!(s.k > 0)) return std::unexpected(FusionError{fusion_error::NegativeWeight{s.k}});
    if (s.weights.size() != branches.size()) {
      return std::unexpected(
          FusionError{fusion_error::WeightCountMismatch{s.weights.size(), branches.size()}});
    }
    std::unordered_map<std::uint64_t, float> fused;
    for (std::size_t b = 0; b < branches.size(); ++b) {
      for (const auto& [id, position] : first_positions(branches[b])) {
        fused[id] += s.weights[b] / (static_cast<float>(position) + s.k);
      }
    }
    return sorted_best_first(fused);
  }
};

}  // namespace

std::string fusion_error_text(const FusionError& error) {
  if (const auto* e = std::get_if<fusion_error::InvalidWeightSum>(&error))
    return "Weights must sum to 1.0, got " + four_places(e->sum);
  if (const auto* e = std::get_if<fusion_error::NegativeWeight>(&error))
    return "Weights must be non-negative, got " + four_places(e->value);
  // std::get throws if another alternative is held, so a new kind of FusionError needs its own
  // branch before this line.
  const auto& e = std::get<fusion_error::WeightCountMismatch>(error);
  return "WeightedRRF requires one weight per branch: " + std::to_string(e.weights) +
         " weights for " + std::to_string(e.branches) + " branches";
}

std::unordered_map<std::uint64_t, std::vector<float>> collect_branch_scores(
    const std::vector<RankedList>& branches) {
  std::unordered_map<std::uint64_t, std::vector<float>> scores;
  for (const RankedList& branch : branches) {
    std::unordered_map<std::uint64_t, float> best;
    best.reserve(branch.size());
    // Each id enters order once, at its first appearance, so a branch adds at most one score per
    // id. Branches 7:0.2, 7:0.9 and then 7:0.5 give id 7 the scores 0.9 and 0.5.
    std::vector<std::uint64_t> order;
    for (const RankedHit& h : branch) {
      auto [it, fresh] = best.try_emplace(h.id, h.score);
      if (fresh) {
        order.push_back(h.id);
      } else {
        it->second = max_ignoring_nan(it->second, h.score);
      }
    }
    for (std::uint64_t id : order) scores[id].push_back(best[id]);
  }
  return scores;
}

std::expected<RankedList, FusionError> fuse(const FusionStrategy& strategy,
                                            std::vector<RankedList> branches) {
  // all_of is true for an empty range, which covers the call without branches. Past this line at
  // least one branch has a hit, so divisions by the number of branches are sound.
  if (std::ranges::all_of(branches, [](const RankedList& b) { return b.empty(); })) return {};
  return std::visit(Fuser{branches}, strategy);
}

HelvoError fusion_config_error(const FusionError& error) {
  return herr::Config{"Fusion error: " + fusion_error_text(error)};
}

HelvoResult<RankedList> fuse_two_lists(const FusionStrategy& strategy, RankedList first,
                                       RankedList second) {
  if (first.empty() && second.empty()) return RankedList{};
  std::vector<RankedList> branches;
  // Both lists are passed even if one is empty, so the second keeps index 1: RelativeScore still
  // treats it as sparse, and WeightedRrf expects two weights.
  branches.push_back(std::move(first));
  branches.push_back(std::move(second));
  auto fused = fuse(strategy, std::move(branches));
  if (!fused) return helvo_fail(fusion_config_error(fused.error()));
  return std::move(*fused);
}

}  // namespace helvodb
