/*
 * Checks how runs of ops in the version graph are cut, joined and collected. `node` builds a run
 * from plain values, and the tests compare what slicing, merging and pushing make of such runs.
 * The last test ties two paths together: joining a whole list in place must give the same runs as
 * pushing its nodes in order, so a change to the merge rule has to hold for both.
 */
#include "vimo/core/dag_node.h"

#include <gtest/gtest.h>

#include <vector>

#include "fault_text.h"

namespace vimo {
namespace {

constexpr PeerID A = 1, B = 2;

AppDagNode node(PeerID peer, Counter cnt, std::size_t len, Lamport lamport, Frontiers deps,
                bool has_succ = false) {
  // vv stays unset here; a test that needs the cached version vector sets it itself.
  AppDagNode n;
  n.deps = std::move(deps);
  n.peer = peer;
  n.len = len;
  n.cnt = cnt;
  n.lamport = lamport;
  n.has_succ = has_succ;
  return n;
}

TEST(AppDagNode, SliceKeepsDepsOnlyAtTheStart) {
  AppDagNode base = node(A, 10, 5, 20, Frontiers(ID{B, 3}), false);
  base.vv = ImVersionVector::from_vv(VersionVector(VersionMap{{B, 4}, {A, 10}}));

  const AppDagNode head = base.slice(0, 2);
  EXPECT_EQ(head.deps, Frontiers(ID{B, 3}));
  EXPECT_EQ(head.cnt, 10);
  EXPECT_EQ(head.len, 2u);
  EXPECT_EQ(head.lamport, 20u);
  EXPECT_TRUE(head.has_succ);  // the rest of the run follows it
  EXPECT_EQ(head.vv->get(A), 10);

  // Offsets count from the run's start, so 2..5 of the run at counter 10 gives counter 12, lamport
  // 22 and length 3. Its dep is the op just before the cut, 10 + 2 - 1 = 11 of the same peer, and
  // the cached vector's entry for that peer moves on to 12.
  const AppDagNode tail = base.slice(2, 5);
  EXPECT_EQ(tail.deps, Frontiers(ID{A, 11}));
  EXPECT_EQ(tail.cnt, 12);
  EXPECT_EQ(tail.len, 3u);
  EXPECT_EQ(tail.lamport, 22u);
  EXPECT_FALSE(tail.has_succ);  // the run's own mark
  EXPECT_EQ(tail.vv->get(A), 12);
  EXPECT_EQ(tail.vv->get(B), 4);
  EXPECT_EQ(base.vv->get(A), 10);  // the source's cache is untouched

  AppDagNode bare = node(A, 0, 3, 0, Frontiers());
  EXPECT_FALSE(bare.slice(1, 3).vv.has_value());
}

TEST(AppDagNode, MergeRule) {
  const AppDagNode a = node(A, 0, 3, 5, Frontiers());
  struct Case {
    AppDagNode prev, next;
    bool merges;
  };
  // The run `a` covers counters 0..2 and lamports 5..7, so its continuation must start at counter
  // 3 and lamport 8 and have A's op 2 as its single dep. The rows after the first each break the
  // rule.
  const Case cases[] = {
      {a, node(A, 3, 2, 8, Frontiers(ID{A, 2})), true},
      {node(A, 0, 3, 5, Frontiers(), true), node(A, 3, 2, 8, Frontiers(ID{A, 2})), false},
      {a, node(B, 3, 2, 8, Frontiers(ID{B, 2})), false},
      {a, node(A, 4, 2, 9, Frontiers(ID{A, 3})), false},  // counters jump
      {a, node(A, 3, 2, 9, Frontiers(ID{A, 2})), false},  // lamports jump
      {a, node(A, 3, 2, 8, Frontiers(ID{B, 0})), false},
      {a, node(A, 3, 2, 8, Frontiers::from_ids(std::vector<ID>{{A, 2}, {B, 0}})), false},
      {a, node(A, 3, 2, 8, Frontiers()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(AppDagNode::can_merge(c.prev, c.next), c.merges);

  // A dep on the same peer that is not the previous run's last op (1 instead of 2) contradicts the
  // matching counters, so can_merge raises a fault instead of answering false.
  EXPECT_NE(testing::fault_text([&] {
              AppDagNode::can_merge(a, node(A, 3, 2, 8, Frontiers(ID{A, 1})));
            }).find("assertion `left == right` failed"),
            std::string::npos);
}

TEST(AppDagNode, PushJoinsRunsAndTakesTheLastMark) {
  std::vector<AppDagNode> nodes;
  push_dag_node(nodes, node(A, 0, 2, 0, Frontiers()));
  push_dag_node(nodes, node(A, 2, 3, 2, Frontiers(ID{A, 1}), true));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].len, 5u);
  // The joined run takes has_succ from the node pushed last, and that mark then keeps counter 5
  // out although its counter, lamport and dep all follow on.
  EXPECT_TRUE(nodes[0].has_succ);
  push_dag_node(nodes, node(A, 5, 1, 5, Frontiers(ID{A, 4})));  // previous one has a successor
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].cnt, 5);
}

// A stored block's nodes (one per change) joined where they lie: as pushed one by one.
TEST(AppDagNode, JoiningInPlaceIsPushingOneByOne) {
  const std::vector<AppDagNode> changes{
      node(A, 0, 2, 0, Frontiers()),
      node(A, 2, 1, 2, Frontiers(ID{A, 1})),        // joins
      node(A, 3, 2, 3, Frontiers(ID{A, 2}), true),  // joins, and marks the run
      node(A, 5, 1, 5, Frontiers(ID{A, 4})),        // the run has a successor
      node(A, 6, 1, 9, Frontiers(ID{A, 5})),        // lamports jump
      node(A, 7, 3, 10, Frontiers(ID{A, 6})),       // joins
      node(A, 10, 1, 13, Frontiers::from_ids(std::vector<ID>{{A, 9}, {B, 0}})),
      node(A, 11, 1, 14, Frontiers(ID{A, 10})),  // joins
  };
  // Each prefix is tried, the empty one included, so a difference shows up at the first node that
  // causes it.
  for (std::size_t n = 0; n <= changes.size(); ++n) {
    std::vector<AppDagNode> pushed;
    for (std::size_t i = 0; i < n; ++i) push_dag_node(pushed, changes[i]);
    std::vector<AppDagNode> joined(changes.begin(),
                                   changes.begin() + static_cast<std::ptrdiff_t>(n));
    join_dag_nodes(joined);
    ASSERT_EQ(joined.size(), pushed.size()) << n;
    for (std::size_t i = 0; i < joined.size(); ++i) {
      EXPECT_EQ(joined[i].cnt, pushed[i].cnt) << n;
      EXPECT_EQ(joined[i].len, pushed[i].len) << n;
      EXPECT_EQ(joined[i].lamport, pushed[i].lamport) << n;
      EXPECT_EQ(joined[i].deps, pushed[i].deps) << n;
      EXPECT_EQ(joined[i].has_succ, pushed[i].has_succ) << n;
    }
  }
  std::vector<AppDagNode> all = changes;
  join_dag_nodes(all);
  // The four runs cover counters 0..4, 5, 6..9 and 10..11.
  EXPECT_EQ(all.size(), 4u);
}

}  // namespace
}  // namespace vimo
