#pragma once
// Boolean run-length (`BoolRle`) columns: the LEB128 lengths of alternating runs, the first of
// false values, so a column that starts with true starts with a run of length 0. No other bytes;
// the column ends where its bytes end, and an empty column is zero bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vimo/encoding/column_error.h"
#include "vimo/encoding/scalar_codec.h"

namespace vimo {

class BoolRleEncoder {
 public:
  void append(bool value);
  std::vector<std::uint8_t> finish();

 private:
  bool current_ = false;
  std::uint64_t count_ = 0;
  std::vector<std::uint8_t> out_;
};

class BoolRleDecoder {
 public:
  using value_type = bool;

  explicit BoolRleDecoder(std::span<const std::uint8_t> column) : in_(column) {}

  // The next value, or nothing at the column's end. Runs of length 0 are skipped wherever they
  // stand.
  std::expected<std::optional<bool>, ColumnError> next();

  // The bytes after the last run length read.
  std::span<const std::uint8_t> rest() const { return in_.rest(); }

  // The sum of a whole column's run lengths; fails where reading the values would.
  static std::expected<std::uint64_t, ColumnError> count_values(
      std::span<const std::uint8_t> column);

 private:
  ByteCursor in_;
  bool current_ = true;  // flipped before the first run, which is therefore false
  std::uint64_t left_ = 0;
};

}  // namespace vimo
