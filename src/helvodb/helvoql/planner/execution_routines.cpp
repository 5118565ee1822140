/*
 * Each routine here stands alone and keeps nothing between calls, so a statement can use them in
 * any order. The search routine sees the index only through the callbacks it is given, and the
 * literal conversion takes its time from a clock.
 */
#include "helvodb/helvoql/planner/execution_routines.h"

#include <cmath>
#include <limits>

#include "helvodb/core/saturating.h"
#include "helvodb/helvoql/planner/strategy.h"

namespace helvodb::helvoql {

std::vector<ScoredId> filtered_sparse_search(const TopKSearch& search, std::size_t k,
                                             const IdPredicate& accept) {
  if (!accept) return search(k);
  auto filtered = [&](std::size_t asked) {
    std::vector<ScoredId> kept;
    for (const auto& hit : search(asked)) {
      if (accept(hit.id)) kept.push_back(hit);
    }
    return kept;
  };
  auto first = filtered(overfetch_count(k));
  if (first.size() >= k) {
    first.resize(k);
    return first;
  }
  // The second search starts again from the best hit, so its results replace the first batch and
  // need no merging. For k = 5 it asks for max(40, 25) = 40; for k = 2, max(16, 22) = 22.
  auto second = filtered(std::max(saturating_mul(8, k), saturating_add(k, 20)));
  if (second.size() > k) second.resize(k);
  return second;
}

std::unordered_map<std::uint64_t, float> min_max_normalize_scores(
    const std::vector<ScoredId>& scores) {
  float lowest = std::numeric_limits<float>::infinity();
  float highest = -std::numeric_limits<float>::infinity();
  for (const auto& s : scores) {
    if (std::isnan(s.score)) continue;
    lowest = std::min(lowest, s.score);
    highest = std::max(highest, s.score);
  }
  const float range = highest - lowest;
  std::unordered_map<std::uint64_t, float> out;
  out.reserve(scores.size());
  // With no number at all the range is -inf - +inf = -inf, below epsilon as well.
  const bool flat = !(range >= std::numeric_limits<float>::epsilon());
  // Scores 2, 4 and 6 become 0, 0.5 and 1. In the flat case a NaN entry becomes 0.5 as well, since
  // the score itself is not read.
  for (const auto& s : scores) out[s.id] = flat ? 0.5f : (s.score - lowest) / range;
  return out;
}

JsonValue literal_to_json(Value literal, const WallClock& clock) {
  switch (literal.kind()) {
    case Value::Kind::Integer:
    case Value::Kind::UnsignedInteger:
    case Value::Kind::Float:
    case Value::Kind::String:
    case Value::Kind::Boolean:
    case Value::Kind::Temporal:
      return literal.to_json(clock);
    default:
      return JsonValue();
  }
}

JsonValue literal_to_json(Value literal) {
  return literal_to_json(std::move(literal), system_wall_clock());
}

// The same triple gives the same id in every run. Shifting the bytes out keeps the result
// independent of the host's byte order, and the label needs no separator because exactly 16 bytes
// precede it.
std::uint64_t derive_edge_id(std::uint64_t source, std::uint64_t target, std::string_view label) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(source >> (8 * i)));
  for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(target >> (8 * i)));
  for (char c : label) mix(static_cast<unsigned char>(c));
  return hash;
}

}  // namespace helvodb::helvoql
