#pragma once
// LEB128 integers as the id, version and value byte forms use them: 7 bits per byte, least
// significant group first, bit 7 set on every byte but the last. Signed values travel either
// sign-extended (SLEB128) or in zigzag form. Readers take a cursor over untrusted bytes, advance
// it only on success and tell a number cut short from one too long for its width.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace vimo {

enum class LebFailure : std::uint8_t {
  cut_short,  // the input ends inside the number
  too_long,   // more bits than the width holds
};

template <class T>
using LebResult = std::expected<T, LebFailure>;

inline void append_uleb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void append_sleb128(std::vector<std::uint8_t>& out, std::int64_t value) {
  while (true) {
    const auto low = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;  // arithmetic: the sign stays
    const bool done = (value == 0 && (low & 0x40) == 0) || (value == -1 && (low & 0x40) != 0);
    if (done) {
      out.push_back(low);
      return;
    }
    out.push_back(low | 0x80);
  }
}

constexpr std::uint64_t zigzag_encode(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
constexpr std::int64_t zigzag_decode(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}
constexpr std::uint32_t zigzag_encode_i32(std::int32_t value) {
  return (static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31);
}
constexpr std::int32_t zigzag_decode_i32(std::uint32_t value) {
  return static_cast<std::int32_t>((value >> 1) ^ (~(value & 1) + 1));
}

// An unsigned number of at most `MaxBytes` bytes whose last byte is at most `LastMax` (so that
// it fits in T).
template <class T, std::size_t MaxBytes, std::uint8_t LastMax>
LebResult<T> read_unsigned_leb(std::span<const std::uint8_t>& input) {
  T value = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const std::uint8_t byte = input[i];
    if (i == MaxBytes - 1 && byte > LastMax) return std::unexpected(LebFailure::too_long);
    value |= static_cast<T>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      input = input.subspan(i + 1);
      return value;
    }
  }
  return std::unexpected(LebFailure::cut_short);
}

// 64 bits: at most 10 bytes, the 10th 0x00 or 0x01.
inline LebResult<std::uint64_t> read_uleb128(std::span<const std::uint8_t>& input) {
  return read_unsigned_leb<std::uint64_t, 10, 0x01>(input);
}
// 32 bits: at most 5 bytes, the 5th at most 0x0F.
inline LebResult<std::uint32_t> read_uleb32(std::span<const std::uint8_t>& input) {
  return read_unsigned_leb<std::uint32_t, 5, 0x0F>(input);
}

// A signed number sign-extended from bit 6 of its last byte; at most 10 bytes, the 10th 0x00 or
// 0x7F.
inline LebResult<std::int64_t> read_sleb128(std::span<const std::uint8_t>& input) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const std::uint8_t byte = input[i];
    if (i == 9 && byte != 0x00 && byte != 0x7F) return std::unexpected(LebFailure::too_long);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      const std::size_t bits = 7 * (i + 1);
      if (bits < 64 && (byte & 0x40) != 0) value |= ~std::uint64_t{0} << bits;
      input = input.subspan(i + 1);
      return static_cast<std::int64_t>(value);
    }
  }
  return std::unexpected(LebFailure::cut_short);
}

}  // namespace vimo
