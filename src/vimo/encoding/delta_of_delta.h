#pragma once
// Delta-of-delta (`DeltaOfDelta`) columns, for integers that grow at a nearly constant rate
// (lamports, timestamps, dependency counters):
//
//   head        optional i64: tag 0, or tag 1 then the first value as zigzag LEB128
//   bit count   one byte, 0 to 8: the bits used of the stream's last byte (0: no stream)
//   bit stream  one code per later value, most significant bit first
//
// A later value v after p, with previous step s (0 after the head), is coded by its second
// difference d = (v - p) - s:
//
//   d = 0                      0
//   -63 <= d <= 64             10    then d + 63 in 7 bits
//   -255 <= d <= 256           110   then d + 255 in 9 bits
//   -2047 <= d <= 2048         1110  then d + 2047 in 12 bits
//   -1048575 <= d <= 1048576   11110 then d + 1048575 in 21 bits
//   otherwise                  11111 then d in 64 bits, two's complement
//
// The column stores no count: readers are told how many values to read (the block header puts
// columns back to back) or read until the stream's bits run out.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vimo/encoding/column_common.h"
#include "vimo/encoding/column_error.h"

namespace vimo {

class DeltaOfDeltaEncoder {
 public:
  // Fails, and keeps nothing of `value`, when its step or second difference leaves 64 bits.
  std::expected<void, ColumnError> append(std::int64_t value);
  // The column's bytes; the encoder is spent afterwards.
  std::vector<std::uint8_t> finish();

 private:
  void push_bits(std::uint64_t bits, unsigned count);

  std::optional<std::int64_t> head_;
  std::int64_t previous_ = 0;
  std::int64_t step_ = 0;
  std::vector<std::uint64_t> words_;  // filled from the most significant bit
  unsigned last_word_bits_ = 64;      // bits used of words_.back(); 64 when a new word is due
};

// The bit-level reader under DeltaOfDeltaDecoder<T>: values in 128 bits, before conversion.
class DeltaOfDeltaStream {
 public:
  explicit DeltaOfDeltaStream(std::span<const std::uint8_t> column) : column_(column) {}

  // Reads the head and the bit count; later calls do nothing.
  std::expected<void, ColumnError> start();

  enum class StepKind : std::uint8_t { value, end, cut };
  struct Step {
    StepKind kind;   // end: the bits ran out before a code; cut: they ran out inside one
    __int128 value;  // for kind value
  };
  // The next value; start() must have succeeded.
  Step step();

  // The bytes after the last byte read (a partly read byte counts as read).
  std::span<const std::uint8_t> rest() const;

 private:
  // The 64 bits from bit_at_ on, most significant first; bits past the stream read as 0.
  std::uint64_t peek_word() const;
  // `count` bits (1 to 64) from bit_at_ on, moving past them; nothing, without moving, when
  // fewer are left.
  std::optional<std::uint64_t> read_bits(unsigned count);

  std::span<const std::uint8_t> column_;
  bool started_ = false;
  bool head_pending_ = false;
  __int128 head_ = 0;
  std::span<const std::uint8_t> stream_;
  std::uint64_t bit_limit_ = 0;  // readable bits of stream_
  std::uint64_t bit_at_ = 0;
  __int128 previous_ = 0;
  __int128 step_ = 0;
};

template <class T = std::int64_t>
class DeltaOfDeltaDecoder {
 public:
  using value_type = T;

  explicit DeltaOfDeltaDecoder(std::span<const std::uint8_t> column) : stream_(column) {}

  // Reads the head and bit count when they have not been read yet.
  std::expected<void, ColumnError> start() { return stream_.start(); }

  // The next value, or nothing once the bits run out at a code boundary; bits that end inside a
  // code fail as input that ended early.
  std::expected<std::optional<T>, ColumnError> next() {
    if (auto started = stream_.start(); !started) return std::unexpected(started.error());
    const DeltaOfDeltaStream::Step step = stream_.step();
    switch (step.kind) {
      case DeltaOfDeltaStream::StepKind::end:
        return std::optional<T>();
      case DeltaOfDeltaStream::StepKind::cut:
        return std::unexpected(ColumnError::from_scalar(ScalarError::input_ended));
      case DeltaOfDeltaStream::StepKind::value:
        break;
    }
    if (!fits_in<T>(step.value)) return std::unexpected(not_convertible_error(step.value));
    return std::optional<T>(static_cast<T>(step.value));
  }

  std::span<const std::uint8_t> rest() const { return stream_.rest(); }

  // How many values a whole column holds; fails where reading them would.
  static std::expected<std::uint64_t, ColumnError> count_values(
      std::span<const std::uint8_t> column) {
    DeltaOfDeltaStream stream(column);
    if (auto started = stream.start(); !started) return std::unexpected(started.error());
    std::uint64_t count = 0;
    while (true) {
      const DeltaOfDeltaStream::Step step = stream.step();
      if (step.kind == DeltaOfDeltaStream::StepKind::end) return count;
      if (step.kind == DeltaOfDeltaStream::StepKind::cut) {
        return std::unexpected(ColumnError::from_scalar(ScalarError::input_ended));
      }
      ++count;
    }
  }

 private:
  DeltaOfDeltaStream stream_;
};

// Exactly n values from the front of `bytes`, which may go on with other data; the rest starts at
// the first whole byte after the last bit read.
template <class T>
std::expected<ExactDecoded<T>, ColumnError> decode_delta_of_delta_exact(
    std::span<const std::uint8_t> bytes, std::uint64_t n) {
  DeltaOfDeltaStream stream(bytes);
  if (auto started = stream.start(); !started) return std::unexpected(started.error());
  ExactDecoded<T> out;
  out.values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, reserve_limit_for<T>())));
  for (std::uint64_t i = 0; i < n; ++i) {
    const DeltaOfDeltaStream::Step step = stream.step();
    if (step.kind != DeltaOfDeltaStream::StepKind::value) {
      return std::unexpected(ColumnError::rle_decode("The elements of decoder is less than n (" +
                                                     std::to_string(n) + ")"));
    }
    if (!fits_in<T>(step.value)) return std::unexpected(not_convertible_error(step.value));
    out.values.push_back(static_cast<T>(step.value));
  }
  out.rest = stream.rest();
  return out;
}

}  // namespace vimo
