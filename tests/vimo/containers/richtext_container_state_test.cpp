// The rich-text state through the common ContainerState face: the factory, local ops, diffs with
// and without events, the whole text as an event and the record round trip.

#include "vimo/containers/richtext_container_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "state_fixture.h"

namespace vimo::testing {
namespace {

using richtext_diff::Replace;
using richtext_diff::Retain;

// The state is held as a ContainerState, so the tests go through the common interface and cast
// down just once, to look at a decoded record. show turns an event into one comparable string.
class RichtextStateTest : public StateFixture {
 protected:
  void SetUp() override {
    idx_ = idx_of(ContainerType::text(), "text");
    state_ = new_container_state(idx_, ContainerType::text());
  }
  // The text must be in the arena first: the op carries the slice, its unicode start there and its
  // length in code points, not a string of its own.
  Op insert_text(std::string_view text, std::uint32_t pos) {
    const StrAllocResult at = arena_.alloc_str(text);
    return op_of(
        list_op::InsertText{at.slice, static_cast<std::uint32_t>(at.unicode_start),
                            static_cast<std::uint32_t>(at.unicode_end - at.unicode_start), pos},
        idx_);
  }
  Op bold(std::uint32_t start, std::uint32_t end) {
    return op_of(list_op::StyleStart{start, end, InternalString("bold"), VimoValue::from_bool(true),
                                     TextStyleInfo{0x04}},
                 idx_);
  }
  // A failed ASSERT here returns from this helper alone; the test that called it goes on.
  void local(const Op& op, IdFull id) { ASSERT_TRUE(state_->apply_local_op(op, id, ctx_)); }
  TextChunk chunk(std::string_view text, PeerID peer, Counter counter) {
    return TextChunk::make(arena_.alloc_str(text).slice,
                           IdFull{peer, counter, static_cast<Lamport>(counter)});
  }
  std::string text() const { return *state_->get_value().as_string(); }
  // Every item as r<len>[attrs], i"text"[attrs] or d<len>.
  static std::string show(const EventDiff& diff) {
    std::string out;
    for (const auto& item : std::get<TextEventDiff>(diff).delta.items()) {
      if (item.retain) {
        out += "r" + std::to_string(item.len);
      } else {
        // One item may both insert and delete; the text is then printed before the d part, and
        // attributes come last.
        if (item.value.len_unicode() > 0) out += "i\"" + std::string(item.value.as_str()) + "\"";
        if (item.del > 0) out += "d" + std::to_string(item.del);
      }
      for (const auto& [key, value] : item.attr) {
        out += "[" + key + "=" + (value.is_null() ? "null" : "set") + "]";
      }
      out += " ";
    }
    return out;
  }

  ContainerIdx idx_;
  std::unique_ptr<ContainerState> state_;
};

TEST_F(RichtextStateTest, FactoryAndLocalOps) {
  EXPECT_EQ(state_->kind(), StateKind::richtext);
  EXPECT_TRUE(state_->is_empty());
  local(insert_text("hello world", 0), {1, 0, 0});
  local(delete_op(10, -3, idx_), {1, 11, 11});  // backward from 10: removes 8, 9, 10
  EXPECT_EQ(text(), "hello wo");
  // The counter starts after the units used so far: 11 characters and then 3 deleted ones put this
  // op at 14.
  local(delete_op(0, 2, idx_), {1, 14, 14});
  EXPECT_EQ(text(), "llo wo");
  local(bold(0, 3), {1, 16, 16});
  EXPECT_EQ(text(), "llo wo");
  EXPECT_FALSE(state_->is_empty());
  // Marks leave the text as it is and show up as attributes of the whole-state event.
  EXPECT_EQ(show(state_->to_diff(ctx_)), "i\"llo\"[bold=set] i\" wo\" ");
}

TEST_F(RichtextStateTest, ConvertedInsertInsideBoldCarriesBold) {
  local(insert_text("0123456789", 0), {1, 0, 0});
  local(bold(2, 8), {1, 10, 10});  // entities: 01 [ 234567 ] 89
  // Two characters at event position 5 (entity 6, inside the bold run).
  const StateDiff diff = RichtextRawDiff{{Retain{6}, Replace{chunk("ab", 2, 0), 0}}};
  auto event = state_->apply_diff_and_convert(diff, DiffMode::import, ctx_);
  ASSERT_TRUE(event);
  // The chunk brings no style itself; bold comes from the anchors around the insert. The start
  // anchor counts as an entity but not as text, so entity 6 is reported as position 5.
  EXPECT_EQ(show(*event), "r5 i\"ab\"[bold=set] ");
  EXPECT_EQ(text(), "01234ab56789");
}

TEST_F(RichtextStateTest, RemovingAnchorsClearsTheKeyOnTheTextLeft) {
  local(insert_text("abcdef", 0), {1, 0, 0});
  local(bold(1, 4), {1, 6, 6});  // a [ bcd ] ef: entities 0..7
  // Remove entities 4..6 ("d", the end anchor, "e"): b and c lose bold.
  const StateDiff diff = RichtextRawDiff{{Retain{4}, Replace{std::nullopt, 3}}};
  auto event = state_->apply_diff_and_convert(diff, DiffMode::import, ctx_);
  ASSERT_TRUE(event);
  // Three entities go but the event deletes two: the anchor has no width in the text. The start
  // anchor at entity 1 is left without its partner, so b and c are retained with bold cleared.
  EXPECT_EQ(show(*event), "r1 r2[bold=null] d2 ");
  EXPECT_EQ(text(), "abcf");
}

TEST_F(RichtextStateTest, ConvertedMarkReportsTheStyledStretch) {
  local(insert_text("abcdef", 0), {1, 0, 0});
  auto style = std::make_shared<const StyleOp>(
      StyleOp{9, 2, 9, InternalString("bold"), VimoValue::from_bool(true), TextStyleInfo{0x04}});
  const StateDiff diff =
      RichtextRawDiff{{Retain{1}, Replace{StyleAnchor{style, AnchorType::start}, 0}, Retain{3},
                       Replace{StyleAnchor{style, AnchorType::end}, 0}}};
  auto event = state_->apply_diff_and_convert(diff, DiffMode::import, ctx_);
  ASSERT_TRUE(event);
  // Retains are in text positions, anchors not counted, and the unstyled "ef" gets no closing
  // retain.
  EXPECT_EQ(show(*event), "r1 r3[bold=set] ");
  EXPECT_EQ(show(state_->to_diff(ctx_)), "i\"a\" i\"bcd\"[bold=set] i\"ef\" ");
}

TEST_F(RichtextStateTest, CheckRefusesADiffPastTheText) {
  local(insert_text("abc", 0), {1, 0, 0});
  // Retain 2 and remove 2 need four entities where there are three; the next diff's 1 + 2 stops
  // exactly at the end and passes.
  EXPECT_FALSE(state_->check_diff(RichtextRawDiff{{Retain{2}, Replace{std::nullopt, 2}}}, ctx_));
  EXPECT_TRUE(state_->check_diff(RichtextRawDiff{{Retain{1}, Replace{std::nullopt, 2}}}, ctx_));
  ASSERT_TRUE(state_->apply_diff(RichtextRawDiff{{Retain{3}, Replace{chunk("d", 3, 0), 0}}},
                                 DiffMode::checkout, ctx_));
  EXPECT_EQ(text(), "abcd");
}

TEST_F(RichtextStateTest, RecordRoundTripKeepsTextAndMarks) {
  local(insert_text("abcdef", 0), {1, 0, 0});
  local(bold(1, 3), {1, 6, 6});
  const RoundTrip rt = round_trip(*state_, ContainerType::text());
  ASSERT_TRUE(rt.decoded) << rt.decoded.error().message();
  const auto& decoded = static_cast<const RichtextContainerState&>(**rt.decoded);
  // Decoding leaves the content unbuilt; text and marks must come out right from that form too.
  EXPECT_FALSE(decoded.content().is_built());
  EXPECT_EQ(*decoded.get_value().as_string(), "abcdef");
  EXPECT_EQ(show(decoded.to_diff(ctx_)), show(state_->to_diff(ctx_)));
  // The edit made after the clone must not show in the copy.
  const auto copy = state_->clone();
  local(insert_text("X", 0), {1, 8, 8});
  EXPECT_EQ(*copy->get_value().as_string(), "abcdef");
}

}  // namespace
}  // namespace vimo::testing
