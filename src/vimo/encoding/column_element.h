#pragma once
// The scalar form of each element type a column holds: one raw byte for u8, LEB128 for u32 and
// u64, zigzag LEB128 for i32, i64 and i128, a length-prefixed byte string for byte strings (read
// back as views into the input). Every form takes at least one byte.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vimo/encoding/column_error.h"
#include "vimo/encoding/scalar_codec.h"

namespace vimo {

// The scalar form of one value inside a column. peek() is the readers' fast path: the value when
// its form is short and whole, without moving (the bytes it takes), or 0 to leave it to read().
template <class T>
struct ColumnElement;

template <>
struct ColumnElement<std::uint8_t> {
  static void write(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
  static std::expected<std::uint8_t, ScalarError> read(ByteCursor& in) { return in.read_u8(); }
  static std::size_t peek(const ByteCursor& in, std::uint8_t& v) {
    if (in.at_end()) return 0;
    v = in.rest()[0];
    return 1;
  }
};
template <>
struct ColumnElement<std::uint32_t> {
  static void write(std::vector<std::uint8_t>& out, std::uint32_t v) {
    write_uleb128(out, std::uint64_t{v});
  }
  static std::expected<std::uint32_t, ScalarError> read(ByteCursor& in) { return in.read_uleb32(); }
  static std::size_t peek(const ByteCursor& in, std::uint32_t& v) {
    std::uint64_t u;
    const std::size_t n = in.peek_short32(u);
    v = static_cast<std::uint32_t>(u);
    return n;
  }
};
template <>
struct ColumnElement<std::uint64_t> {
  static void write(std::vector<std::uint8_t>& out, std::uint64_t v) { write_uleb128(out, v); }
  static std::expected<std::uint64_t, ScalarError> read(ByteCursor& in) { return in.read_uleb64(); }
  static std::size_t peek(const ByteCursor& in, std::uint64_t& v) { return in.peek_short64(v); }
};
template <>
struct ColumnElement<std::int32_t> {
  static void write(std::vector<std::uint8_t>& out, std::int32_t v) { write_zigzag(out, v); }
  static std::expected<std::int32_t, ScalarError> read(ByteCursor& in) {
    return in.read_zigzag32();
  }
  static std::size_t peek(const ByteCursor& in, std::int32_t& v) {
    std::uint64_t u;
    const std::size_t n = in.peek_short32(u);
    v = zigzag_decode(static_cast<std::uint32_t>(u));
    return n;
  }
};
template <>
struct ColumnElement<std::int64_t> {
  static void write(std::vector<std::uint8_t>& out, std::int64_t v) { write_zigzag(out, v); }
  static std::expected<std::int64_t, ScalarError> read(ByteCursor& in) {
    return in.read_zigzag64();
  }
  static std::size_t peek(const ByteCursor& in, std::int64_t& v) {
    std::uint64_t u;
    const std::size_t n = in.peek_short64(u);
    v = zigzag_decode(u);
    return n;
  }
};
template <>
struct ColumnElement<__int128> {
  static void write(std::vector<std::uint8_t>& out, __int128 v) { write_zigzag(out, v); }
  static std::expected<__int128, ScalarError> read(ByteCursor& in) { return in.read_zigzag128(); }
  static std::size_t peek(const ByteCursor& in, __int128& v) {
    std::uint64_t u;
    const std::size_t n = in.peek_short64(u);
    // Below 2^63: the zigzag decoding fits 64 bits.
    v = static_cast<__int128>(zigzag_decode(u));
    return n;
  }
};
template <>
struct ColumnElement<std::span<const std::uint8_t>> {
  static void write(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> v) {
    write_byte_string(out, v);
  }
  static std::expected<std::span<const std::uint8_t>, ScalarError> read(ByteCursor& in) {
    return in.read_byte_string();
  }
  static std::size_t peek(const ByteCursor&, std::span<const std::uint8_t>&) { return 0; }
};

}  // namespace vimo
