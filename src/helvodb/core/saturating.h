#pragma once
// Counts that stop at the largest value instead of wrapping (candidate counts, row budgets).

#include <cstddef>
#include <limits>

namespace helvodb {

inline std::size_t saturating_add(std::size_t a, std::size_t b) {
  std::size_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::size_t>::max() : out;
}

inline std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::size_t>::max() : out;
}

}  // namespace helvodb
