#include "vimo/diff_calc/tree_diff.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "history_log.h"

namespace vimo {
namespace {

using testing::HistoryLog;
using testing::node;
using Kind = TreeOp::Kind;

// Items as "Create A Root", "Move B A", "UnCreate C", "Delete A Deleted".
class TreeDiffTest : public ::testing::Test {
 protected:
  HistoryLog log;
  std::map<TreeID, std::string> names;

  TreeID create(const std::string& name, PeerID peer, std::optional<TreeID> parent,
                std::vector<std::uint8_t> position = {0x80},
                std::optional<Frontiers> deps = std::nullopt) {
    const TreeID id =
        node(log.tree_op(peer, Kind::create, std::nullopt, parent, std::move(position), deps));
    names[id] = name;
    return id;
  }

  std::string name_of(const TreeParentId& parent) {
    switch (parent.kind) {
      case TreeParentId::Kind::node:
        return names.at(parent.node);
      case TreeParentId::Kind::root:
        return "Root";
      case TreeParentId::Kind::deleted:
        return "Deleted";
      case TreeParentId::Kind::unexist:
        return "Unexist";
    }
    return {};
  }

  std::vector<std::string> diff(const Frontiers& from, const Frontiers& to) {
    const VersionVector from_vv = log.vv_of(from);
    const VersionVector to_vv = log.vv_of(to);
    const TreeDelta delta =
        tree_diff_calculate(log.tree, log.oplog, log.cache, {from_vv, to_vv, from, to});
    std::vector<std::string> out;
    static const char* const kActions[] = {"Create", "UnCreate", "Move", "Delete", "MoveInDelete"};
    for (const TreeDeltaItem& item : delta.items) {
      std::string line = kActions[static_cast<int>(item.action)] + (" " + names.at(item.target));
      if (item.action != TreeAction::uncreate) line += " " + name_of(item.parent);
      out.push_back(std::move(line));
    }
    return out;
  }
};

TEST_F(TreeDiffTest, EqualVersionsGiveNothing) {
  create("A", 1, std::nullopt);
  const Frontiers f = log.now();
  EXPECT_TRUE(diff(f, f).empty());
  EXPECT_TRUE(diff(Frontiers(), Frontiers()).empty());
}

TEST_F(TreeDiffTest, ForwardCreatesAndBackwardUncreates) {
  const TreeID a = create("A", 1, std::nullopt);
  create("B", 1, a);
  const Frontiers end = log.now();
  EXPECT_EQ(diff(Frontiers(), end), (std::vector<std::string>{"Create A Root", "Create B A"}));
  // Backwards only the retreat produces items, newest first.
  EXPECT_EQ(diff(end, Frontiers()), (std::vector<std::string>{"UnCreate B", "UnCreate A"}));
  // The working tree is moved again, not rebuilt: the same answer the second time.
  EXPECT_EQ(diff(Frontiers(), end), (std::vector<std::string>{"Create A Root", "Create B A"}));
}

TEST_F(TreeDiffTest, ConcurrentCycleMovesLeaveTheLargerIneffective) {
  const TreeID a = create("A", 1, std::nullopt);
  const TreeID b = create("B", 1, std::nullopt);
  const Frontiers base = log.now();
  // Same lamport; peer 2 is the larger, so its B-under-A loses.
  const ID a_under_b = log.tree_op(1, Kind::move, a, b, {0x80}, base);
  const ID b_under_a = log.tree_op(2, Kind::move, b, a, {0x80}, base);
  const Frontiers merged = Frontiers::from_ids(std::vector<ID>{a_under_b, b_under_a});

  // Peer 2 alone sees its move take effect; merging undoes it and applies peer 1's.
  EXPECT_EQ(diff(base, Frontiers(b_under_a)), (std::vector<std::string>{"Move B A"}));
  EXPECT_EQ(diff(Frontiers(b_under_a), merged),
            (std::vector<std::string>{"Move B Root", "Move A B"}));
  EXPECT_EQ(diff(base, merged), (std::vector<std::string>{"Move A B"}));
  // From peer 1's side its move is undone to the common ancestor and redone; peer 2's stays
  // without effect.
  EXPECT_EQ(diff(Frontiers(a_under_b), merged),
            (std::vector<std::string>{"Move A Root", "Move A B"}));
  // A later move of A still sees B at the root: it is not a cycle.
  create("C", 1, a, {0x80}, merged);
  EXPECT_EQ(diff(Frontiers(), log.now()),
            (std::vector<std::string>{"Create A Root", "Create B Root", "Move A B", "Create C A"}));
}

TEST_F(TreeDiffTest, DeletedAreaMovesAndSubtrees) {
  const TreeID a = create("A", 1, std::nullopt);
  const Frontiers created = log.now();
  log.tree_op(1, Kind::remove, a, std::nullopt, {});
  const Frontiers deleted = log.now();
  // A node created directly under a deleted one is created inside the deleted area.
  create("C", 2, a);
  EXPECT_EQ(diff(deleted, log.now()), (std::vector<std::string>{"MoveInDelete C A"}));
  // Created and deleted within the range.
  EXPECT_EQ(diff(Frontiers(), deleted),
            (std::vector<std::string>{"Create A Root", "Delete A Deleted"}));
  // Undoing the delete brings the subtree back after its parent.
  EXPECT_EQ(diff(log.now(), created), (std::vector<std::string>{"UnCreate C", "Create A Root"}));
}

TEST_F(TreeDiffTest, RestoredSubtreeListsSiblingsInTreeStateOrder) {
  const TreeID p = create("P", 1, std::nullopt);
  create("X", 1, p, {0x20});
  // Y and Z share position bytes and lamport: the smaller peer first.
  const TreeID z = create("Z", 3, p, {0x10}, Frontiers(log.now()));
  create("Y", 2, p, {0x10}, Frontiers(ID{1, 1}));
  create("Q", 1, z, {0x01}, Frontiers::from_ids(std::vector<ID>{{1, 1}, {3, 0}, {2, 0}}));
  const Frontiers full = log.now();
  log.tree_op(1, Kind::move, p, kDeletedTreeRoot, {0x80});
  const Frontiers moved_away = log.now();
  // Moving a node into the deleted area reports it alone.
  EXPECT_EQ(diff(full, moved_away), (std::vector<std::string>{"Delete P Deleted"}));
  // Undoing that move: P, then its children in sibling order, then Z's child.
  EXPECT_EQ(diff(moved_away, full),
            (std::vector<std::string>{"Create P Root", "Create Y P", "Create Z P", "Create X P",
                                      "Create Q Z"}));
}

}  // namespace
}  // namespace vimo
