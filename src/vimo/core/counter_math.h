#pragma once
// Arithmetic on counters, lamports and positions. Run rules compare sums that may sit at the
// limits of the types (placeholder ranges start at 2^31 - 1), so those sums saturate; sums that
// build a new id or length must be exact, and one that does not fit is an internal fault rather
// than a wrapped number.

#include <cstdint>
#include <limits>
#include <source_location>
#include <string>
#include <string_view>

#include "vimo/core/fault.h"

namespace vimo {

// a + b held at the limits of a signed 32-bit number.
constexpr std::int32_t saturating_add_i32(std::int64_t a, std::int64_t b) {
  // Both operands come from 32-bit counters or 64-bit lengths; clamp before adding so the sum of
  // two 64-bit values cannot overflow either.
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  if (a > hi) a = hi;
  if (a < lo) a = lo;
  if (b > hi) b = hi;
  if (b < lo) b = lo;
  const std::int64_t sum = a + b;
  return static_cast<std::int32_t>(sum > hi ? hi : sum < lo ? lo : sum);
}

// a + b, which must fit in T: otherwise the internal fault "{what} overflow".
template <class T, class A, class B>
T checked_add(A a, B b, std::string_view what,
              std::source_location where = std::source_location::current()) {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) {
    internal_fault(std::string(what).append(" overflow"), where);
  }
  return out;
}

template <class T, class A, class B>
T checked_sub(A a, B b, std::string_view what,
              std::source_location where = std::source_location::current()) {
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) {
    internal_fault(std::string(what).append(" overflow"), where);
  }
  return out;
}

// A length or offset as T, which must hold it.
template <class T, class A>
T checked_cast(A a, std::string_view what,
               std::source_location where = std::source_location::current()) {
  T out{};
  if (__builtin_add_overflow(a, 0, &out)) {
    internal_fault(std::string(what).append(" out of range"), where);
  }
  return out;
}

}  // namespace vimo
