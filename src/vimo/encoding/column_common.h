#pragma once
// What the column readers share: the run-length limit, the texts of their common failures and
// the result of reading exactly n values from the front of a byte string.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "vimo/encoding/column_error.h"
#include "vimo/encoding/scalar_codec.h"

namespace vimo {

// A run header or boolean run length above this is refused before anything is expanded, so a
// few corrupt bytes cannot stand for billions of values.
inline constexpr std::uint64_t kMaxRunLength = 1'000'000'000;

inline ColumnError run_too_long_error(std::uint64_t count) {
  return ColumnError::rle_decode(" decode Rle count is too large : " + std::to_string(count));
}

// A run-length or boolean column that ran out before n values.
inline ColumnError too_few_values_error(std::uint64_t n) {
  return ColumnError::rle_decode("The elements of decoder is less than n(" + std::to_string(n) +
                                 ")");
}

inline ColumnError not_convertible_error(__int128 value) {
  return ColumnError::rle_decode(int128_to_string(value) + " cannot be safely converted from i128");
}

// `value` as T when it lies in T's range.
template <class T>
bool fits_in(__int128 value) {
  return value >= static_cast<__int128>(std::numeric_limits<T>::min()) &&
         value <= static_cast<__int128>(std::numeric_limits<T>::max());
}

// Values read from the front of a byte string, and the bytes after the last one the reader
// touched (a byte of which only some bits were read counts as touched).
template <class T>
struct ExactDecoded {
  std::vector<T> values;
  std::span<const std::uint8_t> rest;
};

}  // namespace vimo
