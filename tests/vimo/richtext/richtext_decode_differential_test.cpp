// The rich-text state decode against a plain reading of the same bytes, over seeded states of
// mixed-width text (ASCII stretches longer and shorter than a word, two-, three- and four-byte
// characters) and style ranges: every decoded chunk holds the text, id and lengths the state had
// (lengths measured afresh from its bytes), whichever way the text is handed over; and for cut
// and mutated state parts the decoder and the import's check refuse the same bytes with the same
// error.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/hostile_input.h"
#include "support/test_seed.h"
#include "support/vimo_random_richtext.h"
#include "vimo/core/utf8.h"
#include "vimo/core/value_forms.h"
#include "vimo/richtext/richtext_codec.h"

namespace vimo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One line per element with the lengths measured from the chunk's own bytes, not those it
// carries.
std::vector<std::string> measured(const std::vector<RichtextElement>& elements) {
  std::vector<std::string> out;
  for (const RichtextElement& e : elements) {
    if (const auto* c = std::get_if<TextChunk>(&e)) {
      const std::string_view text = c->text.as_str();
      const utf8::Lengths l = utf8::measure_text(text);
      out.push_back("text " + std::string(text) + " @" + c->id.debug_string() + " carried " +
                    std::to_string(c->unicode_len) + "/" + std::to_string(c->utf16_len) +
                    " measured " + std::to_string(l.unicode) + "/" + std::to_string(l.utf16));
    } else {
      const auto& a = std::get<StyleAnchor>(e);
      out.push_back(std::string(a.anchor_type == AnchorType::start ? "start " : "end ") +
                    std::string(a.style->key.as_str()) + " " + std::to_string(a.style->peer) + ":" +
                    std::to_string(a.style->cnt) + ":" + std::to_string(a.style->lamport));
    }
  }
  return out;
}

std::vector<RichtextElement> leaves_of(const RichtextState& s) {
  std::vector<RichtextElement> out;
  for (const auto& ref : s.tree().leaves()) out.push_back(ref.elem);
  return out;
}

using RandomState = testing::RandomRichtext;

TEST(RichtextDecodeDifferential, DecodedChunksHoldTheirTextIdsAndLengths) {
  std::mt19937 rng(tavlo::testing::test_seed(
      "RichtextDecodeDifferential.DecodedChunksHoldTheirTextIdsAndLengths"));
  for (int round = 0; round < 400; ++round) {
    RandomState made(rng);
    const RichtextState state = RichtextState::from_elements(made.elements);
    Bytes value;
    encode_richtext_value(state, value);
    Bytes part;
    encode_richtext_state(state, part);
    const std::vector<std::string> want = measured(made.elements);
    for (const auto& m : want) {
      // The chunks built above are the plain reference: carried and measured lengths agree.
      if (m.starts_with("text ")) {
        ASSERT_EQ(m.substr(m.find(" carried ") + 9, m.find(" measured ") - m.find(" carried ") - 9),
                  m.substr(m.find(" measured ") + 10));
      }
    }

    // The text as a value, as a view checked already, and as a view kept by its owner.
    const auto from_value = decode_richtext_loader(VimoValue::string(made.text), part);
    ASSERT_TRUE(from_value) << "round " << round << ": " << from_value.error().message();
    EXPECT_EQ(measured(from_value->elements), want) << "round " << round;
    const auto from_view = decode_richtext_loader_of_text(made.text, part);
    ASSERT_TRUE(from_view) << "round " << round;
    EXPECT_EQ(measured(from_view->elements), want) << "round " << round;
    auto owner = std::make_shared<const std::string>(made.text);
    const auto kept = decode_richtext_loader_of_text(*owner, part, owner);
    ASSERT_TRUE(kept) << "round " << round;
    EXPECT_EQ(measured(kept->elements), want) << "round " << round;

    const auto built = RichtextState::from_loader(*from_value);
    EXPECT_EQ(measured(leaves_of(built)), want) << "round " << round;
    EXPECT_EQ(built.text(), made.text) << "round " << round;
    EXPECT_EQ(built.len(PosUnit::utf16), state.len(PosUnit::utf16)) << "round " << round;
    EXPECT_EQ(built.len(PosUnit::unicode), state.len(PosUnit::unicode)) << "round " << round;
    Bytes again;
    encode_richtext_state(built, again);
    EXPECT_EQ(again, part) << "round " << round;
  }
}

// The import checks a state part without building it, through its own walk of the text runs;
// the decoder must refuse exactly what the check refuses, with the same error.
TEST(RichtextDecodeDifferential, DamagedPartsFailAsTheCheckDoes) {
  const std::uint32_t seed =
      tavlo::testing::test_seed("RichtextDecodeDifferential.DamagedPartsFailAsTheCheckDoes");
  std::mt19937 rng(seed);
  std::size_t refused = 0;
  std::size_t accepted = 0;
  for (int round = 0; round < 60; ++round) {
    RandomState made(rng);
    const RichtextState state = RichtextState::from_elements(made.elements);
    Bytes part;
    encode_richtext_state(state, part);
    const auto compare = [&](std::span<const std::uint8_t> bytes) {
      const auto checked = check_richtext_state_of_text(made.text, bytes);
      const auto decoded = decode_richtext_loader_of_text(made.text, bytes);
      ASSERT_EQ(checked.has_value(), decoded.has_value()) << "round " << round;
      if (!checked) {
        EXPECT_EQ(checked.error(), decoded.error()) << "round " << round;
        ++refused;
        return;
      }
      ++accepted;
      // What passes decodes to chunks whose lengths are those of their bytes.
      for (const std::string& m : measured(decoded->elements)) {
        if (!m.starts_with("text ")) continue;
        EXPECT_EQ(m.substr(m.find(" carried ") + 9, m.find(" measured ") - m.find(" carried ") - 9),
                  m.substr(m.find(" measured ") + 10))
            << "round " << round;
      }
    };
    tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(part), compare);
    tavlo::testing::for_each_mutation(part, 80, tavlo::testing::Damage{},
                                      static_cast<std::uint32_t>(rng()),
                                      [&](const Bytes& d) { compare(d); });
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace vimo
