// Change insertion: the split of large changes and how its pieces join back, the choice between
// merging into the last change, appending to the block and starting a block, the checkpoint's
// saved blocks and the container index.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../core/fault_text.h"
#include "store_fixture.h"

namespace vimo {
namespace {

using testing::after;
using testing::make_change;
using testing::StoreFixture;

using testing::A;

std::size_t op_len(const Change& change) { return change.ops.at(0).atom_len(); }

const ChangesBlock& only_block(StoreFixture& f) {
  const auto ids = f.store.block_ids();
  EXPECT_EQ(ids.size(), 1u);
  return **f.store.block_at(ids.at(0));
}

TEST(ChangeInsertion, LongTextSplitsIntoPiecesThatJoinBackIntoOneOp) {
  StoreFixture f;
  const std::string text(10'000, 'x');
  Change change = make_change(A, 0, 0, {f.text_op(text, 0)}, {}, 50);

  const auto pieces = ChangeStore::split_change(change);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(op_len(pieces[0]), 4092u);
  EXPECT_EQ(op_len(pieces[1]), 4092u);
  EXPECT_EQ(op_len(pieces[2]), 1816u);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].id.counter, pieces[i - 1].ctr_end());
    EXPECT_EQ(pieces[i].lamport, pieces[i - 1].lamport_end());
    EXPECT_EQ(pieces[i].deps, Frontiers(ID{A, pieces[i].id.counter - 1}));
    EXPECT_EQ(pieces[i].timestamp, 50);
  }

  f.store.insert_change(std::move(change), true, true);
  const ChangesBlock& block = only_block(f);
  ASSERT_EQ(block.change_list().size(), 1u);
  const Change& stored = block.change_list()[0];
  ASSERT_EQ(stored.ops.size(), 1u);
  EXPECT_EQ(stored.ops[0].content.as_list_kind<list_op::InsertText>()->slice.as_str(), text);
  EXPECT_EQ(block.estimated_size, 4096u);
  EXPECT_EQ(block.counter_end, 10'000);
  EXPECT_EQ(block.lamport_end, 10'000u);
}

TEST(ChangeInsertion, SplitThresholdAndListPieces) {
  StoreFixture f;
  // 4 for the dependencies plus the text: 4096 stays whole, 4097 is cut.
  EXPECT_EQ(ChangeStore::split_change(make_change(A, 0, 0, {f.text_op(std::string(4092, 'a'), 0)}))
                .size(),
            1u);
  EXPECT_EQ(ChangeStore::split_change(make_change(A, 0, 0, {f.text_op(std::string(4093, 'a'), 0)}))
                .size(),
            2u);

  Change list = make_change(A, 0, 0, {f.list_op(5000, 0)});
  std::vector<std::size_t> lens;
  for (const Change& piece : ChangeStore::split_change(list)) lens.push_back(op_len(piece));
  EXPECT_EQ(lens, (std::vector<std::size_t>{1023, 1023, 1023, 1023, 908}));
  f.store.insert_change(std::move(list), true, false);
  const ChangesBlock& block = only_block(f);
  ASSERT_EQ(block.change_list().size(), 1u);
  ASSERT_EQ(block.change_list()[0].ops.size(), 1u);
  EXPECT_EQ(op_len(block.change_list()[0]), 5000u);
}

// 1,100 dependencies fill the budget before any op: the first piece still takes one atom, so
// the split advances, and the parts join back into one op.
TEST(ChangeInsertion, DependenciesBeyondTheBudgetStillAdvance) {
  StoreFixture f;
  std::vector<ID> deps;
  for (PeerID peer = 100; peer < 1200; ++peer) deps.push_back(ID{peer, 3});
  Change change =
      make_change(A, 0, 0, {f.text_op(std::string(5000, 'y'), 0)}, Frontiers::from_ids(deps));
  std::vector<std::size_t> lens;
  for (const Change& piece : ChangeStore::split_change(change)) lens.push_back(op_len(piece));
  EXPECT_EQ(lens, (std::vector<std::size_t>{1, 4092, 907}));

  f.store.insert_change(std::move(change), true, false);
  const ChangesBlock& block = only_block(f);
  ASSERT_EQ(block.change_list().size(), 1u);
  EXPECT_EQ(block.change_list()[0].ops.size(), 1u);
  EXPECT_EQ(block.change_list()[0].atom_len(), 5000u);
  EXPECT_EQ(block.change_list()[0].deps.len(), 1100u);

  // An op that cannot be cut goes whole into that first piece.
  Change map_first =
      make_change(A, 0, 0, {f.set_op(0), f.text_op("zz", 1)}, Frontiers::from_ids(deps));
  const auto pieces = ChangeStore::split_change(map_first);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].ops.size(), 1u);
  EXPECT_EQ(pieces[1].atom_len(), 2u);
}

TEST(ChangeInsertion, MapSetBeforeLongTextEndsInTwoBlocks) {
  StoreFixture f;
  f.store.insert_change(make_change(A, 0, 0, {f.set_op(0)}), true, true);
  f.store.insert_change(
      make_change(A, 1, 1, {f.set_op(1), f.text_op(std::string(10'000, 'q'), 2)}, after(A, 1)),
      true, true);
  const auto ids = f.store.block_ids();
  ASSERT_EQ(ids, (std::vector<ID>{{A, 0}, {A, 2}}));
  const ChangesBlock& first = **f.store.block_at(ids[0]);
  EXPECT_EQ(first.counter_end, 2);
  const ChangesBlock& second = **f.store.block_at(ids[1]);
  ASSERT_EQ(second.change_list().size(), 1u);
  ASSERT_EQ(second.change_list()[0].ops.size(), 1u);
  EXPECT_EQ(op_len(second.change_list()[0]), 10'000u);
}

// Whether a second change of one peer joins the first: local changes use the merge interval,
// imported ones only an equal timestamp, and messages must agree.
TEST(ChangeInsertion, MergeDecisions) {
  struct Case {
    const char* name;
    bool local;
    std::int64_t later_by;
    const char* message;
    bool merges;
  };
  for (const Case& c : std::vector<Case>{{"local within the interval", true, 999, nullptr, true},
                                         {"local past the interval", true, 1001, nullptr, false},
                                         {"imported and later", false, 999, nullptr, false},
                                         {"imported, same time", false, 0, nullptr, true},
                                         {"with a message", true, 0, "m", false}}) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    f.store.insert_change(make_change(A, 0, 0, {f.set_op(0)}, {}, 5000), true, true);
    f.store.insert_change(
        make_change(A, 1, 1, {f.set_op(1)}, after(A, 1), 5000 + c.later_by, c.message), true,
        c.local);
    const ChangesBlock& block = only_block(f);
    EXPECT_EQ(block.change_list().size(), c.merges ? 1u : 2u);
    EXPECT_EQ(block.counter_end, 2);
    EXPECT_EQ(block.lamport_end, 2u);
    EXPECT_EQ(block.estimated_size, c.merges ? 10u : 14u);
    EXPECT_EQ(block.change_list()[0].timestamp, 5000);
  }
}

TEST(ChangeInsertion, FullBlockTakesOnlyAContinuingOneOpChange) {
  StoreFixture f;
  (void)f.arena.alloc_str(std::string(4086, 'a') + "bbbbbbbbbbc");
  f.store.insert_change(make_change(A, 0, 0, {f.text_range(0, 4086, 0, 0)}), true, true);
  ASSERT_EQ(only_block(f).estimated_size, 4090u);
  // Ten more characters right after the last: joined into the one op although over the limit.
  f.store.insert_change(
      make_change(A, 4086, 4086, {f.text_range(4086, 4096, 4086, 4086)}, after(A, 4086)), true,
      true);
  ASSERT_EQ(only_block(f).change_list().size(), 1u);
  EXPECT_EQ(only_block(f).change_list()[0].ops.size(), 1u);
  EXPECT_EQ(only_block(f).estimated_size, 4090u);
  // Two ops do not fit: a new block.
  f.store.insert_change(
      make_change(A, 4096, 4096, {f.text_range(4096, 4097, 4096, 4096), f.set_op(4097)},
                  after(A, 4096)),
      true, true);
  EXPECT_EQ(f.store.block_ids(), (std::vector<ID>{{A, 0}, {A, 4096}}));
  // The first change of another peer starts a block of its own.
  f.store.insert_change(make_change(7, 0, 0, {f.set_op(0)}), true, true);
  EXPECT_EQ(f.store.block_ids(), (std::vector<ID>{{A, 0}, {A, 4096}, {7, 0}}));
}

TEST(ChangeInsertion, ContinuityIsRequired) {
  StoreFixture f;
  f.store.insert_change(make_change(A, 0, 0, {f.set_op(0)}), true, true);
  EXPECT_EQ(testing::fault_text([&] {
              f.store.insert_change(make_change(A, 5, 5, {f.set_op(5)}, after(A, 5)), true, true);
            }),
            "counter should be continuous");
}

TEST(ChangeInsertion, CheckpointSavesEachBlockOnceAndRollsBack) {
  StoreFixture f;
  f.store.insert_change(make_change(A, 0, 0, {f.set_op(0)}), true, true);
  f.store.insert_change(make_change(2, 0, 0, {f.set_op(0)}), true, true);
  const ChangesBlockRef before = *f.store.block_at({A, 0});

  VersionVector checkpoint_vv;
  checkpoint_vv.insert(A, 1);
  checkpoint_vv.insert(2, 1);
  std::map<ID, ChangesBlockRef> saved;
  const ChangeStoreCheckpoint checkpoint{&checkpoint_vv, &saved};
  for (Counter c = 1; c < 3; ++c) {
    f.store.insert_change(make_change(A, c, c, {f.set_op(c)}, after(A, c), 0, "import"), true,
                          false, &checkpoint);
  }
  f.store.insert_change(make_change(3, 0, 0, {f.set_op(0)}), true, false, &checkpoint);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.at({A, 0}), before);  // the version before the first change, not copied
  EXPECT_EQ(before->change_list().size(), 1u);
  // The first imported change carries a message the stored one lacks; the second joins it.
  EXPECT_EQ((*f.store.block_at({A, 0}))->change_list().size(), 2u);

  f.store.rollback_blocks(checkpoint_vv, saved);
  EXPECT_EQ(f.store.block_ids(), (std::vector<ID>{{A, 0}, {2, 0}}));
  EXPECT_EQ((*f.store.block_at({A, 0}))->counter_end, 1);
}

TEST(ChangeInsertion, BuiltContainerIndexFollowsInsertions) {
  StoreFixture f;
  f.store.lock_container_index()->state = ContainerIdIndex::State::built;
  f.store.insert_change(make_change(A, 0, 0, {f.set_op(0), f.text_op("a", 1)}), true, true);
  {
    auto index = f.store.lock_container_index();
    EXPECT_EQ(index->ids.size(), 2u);
    EXPECT_EQ(index->size, 2u);  // "m" and "t"
  }
  const ContainerIdx big = f.arena.register_container(
      ContainerID::new_root(std::string(0x40000, 'n'), ContainerType::map()));
  f.store.insert_change(
      make_change(A, 2, 2, {Op{MapSet{"k", VimoValue::from_i64(1)}, 2, big}}, after(A, 2)), true,
      true);
  auto index = f.store.lock_container_index();
  EXPECT_EQ(index->state, ContainerIdIndex::State::abandoned);
  EXPECT_TRUE(index->ids.empty());
}

}  // namespace
}  // namespace vimo
