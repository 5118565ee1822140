// The alive-container set: what a shallow snapshot keeps.

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "state_fixture.h"
#include "vimo/state/record.h"

namespace vimo {
namespace {

using testing::records_of;
using testing::state_section;
using testing::StateFixture;

// Builds small documents through `StateFixture`, or decodes recorded sections into a second
// fixture, and compares the set that `alive_containers` answers with the containers each test
// expects. This helper unwraps the result for tests that expect success: an error fails the test
// with its message and yields an empty set, so the comparison after it still runs. The mismatch
// test calls `alive_containers` itself because it needs the error. Tests that decode a section
// call `register_all_containers` before they ask for the set.
std::unordered_set<ContainerIdx> alive(DocState& state) {
  auto set = state.alive_containers();
  EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().message());
  return set ? **set : std::unordered_set<ContainerIdx>{};
}

TEST(AliveContainers, ReachableFromTheRootsThroughCurrentValues) {
  StateFixture f;
  EXPECT_TRUE(alive(f.state).empty());
  const ContainerIdx root = f.root("m", ContainerType::map());
  const ContainerID child = f.next_child(ContainerType::map());
  f.set(root, "a", VimoValue::container(child));
  const ContainerID list = f.next_child(ContainerType::list());
  f.set(root, "b", VimoValue::container(list));
  const ContainerIdx child_idx = *f.arena.id_to_idx(child);
  const ContainerIdx list_idx = *f.arena.id_to_idx(list);
  const ContainerID nested = f.next_child(ContainerType::counter());
  // The counter hangs from the list rather than from the root, so the walk has to go through a
  // list item to find it: root, then list, then counter. The plain 1 beside it adds nothing to the
  // set.
  f.insert(list_idx, 0, {VimoValue::from_i64(1), VimoValue::container(nested)});
  const ContainerIdx nested_idx = *f.arena.id_to_idx(nested);
  EXPECT_EQ(alive(f.state),
            (std::unordered_set<ContainerIdx>{root, child_idx, list_idx, nested_idx}));

  // The same set comes back while nothing changed.
  const auto first = *f.state.alive_containers();
  // One `*` unwraps only the result, while `alive` needs two to get to the set. This therefore
  // compares the handles of two calls, not the contents of two sets.
  EXPECT_EQ(*f.state.alive_containers(), first);

  // A removed child is no longer alive, though its state is still held.
  f.set(root, "a", std::nullopt);
  // Only the child under "a" drops out; the list and its counter are still held through "b".
  EXPECT_EQ(alive(f.state), (std::unordered_set<ContainerIdx>{root, list_idx, nested_idx}));
  EXPECT_NE(f.state.store().peek(child_idx), nullptr);
}

TEST(AliveContainers, TreeNodesBringTheirMapsAtEveryLevel) {
  StateFixture f;
  const ContainerIdx tree = f.root("t", ContainerType::tree());
  std::vector<TreeID> nodes;
  const auto create = [&](std::optional<TreeID> parent) {
    auto op = std::make_shared<TreeOp>();
    // The target is read from the fixture's peer and next counter before `f.op` runs, so the node
    // carries the id of the op that creates it.
    op->target = TreeID{f.peer->load(), f.next};
    op->parent = parent;
    // `nodes` has not grown yet, so the first node gets position 0x80, the second 0x81, and so on.
    op->position = {static_cast<std::uint8_t>(0x80 + nodes.size())};
    nodes.push_back(op->target);
    ASSERT_TRUE(f.op(tree, RawOpContent{OpContent(std::shared_ptr<const TreeOp>(op))}));
  };
  // The four calls make a chain of three nodes, 0 over 1 over 2, and then a second top node. With
  // the tree itself, five containers are expected.
  create(std::nullopt);
  create(nodes[0]);
  create(nodes[1]);
  create(std::nullopt);
  std::unordered_set<ContainerIdx> expected = {tree};
  for (const TreeID& node : nodes) {
    // A node's map has the node's own peer and counter as its id, so the expected set needs no
    // lookup in the tree state.
    expected.insert(
        *f.arena.id_to_idx(ContainerID::normal(node.peer, node.counter, ContainerType::map())));
  }
  EXPECT_EQ(alive(f.state), expected);
}

// Root maps "a" and "b" both holding the map 0@1, recorded as the store writes them.
std::vector<std::pair<ContainerID, Bytes>> two_parent_records(bool child_record) {
  StateFixture f;
  const ContainerIdx a = f.root("a", ContainerType::map());
  const ContainerIdx b = f.root("b", ContainerType::map());
  const ContainerID child = f.next_child(ContainerType::map());
  f.set(a, "x", VimoValue::container(child));
  // The second set stores the id that the first one created, so one child ends up with two
  // holders.
  f.set(b, "y", VimoValue::container(child));
  f.state.store().encode();
  auto records = records_of(f.state.store());
  // Dropping the child's record leaves both root maps naming it, while nothing in the section
  // states its parent.
  if (!child_record) std::erase_if(records, [&](const auto& r) { return r.first == child; });
  return records;
}

TEST(AliveContainers, ParentMismatchMessages) {
  struct Case {
    bool child_record;
    const char* message;
  };
  const Case cases[] = {
      // The child's record names the root "a", where it was created; the walk reaches it from
      // "b" first.
      {true,
       "container Normal(Map 0@1) expects parent Some(Root(\"b\" Map)), but its snapshot state "
       "encodes parent Some(Root(\"a\" Map))"},
      // Without a record, the parent the first visit registered stands against the second.
      {false,
       "container Normal(Map 0@1) expects parent Some(Root(\"a\" Map)), but its registered "
       "parent is Some(Root(\"b\" Map))"},
  };
  for (const Case& c : cases) {
    StateFixture g;
    ASSERT_TRUE(g.state.store().decode(state_section(two_parent_records(c.child_record)).span()));
    g.state.store().register_all_containers();
    const auto result = g.state.alive_containers();
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error(), VimoError::decode(c.message));
  }
}

TEST(AliveContainers, RecordsOfStoredContainersAreWalkedWithoutLoadingThem) {
  StateFixture f;
  const ContainerIdx root = f.root("m", ContainerType::map());
  const ContainerID child = f.next_child(ContainerType::map());
  f.set(root, "a", VimoValue::container(child));
  f.set(*f.arena.id_to_idx(child), "deep", VimoValue::from_i64(1));
  const Bytes section = f.state.store().export_bytes();

  StateFixture g;
  ASSERT_TRUE(g.state.store().decode(section.span()));
  g.state.store().register_all_containers();
  // The two are the root and its child; "deep" holds a number and brings in no container.
  EXPECT_EQ(alive(g.state).size(), 2u);
  // The count is read after the walk, so it shows that the walk itself loaded no state.
  EXPECT_EQ(g.state.store().loaded_count(), 0u);
}

}  // namespace
}  // namespace vimo
