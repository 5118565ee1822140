// The document state through its transaction protocol, and diff application.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "state_fixture.h"

namespace vimo {
namespace {

using testing::StateFixture;

// A map diff setting `key` to `value` with the given writer.
StateDiff map_diff(std::string key, VimoValue value, Lamport lamport = 10, PeerID peer = 9) {
  // The defaults write as peer 9 at lamport 10, while the fixture's own ops come from peer 1, so
  // the diff reads as another peer's change.
  MapDelta delta;
  delta.updates[std::move(key)] = MapValue{std::move(value), lamport, peer};
  return delta;
}

// Keeps the first `n` items and inserts one value after them: with `n` = 1 and the value 2, the
// list [1] becomes [1, 2]. Nothing here compares `n` with a real list, which lets a test retain
// past the end on purpose.
StateDiff list_retain(std::size_t n, VimoValue inserted) {
  ListRawDiff diff;
  diff.items.emplace_back(list_diff::Retain{n});
  diff.items.emplace_back(
      list_diff::Insert{SliceWithId{std::move(inserted), IdFull{9, 0, 10}, std::nullopt}});
  return diff;
}

using testing::import_of;

TEST(DocStateTxn, TransactionProtocol) {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  // This transaction stays open on purpose: both the second start and the `apply_diff` below must
  // be refused because of it.
  ASSERT_TRUE(f.state.start_txn(InternalString(""), TriggerKind::local));
  const auto second = f.state.start_txn(InternalString(""), TriggerKind::local);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Each AppState can only have one transaction at a time");

  const auto refused = f.state.apply_diff(import_of({}, Frontiers(ID{2, 0})), DiffMode::import);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Transaction error (apply_diff should not be called in a transaction)");
  // The refused diff carried the frontier 0@2, so an empty frontier shows that it was turned away
  // before the version moved.
  EXPECT_TRUE(f.state.frontiers().empty());
  f.state.abort_txn();
  EXPECT_FALSE(f.state.is_in_txn());

  f.set(map, "k", VimoValue::from_i64(1));
  EXPECT_FALSE(f.state.is_in_txn());
  // Counter 0 shows that neither the aborted transaction nor the refused diff used up an op id.
  EXPECT_EQ(f.state.frontiers(), Frontiers(ID{1, 0}));
  EXPECT_EQ(f.state.container_value(map), VimoValue::map(VimoMap{{"k", VimoValue::from_i64(1)}}));
}

TEST(DocStateTxn, CounterAndUnknownContainersTakeOnlyIncrements) {
  StateFixture f;
  const ContainerIdx counter = f.root("c", ContainerType::counter());
  f.increment(counter, 2.5);
  f.increment(counter, -1.0);
  // 2.5 - 1.0 is 1.5, and all three have exact binary forms, so plain equality holds.
  EXPECT_EQ(f.state.container_value(counter), VimoValue::from_double(1.5));
  const RawOpContent set{OpContent(MapSet{InternalString("k"), VimoValue::from_i64(1)})};
  // An op of the wrong kind throws instead of returning an error; the cast only discards the
  // unused result.
  EXPECT_THROW((void)f.op(counter, set), InternalFault);
  // The throw cuts `f.op` short, so a transaction it began is closed here; the next op could not
  // start another beside it.
  f.state.abort_txn();
  const ContainerIdx unknown = f.root("u", ContainerType::from_u8(9));
  EXPECT_THROW((void)f.op(unknown, set), InternalFault);
}

TEST(DocStateTxn, ChildContainersExistAtOnceAndFollowTheirKey) {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  const ContainerID child = f.next_child(ContainerType::map());
  EXPECT_FALSE(f.state.does_container_exist(child));
  // A root container counts as existing though nobody ever made it, whereas the normal child above
  // must first be created by an op.
  EXPECT_TRUE(f.state.does_container_exist(ContainerID::new_root("never", ContainerType::text())));
  f.set(map, "a", VimoValue::container(child));
  EXPECT_TRUE(f.state.does_container_exist(child));
  const ContainerIdx child_idx = *f.arena.id_to_idx(child);
  // Depth starts at the roots, and a direct child of a root has depth 2.
  EXPECT_EQ(f.arena.get_depth(child_idx), 2);
  EXPECT_EQ(f.state.get_child_index(map, child), ChildIndex(InternalString("a")));
  EXPECT_FALSE(f.state.is_deleted(child_idx));

  // Setting the key to the child it already holds keeps the child attached.
  f.set(map, "a", VimoValue::container(child));
  // The old and the new value are the same child here. Detaching the old value after attaching the
  // new one would lose the link, which this rules out.
  EXPECT_EQ(f.state.get_child_index(map, child), ChildIndex(InternalString("a")));
  EXPECT_FALSE(f.state.is_deleted(child_idx));

  f.set(map, "a", VimoValue::from_i64(0));
  EXPECT_EQ(f.state.get_child_index(map, child), std::nullopt);
  // The index stays valid after the removal; deletion is judged by whether the child can still be
  // reached, not by whether it is registered.
  EXPECT_TRUE(f.state.is_deleted(child_idx));
}

TEST(DocStateDiff, ParentsBeforeChildrenWhateverTheListOrder) {
  SharedArena arena;
  const ContainerIdx root =
      arena.register_container(ContainerID::new_root("r", ContainerType::map()));
  const ContainerIdx child =
      arena.register_container(ContainerID::normal(1, 0, ContainerType::map()));
  const ContainerIdx sibling =
      arena.register_container(ContainerID::new_root("s", ContainerType::map()));
  const ContainerIdx stray =
      arena.register_container(ContainerID::normal(5, 0, ContainerType::map()));
  {
    // `set_parent` works on the locked tables, and the braces give the lock back before the arena
    // is used again. The link has to be made by hand because a normal id does not name its parent.
    auto tables = arena.lock_tables();
    SharedArena::set_parent(*tables, child, root);
  }
  std::vector<RecordedContainerDiff> diffs(4);
  diffs[0].idx = child;
  diffs[1].idx = root;
  diffs[2].idx = sibling;
  diffs[3].idx = stray;  // no known parent: its depth is unknown
  std::vector<std::size_t> visited;
  for (const DiffVisit& v : diff_visit_order(diffs, arena)) visited.push_back(v.position);
  // The numbers are positions in `diffs`. The stray with its unknown depth comes first, then the
  // two roots in list order, then the child, although it was listed first.
  EXPECT_EQ(visited, (std::vector<std::size_t>{3, 1, 2, 0}));
}

TEST(DocStateDiff, AppliesParentsFirstAndCreatesChildren) {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  const ContainerID child = ContainerID::normal(9, 0, ContainerType::list());
  const ContainerIdx child_idx = f.arena.register_container(child);
  {
    auto tables = f.arena.lock_tables();
    SharedArena::set_parent(*tables, child_idx, map);
  }
  std::vector<RecordedContainerDiff> diffs(2);
  // The child's diff is listed before the map diff that attaches it, so applying in list order
  // would meet a list that its parent does not hold yet.
  diffs[0].idx = child_idx;
  diffs[0].diff = list_retain(0, VimoValue::string(std::string("x")));
  diffs[1].idx = map;
  diffs[1].diff = map_diff("c", VimoValue::container(child));
  ASSERT_TRUE(
      f.state.apply_diff(import_of(std::move(diffs), Frontiers(ID{9, 1})), DiffMode::import));
  EXPECT_EQ(f.state.frontiers(), Frontiers(ID{9, 1}));
  EXPECT_EQ(f.state.container_value(child_idx),
            VimoValue::list({VimoValue::string(std::string("x"))}));
  EXPECT_EQ(f.state.get_child_index(map, child), ChildIndex(InternalString("c")));
}

TEST(DocStateDiff, UnreachableContainersAreSkippedWithAWarning) {
  StateFixture f;
  std::vector<std::string> warnings;
  f.state.set_warning_sink([&](const std::string& line) { warnings.push_back(line); });
  const ContainerIdx stray =
      f.arena.register_container(ContainerID::normal(5, 0, ContainerType::map()));
  std::vector<RecordedContainerDiff> diffs(1);
  diffs[0].idx = stray;
  diffs[0].diff = map_diff("k", VimoValue::from_i64(1));
  // Skipping a container is not a failure: the call succeeds, and the warning is the only sign of
  // it.
  ASSERT_TRUE(
      f.state.apply_diff(import_of(std::move(diffs), Frontiers(ID{9, 0})), DiffMode::import));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Some(Normal(Map 0@5)) is not in arena. It could be a dangling container "
                          "that was deleted before the shallow start version."}));
  // The skipped diff must not leave an empty state behind for the stray either.
  EXPECT_EQ(f.state.store().peek(stray), nullptr);
}

TEST(DocStateDiff, ListCheckFailsBeforeAnythingChanges) {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  const ContainerIdx list = f.root("l", ContainerType::list());
  f.insert(list, 0, {VimoValue::from_i64(1), VimoValue::from_i64(2), VimoValue::from_i64(3)});
  const Frontiers before = f.state.frontiers();
  std::vector<RecordedContainerDiff> diffs(2);
  // The valid map diff comes first and both containers are roots, so a check made only as each
  // diff is applied would find the fault after the map had changed.
  diffs[0].idx = map;
  diffs[0].diff = map_diff("k", VimoValue::from_i64(1));
  diffs[1].idx = list;
  // Retaining 5 items of a list of 3 is what the check has to refuse.
  diffs[1].diff = list_retain(5, VimoValue::from_i64(4));
  const auto result =
      f.state.apply_diff(import_of(std::move(diffs), Frontiers(ID{9, 0})), DiffMode::import);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Unknown Error (list diff retains 5 items but state only has 3)");
  EXPECT_EQ(f.state.container_value(map), VimoValue::map({}));
  EXPECT_EQ(f.state.frontiers(), before);
}

// A state whose diffs pass their check and then fail, as a tree's unchecked move can.
class FailingState final : public ContainerState {
 public:
  using ContainerState::ContainerState;
  // Reports itself as a tree to match the tree id it is installed under and the `TreeDelta` it is
  // sent.
  StateKind kind() const override { return StateKind::tree; }
  std::unique_ptr<ContainerState> clone() const override {
    return std::make_unique<FailingState>(idx());
  }
  VimoResult<std::vector<ContainerID>> apply_local_op(const Op&, IdFull, StateContext&) override {
    return std::vector<ContainerID>{};
  }
  // Passing here is the point: the up-front check finds nothing wrong, so the failure can only
  // come once other containers have changed.
  VimoResult<void> check_diff(const StateDiff&, StateContext&) const override { return {}; }
  VimoResult<void> apply_diff(const StateDiff&, DiffMode, StateContext&) override {
    return std::unexpected(VimoError::unknown("midway"));
  }
  // Fails just as `apply_diff` does, so the test does not depend on which of the two the document
  // state calls.
  VimoResult<EventDiff> apply_diff_and_convert(const StateDiff&, DiffMode, StateContext&) override {
    return std::unexpected(VimoError::unknown("midway"));
  }
  EventDiff to_diff(StateContext&) const override { return TreeEventDiff{}; }
  VimoValue get_value() const override { return VimoValue::list({}); }
  bool is_empty() const override { return true; }
  std::optional<ChildIndex> get_child_index(const ContainerID&) const override {
    return std::nullopt;
  }
  void encode_value(std::vector<std::uint8_t>&) const override {}
  void encode_state(std::vector<std::uint8_t>&) const override {}
};

TEST(DocStateDiff, AFailureMidwayLeavesEveryContainerAsItWas) {
  StateFixture f;
  const ContainerIdx map = f.root("m", ContainerType::map());
  f.set(map, "k", VimoValue::from_i64(1));
  const ContainerID held = f.next_child(ContainerType::list());
  f.set(map, "held", VimoValue::container(held));
  const ContainerIdx held_idx = *f.arena.id_to_idx(held);
  f.insert(held_idx, 0, {VimoValue::from_i64(1)});
  const VimoValue map_before = f.state.container_value(map);
  // The failing state sits beside `held`, one level below the map, and comes after it.
  const ContainerIdx tree =
      f.arena.register_container(ContainerID::normal(1, 99, ContainerType::tree()));
  {
    auto tables = f.arena.lock_tables();
    SharedArena::set_parent(*tables, tree, map);
  }
  f.state.store().install_state(std::make_unique<FailingState>(tree));
  const Frontiers before = f.state.frontiers();
  const ContainerID created = ContainerID::normal(9, 0, ContainerType::list());

  std::vector<RecordedContainerDiff> diffs(4);
  diffs[0].idx = map;
  diffs[0].diff = map_diff("created", VimoValue::container(created));
  // A second diff for the same map: undoing must go back to the value before the first one, not to
  // the value between the two.
  diffs[1].idx = map;
  diffs[1].diff = map_diff("again", VimoValue::container(held));
  diffs[2].idx = held_idx;
  diffs[2].diff = list_retain(1, VimoValue::from_i64(2));
  // Same depth as `held` and later in the list, so this is visited last. By then the map has taken
  // two keys and `held` has gone from [1] to [1, 2], all of which must be undone.
  diffs[3].idx = tree;
  diffs[3].diff = TreeDelta{};
  const auto result =
      f.state.apply_diff(import_of(std::move(diffs), Frontiers(ID{9, 3})), DiffMode::import);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Unknown Error (midway)");
  EXPECT_EQ(f.state.container_value(map), map_before);
  EXPECT_EQ(f.state.container_value(held_idx), VimoValue::list({VimoValue::from_i64(1)}));
  EXPECT_EQ(f.state.frontiers(), before);
  // The list that the map diff brought in must go as well, or the store would keep a container
  // that no value names.
  EXPECT_FALSE(f.state.store().contains_id(created));
}

TEST(DocStateQueries, CanImportSnapshotOnlyWhenEmpty) {
  StateFixture f;
  EXPECT_TRUE(f.state.can_import_snapshot());
  ASSERT_TRUE(f.state.start_txn(InternalString(""), TriggerKind::local));
  // The document is still empty here; the open transaction alone is enough to refuse a snapshot.
  EXPECT_FALSE(f.state.can_import_snapshot());
  f.state.abort_txn();
  f.state.store().get_or_create_mut(ContainerID::new_root("m", ContainerType::map()));
  // A state that exists but holds nothing still counts as empty, so merely touching a container
  // does not block the import.
  EXPECT_TRUE(f.state.can_import_snapshot());
  f.set(f.root("m", ContainerType::map()), "k", VimoValue::from_i64(1));
  EXPECT_FALSE(f.state.can_import_snapshot());
}

}  // namespace
}  // namespace vimo
