#pragma once
// The column encodings by name, for tables and the whole-column helpers: each names the value
// type, its encoder and its decoder.
//
//   Rle<T>           T: u8, u32, u64, i32, i64
//   DeltaRle<T>      T: u32, u64, i32, i64
//   BoolRle          bool
//   DeltaOfDelta<T>  read as T (any integer type); written from i64, and its writer can fail
//   Plain<T>         T: u8, u32, u64, i32, i64, or byte strings (std::span<const std::uint8_t>)
//
// Every decoder offers next() (a value, or nothing at the column's end), rest() (the bytes not
// touched) and count_values(bytes) (the values a whole column holds, found without expanding
// runs).

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "vimo/encoding/bool_rle.h"
#include "vimo/encoding/column_common.h"
#include "vimo/encoding/delta_of_delta.h"
#include "vimo/encoding/plain_column.h"
#include "vimo/encoding/rle.h"

namespace vimo {

template <class T>
struct Rle {
  using value_type = T;
  using Encoder = RleEncoder<T>;
  using Decoder = RleDecoder<T>;
};

template <class T>
struct DeltaRle {
  using value_type = T;
  using Encoder = DeltaRleEncoder<T>;
  using Decoder = DeltaRleDecoder<T>;
};

struct BoolRle {
  using value_type = bool;
  using Encoder = BoolRleEncoder;
  using Decoder = BoolRleDecoder;
};

template <class T = std::int64_t>
struct DeltaOfDelta {
  using value_type = T;
  using Encoder = DeltaOfDeltaEncoder;
  using Decoder = DeltaOfDeltaDecoder<T>;
};

template <class T>
struct Plain {
  using value_type = T;
  using Encoder = PlainEncoder<T>;
  using Decoder = PlainDecoder<T>;
};

// Decoders whose try_next gives the common value without next()'s result wrapping (rle.h).
template <class Decoder>
inline constexpr bool kHasTryNext = requires(Decoder& d, typename Decoder::value_type& v) {
  d.try_next(v);
};

// Decoders that can read a whole column at once in its short forms (rle.h).
template <class Decoder>
inline constexpr bool kHasWholeShort = requires(std::span<const std::uint8_t> column,
                                                std::vector<typename Decoder::value_type>& out) {
  { Decoder::read_whole_short(column, std::size_t{0}, out) } -> std::same_as<bool>;
};

template <class Column>
inline constexpr bool kIsDeltaOfDelta = false;
template <class Column>
inline constexpr bool kIsPlain = false;
template <class T>
inline constexpr bool kIsPlain<Plain<T>> = true;
template <class T>
inline constexpr bool kIsDeltaOfDelta<DeltaOfDelta<T>> = true;

// The bytes of a column holding `values`. Not for DeltaOfDelta, whose writer can fail.
template <class Column>
std::vector<std::uint8_t> encode_column(std::span<const typename Column::value_type> values) {
  static_assert(!kIsDeltaOfDelta<Column>, "use DeltaOfDeltaEncoder, whose append can fail");
  typename Column::Encoder encoder;
  for (const auto& value : values) encoder.append(value);
  return encoder.finish();
}
template <class Column>
std::vector<std::uint8_t> encode_column(const std::vector<typename Column::value_type>& values) {
  static_assert(!kIsDeltaOfDelta<Column>, "use DeltaOfDeltaEncoder, whose append can fail");
  typename Column::Encoder encoder;
  for (const auto& value : values) encoder.append(value);
  return encoder.finish();
}

// Every value of a whole column. The values are counted first, without expanding runs; a column
// of more than `max_values` fails with the overflow kind before anything is allocated, so callers
// pass the most values the column's owner can hold.
template <class Column>
std::expected<std::vector<typename Column::value_type>, ColumnError> decode_column(
    std::span<const std::uint8_t> column, std::uint64_t max_values) {
  using T = typename Column::value_type;
  const auto count = Column::Decoder::count_values(column);
  if (!count) return std::unexpected(count.error());
  if (*count > max_values) return std::unexpected(ColumnError::overflow());
  std::vector<T> values;
  values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, reserve_limit_for<T>())));
  typename Column::Decoder decoder(column);
  for (std::uint64_t i = 0; i < *count; ++i) {
    if constexpr (kHasTryNext<typename Column::Decoder>) {
      T fast;
      if (decoder.try_next(fast)) {
        values.push_back(std::move(fast));
        continue;
      }
    }
    auto value = decoder.next();
    if (!value) return std::unexpected(std::move(value.error()));
    if (!value->has_value()) break;  // cannot happen after a successful count
    values.push_back(std::move(**value));
  }
  return values;
}

// Exactly n values from the front of `bytes`, which may go on with other data, and the bytes
// after the last one read. Fewer than n values fail with "The elements of decoder is less than
// n(n)" (delta-of-delta: "... n (n)"). Memory grows with the values that arrive, never ahead of
// them by more than 1 MiB; n itself must be bounded by the caller.
template <class Column>
std::expected<ExactDecoded<typename Column::value_type>, ColumnError> decode_exact_with_rest(
    std::span<const std::uint8_t> bytes, std::uint64_t n) {
  static_assert(!kIsPlain<Column>, "a plain column carries its own count");
  using T = typename Column::value_type;
  if constexpr (kIsDeltaOfDelta<Column>) {
    return decode_delta_of_delta_exact<T>(bytes, n);
  } else {
    typename Column::Decoder decoder(bytes);
    ExactDecoded<T> out;
    out.values.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(n, reserve_limit_for<T>())));
    for (std::uint64_t i = 0; i < n; ++i) {
      if constexpr (kHasTryNext<typename Column::Decoder>) {
        T fast;
        if (decoder.try_next(fast)) {
          out.values.push_back(std::move(fast));
          continue;
        }
      }
      auto value = decoder.next();
      if (!value) return std::unexpected(std::move(value.error()));
      if (!value->has_value()) return std::unexpected(too_few_values_error(n));
      out.values.push_back(std::move(**value));
    }
    out.rest = decoder.rest();
    return out;
  }
}

}  // namespace vimo
