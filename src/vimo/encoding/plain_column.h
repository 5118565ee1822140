#pragma once
// Plain columns: a LEB128 count, then the values one after another in their scalar form (see
// column_element.h), integers or byte strings. The count comes first, so the writer holds the
// values' bytes until it is finished.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vimo/encoding/column_element.h"
#include "vimo/encoding/column_error.h"
#include "vimo/encoding/scalar_codec.h"

namespace vimo {

template <class T>
class PlainEncoder {
 public:
  void append(const T& value) {
    ColumnElement<T>::write(body_, value);
    ++count_;
  }
  std::vector<std::uint8_t> finish() {
    std::vector<std::uint8_t> out;
    out.reserve(body_.size() + 10);
    write_uleb128(out, count_);
    out.insert(out.end(), body_.begin(), body_.end());
    body_.clear();
    count_ = 0;
    return out;
  }

 private:
  std::uint64_t count_ = 0;
  std::vector<std::uint8_t> body_;
};

template <class T>
class PlainDecoder {
 public:
  using value_type = T;

  explicit PlainDecoder(std::span<const std::uint8_t> column) : in_(column) {}

  // The next value, or nothing after the counted ones. A count the bytes cannot hold fails at
  // the first call.
  std::expected<std::optional<T>, ColumnError> next() {
    if (!left_) {
      const auto count = in_.read_count();
      if (!count) return std::unexpected(ColumnError::from_scalar(count.error()));
      left_ = *count;
    }
    if (*left_ == 0) return std::optional<T>();
    auto value = ColumnElement<T>::read(in_);
    if (!value) return std::unexpected(ColumnError::from_scalar(value.error()));
    --*left_;
    return std::optional<T>(std::move(*value));
  }

  std::span<const std::uint8_t> rest() const { return in_.rest(); }

  // The stored count, once it is known to fit the column's bytes.
  static std::expected<std::uint64_t, ColumnError> count_values(
      std::span<const std::uint8_t> column) {
    ByteCursor in(column);
    const auto count = in.read_count();
    if (!count) return std::unexpected(ColumnError::from_scalar(count.error()));
    return *count;
  }

 private:
  ByteCursor in_;
  std::optional<std::uint64_t> left_;  // unknown until the count is read
};

}  // namespace vimo
