// Every column kind reads back what it wrote, for random data shaped like real columns: runs of
// equal values, steady steps, jumps and the extremes of each type.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <type_traits>
#include <vector>

#include "column_test_bytes.h"
#include "vimo/encoding/column_kinds.h"

namespace vimo {
namespace {

using testing::Bytes;

// Random values in stretches: a repeated value, a steady step, or noise, with the type's extremes
// mixed in.
template <class T>
std::vector<T> shaped_values(std::mt19937_64& random, std::size_t count) {
  const auto draw = [&]() -> T {
    switch (random() % 4) {
      case 0:
        return std::numeric_limits<T>::min();
      case 1:
        return std::numeric_limits<T>::max();
      case 2:
        return static_cast<T>(random() % 5);
      default:
        return static_cast<T>(random());
    }
  };
  std::vector<T> out;
  while (out.size() < count) {
    const std::size_t stretch = 1 + random() % 12;
    const T base = draw();
    const unsigned shape = random() % 3;
    for (std::size_t i = 0; i < stretch && out.size() < count; ++i) {
      if (shape == 0) out.push_back(base);
      if (shape == 1) {
        // A steady step that wraps at the type's end, as unsigned arithmetic does.
        using U = std::make_unsigned_t<T>;
        out.push_back(static_cast<T>(static_cast<U>(static_cast<U>(base) + i * 3)));
      }
      if (shape == 2) out.push_back(draw());
    }
  }
  return out;
}

template <class Column>
void expect_round_trip(const std::vector<typename Column::value_type>& values, const Bytes& bytes) {
  const auto whole = decode_column<Column>(bytes, values.size());
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(*whole, values);

  // Followed by other data, exactly n values leave that data as the rest.
  if constexpr (!kIsPlain<Column>) {
    Bytes followed = bytes;
    followed.push_back(0xEE);
    const auto exact = decode_exact_with_rest<Column>(followed, values.size());
    ASSERT_TRUE(exact.has_value()) << exact.error().message();
    EXPECT_EQ(exact->values, values);
    ASSERT_EQ(exact->rest.size(), 1u);
    EXPECT_EQ(exact->rest[0], 0xEE);
  }

  // A limit below the count refuses the column.
  if (!values.empty()) {
    EXPECT_FALSE(decode_column<Column>(bytes, values.size() - 1).has_value());
  }
}

template <class Column>
void round_trip_random(std::uint64_t seed) {
  using T = typename Column::value_type;
  std::mt19937_64 random(seed);
  for (int round = 0; round < 60; ++round) {
    const auto values = shaped_values<T>(random, random() % 200);
    expect_round_trip<Column>(values, encode_column<Column>(values));
  }
}

TEST(ColumnRoundTrip, RunLength) {
  round_trip_random<Rle<std::uint8_t>>(1);
  round_trip_random<Rle<std::uint32_t>>(2);
  round_trip_random<Rle<std::uint64_t>>(3);
  round_trip_random<Rle<std::int32_t>>(4);
  round_trip_random<Rle<std::int64_t>>(5);
}

TEST(ColumnRoundTrip, DeltaRunLength) {
  round_trip_random<DeltaRle<std::uint32_t>>(6);
  round_trip_random<DeltaRle<std::uint64_t>>(7);
  round_trip_random<DeltaRle<std::int32_t>>(8);
  round_trip_random<DeltaRle<std::int64_t>>(9);
}

TEST(ColumnRoundTrip, Plain) {
  round_trip_random<Plain<std::uint64_t>>(10);
  round_trip_random<Plain<std::int32_t>>(11);
  std::mt19937_64 random(12);
  for (int round = 0; round < 30; ++round) {
    std::vector<Bytes> strings(random() % 20);
    for (Bytes& s : strings) s.resize(random() % 6, static_cast<std::uint8_t>(random()));
    std::vector<std::span<const std::uint8_t>> views(strings.begin(), strings.end());
    const Bytes column = encode_column<Plain<std::span<const std::uint8_t>>>(views);
    const auto back = decode_column<Plain<std::span<const std::uint8_t>>>(column, views.size());
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), strings.size());
    for (std::size_t i = 0; i < strings.size(); ++i) {
      EXPECT_EQ(Bytes((*back)[i].begin(), (*back)[i].end()), strings[i]);
    }
  }
}

TEST(ColumnRoundTrip, BooleanRunLength) {
  std::mt19937_64 random(13);
  for (int round = 0; round < 60; ++round) {
    std::vector<bool> values;
    const std::size_t count = random() % 300;
    // Long and short runs, starting with either value.
    bool current = random() % 2 == 0;
    while (values.size() < count) {
      const std::size_t run = 1 + random() % (random() % 2 == 0 ? 3 : 40);
      for (std::size_t i = 0; i < run && values.size() < count; ++i) values.push_back(current);
      current = !current;
    }
    expect_round_trip<BoolRle>(values, encode_column<BoolRle>(values));
  }
}

TEST(ColumnRoundTrip, DeltaOfDelta) {
  std::mt19937_64 random(14);
  for (int round = 0; round < 60; ++round) {
    // Lamport-like values: a steady rate with jitter of every code size, and now and then a
    // jump that needs the 64-bit code.
    std::vector<std::int64_t> values;
    std::int64_t value = static_cast<std::int64_t>(random() >> 2) - (std::int64_t{1} << 61);
    DeltaOfDeltaEncoder encoder;
    const std::size_t count = random() % 200;
    for (std::size_t i = 0; i < count; ++i) {
      const int widths[] = {0, 6, 8, 11, 20, 40};
      const int width = widths[random() % 6];
      const auto jitter = width == 0 ? 0 : static_cast<std::int64_t>(random() % (1ull << width));
      value += 1000 + jitter - (width == 0 ? 0 : (std::int64_t{1} << (width - 1)));
      ASSERT_TRUE(encoder.append(value).has_value());
      values.push_back(value);
    }
    expect_round_trip<DeltaOfDelta<>>(values, encoder.finish());
  }
}

}  // namespace
}  // namespace vimo
