#pragma once
// LEB128 integers as the id and version byte forms use them: 7 bits per byte, least significant
// group first, bit 7 set on every byte but the last; signed values travel in zigzag form.
// Readers take a cursor over untrusted bytes and answer nothing on a cut or overlong number.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vimo {

inline void append_uleb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

constexpr std::uint64_t zigzag_encode(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
constexpr std::int64_t zigzag_decode(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// Reads one unsigned LEB128 number from the front of `input` and advances it. Nothing when the
// input ends inside the number or the number does not fit in 64 bits (a tenth byte above 1).
inline std::optional<std::uint64_t> read_uleb128(std::span<const std::uint8_t>& input) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const std::uint8_t byte = input[i];
    if (i == 9 && byte > 1) return std::nullopt;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      input = input.subspan(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace vimo
