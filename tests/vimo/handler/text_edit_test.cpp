// Where edits land in a rich-text state that holds style anchors: the insertion point among
// anchors with its marks, and deletions split into runs that never cross an anchor.

#include "vimo/handler/text_edit.h"

#include <gtest/gtest.h>

#include <memory>

namespace vimo {
namespace {

using U = PositionUnit;

struct Marked {
  StrArena arena;
  StyleOpRef bold = std::make_shared<const StyleOp>(StyleOp{5, 1, 9, InternalString("bold"),
                                                            VimoValue::from_bool(true),
                                                            TextStyleInfo{kStyleExpandAfter}});
  RichtextState state;

  // "ab" <bold> "cd" </bold> "ef": six characters, eight entities; ids of peer 1 from counter 0.
  Marked() {
    state.insert_at_entity_index(0, arena.alloc("abcdef").slice, IdFull{1, 0, 0});
    state.mark(2, 4, bold);
  }
};

TEST(TextEdit, DeletionAcrossAnchorsIsOneRunPerSideLastFirst) {
  Marked m;
  ASSERT_EQ(m.state.len(U::entity), 8u);
  // Characters 1..5 ("bcde"): "b" before the start anchor, "cd" inside, "e" after the end anchor.
  const TextDeletePlan plan = plan_delete(m.state, 1, 5, U::unicode);
  EXPECT_EQ(plan.event_start, 1u);
  EXPECT_EQ(plan.event_len, 4u);
  ASSERT_EQ(plan.ranges.size(), 3u);
  EXPECT_EQ(plan.ranges[0], (TextEntitySpan{ID{1, 1}, 1, 2, 1}));
  EXPECT_EQ(plan.ranges[1], (TextEntitySpan{ID{1, 2}, 3, 5, 2}));
  EXPECT_EQ(plan.ranges[2], (TextEntitySpan{ID{1, 4}, 6, 7, 1}));
  // The same range counted in bytes and in UTF-16 gives the same plan.
  const TextDeletePlan in_bytes = plan_delete(m.state, 1, 5, U::bytes);
  EXPECT_EQ(in_bytes.ranges, plan.ranges);
  EXPECT_EQ(in_bytes.event_start, 1u);
}

TEST(TextEdit, InsertionTakesTheMarksOfWhereItLands) {
  Marked m;
  struct Case {
    std::uint64_t pos;
    std::uint64_t entity;
    bool bold;
  };
  // Bold expands after its end, not before its start.
  for (const Case c : {Case{0, 0, false}, Case{2, 2, false}, Case{3, 4, true}, Case{4, 5, true},
                       Case{6, 8, false}}) {
    const TextInsertPlan plan = plan_insert(m.state, c.pos, U::unicode);
    EXPECT_EQ(plan.entity_index, c.entity) << c.pos;
    EXPECT_EQ(plan.event_index, c.pos) << c.pos;
    EXPECT_EQ(plan.styles.contains("bold"), c.bold) << c.pos;
  }
  RichtextState empty;
  const TextInsertPlan first = plan_insert(empty, 0, U::bytes);
  EXPECT_EQ(first.entity_index, 0u);
  EXPECT_EQ(first.event_index, 0u);
  EXPECT_TRUE(first.styles.empty());
}

}  // namespace
}  // namespace vimo
