/*
 * Pins the byte layout of the header that starts a container record, and checks that writing and
 * reading agree on it. A header is the kind code, the depth as a variable-length integer, a flag
 * for the parent and, if set, the parent's id. The container's value follows at the offset the
 * reader returns. Malformed headers must come back as an error value.
 */
#include "vimo/state/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vimo {
namespace {

using ByteVec = std::vector<std::uint8_t>;

TEST(RecordHeaderTest, WritesTheFixedBytes) {
  struct Case {
    const char* name;
    ContainerType kind;
    std::uint64_t depth;
    std::optional<ContainerID> parent;
    ByteVec bytes;
  };
  // Kind codes and the type index inside a parent id are numbered differently: a map is 0x00 as a
  // kind but 0x01 at the end of a parent id. Depth 300 takes two bytes, low seven bits first: 300
  // = 2 * 128 + 44, giving 0xAC and 0x02.
  const std::vector<Case> cases = {
      {"root map", ContainerType::map(), 1, std::nullopt, {0x00, 0x01, 0x00}},
      {"root counter", ContainerType::counter(), 1, std::nullopt, {0x05, 0x01, 0x00}},
      {"child of a normal map",
       ContainerType::text(),
       2,
       ContainerID::normal(7, 3, ContainerType::map()),
       {0x02, 0x02, 0x01, 0x01, 0x07, 0x06, 0x01}},
      {"child of a root list",
       ContainerType::map(),
       2,
       ContainerID::new_root("l", ContainerType::list()),
       {0x00, 0x02, 0x01, 0x00, 0x01, 'l', 0x02}},
      {"unknown code 9", ContainerType::from_u8(9), 300, std::nullopt, {0x09, 0xAC, 0x02, 0x00}},
  };
  for (const Case& c : cases) {
    ByteVec out;
    write_record_header(out, c.kind, c.depth, c.parent);
    EXPECT_EQ(out, c.bytes) << c.name;
    const auto header = read_record_header(out);
    ASSERT_TRUE(header.has_value()) << c.name;
    EXPECT_EQ(header->kind, c.kind) << c.name;
    EXPECT_EQ(header->depth, c.depth) << c.name;
    EXPECT_EQ(header->parent, c.parent) << c.name;
    EXPECT_EQ(header->value_offset, out.size()) << c.name;
  }
}

TEST(RecordHeaderTest, ReadsKindCodesBeyondTheKnownOnes) {
  const ByteVec bytes = {200, 0x01, 0x00};
  const auto header = read_record_header(bytes);
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(header->kind.is_unknown());
  // The code is kept, so a record of an unknown kind can be written back unchanged.
  EXPECT_EQ(header->kind.to_u8(), 200);
}

TEST(RecordHeaderTest, RefusesMalformedHeaders) {
  // Most rows cut the header after one more field. The long depth has ten groups of seven bits
  // after the kind, more than 64 bits can hold.
  const std::vector<ByteVec> cases = {
      {},                                                                     // empty
      {0x00},                                                                 // no depth
      {0x00, 0x80},                                                           // depth cut short
      {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0},  // depth > 64 bits
      {0x00, 0x01},                                                           // no parent byte
      {0x00, 0x01, 0x02},                                                     // parent byte 2
      {0x00, 0x01, 0x01},                                                     // parent missing
      {0x00, 0x01, 0x01, 0x02, 0x07},                                         // bad variant
      {0x00, 0x01, 0x01, 0x01, 0x07, 0x06},                                   // no type index
  };
  for (const ByteVec& bytes : cases) {
    const auto header = read_record_header(bytes);
    ASSERT_FALSE(header.has_value()) << ::testing::PrintToString(bytes);
    EXPECT_EQ(header.error(), VimoError::decode("Decode container state failed"));
  }
}

}  // namespace
}  // namespace vimo
