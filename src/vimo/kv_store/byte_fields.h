#pragma once
// The little-endian fields of the block and table forms (block.cpp, sstable.cpp,
// compression.cpp) and the error their readers answer for bytes that do not hold together.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vimo/core/errors.h"

namespace vimo::kv_bytes {

inline std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The low 16 or 32 bits of `v`.
inline void put_u16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_u32(std::vector<std::uint8_t>& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline VimoError invalid_bytes() { return VimoError::decode("Invalid bytes"); }

}  // namespace vimo::kv_bytes
