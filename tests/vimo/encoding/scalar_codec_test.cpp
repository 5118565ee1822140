// The integer and scalar forms under every column: exact bytes, the width limits that make a
// varint malformed, and round trips at the edges of each width.

#include "vimo/encoding/scalar_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "column_test_bytes.h"

namespace vimo {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::hex;

// Each byte carries 7 bits, lowest first, with the top bit set on all but the last. For 300 the
// low bits are 44, giving 0x2C | 0x80 = 0xAC, and 300 >> 7 = 2 follows.
TEST(ScalarCodec, Leb128Bytes) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {UINT32_MAX, "FF FF FF FF 0F"},
      {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_uleb128(out, c.value);
    EXPECT_EQ(hex(out), c.hex);
    ByteCursor in(out);
    EXPECT_EQ(in.read_uleb64(), c.value);
    EXPECT_TRUE(in.at_end());
  }
}

// The values are listed in code order, so the index is the expected code: -1 gives 1, 1 gives 2,
// -2 gives 3. The casts choose the overload for each width.
TEST(ScalarCodec, ZigzagMapsSmallSignedValuesAlikeInEveryWidth) {
  const std::int64_t values[] = {0, -1, 1, -2, 2};
  for (std::uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(zigzag_encode(static_cast<std::int32_t>(values[i])), i);
    EXPECT_EQ(zigzag_encode(values[i]), i);
    EXPECT_EQ(zigzag_encode(static_cast<__int128>(values[i])), i);
  }
  // The most negative value takes the largest code, so no code of the width is left over.
  EXPECT_EQ(zigzag_encode(std::int32_t{INT32_MIN}), UINT32_MAX);
  EXPECT_EQ(zigzag_decode(std::uint64_t{UINT64_MAX}), INT64_MIN);
  EXPECT_EQ(zigzag_decode(zigzag_encode(kInt128Min)), kInt128Min);
  EXPECT_EQ(zigzag_decode(zigzag_encode(kInt128Max)), kInt128Max);
}

TEST(ScalarCodec, VarintsLongerOrLargerThanTheirWidthAreMalformed) {
  struct Case {
    Bytes input;
    int width;  // 32, 64 or 128
    bool valid;
  };
  // The limit lies in the last byte. Four bytes give 28 of 32 bits, so the fifth may be at most
  // 0x0F; nine give 63 of 64, leaving 0x01; eighteen give 126 of 128, leaving 0x03. An extra byte
  // is refused even when it adds only zero bits.
  const Case cases[] = {
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 32, true},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), 32, false},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 32, false},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 64, true},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), 64, false},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 64, false},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0xFF, 0xFF, 0xFF, 0xFF, 0x03}),
       128, true},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0xFF, 0xFF, 0xFF, 0xFF, 0x04}),
       128, false},
  };
  for (const Case& c : cases) {
    ByteCursor in(c.input);
    ScalarError error{};
    bool ok = false;
    if (c.width == 32) {
      auto r = in.read_uleb32();
      ok = r.has_value();
      if (!ok) error = r.error();
    } else if (c.width == 64) {
      auto r = in.read_uleb64();
      ok = r.has_value();
      if (!ok) error = r.error();
    } else {
      auto r = in.read_uleb128();
      ok = r.has_value();
      if (!ok) error = r.error();
    }
    EXPECT_EQ(ok, c.valid) << hex(c.input);
    if (!c.valid) {
      EXPECT_EQ(error, ScalarError::malformed_varint) << hex(c.input);
    }
  }
  // Cut short: input ended, whatever the width.
  const Bytes cut_bytes = bytes({0x80, 0x80});
  // Both bytes announce another one, and two bytes are still within the width, so the fault is the
  // missing input and not the varint's form.
  ByteCursor cut(cut_bytes);
  EXPECT_EQ(cut.read_uleb64().error(), ScalarError::input_ended);
}

TEST(ScalarCodec, Sleb128) {
  struct Case {
    std::int64_t value;
    const char* hex;
  };
  // Bit 6 of the last byte is the sign. 64 therefore needs a second byte, since 0x40 alone reads
  // as -64, and -65 becomes 0xBF 0x7F, where the second byte only extends the sign.
  const Case cases[] = {
      {0, "00"},
      {63, "3F"},
      {64, "C0 00"},
      {-1, "7F"},
      {-64, "40"},
      {-65, "BF 7F"},
      {INT64_MAX, "FF FF FF FF FF FF FF FF FF 00"},
      {INT64_MIN, "80 80 80 80 80 80 80 80 80 7F"},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_sleb128(out, c.value);
    EXPECT_EQ(hex(out), c.hex);
    ByteCursor in(out);
    EXPECT_EQ(in.read_sleb64(), c.value);
    EXPECT_TRUE(in.at_end());
  }
  // The 10th byte holds bit 63 alone: only 0x00 and 0x7F are allowed there.
  for (int last : {0x01, 0x40, 0x7E, 0x80}) {
    // Nine bytes fill bits 0 to 62. 0x01 and 0x40 set only one of bit 63 and the sign, 0x7E leaves
    // bit 63 clear under a set sign, and 0x80 asks for an 11th byte, which counts as malformed
    // although the input also ends there.
    const Bytes in_bytes = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, last});
    ByteCursor in(in_bytes);
    EXPECT_EQ(in.read_sleb64().error(), ScalarError::malformed_varint) << last;
  }
}

TEST(ScalarCodec, RandomRoundTripsAtEveryWidth) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    // Values of every bit length, not only large ones.
    const unsigned shift = static_cast<unsigned>(random() % 64);
    // The shift stays within 0 to 63; shifting a 64-bit value by 64 would be undefined.
    const std::uint64_t u = random() >> shift;
    const auto s = static_cast<std::int64_t>(random()) >> shift;
    // Moving `s` up by 60 bits yields values well beyond 64 bits that still fit 128, with the sign
    // kept.
    const __int128 wide = (static_cast<__int128>(s) << 60) ^ static_cast<__int128>(u);
    Bytes out;
    write_uleb128(out, u);
    write_zigzag(out, s);
    write_zigzag(out, static_cast<std::int32_t>(s));
    write_sleb128(out, s);
    write_zigzag(out, wide);
    // The bytes carry no marks between values, so the reads must follow the order of the writes.
    // The int32 check repeats the cast used for writing, since only the low 32 bits of `s` were
    // stored.
    ByteCursor in(out);
    EXPECT_EQ(in.read_uleb64(), u);
    EXPECT_EQ(in.read_zigzag64(), s);
    EXPECT_EQ(in.read_zigzag32(), static_cast<std::int32_t>(s));
    EXPECT_EQ(in.read_sleb64(), s);
    const auto back = in.read_zigzag128();
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == wide);
    EXPECT_TRUE(in.at_end());
  }
}

TEST(ScalarCodec, TaggedAndCountedForms) {
  // Read in one pass: 0x01 is true, 0x02 a bad bool, 0x00 an absent option, 0x02 a bad option tag,
  // then "ab" with length 2, then two bytes that are not UTF-8. The later reads line up only
  // because a refused tag byte is consumed.
  const Bytes in_bytes = bytes({0x01, 0x02, 0x00, 0x02, 0x02, 0x61, 0x62, 0x02, 0xC3, 0x28});
  ByteCursor in(in_bytes);
  EXPECT_EQ(in.read_bool(), true);
  EXPECT_EQ(in.read_bool().error(), ScalarError::bad_bool);
  EXPECT_EQ(in.read_option_tag(), false);
  EXPECT_EQ(in.read_option_tag().error(), ScalarError::bad_option);
  EXPECT_EQ(in.read_text(), "ab");
  EXPECT_EQ(in.read_text().error(), ScalarError::bad_utf8);

  // A count the remaining bytes cannot hold is refused before anything is read.
  const Bytes big_bytes = bytes({0x80, 0x80, 0x80, 0x80, 0x01, 0x00, 0x00, 0x00});
  ByteCursor big(big_bytes);  // 2^28, 3 bytes
  EXPECT_EQ(big.read_count().error(), ScalarError::input_ended);
  const Bytes fits_bytes = bytes({0x03, 0x00, 0x00, 0x00});
  ByteCursor fits(fits_bytes);
  // Three items of at least one byte fit the three bytes left exactly.
  EXPECT_EQ(fits.read_count(), 3u);
  const Bytes wide_bytes = bytes({0x02, 0x00, 0x00, 0x00});
  ByteCursor wide(wide_bytes);
  // The argument is the least size of an item: 2 items of 2 bytes need 4, and 3 are left.
  EXPECT_EQ(wide.read_count(2).error(), ScalarError::input_ended);
  const Bytes string_past_end_bytes = bytes({0x05, 0x61});
  ByteCursor string_past_end(string_past_end_bytes);
  EXPECT_EQ(string_past_end.read_byte_string().error(), ScalarError::input_ended);
}

TEST(ScalarCodec, Int128Text) {
  EXPECT_EQ(int128_to_string(0), "0");
  EXPECT_EQ(int128_to_string(-42), "-42");
  EXPECT_EQ(int128_to_string(kInt128Max), "170141183460469231731687303715884105727");
  // The magnitude of the minimum is one more than the maximum, so it cannot be negated within a
  // signed 128-bit integer before its digits are taken.
  EXPECT_EQ(int128_to_string(kInt128Min), "-170141183460469231731687303715884105728");
}

}  // namespace
}  // namespace vimo
