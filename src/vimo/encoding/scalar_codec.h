#pragma once
// The compact scalar encoding every column and every framing number is made of: unsigned
// LEB128 (7 bits per byte, lowest group first, 0x80 on every byte but the last), zigzag LEB128
// for signed values inside columns, SLEB128 for the signed values the arenas and value forms
// read, booleans, optional tags and length-prefixed byte strings.
//
// The LEB128 and zigzag primitives are core's (vimo/core/leb128.h); this layer adds the 128-bit
// width, the cursor and the column codec's failure kinds.
//
// Widths are strict: a 32-bit LEB128 takes at most 5 bytes with a 5th byte of at most 0x0F, a
// 64-bit one at most 10 bytes with a 10th byte of at most 0x01, a 128-bit one at most 19 bytes
// with a 19th byte of at most 0x03; anything longer or larger is a malformed varint.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/core/leb128.h"
#include "vimo/encoding/column_error.h"

namespace vimo {

// Readers reserve at most this much ahead of the values that actually arrive, whatever a stored
// count claims.
inline constexpr std::size_t kColumnReserveLimitBytes = std::size_t{1} << 20;

// The most elements of type T a reader reserves room for before they are read.
template <class T>
constexpr std::size_t reserve_limit_for() {
  return kColumnReserveLimitBytes / sizeof(T) == 0 ? 1 : kColumnReserveLimitBytes / sizeof(T);
}

// --- 128-bit helpers (std::numeric_limits knows nothing of __int128 in strict C++) ---

inline constexpr __int128 kInt128Max =
    static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
inline constexpr __int128 kInt128Min = -kInt128Max - 1;

// Decimal text of a signed 128-bit value.
std::string int128_to_string(__int128 value);

// a + b, clamped to the 128-bit range.
inline __int128 saturating_add(__int128 a, __int128 b) {
  __int128 sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kInt128Max : kInt128Min;
  return sum;
}

// --- zigzag ---
// The 64-bit forms are core's (leb128.h); the 32- and 128-bit ones give the same bytes for the
// same small number.

inline std::uint32_t zigzag_encode(std::int32_t n) { return zigzag_encode_i32(n); }
inline unsigned __int128 zigzag_encode(__int128 n) {
  return (static_cast<unsigned __int128>(n) << 1) ^ static_cast<unsigned __int128>(n >> 127);
}
inline std::int32_t zigzag_decode(std::uint32_t u) { return zigzag_decode_i32(u); }
inline __int128 zigzag_decode(unsigned __int128 u) {
  return static_cast<__int128>((u >> 1) ^ (static_cast<unsigned __int128>(0) - (u & 1u)));
}

// --- writers: each appends to `out` ---

inline void write_uleb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  append_uleb128(out, value);
}
void write_uleb128(std::vector<std::uint8_t>& out, unsigned __int128 value);
inline void write_zigzag(std::vector<std::uint8_t>& out, std::int32_t value) {
  write_uleb128(out, std::uint64_t{zigzag_encode(value)});
}
inline void write_zigzag(std::vector<std::uint8_t>& out, std::int64_t value) {
  write_uleb128(out, zigzag_encode(value));
}
inline void write_zigzag(std::vector<std::uint8_t>& out, __int128 value) {
  write_uleb128(out, zigzag_encode(value));
}
inline void write_sleb128(std::vector<std::uint8_t>& out, std::int64_t value) {
  append_sleb128(out, value);
}
// LEB128 length, then the bytes.
void write_byte_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
inline void write_byte_string(std::vector<std::uint8_t>& out, std::string_view text) {
  write_byte_string(out,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// --- reader ---

// A borrowed byte slice and a read position. A successful read moves past what it consumed; after
// a failed read the position is unspecified and the caller gives up on the input.
class ByteCursor {
 public:
  ByteCursor() = default;
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - at_; }
  bool at_end() const { return at_ == bytes_.size(); }
  std::size_t offset() const { return at_; }
  // The bytes not read yet.
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }

  std::expected<std::uint8_t, ScalarError> read_u8() {
    if (at_end()) return std::unexpected(ScalarError::input_ended);
    return bytes_[at_++];
  }
  std::expected<std::span<const std::uint8_t>, ScalarError> read_bytes(std::size_t n);
  // The LEB128 readers take numbers short enough for every width (columns hold mostly such)
  // inline and leave longer ones, and every failure, to the strict readers.
  std::expected<std::uint32_t, ScalarError> read_uleb32() {
    std::uint64_t v;
    if (read_short(v, kShort32)) return static_cast<std::uint32_t>(v);
    return read_uleb32_strict();
  }
  std::expected<std::uint64_t, ScalarError> read_uleb64() {
    std::uint64_t v;
    if (read_short(v, kShort64)) return v;
    return read_uleb64_strict();
  }
  std::expected<unsigned __int128, ScalarError> read_uleb128() {
    std::uint64_t v;
    if (read_short(v, kShort64)) return static_cast<unsigned __int128>(v);
    return read_uleb128_strict();
  }
  std::expected<std::int32_t, ScalarError> read_zigzag32() {
    const auto u = read_uleb32();
    if (!u) return std::unexpected(u.error());
    return zigzag_decode(*u);
  }
  std::expected<std::int64_t, ScalarError> read_zigzag64() {
    const auto u = read_uleb64();
    if (!u) return std::unexpected(u.error());
    return zigzag_decode(*u);
  }
  std::expected<__int128, ScalarError> read_zigzag128() {
    std::uint64_t v;
    if (read_short(v, kShort64)) {
      // Below 2^63: the zigzag decoding fits 64 bits.
      return static_cast<__int128>(static_cast<std::int64_t>((v >> 1) ^ (0 - (v & 1))));
    }
    const auto u = read_uleb128_strict();
    if (!u) return std::unexpected(u.error());
    return zigzag_decode(*u);
  }
  // The fast paths of the column readers: a number whose LEB128 form is short enough for every
  // reader of its width (as above), read without moving; the bytes it takes, or 0 when it is
  // longer or the input cuts it short (the strict readers then decide). skip() moves past it.
  std::size_t peek_short32(std::uint64_t& v) const { return peek_short(v, kShort32); }
  std::size_t peek_short64(std::uint64_t& v) const { return peek_short(v, kShort64); }
  void skip(std::size_t n) { at_ += n; }

  // Signed LEB128 of at most 10 bytes; the 10th byte may only be 0x00 or 0x7F.
  std::expected<std::int64_t, ScalarError> read_sleb64();
  std::expected<bool, ScalarError> read_bool();
  // An optional's tag: true when a value follows.
  std::expected<bool, ScalarError> read_option_tag();
  // LEB128 length, then that many bytes, as a view into the input.
  std::expected<std::span<const std::uint8_t>, ScalarError> read_byte_string();
  // A byte string that must be valid UTF-8.
  std::expected<std::string_view, ScalarError> read_text();
  // A LEB128 count of elements that each take at least `min_element_bytes` bytes: a count the
  // remaining bytes cannot hold is refused here, before anyone sizes memory by it.
  std::expected<std::size_t, ScalarError> read_count(std::size_t min_element_bytes = 1);

 private:
  // Runs one of core's readers over the bytes not read yet and moves past what it consumed.
  template <class T>
  std::expected<T, ScalarError> read_with(LebResult<T> (*reader)(std::span<const std::uint8_t>&));

  // Bytes of a LEB128 number that every reader of the width accepts whatever they hold: 4 for
  // 32 bits (28 bits), 9 for 64 and 128 bits (63 bits).
  static constexpr std::size_t kShort32 = 4;
  static constexpr std::size_t kShort64 = 9;
  // A number of at most `max_bytes` bytes into `v`, moving past it; false (nothing read) for a
  // longer one or one the input cuts short.
  bool read_short(std::uint64_t& v, std::size_t max_bytes) {
    const std::size_t used = peek_short(v, max_bytes);
    at_ += used;
    return used != 0;
  }
  std::size_t peek_short(std::uint64_t& v, std::size_t max_bytes) const {
    const std::size_t n = std::min(max_bytes, bytes_.size() - at_);
    const std::uint8_t* p = bytes_.data() + at_;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      value |= static_cast<std::uint64_t>(p[i] & 0x7F) << (7 * i);
      if ((p[i] & 0x80) == 0) {
        v = value;
        return i + 1;
      }
    }
    return 0;
  }
  std::expected<std::uint32_t, ScalarError> read_uleb32_strict();
  std::expected<std::uint64_t, ScalarError> read_uleb64_strict();
  std::expected<unsigned __int128, ScalarError> read_uleb128_strict();

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace vimo
