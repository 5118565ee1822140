/*
 * Checks that a rich-text state encodes to a value part (the text) and a state part (runs, keys,
 * marks), and that decoding the two gives back the same leaves and bytes. State parts come from
 * three sources: the encoder run on a sample, rows forged by hand, and encoder output that is then
 * cut or mutated. For forged and mutated parts the import's check runs beside the decoder on the
 * same bytes, and both must accept or refuse together with equal errors.
 */
#include "vimo/richtext/richtext_codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/hostile_input.h"
#include "vimo/core/value_forms.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/column_table.h"
#include "vimo/encoding/encoding_arenas.h"

namespace vimo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rows = TableWriter<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>, DeltaRle<std::int32_t>,
                         DeltaRle<std::int32_t>>;

// One line per leaf: what it holds and the op that made it.
std::vector<std::string> describe(const RichtextState& s) {
  std::vector<std::string> out;
  for (const auto& ref : s.tree().leaves()) {
    if (const auto* c = std::get_if<TextChunk>(&ref.elem)) {
      out.push_back(std::string(c->text.as_str()) + "@" + c->id.debug_string());
    } else {
      // Leaves are either chunks or anchors, so std::get cannot throw here.
      const auto& a = std::get<StyleAnchor>(ref.elem);
      const StyleOp& op = *a.style;
      Bytes value;
      write_portable_value(value, op.value);
      // The sample's bold op, with lamport 7, peer 3 and counter 4, ends its line in "/4@3:4:7":
      // flag bits, then peer, counter and lamport. Any field the codec lost would change the
      // string.
      out.push_back(std::string(a.anchor_type == AnchorType::start ? "<" : ">") +
                    std::string(op.key.as_str()) + "=" + std::string(value.begin(), value.end()) +
                    "/" + std::to_string(op.info.bits) + "@" + std::to_string(op.peer) + ":" +
                    std::to_string(op.cnt) + ":" + std::to_string(op.lamport));
    }
  }
  return out;
}

// A state with one-, two- and four-byte characters and two styles whose ranges cross: link opens
// inside bold and closes after it, so a decoder that paired ends with the latest open start would
// get it wrong.
struct Sample {
  StrArena arena;
  RichtextState state;
  Sample() {
    auto bold = std::make_shared<const StyleOp>(
        StyleOp{7, 3, 4, "bold", VimoValue::from_bool(true), TextStyleInfo{0x04}});
    auto link = std::make_shared<const StyleOp>(
        StyleOp{9, 5, 2, "link", VimoValue::string(std::string("x")), TextStyleInfo{0x06}});
    // The slices below are byte offsets into this one allocation: "aé" takes bytes 0 to 3 and the
    // emoji 5 to 9. Cutting elsewhere could split a character.
    const ArenaSlice text = arena.alloc("aébc\U0001F600de").slice;
    state = RichtextState::from_elements({
        TextChunk::make(text.slice(0, 3), {3, 0, 0}),  // "aé"
        StyleAnchor{bold, AnchorType::start}, TextChunk::make(text.slice(3, 5), {5, 0, 1}),  // "bc"
        StyleAnchor{link, AnchorType::start},
        TextChunk::make(text.slice(5, 9), {3, 6, 9}),  // the emoji
        StyleAnchor{bold, AnchorType::end}, StyleAnchor{link, AnchorType::end},
        TextChunk::make(text.slice(9, 11), {3, 7, 12}),  // "de"
    });
  }
  Bytes value() const {
    Bytes out;
    encode_richtext_value(state, out);
    return out;
  }
  Bytes state_part() const {
    Bytes out;
    encode_richtext_state(state, out);
    return out;
  }
};

// Turns the encoded value part back into text, then decodes the state part against it. The string
// read is dereferenced at once, so value_part must be intact; callers damage the state part alone.
VimoResult<RichtextState> decode(const Bytes& value_part, std::span<const std::uint8_t> state) {
  std::span<const std::uint8_t> in(value_part);
  auto text = read_portable_string(in);
  return decode_richtext_state(VimoValue::string(std::move(*text)), state);
}

TEST(RichtextCodec, RoundTripsTextRunsAndStyles) {
  Sample s;
  const auto back = decode(s.value(), s.state_part());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(describe(*back), describe(s.state));
  EXPECT_EQ(back->text(), "aébc\U0001F600de");
  // Seven characters and four anchors make 11 entities. In UTF-16 the anchors count nothing and
  // the emoji counts two, which gives 8.
  EXPECT_EQ(back->len(PosUnit::entity), 11u);
  EXPECT_EQ(back->len(PosUnit::utf16), 8u);
  // Encoding the decoded state gives the same bytes.
  Bytes again;
  encode_richtext_state(*back, again);
  EXPECT_EQ(again, s.state_part());
}

TEST(RichtextCodec, EmptyTextDecodesToAnEmptyState) {
  RichtextState empty;
  Bytes state;
  encode_richtext_state(empty, state);
  const auto back = decode_richtext_state(VimoValue::string(std::string()), state);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->tree().empty());
}

// A state part written row by row, for inputs no encoder produces.
struct Forged {
  Rows rows;
  std::vector<std::string> keys;
  std::vector<std::uint64_t> marks;  // key index of each mark, value true, flags 0
  // Writes the sections in the order the decoder expects: peers, rows, keys, marks. The peer table
  // holds a single peer, so rows refer to it as 0. Rows, keys and marks must be filled in before
  // the call.
  Bytes finish() {
    Bytes out;
    write_peer_table(out, std::vector<std::uint64_t>{1});
    write_field_count(out, 3);
    rows.finish_into(out);
    write_uleb128(out, keys.size());
    for (const auto& k : keys) write_byte_string(out, k);
    write_uleb128(out, marks.size());
    for (std::uint64_t key : marks) {
      // A mark is written as a field count of 3, then its key index, its value and one flags byte.
      write_field_count(out, 3);
      write_uleb128(out, key);
      write_portable_value(out, VimoValue::from_bool(true));
      out.push_back(0);
    }
    return out;
  }
};

TEST(RichtextCodec, RowsThatDoNotFitTheTextAreRefused) {
  struct Case {
    const char* name;
    // A positive length is a text run counted in characters, 0 opens a mark and -1 closes one. {0,
    // -1, 5} is thus an empty bold range followed by the whole text, while {6} is refused even
    // though the text has six bytes.
    std::vector<std::int32_t> lens;  // counters 0, 1, 2, ... in row order
    std::vector<std::string> keys;
    // Each start row uses up one mark, so a start without a mark and a mark without a start are
    // both refused.
    std::vector<std::uint64_t> marks;
    // Null means the rows must be accepted.
    const char* error;
  };
  // The value text is "aébcd": five characters, six bytes.
  const std::vector<Case> cases = {
      {"one run", {5}, {}, {}, nullptr},
      {"run too long", {6}, {}, {}, "text span exceeds value length"},
      {"text left over", {3}, {}, {}, "text value not fully covered"},
      {"bold range", {0, -1, 5}, {"bold"}, {0}, nullptr},
      {"end first", {-1, 5}, {}, {}, "unmatched style end"},
      {"no end", {0, 5}, {"bold"}, {0}, "unclosed style mark"},
      {"mark unused", {5}, {"bold"}, {0}, "unused style mark"},
      {"mark missing", {0, -1, 5}, {}, {}, "missing style mark"},
      {"key out of range", {0, -1, 5}, {"bold"}, {1}, "style key index out of range"},
      {"length -2", {-2, 5}, {}, {}, "invalid text span length"},
  };
  for (const Case& c : cases) {
    Forged f;
    for (std::size_t i = 0; i < c.lens.size(); ++i) {
      f.rows.append(0, static_cast<std::int32_t>(i), 0, c.lens[i]);
    }
    f.keys = c.keys;
    f.marks = c.marks;
    const Bytes state = f.finish();
    const auto got = decode_richtext_state(VimoValue::string(std::string("aébcd")), state);
    // The import's check agrees with the decoder, error and all.
    const auto checked = check_richtext_state(VimoValue::string(std::string("aébcd")), state);
    // An assertion, because the error comparisons below need both results to have failed.
    ASSERT_EQ(checked.has_value(), got.has_value()) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), got.error()) << c.name;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // The whole message is compared, so rewording an error in the decoder breaks this test.
      EXPECT_EQ(got.error(),
                VimoError::decode("Decode richtext state failed: " + std::string(c.error)))
          << c.name;
    }
  }
  // These rows pass in the "one run" case above, so the refusal can come only from the value not
  // being a string.
  Forged f;
  f.rows.append(0, 0, 0, 5);
  const auto not_text = decode_richtext_state(VimoValue::from_bool(true), f.finish());
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(),
            VimoError::decode("Decode richtext state failed: value is not a string"));
}

TEST(RichtextCodec, DamagedStatePartsGiveErrorsOrWholeStates) {
  Sample s;
  const Bytes value = s.value();
  const Bytes state = s.state_part();
  std::size_t accepted = 0;
  // No shortened state part may decode, not even one cut at the border between two sections.
  tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(state), [&](auto cut) {
    if (decode(value, cut)) ++accepted;
  });
  EXPECT_EQ(accepted, 0u);
  std::span<const std::uint8_t> value_in(value);
  const VimoValue text = VimoValue::string(*read_portable_string(value_in));
  // A mutated part may still decode, for instance when just an id changed. The text must then be
  // whole, since its characters come from the value part and the rows have to cover all of it.
  tavlo::testing::for_each_mutation(state, 3000, tavlo::testing::Damage{}, 19, [&](const Bytes& d) {
    const auto got = decode(value, d);
    if (got) {
      EXPECT_EQ(got->text(), "aébc\U0001F600de");
    }
    const auto checked = check_richtext_state(text, d);
    // Inside a lambda a failed assertion leaves just this call, so the remaining mutations still
    // run.
    ASSERT_EQ(checked.has_value(), got.has_value());
    if (!checked) {
      EXPECT_EQ(checked.error(), got.error());
    }
  });
}

}  // namespace
}  // namespace vimo
