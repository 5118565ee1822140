/*
 * Turns integers into a bit stream of second differences and back, with both directions driven by
 * one table of codes. The encoder keeps the last value and step, gathers codes in 64-bit words,
 * and writes head and bit count ahead of them only in finish(). On the reading side start() must
 * come first, because step() depends on the bit limit and pending head it sets. Each step() then
 * takes one code, and the bit position it leaves decides what rest() returns.
 */
#include "vimo/encoding/delta_of_delta.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "vimo/encoding/scalar_codec.h"

namespace vimo {
namespace {

// One row of the code table: the prefix (its ones, then a zero unless it is five ones), the
// payload width and the bias added before writing.
struct CodeRow {
  std::int64_t low;
  std::int64_t high;
  std::uint64_t prefix;
  unsigned prefix_bits;
  unsigned payload_bits;
  std::int64_t bias;
};

// Order matters: append() takes the first row that fits, and step() indexes by the number of
// leading ones less one. Each bias is -low, so -63 to 64 becomes 0 to 127 and fills 7 bits.
constexpr CodeRow kCodeRows[] = {
    {-63, 64, 0b10, 2, 7, 63},
    {-255, 256, 0b110, 3, 9, 255},
    {-2047, 2048, 0b1110, 4, 12, 2047},
    {-1048575, 1048576, 0b11110, 5, 21, 1048575},
};

}  // namespace

std::expected<void, ColumnError> DeltaOfDeltaEncoder::append(std::int64_t value) {
  if (!head_) {
    head_ = value;
    previous_ = value;
    step_ = 0;
    return {};
  }
  std::int64_t step;
  if (__builtin_sub_overflow(value, previous_, &step)) {
    return std::unexpected(ColumnError::rle_encode("delta overflow 64 bits"));
  }
  std::int64_t second;
  if (__builtin_sub_overflow(step, step_, &second)) {
    return std::unexpected(ColumnError::rle_encode("delta of delta overflow 64 bits"));
  }
  // Stored only once both subtractions have succeeded, so these fields stay in line with the bits
  // already written.
  previous_ = value;
  step_ = step;
  if (second == 0) {
    push_bits(0, 1);
    return {};
  }
  // For 100, 110, 125 the second differences are 10 and 5, written as 10 1001001 and 10 1000100.
  for (const CodeRow& row : kCodeRows) {
    if (second >= row.low && second <= row.high) {
      push_bits(row.prefix, row.prefix_bits);
      push_bits(static_cast<std::uint64_t>(second + row.bias), row.payload_bits);
      return {};
    }
  }
  push_bits(0b11111, 5);
  push_bits(static_cast<std::uint64_t>(second), 64);
  return {};
}

void DeltaOfDeltaEncoder::push_bits(std::uint64_t bits, unsigned count) {
  // Stray high bits would be ORed into earlier codes; a count of 64 skips the mask because
  // shifting by 64 is undefined.
  if (count < 64) bits &= (std::uint64_t{1} << count) - 1;
  if (last_word_bits_ == 64) {
    words_.push_back(0);
    last_word_bits_ = 0;
  }
  const unsigned free = 64 - last_word_bits_;
  if (count <= free) {
    words_.back() |= free == count ? bits : bits << (free - count);
    last_word_bits_ += count;
    return;
  }
  // The high bits fill this word, the low ones start the next.
  const unsigned spill = count - free;
  // At least one bit is free here, so spill is 1 to 63 and both shifts are defined.
  words_.back() |= bits >> spill;
  words_.push_back(bits << (64 - spill));
  last_word_bits_ = spill;
}

std::vector<std::uint8_t> DeltaOfDeltaEncoder::finish() {
  std::vector<std::uint8_t> out;
  if (head_) {
    out.push_back(1);
    write_zigzag(out, *head_);
  } else {
    out.push_back(0);
  }
  if (words_.empty()) {
    out.push_back(0);
  } else {
    // A full last byte is stored as 8, since 0 means no stream. With 18 bits used, tail is 2 and 3
    // bytes follow.
    const unsigned tail = last_word_bits_ % 8;
    out.push_back(static_cast<std::uint8_t>(tail == 0 ? 8 : tail));
    for (std::size_t w = 0; w < words_.size(); ++w) {
      const unsigned bytes = w + 1 < words_.size() ? 8 : (last_word_bits_ + 7) / 8;
      for (unsigned b = 0; b < bytes; ++b) {
        out.push_back(static_cast<std::uint8_t>(words_[w] >> (56 - 8 * b)));
      }
    }
  }
  head_.reset();
  words_.clear();
  last_word_bits_ = 64;
  return out;
}

std::expected<void, ColumnError> DeltaOfDeltaStream::start() {
  if (started_) return {};
  ByteCursor in(column_);
  const auto has_head = in.read_option_tag();
  if (!has_head) return std::unexpected(ColumnError::from_scalar(has_head.error()));
  if (*has_head) {
    const auto head = in.read_zigzag64();
    if (!head) return std::unexpected(ColumnError::from_scalar(head.error()));
    head_ = *head;
    head_pending_ = true;
  }
  const auto used = in.read_u8();
  // A last byte cannot use more than its 8 bits.
  if (!used || *used > 8) {
    return std::unexpected(ColumnError::rle_decode("Invalid DeltaOfDelta input"));
  }
  stream_ = in.rest();
  // Three bytes with 2 bits used give 18. If other data follows the column, the limit covers that
  // too, and the caller's value count has to end the reading.
  bit_limit_ = stream_.empty() ? 0 : (stream_.size() - 1) * std::uint64_t{8} + *used;
  // Set only on success: after a failure, another start() reads from the beginning again.
  started_ = true;
  return {};
}

// Inlined: step() takes one a code.
[[gnu::always_inline]] inline std::uint64_t DeltaOfDeltaStream::peek_word() const {
  const auto byte = static_cast<std::size_t>(bit_at_ / 8);
  const auto skip = static_cast<unsigned>(bit_at_ % 8);
  const std::size_t left = stream_.size() - byte;
  const std::uint8_t* const p = stream_.data() + byte;
  std::uint64_t word = 0;
  // Near the end the bytes are gathered singly, so the load never runs past the stream.
  if (left >= 8) {
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  } else {
    for (std::size_t i = 0; i < left; ++i) word |= std::uint64_t{p[i]} << (56 - 8 * i);
  }
  if (skip != 0) {
    word <<= skip;
    // With skip 3, eight bytes supply only 61 bits; the ninth fills the low 3.
    if (left > 8) word |= std::uint64_t{p[8]} >> (8 - skip);
  }
  return word;
}

std::optional<std::uint64_t> DeltaOfDeltaStream::read_bits(unsigned count) {
  if (bit_limit_ - bit_at_ < count) return std::nullopt;
  const std::uint64_t bits = peek_word() >> (64 - count);
  bit_at_ += count;
  return bits;
}

DeltaOfDeltaStream::Step DeltaOfDeltaStream::step() {
  if (head_pending_) {
    head_pending_ = false;
    previous_ = head_;
    step_ = 0;
    return {StepKind::value, head_};
  }
  const std::uint64_t left = bit_limit_ - bit_at_;
  if (left == 0) return {StepKind::end, 0};
  // The code's prefix, and a short payload with it, come from one word of the stream (bits past
  // the readable ones are never taken).
  const std::uint64_t word = peek_word();
  __int128 second = 0;
  if ((word >> 63) == 0) {
    ++bit_at_;
  } else {
    // Bits beyond the limit may be ones, so the count is capped by what is left. With 3 left, 111
    // is cut short, while 110 is a complete prefix.
    const auto most_ones = static_cast<unsigned>(std::min<std::uint64_t>(5, left));
    const unsigned ones = std::min(static_cast<unsigned>(std::countl_one(word)), most_ones);
    if (ones == 5) {
      bit_at_ += 5;
      const auto payload = read_bits(64);
      if (!payload) return {StepKind::cut, 0};
      second = static_cast<std::int64_t>(*payload);
    } else if (ones == most_ones) {
      // The bits end among the prefix's ones, which are all read.
      bit_at_ += ones;
      return {StepKind::cut, 0};
    } else {
      // `ones` ones and their closing zero.
      const CodeRow& row = kCodeRows[ones - 1];
      const unsigned prefix_bits = ones + 1;
      // ones is below left here, so this subtraction cannot wrap.
      if (left - prefix_bits < row.payload_bits) {
        bit_at_ += prefix_bits;
        return {StepKind::cut, 0};
      }
      const std::uint64_t payload = (word << prefix_bits) >> (64 - row.payload_bits);
      bit_at_ += prefix_bits + row.payload_bits;
      second = static_cast<__int128>(payload) - row.bias;
    }
  }
  // 128 bits with saturation: hostile streams cannot overflow, and every value a writer made
  // stays exact.
  step_ = saturating_add(step_, second);
  previous_ = saturating_add(previous_, step_);
  return {StepKind::value, previous_};
}

std::span<const std::uint8_t> DeltaOfDeltaStream::rest() const {
  if (!started_) return column_;
  const auto touched = static_cast<std::size_t>((bit_at_ + 7) / 8);
  return stream_.subspan(touched);
}

}  // namespace vimo
