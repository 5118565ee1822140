#pragma once
// Byte helpers for the block store tests (hex dumps come from the column codec tests).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../encoding/column_test_bytes.h"

namespace vimo::testing {

using ByteVector = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline void put_u32(ByteVector& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace vimo::testing
