#pragma once
// Run-length (`Rle`) and delta run-length (`DeltaRle`) columns.
//
// An `Rle` column is a series of runs, each led by a zigzag 64-bit header H: H > 0 is one value
// standing for H equal values, H < 0 is -H values one after another, H = 0 is invalid. The column
// stores no count; it ends where its bytes end. Values use the scalar form of their type: one raw
// byte for u8, LEB128 for u32 and u64, zigzag LEB128 for i32, i64 and i128.
//
// A `DeltaRle` column stores each value minus the one before it (the first minus 0), computed in
// 128 bits, as an `Rle` column of i128; the reader adds them up from 0.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vimo/encoding/column_common.h"
#include "vimo/encoding/column_element.h"
#include "vimo/encoding/column_error.h"
#include "vimo/encoding/scalar_codec.h"

namespace vimo {

// Writes runs as late as possible: two equal neighbours always form a repeat run and a literal
// run never holds two equal neighbours. Cannot fail.
template <class T>
class RleEncoder {
 public:
  void append(const T& value) {
    switch (state_) {
      case State::empty:
        held_ = value;
        state_ = State::lone;
        break;
      case State::lone:
        if (value == held_) {
          run_ = 2;
          state_ = State::run;
        } else {
          literal_.assign(1, held_);
          held_ = value;
          state_ = State::literal;
        }
        break;
      case State::run:
        if (value == held_) {
          ++run_;
        } else {
          write_run();
          held_ = value;
          state_ = State::lone;
        }
        break;
      case State::literal:
        if (value == held_) {
          write_literal();
          run_ = 2;
          state_ = State::run;
        } else {
          literal_.push_back(held_);
          held_ = value;
        }
        break;
    }
  }

  // The column's bytes; the encoder is spent afterwards.
  std::vector<std::uint8_t> finish() {
    switch (state_) {
      case State::empty:
        break;
      case State::lone:
        literal_.assign(1, held_);
        write_literal();
        break;
      case State::run:
        write_run();
        break;
      case State::literal:
        literal_.push_back(held_);
        write_literal();
        break;
    }
    state_ = State::empty;
    return std::move(out_);
  }

 private:
  enum class State : std::uint8_t { empty, lone, run, literal };

  void write_run() {
    write_zigzag(out_, static_cast<std::int64_t>(run_));
    ColumnElement<T>::write(out_, held_);
  }
  void write_literal() {
    write_zigzag(out_, -static_cast<std::int64_t>(literal_.size()));
    for (const T& v : literal_) ColumnElement<T>::write(out_, v);
    literal_.clear();
  }

  State state_ = State::empty;
  T held_{};
  std::uint64_t run_ = 0;
  std::vector<T> literal_;
  std::vector<std::uint8_t> out_;
};

// Reads an `Rle` column one value at a time; a repeat run is never expanded ahead of the values
// asked for.
template <class T>
class RleDecoder {
 public:
  using value_type = T;

  explicit RleDecoder(std::span<const std::uint8_t> column) : in_(column) {}

  // The next value, or nothing at the column's end (no byte left where a run header would start).
  std::expected<std::optional<T>, ColumnError> next() {
    if (left_ == 0) {
      if (in_.at_end()) return std::optional<T>();
      const auto header = read_header(in_);
      if (!header) return std::unexpected(header.error());
      literal_ = header->literal;
      left_ = header->count;
      if (!literal_) {
        auto value = ColumnElement<T>::read(in_);
        if (!value) return std::unexpected(ColumnError::from_scalar(value.error()));
        value_ = *value;
      }
    }
    if (literal_) {
      auto value = ColumnElement<T>::read(in_);
      if (!value) return std::unexpected(ColumnError::from_scalar(value.error()));
      value_ = *value;
    }
    --left_;
    return std::optional<T>(value_);
  }

  // The next value when it needs no run header and has a short form, if `accept` takes it:
  // true and `out`, as next() would give it. Otherwise false with the decoder as it was, for
  // next() to give the value, the end or the error. Spares row readers next()'s result wrapping.
  template <class Accept>
  bool try_next_if(T& out, Accept&& accept) {
    if (left_ == 0) return false;
    if (literal_) {
      T value;
      const std::size_t used = ColumnElement<T>::peek(in_, value);
      if (used == 0 || !accept(value)) return false;
      in_.skip(used);
      value_ = value;
    } else if (!accept(value_)) {
      return false;
    }
    --left_;
    out = value_;
    return true;
  }
  bool try_next(T& out) {
    return try_next_if(out, [](const T&) { return true; });
  }

  // The bytes no read has touched yet.
  std::span<const std::uint8_t> rest() const { return in_.rest(); }

  // Every value of a whole column at once when each value takes its short form (peek) and the
  // column holds at most `most` values: true with them appended to `out`, as next() would give
  // them one by one. Otherwise false, `out` holding some of them: next() then gives what the
  // column holds, its end or its error.
  static bool read_whole_short(std::span<const std::uint8_t> column, std::size_t most,
                               std::vector<T>& out);

  // How many values a whole column holds, found by walking its runs without expanding them;
  // fails where reading the values would.
  static std::expected<std::uint64_t, ColumnError> count_values(
      std::span<const std::uint8_t> column) {
    ByteCursor in(column);
    std::uint64_t total = 0;
    while (!in.at_end()) {
      const auto header = read_header(in);
      if (!header) return std::unexpected(header.error());
      // A literal run of n values needs at least n bytes: each value takes one or more.
      if (header->literal && header->count > in.remaining()) {
        return std::unexpected(ColumnError::from_scalar(ScalarError::input_ended));
      }
      const std::uint64_t reads = header->literal ? header->count : 1;
      for (std::uint64_t i = 0; i < reads; ++i) {
        if (auto value = ColumnElement<T>::read(in); !value) {
          return std::unexpected(ColumnError::from_scalar(value.error()));
        }
      }
      total += header->count;  // at most 10^9 per run and a run per byte: no overflow
    }
    return total;
  }

 private:
  struct Header {
    std::uint64_t count;
    bool literal;
  };

  static std::expected<Header, ColumnError> read_header(ByteCursor& in) {
    const auto header = in.read_zigzag64();
    if (!header) return std::unexpected(ColumnError::from_scalar(header.error()));
    if (*header == 0) return std::unexpected(ColumnError::rle_decode("Invalid count"));
    const bool literal = *header < 0;
    const std::uint64_t count = literal ? std::uint64_t{0} - static_cast<std::uint64_t>(*header)
                                        : static_cast<std::uint64_t>(*header);
    if (count > kMaxRunLength) return std::unexpected(run_too_long_error(count));
    return Header{count, literal};
  }

  ByteCursor in_;
  std::uint64_t left_ = 0;  // values of the current run not yet returned
  bool literal_ = false;
  T value_{};
};

// Differences of 32- or 64-bit integers through an `Rle` column of i128. Cannot fail.
template <class T>
class DeltaRleEncoder {
 public:
  void append(T value) {
    const auto v = static_cast<__int128>(value);
    runs_.append(v - previous_);
    previous_ = v;
  }
  std::vector<std::uint8_t> finish() { return runs_.finish(); }

 private:
  RleEncoder<__int128> runs_;
  __int128 previous_ = 0;
};

// read_short_leb past its one-byte form.
inline bool read_short_leb_rest(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  // Two bytes (below 2^14) are the next most common: counters and positions of a document.
  if (end - p >= 2 && p[1] < 0x80) {
    v = static_cast<std::uint64_t>(p[0] & 0x7F) | (static_cast<std::uint64_t>(p[1]) << 7);
    p += 2;
    return true;
  }
  const std::size_t n = std::min<std::size_t>(9, static_cast<std::size_t>(end - p));
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    value |= static_cast<std::uint64_t>(p[i] & 0x7F) << (7 * i);
    if ((p[i] & 0x80) == 0) {
      v = value;
      p += i + 1;
      return true;
    }
  }
  return false;
}

// A LEB128 number of at most 9 bytes (63 bits, which every reader takes as it is) at `p`,
// moving past it; false for a longer one or one the input cuts short. The one-byte form, most
// numbers of a column, is read where the column's loop reads it.
[[gnu::always_inline]] inline bool read_short_leb(const std::uint8_t*& p, const std::uint8_t* end,
                                                  std::uint64_t& v) {
  if (p != end && *p < 0x80) [[likely]] {
    v = *p++;
    return true;
  }
  return read_short_leb_rest(p, end, v);
}

// A run header in its short form at `p`, moving past it: the run's signed length `run` and its
// value count, which lies within the longest run and `room`; false otherwise.
inline bool read_short_run_header(const std::uint8_t*& p, const std::uint8_t* end, std::size_t room,
                                  std::int64_t& run, std::uint64_t& count) {
  std::uint64_t header;
  if (!read_short_leb(p, end, header)) return false;
  run = zigzag_decode(header);
  if (run == 0) return false;
  count = run < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(run)
                  : static_cast<std::uint64_t>(run);
  return count <= kMaxRunLength && count <= room;
}

// Room for a whole column's values ahead of reading them: as many as the column has bytes (a
// literal run's values take a byte each at least), up to `most`. Growing from nothing instead
// reallocates, and zero-fills, once per doubling; a column of long repeat runs, which is short,
// still grows as the runs need. Answers the size that room reaches, which the reader grows the
// values to at once: a vector reused from column to column may hold more, which is not filled.
template <class T>
std::size_t reserve_whole_short(std::vector<T>& out, std::span<const std::uint8_t> column,
                                std::size_t most) {
  const std::size_t room = std::min(most, column.size());
  if (out.capacity() - out.size() < room) out.reserve(out.size() + room);
  return out.size() + room;
}

// Run headers are read in their short form (at most 9 bytes); a byte, and an unsigned value
// below 128, is read in place; every other value through its element's peek.
template <class T>
bool RleDecoder<T>::read_whole_short(std::span<const std::uint8_t> column, std::size_t most,
                                     std::vector<T>& out) {
  const std::uint8_t* p = column.data();
  const std::uint8_t* const end = p + column.size();
  const auto read_value = [&](T& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      if (p == end) return false;
      v = *p++;
      return true;
    } else {
      if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
        if (p != end && *p < 0x80) {
          v = *p++;
          return true;
        }
      }
      const ByteCursor in(std::span<const std::uint8_t>(p, end));
      const std::size_t used = ColumnElement<T>::peek(in, v);
      p += used;
      return used != 0;
    }
  };
  const std::size_t start = out.size();
  std::size_t n = start;
  const std::size_t reserved = reserve_whole_short(out, column, most);
  while (p != end) {
    std::int64_t run;
    std::uint64_t count;
    if (!read_short_run_header(p, end, most - (n - start), run, count)) return false;
    // Each value of a literal run takes a byte at least.
    if (run < 0 && count > static_cast<std::uint64_t>(end - p)) return false;
    if (out.size() - n < count) {
      // Sized ahead (to the room reserved, or twice over) and cut back at the end.
      out.resize(std::max({static_cast<std::size_t>(n + count), 2 * out.size(), reserved}));
    }
    T* const dst = out.data() + n;
    if (run > 0) {
      T value;
      if (!read_value(value)) return false;
      std::fill_n(dst, count, value);
    } else {
      for (std::uint64_t i = 0; i < count; ++i) {
        if (!read_value(dst[i])) return false;
      }
    }
    n += static_cast<std::size_t>(count);
  }
  out.resize(n);
  return true;
}

template <class T>
class DeltaRleDecoder {
 public:
  using value_type = T;

  explicit DeltaRleDecoder(std::span<const std::uint8_t> column) : differences_(column) {}

  // The next value, or nothing at the column's end. A running sum outside T fails.
  std::expected<std::optional<T>, ColumnError> next() {
    const auto difference = differences_.next();
    if (!difference) return std::unexpected(difference.error());
    if (!difference->has_value()) return std::optional<T>();
    sum_ = saturating_add(sum_, **difference);
    if (!fits_in<T>(sum_)) return std::unexpected(not_convertible_error(sum_));
    return std::optional<T>(static_cast<T>(sum_));
  }

  // As RleDecoder::try_next: a sum outside T is left to next(), which reports it.
  bool try_next(T& out) {
    __int128 sum = 0;
    __int128 difference;
    const bool taken = differences_.try_next_if(difference, [&](__int128 d) {
      return !__builtin_add_overflow(sum_, d, &sum) && fits_in<T>(sum);
    });
    if (!taken) return false;
    sum_ = sum;
    out = static_cast<T>(sum);
    return true;
  }

  std::span<const std::uint8_t> rest() const { return differences_.rest(); }

  static std::expected<std::uint64_t, ColumnError> count_values(
      std::span<const std::uint8_t> column) {
    return RleDecoder<__int128>::count_values(column);
  }

  // Every value of a whole column at once, in 64-bit arithmetic, when each number takes the
  // short form every reader accepts (at most 9 bytes), each run header is valid, each sum stays
  // within T and 64 signed bits, and the column holds at most `most` values: true with them
  // appended to `out`. Otherwise false, `out` holding some of them: next() then gives what the
  // column holds, its end or its error (which it also does for a repeat run whose differences
  // add up past 64 bits, even where the sums stay within them). Spares a whole-table reader the
  // checks per value in 128 bits.
  static bool read_whole_short(std::span<const std::uint8_t> column, std::size_t most,
                               std::vector<T>& out) {
    const std::uint8_t* p = column.data();
    const std::uint8_t* const end = p + column.size();
    const std::size_t start = out.size();
    std::size_t n = start;
    const std::size_t reserved = reserve_whole_short(out, column, most);
    std::int64_t sum = 0;
    // Whether a sum lies within T.
    const auto within = [](std::int64_t value) {
      if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
        return value >= 0;
      } else if constexpr (std::is_unsigned_v<T>) {
        return value >= 0 && value <= std::int64_t{std::numeric_limits<T>::max()};
      } else {
        return value >= std::int64_t{std::numeric_limits<T>::min()} &&
               value <= std::int64_t{std::numeric_limits<T>::max()};
      }
    };
    // The sum after adding `difference`, when it stays within T. A short number's difference
    // lies within 2^62 either way, so a sum of a type of 32 bits or fewer cannot leave 64 bits.
    const auto add = [&sum, &within](std::int64_t difference) {
      if constexpr (sizeof(T) <= sizeof(std::int32_t)) {
        sum += difference;
      } else if (__builtin_add_overflow(sum, difference, &sum)) {
        return false;
      }
      return within(sum);
    };
    while (p != end) {
      std::int64_t run;
      std::uint64_t count;
      if (!read_short_run_header(p, end, most - (n - start), run, count)) return false;
      if (out.size() - n < count) {
        // Sized ahead (to the room reserved, or twice over) and cut back at the end.
        out.resize(std::max({static_cast<std::size_t>(n + count), 2 * out.size(), reserved}));
      }
      T* const dst = out.data() + n;
      std::uint64_t difference;
      if (run < 0) {
        for (std::uint64_t i = 0; i < count; ++i) {
          if (!read_short_leb(p, end, difference) || !add(zigzag_decode(difference))) {
            return false;
          }
          dst[i] = static_cast<T>(sum);
        }
      } else {
        if (!read_short_leb(p, end, difference)) return false;
        const std::int64_t d = zigzag_decode(difference);
        // The sums step evenly from one end of the run to the other: when the last one stays
        // within T (and none leaves 64 bits on the way), every one before it does.
        std::int64_t last;
        if (__builtin_mul_overflow(d, static_cast<std::int64_t>(count), &last) ||
            __builtin_add_overflow(sum, last, &last) || !within(last)) {
          return false;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
          sum += d;
          dst[i] = static_cast<T>(sum);
        }
      }
      n += count;
    }
    out.resize(n);
    return true;
  }

 private:
  RleDecoder<__int128> differences_;
  __int128 sum_ = 0;
};

}  // namespace vimo
