/*
 * Turns a sequence of bools into alternating run lengths and back. The encoder keeps one open run
 * and writes its length once the value changes or finish() is called; the decoder reads one length
 * at a time and hands out its values singly.
 */
#include "vimo/encoding/bool_rle.h"

#include <utility>

#include "vimo/encoding/column_common.h"

namespace vimo {

void BoolRleEncoder::append(bool value) {
  if (value == current_) {
    ++count_;
    return;
  }
  // The open run starts as false with count 0, so a leading true writes 0 here: true, true, false
  // becomes 0, 2, 1.
  write_uleb128(out_, count_);
  current_ = value;
  count_ = 1;
}

std::vector<std::uint8_t> BoolRleEncoder::finish() {
  // Count 0 means nothing was appended, so the column stays empty.
  if (count_ > 0) write_uleb128(out_, count_);
  current_ = false;
  count_ = 0;
  return std::move(out_);
}

std::expected<std::optional<bool>, ColumnError> BoolRleDecoder::next() {
  // Every pass consumes at least one byte, so zero-length runs cannot loop for long.
  while (left_ == 0) {
    if (in_.at_end()) return std::optional<bool>();
    const auto length = in_.read_uleb64();
    if (!length) return std::unexpected(ColumnError::from_scalar(length.error()));
    if (*length > kMaxRunLength) return std::unexpected(run_too_long_error(*length));
    current_ = !current_;
    left_ = *length;
  }
  --left_;
  return std::optional<bool>(current_);
}

std::expected<std::uint64_t, ColumnError> BoolRleDecoder::count_values(
    std::span<const std::uint8_t> column) {
  ByteCursor in(column);
  std::uint64_t total = 0;
  while (!in.at_end()) {
    const auto length = in.read_uleb64();
    if (!length) return std::unexpected(ColumnError::from_scalar(length.error()));
    if (*length > kMaxRunLength) return std::unexpected(run_too_long_error(*length));
    total += *length;
  }
  return total;
}

}  // namespace vimo
