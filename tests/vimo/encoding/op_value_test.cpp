// The op value reader: the payload of every kind from bytes, exactly as many bytes consumed as
// the kind's layout holds, and every malformed payload refused as corrupt data.

#include "vimo/encoding/op_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "column_test_bytes.h"

namespace vimo {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::cat;
using testing::hex;
namespace ov = op_value;

// A position in this list is the key index that a style payload carries: 0 is "bold", 1 is "link",
// and 2 is the first index refused. Reordering or extending the list changes what the style bytes
// in the tests below mean.
const std::vector<InternalString>& keys() {
  static const std::vector<InternalString> k = {"bold", "link"};
  return k;
}

// Stands for the first byte of whatever follows a payload. Its top bit is set, so a varint read
// that ran on into it would not find its end there.
constexpr std::uint8_t kTrailer = 0xEE;

TEST(OpValueReader, EveryKindReadsItsLayout) {
  const Bytes ab = bytes({'a', 'b'});
  const Bytes aa_bb = bytes({0xAA, 0xBB});
  struct Case {
    // Passed on as it is, with bit 7 still set in two of the cases.
    std::uint8_t kind_byte;
    Bytes payload;
    OpValue expected;
  };
  // Signed integers take their sign from bit 6 of the last byte: 0x7F is -1 and 0x3F is 63, while
  // -128 needs 0x80 0x7F. The f64 is big-endian, and 0x96 0x01 is 22 + 1 * 128 = 150. In the tree
  // moves a flag of 1 means that no parent follows and 0 that one does, so 0x02 0x00 0x03 goes on
  // to a fourth byte. The last counter, 0xFF 0xFF 0xFF 0xFF 0x07, is 2^31 - 1.
  const Case cases[] = {
      {0, {}, ov::Null{}},
      {1, {}, ov::True{}},
      {2, {}, ov::False{}},
      {3, bytes({0x7F}), ov::I64{-1}},
      {3, bytes({0x3F}), ov::I64{63}},
      {3, bytes({0x80, 0x7F}), ov::I64{-128}},
      {4, bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), ov::F64{1.0}},
      {5, bytes({0x00}), ov::Str{""}},
      {5, bytes({0x02, 'a', 'b'}), ov::Str{"ab"}},
      {6, bytes({0x02, 'a', 'b'}), ov::Binary{ab}},
      {7, bytes({0x96, 0x01}), ov::ContainerRef{150}},
      {8, {}, ov::MapDelete{}},
      {9, {}, ov::SeqDelete{}},
      {10, bytes({0x7F}), ov::IntDelta{-1}},
      {11, bytes({0x03, 0x7F}), ov::Value{VimoValue::from_i64(-1)}},
      {12, bytes({0x05, 0x04, 0x01, 0x01}),
       ov::StyleStart{5, 4, "link", VimoValue::from_bool(true)}},
      {13, bytes({0x02, 0x01, 0x03}), ov::TreeMoveShort{2, 1, 3, std::nullopt}},
      {13, bytes({0x02, 0x00, 0x03, 0x04}), ov::TreeMoveShort{2, 0, 3, 4}},
      {14, bytes({0x01, 0x02, 0x03}), ov::MoveValue{1, 2, 3}},
      {15, bytes({0x01, 0x05, 0x00}), ov::SetValue{1, 5, VimoValue()}},
      {16, bytes({0x00, 0x05, 0x00, 0x01}), ov::TreeMoveFull{0, 5, 0, 1, 0, 0}},
      {16, bytes({0x00, 0x05, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}),
       ov::TreeMoveFull{0, 5, 0, 0, 1, 0x7FFFFFFF}},
      {0x90, bytes({0x00, 0x05, 0x00, 0x01}), ov::TreeMoveFull{0, 5, 0, 1, 0, 0}},
      {100, bytes({0x02, 0xAA, 0xBB}), ov::Future{100, aa_bb}},
      {0x80 | 17, bytes({0x00}), ov::Future{17, {}}},
  };
  for (const Case& c : cases) {
    // The trailer goes onto a copy, because c.payload is needed unchanged for the comparison with
    // the written bytes.
    Bytes input = c.payload;
    input.push_back(kTrailer);
    std::span<const std::uint8_t> values = input;
    // The reader moves the front of `values` forward past what it read. 9 and 20 are the peer and
    // counter of the op; no payload in this table holds a container value, so they leave no mark
    // on these results.
    const auto value = read_op_value(values, value_kind_from_byte(c.kind_byte), keys(), 9, 20);
    ASSERT_TRUE(value.has_value()) << int(c.kind_byte) << " " << hex(c.payload);
    EXPECT_EQ(*value, c.expected) << int(c.kind_byte) << " " << hex(c.payload);
    // An empty rest would mean that a byte too many was taken, a longer one that part of the
    // payload was left behind.
    EXPECT_EQ(hex(values), "EE") << int(c.kind_byte) << " " << hex(c.payload);

    // Written back, the payload is the same bytes and the kind byte its low 7 bits.
    Bytes written;
    // The callback turns a key back into its index and has to agree with keys(): "link" must
    // answer 1 to reproduce the third byte of the style payload. The comparison also needs table
    // payloads in the form the writer gives, so an overlong integer cannot be added here.
    write_op_value(written, *value,
                   [](std::string_view key) -> std::uint64_t { return key == "bold" ? 0 : 1; });
    EXPECT_EQ(hex(written), hex(c.payload)) << int(c.kind_byte);
    // 0x90 comes back as 16 and 0x80 | 17 as 17: bit 7 does not survive a round trip.
    EXPECT_EQ(kind_byte_of(*value), c.kind_byte & 0x7F);
  }
}

// The bytes give only the container's type, so its ID must be completed from the peer and counter
// passed in. The tag inside a kind 11 payload has its own numbering: 9 is a container there, but a
// SeqDelete as a kind byte.
TEST(OpValueReader, ContainerValuesTakeTheOpsId) {
  // A compact container value (kind 9, type Text) of an op 20@9.
  const Bytes input = bytes({0x09, 0x02});
  std::span<const std::uint8_t> values = input;
  const auto value = read_op_value(values, value_kind_from_byte(11), keys(), 9, 20);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(std::get<ov::Value>(*value).value,
            VimoValue::container(ContainerID::normal(9, 20, ContainerType::text())));
}

TEST(OpValueReader, MalformedPayloadsAreCorrupt) {
  struct Case {
    const char* name;
    std::uint8_t kind_byte;
    Bytes payload;
  };
  // Several cases sit one step past a limit. 0x80 0x80 0x80 0x80 0x08 is 8 * 2^28 = 2^31, one more
  // than a signed 32-bit counter or delta holds, and the same bytes ending in 0x10 give 2^32, too
  // large for a lamport. 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. The short
  // tree move 0x01 0x00 0x02 has flag 0 but ends before its parent.
  const Case cases[] = {
      {"i64 missing", 3, {}},
      {"i64 10th byte 0x01", 3,
       bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {"f64 of 7 bytes", 4, bytes({0x3F, 0xF0, 0, 0, 0, 0, 0})},
      {"str not UTF-8", 5, bytes({0x02, 0xC3, 0x28})},
      {"str past the end", 5, bytes({0x05, 'a'})},
      {"binary past the end", 6, bytes({0x80, 0x80, 0x80, 0x80, 0x01})},
      {"container ref cut", 7, bytes({0x80})},
      {"int delta of 2^31", 10, bytes({0x80, 0x80, 0x80, 0x80, 0x08})},
      {"value of compact kind 10", 11, bytes({0x0A})},
      {"value missing", 11, {}},
      {"style key index = key count", 12, bytes({0x00, 0x01, 0x02, 0x00})},
      {"style length over 32 bits", 12, bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x00})},
      {"style value missing", 12, bytes({0x00, 0x01, 0x00})},
      {"tree short parent missing", 13, bytes({0x01, 0x00, 0x02})},
      {"tree short flag missing", 13, bytes({0x01})},
      {"move lamport over 32 bits", 14, bytes({0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10})},
      {"move cut", 14, bytes({0x01, 0x01})},
      {"set value missing", 15, bytes({0x01, 0x01})},
      {"tree full target counter 2^31", 16,
       bytes({0x00, 0x80, 0x80, 0x80, 0x80, 0x08, 0x00, 0x01})},
      {"tree full parent cut", 16, bytes({0x00, 0x05, 0x00, 0x00, 0x01})},
      {"future past the end", 99, bytes({0x03, 0x01})},
  };
  for (const Case& c : cases) {
    // No trailer is added here: the cut payloads have to stop at the end of the input, or the
    // trailer would be read as their missing byte.
    std::span<const std::uint8_t> values = c.payload;
    const auto value = read_op_value(values, value_kind_from_byte(c.kind_byte), keys(), 9, 20);
    ASSERT_FALSE(value.has_value()) << c.name;
    // Truncation, range errors and bad UTF-8 are all reported as the same error, so the case name
    // is what tells them apart in a failure.
    EXPECT_EQ(value.error(), VimoError(err::DecodeDataCorruptionError{})) << c.name;
  }
}

// A str payload read from the front of a run of values: the text, and where the next value
// starts; nothing, with nothing consumed, when the length runs past the end or the bytes are not
// UTF-8 (unless the caller checked them). Lengths of one LEB128 byte and of more, at the edge of
// the bytes left.
TEST(OpValueReader, StrPayloadsAtTheEdgesOfTheirLength) {
  const Bytes long_text(200, 'x');
  struct Case {
    const char* name;
    Bytes input;
    // True when the caller vouches for the text, which skips the UTF-8 check but not the length
    // check.
    bool known_valid;
    std::optional<std::string> text;  // none: refused
  };
  // 127 is the largest length that fits one LEB128 byte; 200 takes two, 0xC8 0x01 = 72 + 128. The
  // overlong 0x82 0x00 still means 2 and is accepted. The bytes 0xC3 0x28 are refused or returned
  // as they are, depending on known_valid alone.
  const Case cases[] = {
      {"empty text", bytes({0x00, kTrailer}), false, ""},
      {"empty text, nothing after", bytes({0x00}), false, ""},
      {"fills the bytes", bytes({0x03, 'a', 'b', 'c'}), false, "abc"},
      {"one byte short", bytes({0x03, 'a', 'b'}), false, std::nullopt},
      {"length alone", bytes({0x01}), false, std::nullopt},
      {"nothing", {}, false, std::nullopt},
      {"127 bytes claimed, 126 there", cat({bytes({0x7F}), Bytes(126, 'y')}), false, std::nullopt},
      {"127 bytes", cat({bytes({0x7F}), Bytes(127, 'y'), bytes({kTrailer})}), false,
       std::string(127, 'y')},
      {"two-byte length", cat({bytes({0xC8, 0x01}), long_text, bytes({kTrailer})}), false,
       std::string(200, 'x')},
      {"two-byte length, cut", cat({bytes({0xC8, 0x01}), Bytes(199, 'x')}), false, std::nullopt},
      {"overlong length", bytes({0x82, 0x00, 'h', 'i', kTrailer}), false, "hi"},
      {"not UTF-8", bytes({0x02, 0xC3, 0x28, kTrailer}), false, std::nullopt},
      {"not UTF-8, checked before", bytes({0x02, 0xC3, 0x28, kTrailer}), true, "\xC3\x28"},
      {"long, not UTF-8", cat({bytes({0x81, 0x01}), Bytes(128, 0xFF)}), false, std::nullopt},
      // Texts checked before are read in line when their length takes one byte: the same edges.
      {"checked, empty", bytes({0x00}), true, ""},
      {"checked, fills the bytes", bytes({0x03, 'a', 'b', 'c'}), true, "abc"},
      {"checked, one byte short", bytes({0x03, 'a', 'b'}), true, std::nullopt},
      {"checked, length alone", bytes({0x01}), true, std::nullopt},
      {"checked, nothing", {}, true, std::nullopt},
      {"checked, 127 bytes claimed, 126 there", cat({bytes({0x7F}), Bytes(126, 'y')}), true,
       std::nullopt},
      {"checked, two-byte length", cat({bytes({0xC8, 0x01}), long_text, bytes({kTrailer})}), true,
       std::string(200, 'x')},
      {"checked, long, not UTF-8", cat({bytes({0x81, 0x01}), Bytes(129, 0xFF), bytes({kTrailer})}),
       true, std::string(129, '\xFF')},
  };
  for (const Case& c : cases) {
    std::span<const std::uint8_t> values = c.input;
    const auto text = read_str_payload(values, c.known_valid);
    ASSERT_EQ(text.has_value(), c.text.has_value()) << c.name;
    if (!text) {
      EXPECT_EQ(values.size(), c.input.size()) << c.name << ": a refusal consumes nothing";
      continue;
    }
    EXPECT_EQ(std::string(*text), *c.text) << c.name;
    // The text is a view of the input, and the values go on right after it.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(text->data()) + text->size(), values.data())
        << c.name;
    // An accepted input ends either with its text or with the trailer, so its last byte tells how
    // much must remain. This holds only while no accepted text itself ends in 0xEE.
    const std::size_t rest = c.input.empty() || c.input.back() != kTrailer ? 0 : 1;
    EXPECT_EQ(values.size(), rest) << c.name;
  }
}

}  // namespace
}  // namespace vimo
