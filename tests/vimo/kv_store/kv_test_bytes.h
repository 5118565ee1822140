#pragma once
// Byte helpers and a tiny table for the block store tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/core/bytes.h"

namespace vimo::testing {

using ByteVector = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes text_bytes(std::string_view text) { return Bytes::copy_of(text); }

inline std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

inline void put_u32(ByteVector& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace vimo::testing
