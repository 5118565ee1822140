// Tree state: moves with their checks, sibling order, the children forms, and diff application
// in checked (import) and trusted (checkout) modes with the events it reports.

#include "vimo/containers/tree_state.h"

#include <gtest/gtest.h>

#include "state_fixture.h"

namespace vimo {
namespace {

// Runs every test on one tree container whose nodes are created, moved and removed through the two
// helpers. Local ops go through apply_local_op, while diff items go through the import and
// checkout paths.
class TreeStateTest : public testing::StateFixture {
 protected:
  TreeStateTest() : idx_(idx_of(ContainerType::tree())), tree_(idx_) {}

  // Applies one op as a local edit. The op id reuses the target's peer and counter, so repeated
  // ops on one node differ only in the lamport passed in. The result carries any failure, and
  // tests must assert on it because nothing is checked here.
  VimoResult<std::vector<ContainerID>> local(TreeOp::Kind kind, TreeID target,
                                             std::optional<TreeID> parent, Lamport lamport,
                                             FractionalIndex position = {0x80}) {
    auto op = std::make_shared<const TreeOp>(TreeOp{kind, target, parent, std::move(position)});
    return tree_.apply_local_op(op_of(op, idx_), IdFull{target.peer, target.counter, lamport},
                                ctx_);
  }
  // Gives every item the position 0x80, so siblings placed by these items are ordered by the
  // lamport and peer of `op` alone.
  static TreeDeltaItem move_item(TreeID target, TreeParentId parent, IdFull op,
                                 TreeAction action = TreeAction::move) {
    return TreeDeltaItem{target, action, parent, FractionalIndex{0x80}, op};
  }

  // Must stay declared before tree_: members initialize in declaration order and tree_ is built
  // from this index.
  ContainerIdx idx_;
  TreeState tree_;
};

// All three share peer 1 and differ by counter, so kA reads as "0@1" where ids appear as text.
const TreeID kA{1, 0};
const TreeID kB{1, 1};
const TreeID kC{1, 2};

TEST_F(TreeStateTest, CycleMoveFailsAndChangesNothing) {
  ASSERT_TRUE(local(TreeOp::Kind::create, kA, std::nullopt, 0));
  ASSERT_TRUE(local(TreeOp::Kind::create, kB, kA, 1));
  ASSERT_TRUE(local(TreeOp::Kind::create, kC, kB, 2));
  // Comparing the encoded bytes covers the whole state, so a failed op that left a partial change
  // behind would show even where no single lookup reveals it.
  std::vector<std::uint8_t> before;
  tree_.encode_state(before);
  // The chain is A, then B, then C. Moving A under itself is the shortest cycle, and moving it
  // under C needs a walk up through B to be noticed.
  for (TreeID under : {kA, kC}) {
    auto moved = local(TreeOp::Kind::move, kA, under, 3);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(),
              "Movable Tree Error: `Cycle move` occurs when moving tree nodes.");
  }
  // The parent 8@8 was never created, so the create must fail and leave no node 9@9 behind, which
  // the byte comparison below also covers.
  auto missing = local(TreeOp::Kind::create, TreeID{9, 9}, TreeID{8, 8}, 4);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<err::TreeError>());
  std::vector<std::uint8_t> after;
  tree_.encode_state(after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(tree_.node(kA)->parent, TreeParentId::root());
}

TEST_F(TreeStateTest, SiblingsSortByPositionThenLamportThenPeer) {
  // A node without a position sorts as 0x80: after 0x7F and before 0x80 0x01.
  ASSERT_TRUE(local(TreeOp::Kind::create, kA, std::nullopt, 5, {0x80, 0x01}));
  ASSERT_TRUE(local(TreeOp::Kind::create, kB, std::nullopt, 6, {}));
  ASSERT_TRUE(local(TreeOp::Kind::create, kC, std::nullopt, 7, {0x7F}));
  ASSERT_TRUE(
      local(TreeOp::Kind::create, TreeID{2, 0}, std::nullopt, 6, {0x80}));  // ties B on lamport
  // C leads with 0x7F. B and 2@0 both sort as 0x80 at lamport 6, so peer 1 goes before peer 2. A
  // comes last because 0x80 0x01 is larger, although its lamport 5 is the lowest.
  EXPECT_EQ(tree_.children_of(TreeParentId::root()),
            (std::vector<TreeID>{kC, kB, TreeID{2, 0}, kA}));
  EXPECT_EQ(tree_.get_index_by_tree_id(kA), 3u);
  // Removal hands back the container id of the node's map, so the caller learns which child
  // container went with it.
  auto deleted = local(TreeOp::Kind::remove, kC, std::nullopt, 8);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, std::vector<ContainerID>{tree_node_meta(kC)});
  EXPECT_EQ(tree_.get_index_by_tree_id(kC), std::nullopt);
  // A moves from index 3 to 2, since a removed node no longer counts among its siblings.
  EXPECT_EQ(tree_.get_index_by_tree_id(kA), 2u);
}

TEST_F(TreeStateTest, SeventeenthChildSwitchesFormAndKeepsIndexes) {
  std::vector<TreeID> expected;
  for (int i = 0; i < 20; ++i) {
    // Positions interleave so that inserts land in the middle as well as at the ends.
    const std::uint8_t pos = static_cast<std::uint8_t>(i % 2 == 0 ? 0x40 + i : 0xC0 - i);
    // Even i climb from 0x40 and odd i fall from 0xBF, so after four creates the order is 0, 2, 3,
    // 1 by counter.
    ASSERT_TRUE(
        local(TreeOp::Kind::create, TreeID{3, i}, std::nullopt, static_cast<Lamport>(i), {pos}));
    // i = 16 adds the seventeenth child; sixteen children still use the other form.
    EXPECT_EQ(tree_.children_in_tree_form(TreeParentId::root()), i >= 16) << i;
    std::vector<TreeID> order = tree_.children_of(TreeParentId::root());
    // Index lookup and listing must agree after every insert, in both forms.
    for (std::size_t k = 0; k < order.size(); ++k) {
      EXPECT_EQ(tree_.get_index_by_tree_id(order[k]), k);
    }
    if (i == 15) expected = order;
  }
  // The first sixteen keep their relative order across the switch.
  std::vector<TreeID> now = tree_.children_of(TreeParentId::root());
  std::erase_if(now, [](TreeID id) { return id.counter >= 16; });
  EXPECT_EQ(now, expected);
  // Removing and moving within the tree form.
  ASSERT_TRUE(local(TreeOp::Kind::move, TreeID{3, 0}, TreeID{3, 1}, 30));
  // Node 0 leaves twenty root children for node 1, so nineteen remain, and as the only child there
  // its index is 0.
  EXPECT_EQ(tree_.children_of(TreeParentId::root()).size(), 19u);
  EXPECT_EQ(tree_.get_index_by_tree_id(TreeID{3, 0}), 0u);
}

TEST_F(TreeStateTest, ImportSkipsTheSecondOfTwoCrossingMoves) {
  ASSERT_TRUE(local(TreeOp::Kind::create, kA, std::nullopt, 0));
  ASSERT_TRUE(local(TreeOp::Kind::create, kB, std::nullopt, 1));
  // Both moves are valid alone. Once A sits under B, moving B under A would close a cycle, so
  // import drops that item without failing the whole diff and reports only the first.
  TreeDelta delta{{move_item(kA, TreeParentId::of(kB), IdFull{2, 0, 5}),
                   move_item(kB, TreeParentId::of(kA), IdFull{3, 0, 5})}};
  auto event = tree_.apply_diff_and_convert(delta, DiffMode::import, ctx_);
  ASSERT_TRUE(event);
  const auto& items = std::get<TreeEventDiff>(*event).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].target, kA);
  EXPECT_EQ(items[0].kind, TreeDiffItem::Kind::move);
  // A was ahead of B among the roots: equal positions, lamport 0 against 1.
  EXPECT_EQ(items[0].old_index, 0u);
  EXPECT_EQ(tree_.node(kB)->parent, TreeParentId::root());
  EXPECT_EQ(tree_.node(kA)->parent, TreeParentId::of(kB));
  // The plain application skips the same way.
  TreeState other(idx_);
  ASSERT_TRUE(other.mov(kA, TreeParentId::root(), IdFull{1, 0, 0}, std::nullopt, true));
  ASSERT_TRUE(other.mov(kB, TreeParentId::root(), IdFull{1, 1, 1}, std::nullopt, true));
  ASSERT_TRUE(other.apply_diff(delta, DiffMode::import_greater_updates, ctx_));
  EXPECT_EQ(other.node(kB)->parent, TreeParentId::root());
}

TEST_F(TreeStateTest, DeletingAndRevivingReportDeleteAndCreate) {
  ASSERT_TRUE(local(TreeOp::Kind::create, kA, std::nullopt, 0));
  ASSERT_TRUE(local(TreeOp::Kind::create, kB, kA, 1));
  // Only A is named in the diff, and only A is reported. B goes with it without an item of its
  // own.
  auto event = tree_.apply_diff_and_convert(
      TreeDelta{{move_item(kA, TreeParentId::deleted(), IdFull{2, 0, 5}, TreeAction::remove)}},
      DiffMode::import, ctx_);
  auto items = std::get<TreeEventDiff>(*event).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, TreeDiffItem::Kind::remove);
  // B still has A as its parent, so it stops being live through its ancestor. Both nodes stay
  // stored, which is why the state isn't empty although its diff from nothing is.
  EXPECT_FALSE(tree_.is_live(kB));
  EXPECT_FALSE(tree_.is_empty());
  EXPECT_TRUE(std::get<TreeEventDiff>(tree_.to_diff(ctx_)).items.empty());
  event = tree_.apply_diff_and_convert(
      TreeDelta{{move_item(kA, TreeParentId::root(), IdFull{2, 1, 6})}}, DiffMode::import, ctx_);
  items = std::get<TreeEventDiff>(*event).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, TreeDiffItem::Kind::create);
  // Reviving A makes B live again through the kept parent link, so the full diff lists two nodes
  // while the event above held one create.
  EXPECT_EQ(std::get<TreeEventDiff>(tree_.to_diff(ctx_)).items.size(), 2u);
  // Un-creating a live node reports its deletion and forgets it.
  event = tree_.apply_diff_and_convert(
      TreeDelta{{TreeDeltaItem{kB, TreeAction::uncreate, {}, {}, {}}}}, DiffMode::checkout, ctx_);
  EXPECT_EQ(std::get<TreeEventDiff>(*event).items.size(), 1u);
  // Unlike a removed node, an un-created one has no record left, so lookup gives null.
  EXPECT_EQ(tree_.node(kB), nullptr);
  EXPECT_TRUE(tree_.children_of(TreeParentId::of(kA)).empty());
}

TEST_F(TreeStateTest, ValueNestsChildrenInSiblingOrder) {
  // C is created after B but has the smaller position, 0x10 against 0x30, so it must come first
  // among the children.
  ASSERT_TRUE(local(TreeOp::Kind::create, kA, std::nullopt, 0, {0x20}));
  ASSERT_TRUE(local(TreeOp::Kind::create, kB, kA, 1, {0x30}));
  ASSERT_TRUE(local(TreeOp::Kind::create, kC, kA, 2, {0x10}));
  const VimoValue value = tree_.get_value();
  ASSERT_EQ(value.as_list()->size(), 1u);
  const VimoMap& a = *value.as_list()->front().as_map();
  EXPECT_EQ(a.at("id"), testing::str("0@1"));
  EXPECT_TRUE(a.at("parent").is_null());
  // The position is shown as hex text, so the single byte 0x20 becomes "20".
  EXPECT_EQ(a.at("fractional_index"), testing::str("20"));
  const VimoList& children = *a.at("children").as_list();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].as_map()->at("id"), testing::str("2@1"));
  EXPECT_EQ(children[1].as_map()->at("index"), VimoValue::from_i64(1));
  // The node map appears as a container reference here, not as its expanded content.
  EXPECT_EQ(children[1].as_map()->at("meta"), VimoValue::container(tree_node_meta(kB)));
}

}  // namespace
}  // namespace vimo
