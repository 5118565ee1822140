#pragma once
// Signed 64-bit arithmetic that clamps at the limits instead of overflowing.

#include <cstdint>
#include <limits>

namespace tavlo::domain {

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace tavlo::domain
