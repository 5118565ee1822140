// Registers number values in order of first registration; container references and value-kind
// bytes decode every input to a value or DecodeDataCorruptionError.

#include "vimo/encoding/registers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vimo {
namespace {

// The second 7 answers its old position and uses up no number, so 9 gets 2 and not 3. Looking up a
// value never registered gives null, which is why the pointer is asserted before it is read.
TEST(ValueRegister, PositionsFollowFirstRegistration) {
  PeerRegister peers;
  std::vector<std::size_t> positions;
  for (PeerID peer : {7, 3, 7, 9}) positions.push_back(peers.register_value(peer));
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 1, 0, 2}));
  EXPECT_EQ(peers.values(), (std::vector<PeerID>{7, 3, 9}));
  ASSERT_NE(peers.find(9), nullptr);
  EXPECT_EQ(*peers.find(9), 2u);
  EXPECT_EQ(peers.find(4), nullptr);
}

// `a` and `b` are separate allocations with equal text, so a match by pointer would give `b`
// position 1 and `c` position 2.
TEST(ValueRegister, SharedStringsMatchByText) {
  StringRegister strings;
  const auto a = std::make_shared<const std::string>("same text");
  const auto b = std::make_shared<const std::string>("same text");
  const auto c = std::make_shared<const std::string>("other");
  EXPECT_EQ(strings.register_value(a), 0u);
  EXPECT_EQ(strings.register_value(b), 0u);
  EXPECT_EQ(strings.register_value(c), 1u);
  EXPECT_EQ(strings.register_value(a), 0u);
  EXPECT_EQ(strings.size(), 2u);
  EXPECT_EQ(strings.values()[0].get(), a.get());  // the register keeps the first reference
}

TEST(DecodeContainerRef, ResolvesOrRefuses) {
  const std::vector<PeerID> peers = {11, 22};
  // The explicit length 3 keeps the NUL and the "y"; built from a plain C string, the key would
  // end after "x".
  const std::vector<InternalString> keys = {"notes", "", "a/b", std::string_view("x\0y", 3)};
  struct Case {
    const char* name;
    EncodedContainerRef ref;
    std::optional<ContainerID> expected;  // none: refused with `refusal`
    // Bad indexes and counters are refused as corruption, which is the default; only the cases
    // with a bad root name override it.
    VimoError refusal = VimoError(err::DecodeDataCorruptionError{});
  };
  const auto bad_name = VimoError(err::InvalidRootContainerName{});
  // A ref lists peer index, counter, type code and root flag. {1, 42, 2, 0} takes peers[1] = 22
  // and counter 42. With a non-zero flag the second number is a key index instead and the peer
  // index is ignored: {5, 0, 2, 7} resolves although there are only two peers.
  const Case cases[] = {
      {"root", {0, 0, 0, 1}, ContainerID::new_root("notes", ContainerType::map())},
      {"root flag any non-zero",
       {5, 0, 2, 7},
       ContainerID::new_root("notes", ContainerType::text())},
      {"normal", {1, 42, 2, 0}, ContainerID::normal(22, 42, ContainerType::text())},
      {"unknown type keeps code",
       {0, 3, 9, 0},
       ContainerID::normal(11, 3, ContainerType::from_u8(9))},
      {"key index = key count", {0, 4, 0, 1}, std::nullopt},
      {"negative key index", {0, -1, 0, 1}, std::nullopt},
      {"empty root name", {0, 1, 0, 1}, std::nullopt, bad_name},
      {"slash in root name", {0, 2, 0, 1}, std::nullopt, bad_name},
      {"NUL in root name", {0, 3, 0, 1}, std::nullopt, bad_name},
      {"peer index = peer count", {2, 0, 0, 0}, std::nullopt},
      {"negative counter", {0, -5, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto id = decode_container_ref(c.ref, peers, keys);
    if (c.expected) {
      ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().message();
      EXPECT_EQ(*id, *c.expected) << c.name;
      // The code is also compared by itself, so that the unknown type 9 has to come back as 9.
      EXPECT_EQ(id->container_type().to_u8(), c.expected->container_type().to_u8()) << c.name;
    } else {
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_EQ(id.error(), c.refusal) << c.name;
    }
  }
}

// 0x85 & 0x7F is 5, a str. From 17 up the codes share the kind `future`, so the code is kept
// beside the kind to tell 17 from 127.
TEST(ValueKindFromByte, LowSevenBitsSelectTheKind) {
  struct Case {
    std::uint8_t byte;
    DecodedValueKind expected;
  };
  const Case cases[] = {
      {0x00, {ValueKind::null, 0}},
      {0x85, {ValueKind::str, 5}},
      {0x0B, {ValueKind::value, 11}},
      {0x0F, {ValueKind::set_value, 15}},
      {0x10, {ValueKind::tree_move_full, 16}},
      {0x90, {ValueKind::tree_move_full, 16}},
      {0x11, {ValueKind::future, 17}},
      {0xFF, {ValueKind::future, 127}},
  };
  for (const Case& c : cases) EXPECT_EQ(value_kind_from_byte(c.byte), c.expected) << int(c.byte);
  // The enumeration's order: the unknown kind sits between codes 15 and 16.
  EXPECT_EQ(static_cast<int>(ValueKind::future), 16);
  EXPECT_EQ(static_cast<int>(ValueKind::tree_move_full), 17);
  // Enumerator values cannot serve as codes: tree_move_full is 17 in the enumeration but 16 in the
  // bytes. Codes above 16 are left out because their shared kind does not determine a single code.
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(value_kind_code(value_kind_from_byte(static_cast<std::uint8_t>(code)).kind), code);
  }
}

}  // namespace
}  // namespace vimo
