#pragma once
// The IEEE-754 total order of an f32 as a signed integer key: the bit pattern with the low 31 bits
// inverted when the sign is set. -0.0 orders before +0.0 and NaNs sort to the ends by sign, so
// heaps and sorts keyed by it are well defined whatever the distances hold.

#include <bit>
#include <cstdint>

namespace helvodb {

inline std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace helvodb
