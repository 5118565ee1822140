// Byte-exact forms of every column encoding: what another device wrote must read back to the same
// values, and what this one writes must be those bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "column_test_bytes.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/column_table.h"

namespace vimo {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::hex;

// Checks the two directions independently: the encoder's output is compared with the golden bytes,
// and the decoder is fed the golden bytes rather than that output, so matching mistakes on both
// sides cannot cancel out. The comparison is in hex so that a mismatch prints readable bytes.
template <class Column>
void expect_golden(const std::vector<typename Column::value_type>& values, const Bytes& golden) {
  // EXPECT rather than ASSERT, so a wrong encoding still lets the decoding be checked.
  EXPECT_EQ(hex(encode_column<Column>(values)), hex(golden));
  const auto decoded = decode_column<Column>(golden, 1000);
  // Must precede the dereference below. A failed ASSERT leaves just this helper, so the calling
  // test goes on to its next case.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, values);
}

// A run starts with a zigzag varint count. A positive n means one value repeated n times, a
// negative n means that many literal values follow. So 0x06 is 3 and introduces a single 7, while
// 0x05 is -3 and introduces 1, 2, 3.
TEST(ColumnGolden, RunLength) {
  // An empty column takes no bytes at all, not even a zero count.
  expect_golden<Rle<std::uint64_t>>({}, {});
  expect_golden<Rle<std::uint32_t>>({7, 7, 7}, bytes({0x06, 0x07}));
  expect_golden<Rle<std::uint64_t>>({5, 5, 5}, bytes({0x06, 0x05}));
  expect_golden<Rle<std::uint32_t>>({1, 2, 3}, bytes({0x05, 0x01, 0x02, 0x03}));
  // 0x01 is -1, one literal 1; 0x04 is 2, the value 2 repeated twice.
  expect_golden<Rle<std::uint32_t>>({1, 2, 2}, bytes({0x01, 0x01, 0x04, 0x02}));
  // A lone value is written as a literal run of one (0x01), not as a repeat run of one (0x02).
  expect_golden<Rle<std::uint32_t>>({9}, bytes({0x01, 0x09}));
  // Two equal neighbours end a literal run and start a repeat run.
  expect_golden<Rle<std::uint32_t>>({1, 2, 3, 3, 4},
                                    bytes({0x03, 0x01, 0x02, 0x04, 0x03, 0x01, 0x04}));
  // u8 values are raw bytes, signed ones zigzag.
  expect_golden<Rle<std::uint8_t>>({0xff, 0x80}, bytes({0x03, 0xff, 0x80}));
  expect_golden<Rle<std::int32_t>>({-1, -1}, bytes({0x04, 0x01}));
  expect_golden<Rle<std::int64_t>>({-2, 2}, bytes({0x03, 0x03, 0x04}));
  // Unsigned values are plain varints, low seven bits first: 0xAC 0x02 is 44 + 2 * 128 = 300.
  expect_golden<Rle<std::uint32_t>>({300}, bytes({0x01, 0xAC, 0x02}));
}

TEST(ColumnGolden, DeltaRunLength) {
  // The differences are run-length encoded, the first one taken from 0: 10, 1, 1, 1. That gives a
  // literal run holding 10 (zigzag 0x14), then 1 (zigzag 0x02) repeated three times. Differences
  // are zigzag even when the column type is unsigned.
  expect_golden<DeltaRle<std::uint32_t>>({10, 11, 12, 13}, bytes({0x01, 0x14, 0x06, 0x02}));
  expect_golden<DeltaRle<std::uint64_t>>({10, 11, 12}, bytes({0x01, 0x14, 0x04, 0x02}));
  // The differences are -3 and 0, which differ, so they form a literal run of two although the
  // values themselves are equal.
  expect_golden<DeltaRle<std::int32_t>>({-3, -3}, bytes({0x03, 0x05, 0x00}));
  // The step from the smallest to the largest i64 needs 65 bits: the differences are 128-bit.
  expect_golden<DeltaRle<std::int64_t>>(
      {INT64_MIN, INT64_MAX},
      bytes({0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
             0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}));
}

// Only run lengths are stored, as unsigned varints, alternating and starting with false. A column
// that begins with true therefore needs a leading 0x00: no false, two true, one false.
TEST(ColumnGolden, BooleanRunLength) {
  expect_golden<BoolRle>({true, true, false}, bytes({0x00, 0x02, 0x01}));
  expect_golden<BoolRle>({false, false}, bytes({0x02}));
  expect_golden<BoolRle>({}, {});
  // Zero-length runs anywhere are skipped: false, (no true), false false, true.
  const auto decoded = decode_column<BoolRle>(bytes({0x01, 0x00, 0x02, 0x01}), 10);
  // Checked by decoding alone, because the writer would join the three false values and produce
  // 0x03 0x01 instead.
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (std::vector<bool>{false, false, false, true}));
}

// Appends are checked with EXPECT because ASSERT needs a function returning void. The encoder is
// driven directly here since append can fail for a single value.
std::string delta_of_delta_hex(const std::vector<std::int64_t>& values) {
  DeltaOfDeltaEncoder encoder;
  for (std::int64_t v : values) EXPECT_TRUE(encoder.append(v).has_value());
  return hex(encoder.finish());
}

// The layout is a tag byte (0 for no values, 1 for a first value), that value in zigzag, the
// number of bits used in the last byte, then the bit codes, high bit first. The step before the
// first value counts as 0, so the second value's code holds its whole step.
TEST(ColumnGolden, DeltaOfDelta) {
  struct Case {
    std::vector<std::int64_t> values;
    Bytes golden;
  };
  // For 100, 110, 120, 130 the steps are 10, 10, 10 and the codes stand for 10, 0, 0. The first is
  // 10 followed by 10 + 63 = 73 in seven bits, and a zero is the single bit 0. That makes 10
  // 1001001 0 0, eleven bits: 0xA4 0x80 with 3 bits used in the last byte.
  const Case cases[] = {
      {{}, bytes({0x00, 0x00})},
      {{5}, bytes({0x01, 0x0A, 0x00})},
      {{5, 6}, bytes({0x01, 0x0A, 0x01, 0xA0, 0x00})},
      {{100, 110, 120, 130}, bytes({0x01, 0xC8, 0x01, 0x03, 0xA4, 0x80})},
      // dod 64 is the last 7-bit code: 10 1111111.
      {{0, 64}, bytes({0x01, 0x00, 0x01, 0xBF, 0x80})},
      // dod 65 takes the 9-bit code: 110 101000000 (65 + 255 = 320).
      {{0, 65}, bytes({0x01, 0x00, 0x04, 0xD4, 0x00})},
      // dod -64 takes the 9-bit code too: 110 010111111 (191).
      {{0, -64}, bytes({0x01, 0x00, 0x04, 0xCB, 0xF0})},
      // Eight zero codes fill one byte exactly: the used-bit count is 8.
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, bytes({0x01, 0x02, 0x08, 0x00})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delta_of_delta_hex(c.values), hex(c.golden));
    // Here the number of values tells the reader where to stop, and nothing may be left over.
    const auto decoded = decode_exact_with_rest<DeltaOfDelta<>>(c.golden, c.values.size());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->values, c.values);
    EXPECT_TRUE(decoded->rest.empty());
    // Without a number of values, the used-bit count ends the column. In the 5, 6 case it is 1;
    // the seven padding bits after it would otherwise read as seven more zero codes.
    const auto whole = decode_column<DeltaOfDelta<>>(c.golden, 100);
    ASSERT_TRUE(whole.has_value()) << hex(c.golden);
    EXPECT_EQ(*whole, c.values);
  }
}

TEST(ColumnGolden, PositionArenaTable) {
  // Two positions "ab" and "abc": shared-prefix lengths 0 and 2 (Rle u64), rests "ab" and "c"
  // (plain byte strings).
  const Bytes golden =
      bytes({0x01, 0x02, 0x03, 0x03, 0x00, 0x02, 0x06, 0x02, 0x02, 0x61, 0x62, 0x01, 0x63});
  // The rows hold spans, which do not own their bytes, so these two buffers have to outlive the
  // encoding.
  const Bytes ab = bytes({0x61, 0x62});
  const Bytes c = bytes({0x63});
  using Row = std::tuple<std::uint64_t, std::span<const std::uint8_t>>;
  // In the golden bytes the first column is 0x03 0x00 0x02, a literal run of 0 and 2, preceded by
  // its byte length 3. The second is preceded by its length 6 and holds a count of 2, then each
  // string with its own length in front.
  const std::vector<Row> rows = {{0, ab}, {2, c}};
  EXPECT_EQ(
      hex(encode_table_record<Rle<std::uint64_t>, Plain<std::span<const std::uint8_t>>>(rows)),
      hex(golden));
  const auto decoded =
      decode_table_record<Rle<std::uint64_t>, Plain<std::span<const std::uint8_t>>>(golden, 10);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ(std::get<0>((*decoded)[1]), 2u);
  EXPECT_EQ(hex(std::get<1>((*decoded)[0])), "61 62");
  EXPECT_EQ(hex(std::get<1>((*decoded)[1])), "63");
}

TEST(ColumnGolden, ExactReadsLeaveTheRestForTheNextColumn) {
  // Two delta-of-delta columns back to back, as in a block header: 5, 6 then 7.
  const Bytes first = bytes({0x01, 0x0A, 0x01, 0xA0, 0x00});
  const Bytes second = bytes({0x01, 0x0E, 0x00});
  const Bytes both = testing::cat({first, second});
  // The nine code bits of the first column end inside its last byte. The reader drops the padding,
  // so the rest begins exactly at the second column's tag.
  const auto a = decode_exact_with_rest<DeltaOfDelta<std::uint32_t>>(both, 2);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->values, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(hex(a->rest), hex(second));
  // Asked for fewer values, the reader stops at the next whole byte.
  const auto one = decode_exact_with_rest<DeltaOfDelta<>>(first, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(hex(one->rest), "A0 00");

  // Run-length: the rest starts after the run whose value was read, not after its expansion.
  const Bytes runs = bytes({0x06, 0x07, 0x02, 0x09});
  // 0x06 announces three sevens and two are taken. The third is dropped and does not show up in
  // the rest.
  const auto r = decode_exact_with_rest<Rle<std::uint32_t>>(runs, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->values, (std::vector<std::uint32_t>{7, 7}));
  EXPECT_EQ(hex(r->rest), "02 09");

  // Boolean: after the last length read.
  const Bytes flags = bytes({0x00, 0x02, 0x01, 0x7F});
  const auto b = decode_exact_with_rest<BoolRle>(flags, 2);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->values, (std::vector<bool>{true, true}));
  EXPECT_EQ(hex(b->rest), "01 7F");
}

// The outcome of reading a whole column of at most `Limit` values, or exactly `N` values.
template <class Column, std::uint64_t Limit>
std::expected<void, ColumnError> read_whole(const Bytes& b) {
  auto r = decode_column<Column>(b, Limit);
  if (!r) return std::unexpected(r.error());
  return {};
}
// The count is a template argument so that every column and count yields the same function
// signature, which lets the table of failures below hold plain pointers. The decoded values are
// discarded.
template <class Column, std::uint64_t N>
std::expected<void, ColumnError> read_exact(const Bytes& b) {
  auto r = decode_exact_with_rest<Column>(b, N);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Messages are compared in full, so spacing and backquotes count: the delta-of-delta text has "n
// (3)" where the run-length and boolean ones have "n(3)".
TEST(ColumnGolden, ReaderFailureTexts) {
  struct Case {
    const char* name;
    std::expected<void, ColumnError> (*read)(const Bytes&);
    Bytes input;
    std::string message;
  };
  // Oversized counts are rejected even when one value is asked for. An empty delta-of-delta input
  // fails for zero values too, because its tag byte is required, unlike an empty run-length
  // column. In the three-value case the input holds two values, and the padding bits must not pass
  // for a third. In the last case 0x80 0x80 0x80 0x80 0x10 is 16 * 2^28 = 2^32, one more than u32
  // can hold.
  const Case cases[] = {
      {"rle header 0", &read_whole<Rle<std::uint32_t>, 100>, bytes({0x00, 0x01}),
       "`Invalid count` during rle decoding"},
      {"delta rle header 0", &read_exact<DeltaRle<std::int32_t>, 1>, bytes({0x00}),
       "`Invalid count` during rle decoding"},
      {"run of 1,000,000,001", &read_exact<Rle<std::uint32_t>, 1>,
       // zigzag(1,000,000,001) = 2,000,000,002
       bytes({0x82, 0xA8, 0xD6, 0xB9, 0x07, 0x01}),
       "` decode Rle count is too large : 1000000001` during rle decoding"},
      {"literal of 1,000,000,001", &read_exact<Rle<std::uint32_t>, 1>,
       // zigzag(-1,000,000,001) = 2,000,000,001
       bytes({0x81, 0xA8, 0xD6, 0xB9, 0x07, 0x01}),
       "` decode Rle count is too large : 1000000001` during rle decoding"},
      {"bool run of 1,000,000,001", &read_exact<BoolRle, 1>, bytes({0x81, 0x94, 0xEB, 0xDC, 0x03}),
       "` decode Rle count is too large : 1000000001` during rle decoding"},
      {"rle too few", &read_exact<Rle<std::uint32_t>, 4>, bytes({0x06, 0x07}),
       "`The elements of decoder is less than n(4)` during rle decoding"},
      {"bool too few", &read_exact<BoolRle, 3>, bytes({0x02}),
       "`The elements of decoder is less than n(3)` during rle decoding"},
      {"delta of delta too few", &read_exact<DeltaOfDelta<>, 3>,
       bytes({0x01, 0x0A, 0x01, 0xA0, 0x00}),
       "`The elements of decoder is less than n (3)` during rle decoding"},
      {"delta of delta without bit count", &read_exact<DeltaOfDelta<>, 1>, bytes({0x01, 0x0A}),
       "`Invalid DeltaOfDelta input` during rle decoding"},
      {"delta of delta empty",
       &read_exact<DeltaOfDelta<>, 0>,
       {},
       "Scalar encoding error: Hit the end of buffer, expected more data"},
      {"delta of delta head tag 2", &read_exact<DeltaOfDelta<>, 1>, bytes({0x02, 0x0A, 0x00}),
       "Scalar encoding error: Found an Option discriminant that wasn't 0 or 1"},
      {"delta rle sum past u32", &read_whole<DeltaRle<std::uint32_t>, 10>,
       // differences 4294967295, 1
       bytes({0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0x1F, 0x02}),
       "`4294967296 cannot be safely converted from i128` during rle decoding"},
      {"delta rle negative into unsigned", &read_whole<DeltaRle<std::uint64_t>, 10>,
       bytes({0x01, 0x01}), "`-1 cannot be safely converted from i128` during rle decoding"},
      {"delta of delta head past u32", &read_exact<DeltaOfDelta<std::uint32_t>, 1>,
       bytes({0x01, 0x01, 0x00}), "`-1 cannot be safely converted from i128` during rle decoding"},
      {"rle value cut off", &read_whole<Rle<std::uint64_t>, 10>, bytes({0x05, 0x01, 0x02}),
       "Scalar encoding error: Hit the end of buffer, expected more data"},
      {"u32 value of six bytes", &read_whole<Rle<std::uint32_t>, 10>,
       bytes({0x02, 0x80, 0x80, 0x80, 0x80, 0x10}),
       "Scalar encoding error: Found a varint that is too long or too large for its type"},
  };
  for (const Case& c : cases) {
    const auto result = c.read(c.input);
    // Has to stop here on success, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

TEST(ColumnGolden, DeltaOfDeltaWriterOverflow) {
  DeltaOfDeltaEncoder step;
  ASSERT_TRUE(step.append(INT64_MIN).has_value());
  // The step 1 - INT64_MIN is 2^63 + 1, too large for 64 bits. Unlike the run-length deltas above,
  // this encoder reports that as an error.
  const auto too_far = step.append(1);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().message(), "`delta overflow 64 bits` during rle encoding");

  DeltaOfDeltaEncoder second;
  ASSERT_TRUE(second.append(0).has_value());
  // The previous step is 0, so the delta of delta is INT64_MAX as well and still fits.
  ASSERT_TRUE(second.append(INT64_MAX).has_value());  // step INT64_MAX
  const auto back = second.append(0);                 // step -INT64_MAX: dod leaves 64 bits
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message(), "`delta of delta overflow 64 bits` during rle encoding");
  // The failed value left nothing behind: the column holds 0 and INT64_MAX.
  const Bytes column = second.finish();
  const auto decoded = decode_exact_with_rest<DeltaOfDelta<>>(column, 2);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->values, (std::vector<std::int64_t>{0, INT64_MAX}));
  // A third value must not be readable, which shows that the rejected append added no code bits.
  EXPECT_FALSE(decode_exact_with_rest<DeltaOfDelta<>>(column, 3).has_value());
}

}  // namespace
}  // namespace vimo
