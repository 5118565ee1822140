/*
 * Checks the byte, text and debug forms of container ids and types, and the rule for root names. A
 * normal id takes 13 bytes for type, peer and counter; a root has a type byte with the top bit
 * set, a variable-length name length and the name. Golden bytes fix this layout, malformed ones
 * must give one error, and damaged ones must either be refused or survive a round trip.
 * try_from_bytes returns its error, while from_bytes throws.
 */
#include "vimo/core/container_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hostile_input.h"
#include "vimo/core/errors.h"
#include "vimo/core/fault.h"

namespace vimo {
namespace {

using ByteVec = std::vector<std::uint8_t>;

TEST(ContainerType, CodesIndexesAndNames) {
  // A type has two numberings that disagree: text has code 2 but declaration index 0. Mixing them
  // up would turn one type into another, so both are checked in both directions. The unknown code
  // 9 keeps its number in either.
  struct Case {
    ContainerType type;
    std::uint8_t code, index;
    std::string name;
  };
  const Case cases[] = {
      {ContainerType::text(), 2, 0, "Text"},
      {ContainerType::map(), 0, 1, "Map"},
      {ContainerType::list(), 1, 2, "List"},
      {ContainerType::movable_list(), 4, 3, "MovableList"},
      {ContainerType::tree(), 3, 4, "Tree"},
      {ContainerType::counter(), 5, 5, "Counter"},
      {ContainerType::from_u8(9), 9, 9, "Unknown(9)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.to_u8(), c.code) << c.name;
    EXPECT_EQ(c.type.declaration_index(), c.index) << c.name;
    EXPECT_EQ(c.type.to_string(), c.name);
    EXPECT_EQ(ContainerType::from_u8(c.code), c.type);
    EXPECT_EQ(ContainerType::from_declaration_index(c.index), c.type);
  }
}

TEST(ContainerId, GoldenForms) {
  struct Case {
    ContainerID id;
    ByteVec bytes;
    std::string text, debug;
  };
  // Peer and counter are little-endian, so counter -2 is FE FF FF FF. A root adds 0x80 to the type
  // code, which turns 9 into 0x89. The text form puts the counter before the peer, while normal()
  // takes the peer first.
  const Case cases[] = {
      {ContainerID::normal(1, 2, ContainerType::text()),
       {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0},
       "cid:2@1:Text",
       "Normal(Text 2@1)"},
      {ContainerID::new_root("notes", ContainerType::map()),
       {0x80, 0x05, 0x6E, 0x6F, 0x74, 0x65, 0x73},
       "cid:root-notes:Map",
       "Root(\"notes\" Map)"},
      {ContainerID::normal(0xFFFF'FFFF'FFFF'FFFEull, -2, ContainerType::from_u8(9)),
       {0x09, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF},
       "cid:-2@18446744073709551614:Unknown(9)",
       "Normal(Unknown(9) -2@18446744073709551614)"},
      {ContainerID::new_root("ab", ContainerType::from_u8(9)),
       {0x89, 0x02, 'a', 'b'},
       "cid:root-ab:Unknown(9)",
       "Root(\"ab\" Unknown(9))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_bytes(), c.bytes) << c.text;
    EXPECT_EQ(c.id.to_string(), c.text);
    EXPECT_EQ(c.id.debug_string(), c.debug);
    EXPECT_EQ(ContainerID::try_from_bytes(c.bytes), c.id) << c.text;
  }
  const std::vector<ContainerID> list = {cases[0].id, cases[1].id};
  EXPECT_EQ(debug_string(list), "[Normal(Text 2@1), Root(\"notes\" Map)]");
}

TEST(ContainerId, LongNamesCarryLongerLengths) {
  const std::string name(200, 'n');
  const auto id = ContainerID::new_root(name, ContainerType::list());
  const ByteVec bytes = id.to_bytes();
  // One type byte, two length bytes and 200 of name make 203. The length is written seven bits at
  // a time, lowest first: 200 is 72 + 128, so 0x48 with the continuation bit gives 0xC8, then 1.
  ASSERT_EQ(bytes.size(), 203u);
  EXPECT_EQ(bytes[1], 0xC8);
  EXPECT_EQ(bytes[2], 0x01);
  EXPECT_EQ(ContainerID::try_from_bytes(bytes), id);
  EXPECT_EQ(ContainerID::from_bytes(bytes).name().as_str(), name);
}

TEST(ContainerId, MalformedBytesAreOneDecodeError) {
  // This root is 1 + 1 + 11 = 13 bytes long, the size of a normal id, so the top bit of the first
  // byte must decide the form, not the size.
  ByteVec thirteen_root = {0x80, 0x0B};
  thirteen_root.insert(thirteen_root.end(), 11, 'x');
  ASSERT_EQ(thirteen_root.size(), 13u);
  EXPECT_TRUE(ContainerID::try_from_bytes(thirteen_root)->is_root());

  // The zero-filled entries are one byte short and one byte long for a normal id. A root's length
  // must match its name exactly, so leftover bytes fail just as missing ones do.
  const ByteVec bad[] = {
      {},
      ByteVec(12, 0),
      ByteVec(14, 0),
      {0x80},
      {0x80, 0x04, 'a', 'b', 'c', 'd', 'e'},  // length says 4, 5 follow
      {0x80, 0x06, 'a', 'b', 'c', 'd', 'e'},  // length says 6, 5 follow
      {0x80, 0x02, 0xC3, 0x28},               // not UTF-8
      {0x80, 0x85},                           // length cut short
      {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},  // over 64 bits
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00},  // an 11th byte
  };
  for (const auto& bytes : bad) {
    const auto id = ContainerID::try_from_bytes(bytes);
    ASSERT_FALSE(id) << bytes.size();
    EXPECT_EQ(id.error().message(), "Decode error: (Decode container id failed)");
    EXPECT_TRUE(id.error().is<err::DecodeError>());
    EXPECT_THROW(ContainerID::from_bytes(bytes), InternalFault);
  }
}

TEST(ContainerId, HostileBytesGiveAnIdOrAnError) {
  // A normal id, a root with a two-byte length and a root with a non-ASCII name let the damage
  // reach different parts of the decoder.
  const ByteVec valid[] = {
      ContainerID::normal(1, 2, ContainerType::text()).to_bytes(),
      ContainerID::new_root(std::string(150, 'r'), ContainerType::map()).to_bytes(),
      ContainerID::new_root("n\xC3\xA9", ContainerType::counter()).to_bytes(),
  };
  int decoded = 0;
  const auto check = [&](std::span<const std::uint8_t> bytes) {
    const auto id = ContainerID::try_from_bytes(bytes);
    if (!id) return;
    ++decoded;
    // Whatever decodes writes back the same bytes and reads back the same id.
    const ByteVec again = id->to_bytes();
    EXPECT_EQ(ContainerID::try_from_bytes(again), *id);
  };
  for (const auto& bytes : valid) {
    tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(bytes), check);
    tavlo::testing::for_each_mutation(bytes, 2000, {}, 17,
                                      [&](const ByteVec& damaged) { check(damaged); });
  }
  // Refused input returns early from check, so without this the test could pass with no round trip
  // made.
  EXPECT_GT(decoded, 0);
}

TEST(ContainerId, EqualityAndOrder) {
  const auto a = ContainerID::new_root("a", ContainerType::map());
  EXPECT_EQ(a, ContainerID::new_root("a", ContainerType::map()));
  EXPECT_NE(a, ContainerID::new_root("a", ContainerType::list()));
  EXPECT_NE(ContainerID::normal(1, 2, ContainerType::from_u8(7)),
            ContainerID::normal(1, 2, ContainerType::from_u8(8)));
  // Roots sort before normal ids, here even before one with peer 0 and counter 0.
  EXPECT_LT(a, ContainerID::normal(0, 0, ContainerType::map()));
  EXPECT_EQ(std::hash<ContainerID>()(ContainerID::new_root("a long name", ContainerType::map())),
            std::hash<ContainerID>()(ContainerID::new_root("a long name", ContainerType::map())));
}

TEST(RootNames, Validity) {
  EXPECT_TRUE(is_valid_root_name("notes"));
  EXPECT_TRUE(is_valid_root_name("\xF0\x9F\xA4\x9D"));  // the handshake alone, no colon
  EXPECT_FALSE(is_valid_root_name(""));
  EXPECT_FALSE(is_valid_root_name("a/b"));
  // The explicit length keeps the NUL inside the view, which would otherwise end after the a.
  EXPECT_FALSE(is_valid_root_name(std::string_view("a\0b", 3)));
  EXPECT_FALSE(is_valid_root_name("\xF0\x9F\xA4\x9D:x"));
}

}  // namespace
}  // namespace vimo
