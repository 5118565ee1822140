/*
 * Checks two byte encodings of one value type. The compact form stores map keys as indexes into a
 * shared table and builds container ids from numbers the reader is given, while the portable form
 * carries keys and ids in full. Golden cases pin the bytes in both directions, and later tests
 * feed corrupt, deeply nested and randomly damaged input. Both readers advance the span they are
 * handed, which lets a test see what was consumed. Compact failures are expected as a single
 * corruption error, portable ones as distinct codes.
 */
#include "vimo/core/value_forms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/hostile_input.h"

namespace vimo {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// A key's position here is its index in the compact bytes: b is written as 1. Reordering the table
// changes what the golden bytes mean.
const std::vector<InternalString> kKeys = {"a", "b", "a longer key"};

// The span that advances is local, so bytes left over go unnoticed here. Tests that care about the
// rest call read_compact_value themselves.
VimoResult<VimoValue> read_compact(const ByteVec& bytes, Counter counter = 0) {
  std::span<const std::uint8_t> input(bytes);
  return read_compact_value(input, kKeys, 7, counter);
}

ByteVec write_compact(const VimoValue& value) {
  ByteVec out;
  write_compact_value(out, value, [](std::string_view key) -> std::uint64_t {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (kKeys[i].as_str() == key) return i;
    }
    // The writer needs some index to go on, so 0 is returned after the test has been marked as
    // failed.
    ADD_FAILURE() << "key outside the table: " << key;
    return 0;
  });
  return out;
}

PortableResult<VimoValue> read_portable(const ByteVec& bytes) {
  std::span<const std::uint8_t> input(bytes);
  auto value = read_portable_value(input);
  // Leftover bytes are checked just for a successful read; a failure goes back to the caller,
  // which compares its code.
  if (value) {
    EXPECT_TRUE(input.empty()) << "bytes left over";
  }
  return value;
}

ByteVec write_portable(const VimoValue& value) {
  ByteVec out;
  write_portable_value(out, value);
  return out;
}

// Lists inside lists, `depth` levels, around an empty map.
VimoValue nested(std::size_t depth) {
  // The map counts as the first level, so a depth of 3 means two lists around it. Building in a
  // loop with moves keeps even very deep values off the call stack.
  VimoValue value = VimoValue::map({});
  for (std::size_t i = 1; i < depth; ++i) value = VimoValue::list({std::move(value)});
  return value;
}

// A value with every variant, for round trips and damage.
VimoValue sample() {
  // INT64_MIN needs the full ten bytes of a compact integer. Both map keys must be in kKeys, or
  // the compact writer cannot find their indexes.
  return VimoValue::list({
      VimoValue(),
      VimoValue::from_bool(true),
      VimoValue::from_bool(false),
      VimoValue::from_i64(-129),
      VimoValue::from_i64(INT64_MIN),
      VimoValue::from_double(-2.5),
      VimoValue::string(std::string("h\xC3\xA9llo")),
      VimoValue::binary({0, 1, 0xFF}),
      VimoValue::map({{"a", VimoValue::from_i64(1)},
                      {"a longer key", VimoValue::list({VimoValue::from_i64(2)})}}),
  });
}

TEST(CompactValue, Goldens) {
  struct Case {
    ByteVec bytes;
    VimoValue value;
  };
  // The first byte is the kind. Integers are signed LEB128: 0x80 gives seven zero bits and 0x7F
  // then gives -1 shifted by 7, which is -128. Doubles are big-endian. In the last row the byte 7
  // is the container type; the 7 inside the id comes from read_compact, with counter 0.
  const Case cases[] = {
      {{0x00}, VimoValue()},
      {{0x01}, VimoValue::from_bool(true)},
      {{0x02}, VimoValue::from_bool(false)},
      {{0x03, 0x7F}, VimoValue::from_i64(-1)},
      {{0x03, 0x80, 0x7F}, VimoValue::from_i64(-128)},
      {{0x04, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, VimoValue::from_double(1.0)},
      {{0x05, 0x02, 'h', 'i'}, VimoValue::string(std::string("hi"))},
      {{0x06, 0x01, 0x09}, VimoValue::binary({9})},
      {{0x08, 0x01, 0x01, 0x00}, VimoValue::map({{"b", VimoValue()}})},
      {{0x09, 0x07}, VimoValue::container(ContainerID::normal(7, 0, ContainerType::from_u8(7)))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_compact(c.bytes), c.value) << c.bytes.size();
    EXPECT_EQ(write_compact(c.value), c.bytes);
  }
  // Nine continuation bytes fill bits 0 to 62 with zeros, and the final 0x7F sets bit 63 and the
  // sign, which gives INT64_MIN.
  ByteVec ten(9, 0x80);
  ten.push_back(0x7F);
  EXPECT_EQ(read_compact([&] {
              ByteVec b{0x03};
              b.insert(b.end(), ten.begin(), ten.end());
              return b;
            }()),
            VimoValue::from_i64(INT64_MIN));
}

TEST(CompactValue, ContainerCountersFollowTheirItems) {
  const ByteVec three = {0x07, 0x03, 0x09, 0x00, 0x09, 0x00, 0x09, 0x00};
  const auto at = [](Counter c) {
    return VimoValue::container(ContainerID::normal(7, c, ContainerType::map()));
  };
  // Item i takes the starting counter plus i.
  EXPECT_EQ(read_compact(three, 10), VimoValue::list({at(10), at(11), at(12)}));
  // Adding the item index must stop at INT32_MAX rather than overflow.
  EXPECT_EQ(read_compact(three, INT32_MAX),
            VimoValue::list({at(INT32_MAX), at(INT32_MAX), at(INT32_MAX)}));
  // Everything inside item 1 takes item 1's counter; map entries take the op's.
  const ByteVec inner = {0x07, 0x02, 0x00, 0x07, 0x02, 0x09, 0x00, 0x09, 0x00};
  // Item 0 is a null yet still uses up counter 10, so the list at item 1 gets 11 and both
  // containers inside it share that.
  EXPECT_EQ(read_compact(inner, 10),
            VimoValue::list({VimoValue(), VimoValue::list({at(11), at(11)})}));
  const ByteVec map = {0x08, 0x02, 0x00, 0x09, 0x00, 0x01, 0x09, 0x00};
  EXPECT_EQ(read_compact(map, 10), VimoValue::map({{"a", at(10)}, {"b", at(10)}}));
}

TEST(CompactValue, DuplicateKeysKeepTheLaterValue) {
  // Both entries use key index 0, first with true and then with false; the repeat is accepted, not
  // treated as corruption.
  EXPECT_EQ(read_compact({0x08, 0x02, 0x00, 0x01, 0x00, 0x02}),
            VimoValue::map({{"a", VimoValue::from_bool(false)}}));
}

TEST(CompactValue, CorruptInputs) {
  // Nine bytes supply 63 zero bits and the tenth sets bit 63 with a positive sign. That is 2^63,
  // one more than INT64_MAX.
  ByteVec sleb_overflow = {0x03};
  sleb_overflow.insert(sleb_overflow.end(), 9, 0x80);
  sleb_overflow.push_back(0x01);
  const ByteVec bad[] = {
      {},
      {0x0A},                                // kind 10
      {0x03, 0x80},                          // integer cut short
      sleb_overflow,                         // over 64 bits
      {0x04, 0x3F, 0xF0, 0, 0, 0, 0, 0},     // a double of 7 bytes
      {0x05, 0x02, 0xC3, 0x28},              // not UTF-8
      {0x05, 0x03, 'h', 'i'},                // shorter than its length
      {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},  // a length far past the input
      {0x07, 0x81, 0x80, 0x80, 0x80, 0x01},  // 268,435,457 items
      {0x08, 0x01, 0x03, 0x00},              // key index = the table's length
      {0x09},                                // container without its type
      {0x07, 0x02, 0x00},                    // one item short
  };
  for (const auto& bytes : bad) {
    const auto value = read_compact(bytes);
    // This must stop the test on an unexpected value, because error() may be called just when
    // there is none.
    ASSERT_FALSE(value) << bytes.size();
    EXPECT_TRUE(value.error().is<err::DecodeDataCorruptionError>());
  }
}

TEST(CompactValue, RoundTripsAndLeavesTheRest) {
  ByteVec bytes = write_compact(sample());
  // The extra byte stands for data that follows the value. The reader must stop before it and
  // leave the span with exactly that byte.
  bytes.push_back(0xEE);
  std::span<const std::uint8_t> input(bytes);
  EXPECT_EQ(read_compact_value(input, kKeys, 7, 0), sample());
  EXPECT_EQ(input.size(), 1u);
}

TEST(ValueForms, NestingBeyondTheLimitIsCorrupt) {
  // The limit itself is still accepted and one level more is refused, the same in both forms. The
  // writers do encode the deeper value, which is how the readers get to see it.
  const VimoValue deepest = nested(kMaxValueDepth);
  const VimoValue too_deep = nested(kMaxValueDepth + 1);
  EXPECT_EQ(read_compact(write_compact(deepest)), deepest);
  EXPECT_EQ(read_portable(write_portable(deepest)), deepest);
  const auto compact = read_compact(write_compact(too_deep));
  ASSERT_FALSE(compact);
  EXPECT_TRUE(compact.error().is<err::DecodeDataCorruptionError>());
  EXPECT_EQ(read_portable(write_portable(too_deep)).error(), PortableValueError::too_deep);
  // Deep input far beyond the limit is refused at the limit, not after a million frames.
  const ByteVec million(2'000'000, 0x07);
  EXPECT_FALSE(read_compact(million));
  // A value nested 100,000 deep, in both forms: refused quickly, and writing and destroying it
  // needs no deep stack either.
  const VimoValue hundred_thousand = nested(100'000);
  // The clock starts once the value is built, so the one-second bound covers writing and reading
  // in both forms.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_compact(write_compact(hundred_thousand)));
  EXPECT_EQ(read_portable(write_portable(hundred_thousand)).error(), PortableValueError::too_deep);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(PortableValue, Goldens) {
  struct Case {
    ByteVec bytes;
    VimoValue value;
  };
  // Kind numbers differ from the compact form, doubles are little-endian and integers are zigzag
  // varints: 1 is -1 and 2 is 1. A container holds its whole id: 0x24 is 36, and 3 decodes to
  // counter -2. Container types are numbered differently too, as map is 1 here but 0 in the
  // compact form.
  const Case cases[] = {
      {{0x00}, VimoValue()},
      {{0x01, 0x01}, VimoValue::from_bool(true)},
      {{0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, VimoValue::from_double(1.0)},
      {{0x03, 0x01}, VimoValue::from_i64(-1)},
      {{0x03, 0x02}, VimoValue::from_i64(1)},
      {{0x04, 0x02, 'h', 'i'}, VimoValue::string(std::string("hi"))},
      {{0x05, 0x01, 0x00}, VimoValue::list({VimoValue()})},
      {{0x06, 0x01, 0x01, 'k', 0x00}, VimoValue::map({{"k", VimoValue()}})},
      {{0x07, 0x00, 0x05, 't', 'i', 't', 'l', 'e', 0x00},
       VimoValue::container(ContainerID::new_root("title", ContainerType::text()))},
      {{0x07, 0x01, 0x24, 0x03, 0x01},
       VimoValue::container(ContainerID::normal(36, -2, ContainerType::map()))},
      {{0x08, 0x02, 0x01, 0x02}, VimoValue::binary({1, 2})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_portable(c.bytes), c.value) << c.bytes.size();
    EXPECT_EQ(write_portable(c.value), c.bytes);
  }
}

TEST(PortableValue, Failures) {
  using enum PortableValueError;
  // The ten-byte integer ends in 0x02, which would set bit 64. In the variant index, 0x10 shifted
  // by 28 is 2^32, just past 32 bits. The list claims 4,294,967,295 items but has bytes for one,
  // so it must fail by running out of input.
  const std::pair<ByteVec, PortableValueError> cases[] = {
      {{0x09}, unknown_variant},
      {{0x01, 0x02}, invalid_bool},
      {{0x02, 0, 0, 0, 0, 0, 0, 0xF0}, unexpected_end},
      {{0x04, 0x02, 0xC3, 0x28}, invalid_utf8},
      {{0x04, 0x03, 'h', 'i'}, unexpected_end},
      {{0x03, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, malformed_varint},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, malformed_varint},  // variant index past 32 bits
      {{0x07, 0x02, 0x00}, unknown_variant},               // container id variant 2
      {{0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, unexpected_end},
      {{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, unexpected_end},
      {{}, unexpected_end},
  };
  for (const auto& [bytes, failure] : cases) {
    const auto value = read_portable(bytes);
    ASSERT_FALSE(value) << bytes.size();
    EXPECT_EQ(value.error(), failure) << bytes.size();
  }
}

TEST(PortableValue, StateHelpersRoundTrip) {
  const VimoList list = *sample().as_list();
  ByteVec bytes;
  write_portable_list(bytes, list);
  std::span<const std::uint8_t> input(bytes);
  EXPECT_EQ(VimoValue::list(*read_portable_list(input)), sample());

  // These keys are not in kKeys, which does not matter because portable maps write their keys as
  // text.
  const VimoMap map = {{"x", sample()}, {"y", VimoValue()}};
  bytes.clear();
  write_portable_map(bytes, map);
  // The span must be pointed at the vector again after each rewrite, since the size has changed
  // and the storage may have moved.
  input = bytes;
  EXPECT_EQ(VimoValue::map(*read_portable_map(input)), VimoValue::map(map));

  bytes.clear();
  write_portable_string(bytes, "text");
  input = bytes;
  EXPECT_EQ(read_portable_string(input), "text");
  EXPECT_TRUE(input.empty());
}

TEST(ValueForms, HostileBytesGiveAValueOrAnError) {
  const ByteVec compact = write_compact(sample());
  const ByteVec portable = write_portable(sample());
  int decoded = 0;
  const auto check_compact = [&](std::span<const std::uint8_t> bytes) {
    // Reading moves this copy, so the original span still has the full size to compare with when a
    // read fails.
    std::span<const std::uint8_t> input = bytes;
    const auto value = read_compact_value(input, kKeys, 7, 0);
    if (!value) {
      EXPECT_TRUE(value.error().is<err::DecodeDataCorruptionError>());
      EXPECT_EQ(input.size(), bytes.size()) << "a failed read moved the cursor";
      return;
    }
    ++decoded;
    // Whatever is read writes back and reads back the same.
    EXPECT_EQ(read_compact(write_compact(*value)), *value);
  };
  const auto check_portable = [&](std::span<const std::uint8_t> bytes) {
    std::span<const std::uint8_t> input = bytes;
    const auto value = read_portable_value(input);
    // Damaged bytes may fail with any code; what matters is that a value which does decode
    // survives another write and read.
    if (!value) return;
    ++decoded;
    const ByteVec again = write_portable(*value);
    std::span<const std::uint8_t> reread(again);
    EXPECT_EQ(read_portable_value(reread), *value);
  };
  // A shortened input must fail because the outer list still promises nine items. The lambda takes
  // its span by value, so the reader can advance it freely.
  tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(compact), [&](auto cut) {
    EXPECT_FALSE(read_compact_value(cut, kKeys, 7, 0));
  });
  tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(portable),
                                      [&](auto cut) { EXPECT_FALSE(read_portable_value(cut)); });
  tavlo::testing::Damage damage;
  damage.edits.push_back(tavlo::testing::Edit::splice);
  damage.edits.push_back(tavlo::testing::Edit::flip_bit);
  tavlo::testing::for_each_mutation(compact, 5000, damage, 3,
                                    [&](const ByteVec& d) { check_compact(d); });
  tavlo::testing::for_each_mutation(portable, 5000, damage, 4,
                                    [&](const ByteVec& d) { check_portable(d); });
  // If no damaged input had decoded, the write-back comparisons would not have run and the test
  // would prove little.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace vimo
