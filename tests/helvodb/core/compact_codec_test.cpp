// The compact binary encoding: golden bytes of its integers, floats and texts, the widths a
// reader refuses, and the vector-list shapes.

#include "helvodb/core/compact_codec.h"

#include <gtest/gtest.h>

#include <limits>

#include "helvodb/storage/storage_helpers.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"

namespace helvodb {
namespace {

using testing::hex;

// Takes ints because a braced 0xFF would be a narrowing error where char is signed; the cast keeps
// the low eight bits.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(CompactCodecTest, GoldenIntegers) {
  struct U {
    std::uint64_t value;
    const char* hex;
  };
  // Seven bits go into each byte, lowest first, and the top bit says that more follow. For 300 the
  // low seven bits are 2C, written as AC with the flag, and the rest is 02. Nine bytes carry 63
  // bits, so 1 << 63 needs a tenth.
  for (const U& c : {U{0, "00"}, U{127, "7F"}, U{128, "80 01"}, U{300, "AC 02"},
                     U{1ULL << 63, "80 80 80 80 80 80 80 80 80 01"},
                     U{UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"}}) {
    std::string out;
    write_varint_u64(out, c.value);
    EXPECT_EQ(hex(out), c.hex);
    CompactReader r(out);
    std::uint64_t back = 0;
    ASSERT_TRUE(r.u64(back));
    EXPECT_EQ(back, c.value);
  }
  struct I {
    std::int64_t value;
    const char* hex;
  };
  // Signed values are interleaved so that small magnitudes stay short: -1 becomes 1, 1 becomes 2,
  // and 64 becomes 128, hence 80 01. The minimum maps to the largest unsigned value.
  for (const I& c :
       {I{-1, "01"}, I{1, "02"}, I{0, "00"}, I{64, "80 01"},
        I{std::numeric_limits<std::int64_t>::min(), "FF FF FF FF FF FF FF FF FF 01"}}) {
    std::string out;
    write_varint_i64(out, c.value);
    EXPECT_EQ(hex(out), c.hex);
    CompactReader r(out);
    std::int64_t back = 0;
    ASSERT_TRUE(r.i64(back));
    EXPECT_EQ(back, c.value);
  }
  std::string text;
  write_bytes(text, "abc");
  EXPECT_EQ(hex(text), "03 61 62 63");
  std::string f;
  write_f64(f, 1.0);
  // The bits of 1.0 are 3FF0000000000000, written lowest byte first.
  EXPECT_EQ(hex(f), "00 00 00 00 00 00 F0 3F");
}

TEST(CompactCodecTest, RefusesOverlongAndShortInput) {
  struct Case {
    std::string bytes;
    bool u32;  // read as u32, else u64
    DecodeFailure failure;
  };
  // Four bytes hold 28 bits, so the 10 in a fifth byte would set bit 32, and the 02 in a tenth
  // byte would set bit 64. A flag that still promises more after the last allowed byte is too long
  // as well, whereas 80 80 simply runs out of input.
  const Case cases[] = {
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), true, DecodeFailure::varint_too_long},
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01}), true, DecodeFailure::varint_too_long},
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), false,
       DecodeFailure::varint_too_long},
      {bytes_of({0x80, 0x80}), false, DecodeFailure::input_ended},
      {"", true, DecodeFailure::input_ended},
  };
  for (const Case& c : cases) {
    CompactReader r(c.bytes);
    std::uint32_t a = 0;
    std::uint64_t b = 0;
    EXPECT_FALSE(c.u32 ? r.u32(a) : r.u64(b)) << hex(c.bytes);
    EXPECT_EQ(r.error().kind, c.failure) << hex(c.bytes);
  }
  // The largest value that fits: 0F in the fifth byte fills bits 28 to 31, one step below the
  // refused 10.
  const std::string widest = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  CompactReader ok(widest);
  std::uint32_t max = 0;
  EXPECT_TRUE(ok.u32(max));
  EXPECT_EQ(max, UINT32_MAX);

  const std::string two = bytes_of({2});
  CompactReader marker(two);
  bool b = false;
  EXPECT_FALSE(marker.boolean(b));
  EXPECT_EQ(marker.error().kind, DecodeFailure::invalid_marker);
  // The length 2 is correct, but C3 opens a two-byte character and 28 cannot continue it.
  std::string bad_text = bytes_of({2, 0xC3, 0x28});
  CompactReader utf8(bad_text);
  std::string t;
  EXPECT_FALSE(utf8.text(t));
  EXPECT_EQ(utf8.error().kind, DecodeFailure::invalid_utf8);
}

TEST(CompactCodecTest, VectorListsRoundTripAndRefuseDamage) {
  // Covers an id wider than 32 bits and an empty vector next to an ordinary entry.
  std::vector<std::pair<std::uint64_t, std::vector<float>>> list = {{7, {1.5f, -2}},
                                                                    {1ULL << 40, {}}};
  std::string out;
  write_id_vector_list(out, list);
  CompactReader r(out);
  std::vector<std::pair<std::uint64_t, std::vector<float>>> back;
  ASSERT_TRUE(decode_id_vector_list(r, back));
  EXPECT_EQ(back, list);
  EXPECT_EQ(r.remaining(), 0u);

  const bool counting = tavlo::testing::allocation_counting_works();
  tavlo::testing::for_each_truncation(std::string_view(out), [&](std::string_view cut) {
    CompactReader damaged(cut);
    std::vector<std::pair<std::uint64_t, std::vector<float>>> v;
    EXPECT_FALSE(decode_id_vector_list(damaged, v));
  });
  // A declared count far beyond the input reserves nothing.
  std::string huge;
  // The prefix promises 2^40 floats, about 4 TiB, while the 16 bytes after it hold just four.
  write_length_prefix(huge, 1ULL << 40);
  huge += std::string(16, '\0');
  // Reset after the input is built, so that its own allocations are not measured.
  tavlo::testing::reset_largest_allocation();
  CompactReader h(huge);
  std::vector<float> floats;
  EXPECT_FALSE(decode_f32_list(h, floats));
  // The bound is checked only where allocation counting works; the refusal above is checked
  // everywhere.
  if (counting) {
    EXPECT_LE(tavlo::testing::largest_allocation(), huge.size() + 256);  // + the error's text
  }
}

}  // namespace
}  // namespace helvodb
