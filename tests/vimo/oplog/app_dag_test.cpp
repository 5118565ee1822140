#include "vimo/oplog/app_dag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../core/fault_text.h"
#include "hand_history.h"
#include "random_history.h"

namespace vimo {
namespace {

using namespace testing;  // peers A to E and the history builders

// The seed of the randomised tests: TAVLO_VIMO_DAG_SEED when set, else a fresh one.
std::uint32_t dag_seed() {
  const char* fixed = std::getenv("TAVLO_VIMO_DAG_SEED");
  return fixed != nullptr ? static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10))
                          : std::random_device{}();
}

TEST(AppDagInsert, RunsExtendSplitAndMarkSuccessors) {
  AppDag dag;
  HandHistory h(dag);
  h.add(A, 3, {});
  h.add(A, 2, Frontiers(ID{A, 2}));
  EXPECT_EQ(describe(dag.loaded_nodes()), (std::vector<std::string>{"1:0+5@0 Frontiers([])"}));

  // B depends on the middle of A's run: the run is cut right after the dep.
  h.add(B, 2, Frontiers(ID{A, 1}));
  EXPECT_EQ(describe(dag.loaded_nodes()),
            (std::vector<std::string>{"1:0+2@0 Frontiers([]) succ", "1:2+3@2 Frontiers([1@1])",
                                      "2:0+2@2 Frontiers([1@1])"}));
  const DagNodeMap nodes = dag.loaded_nodes();
  ASSERT_EQ(nodes.size(), 3u);
  const AppDagNode& left = *nodes.at(ID{A, 0});
  const AppDagNode& right = *nodes.at(ID{A, 2});
  EXPECT_EQ(left.len, 2u);
  EXPECT_EQ(right.cnt, 2);
  EXPECT_EQ(right.len, 3u);
  EXPECT_EQ(right.lamport, 2u);
  EXPECT_EQ(right.deps, Frontiers(ID{A, 1}));
  EXPECT_FALSE(right.has_succ);

  // A change on the last op of A's run marks it; A's next change then starts a new node.
  h.add(C, 1, Frontiers(ID{A, 4}));
  EXPECT_TRUE(dag.loaded_nodes().at(ID{A, 2})->has_succ);
  h.add(A, 1, Frontiers(ID{A, 4}));
  EXPECT_EQ(dag.loaded_nodes().size(), 5u);
  EXPECT_EQ(dag.vv(), vv({{A, 6}, {B, 2}, {C, 1}}));
  EXPECT_EQ(dag.frontiers(), ids({{A, 5}, {B, 1}, {C, 0}}));
}

// The two pieces of a cut run are new nodes: growing the right one as its peer types along, or
// marking either, leaves a handle to them taken before as it was, held or let go.
TEST(AppDagInsert, CutPiecesHandedOutStayAsTheyWere) {
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "pieces held" : "pieces let go");
    AppDag dag;
    HandHistory h(dag);
    h.add(A, 5, {});
    h.add(B, 1, Frontiers(ID{A, 1}));  // cuts A's run after A:1
    AppDagNodeRef left = dag.get(ID{A, 0});
    AppDagNodeRef right = dag.get(ID{A, 3});
    const std::string left_was = describe(*left);
    const std::string right_was = describe(*right);
    EXPECT_EQ(left_was, "1:0+2@0 Frontiers([]) succ");
    EXPECT_EQ(right_was, "1:2+3@2 Frontiers([1@1])");
    if (!hold) {
      left.reset();
      right.reset();
    }
    h.add(A, 2, Frontiers(ID{A, 4}));  // grows the right piece
    h.add(C, 1, Frontiers(ID{A, 6}));  // marks it
    h.add(D, 1, Frontiers(ID{A, 0}));  // cuts the left piece
    EXPECT_EQ(
        describe(dag.loaded_nodes()),
        (std::vector<std::string>{"1:0+1@0 Frontiers([]) succ", "1:1+1@1 Frontiers([0@1]) succ",
                                  "1:2+5@2 Frontiers([1@1]) succ", "2:0+1@2 Frontiers([1@1])",
                                  "3:0+1@7 Frontiers([6@1])", "4:0+1@1 Frontiers([0@1])"}));
    if (hold) {
      EXPECT_EQ(describe(*left), left_was);
      EXPECT_EQ(describe(*right), right_was);
    }
  }
}

TEST(AppDagInsert, BrokenContinuityIsAFault) {
  AppDag dag;
  HandHistory h(dag);
  h.add(A, 3, {});
  EXPECT_NE(fault_text([&] {
              dag.insert_change(make_change(A, 5, 1, 3, {}), false);
            }).find("assertion `left == right` failed"),
            std::string::npos);
  AppDag other;
  HandHistory o(other);
  o.add(A, 3, {});
  EXPECT_EQ(fault_text([&] {
              other.insert_change(make_change(A, 3, 1, 7, Frontiers(ID{A, 2})), false);
            }),
            "lamport is not continuous");
}

TEST(AppDagQueries, VersionsOfFrontiers) {
  AppDag dag;
  HandHistory h(dag);
  h.add(A, 5, {});
  h.add(B, 3, Frontiers(ID{A, 1}));
  EXPECT_EQ(dag.frontiers_to_vv(Frontiers(ID{A, 4})), vv({{A, 5}}));
  EXPECT_EQ(dag.frontiers_to_vv(ids({{A, 4}, {B, 2}})), vv({{A, 5}, {B, 3}}));
  EXPECT_EQ(dag.frontiers_to_vv(Frontiers(ID{B, 0})), vv({{A, 2}, {B, 1}}));
  EXPECT_EQ(dag.frontiers_to_vv({}), VersionVector());
  EXPECT_EQ(dag.frontiers_to_vv(Frontiers(ID{C, 0})), std::nullopt);

  EXPECT_EQ(dag.vv_to_frontiers(VersionVector()), Frontiers());
  EXPECT_EQ(dag.vv_to_frontiers(vv({{A, 5}, {B, 0}})), Frontiers(ID{A, 4}));
  EXPECT_EQ(dag.vv_to_frontiers(vv({{A, 2}, {B, 3}})), Frontiers(ID{B, 2}));
  EXPECT_EQ(dag.vv_to_frontiers(vv({{A, 3}, {B, 3}})), ids({{A, 2}, {B, 2}}));
}

TEST(AppDagQueries, ShrinkFrontiers) {
  AppDag dag;
  HandHistory h(dag);
  h.add(A, 4, {});
  h.add(B, 8, Frontiers(ID{A, 3}));
  h.add(C, 2, Frontiers(ID{A, 1}));
  EXPECT_EQ(dag.shrink_frontiers(ids({{A, 3}, {B, 7}})), Frontiers(ID{B, 7}));
  EXPECT_EQ(dag.shrink_frontiers(ids({{B, 7}, {C, 1}})), ids({{B, 7}, {C, 1}}));
  EXPECT_EQ(dag.shrink_frontiers(ids({{A, 1}, {B, 7}, {C, 1}})), ids({{B, 7}, {C, 1}}));
  EXPECT_EQ(dag.shrink_frontiers(Frontiers(ID{C, 9})), Frontiers(ID{C, 9}));  // one ID as is
  const auto missing = dag.shrink_frontiers(ids({{A, 3}, {C, 9}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (ID{C, 9}));
}

// The frontiers of every version some peer of a random history held, against the history's own
// deps: a peer's last op is a frontier unless another's last op has it in its past. Asked twice:
// before the nodes know their versions (the ancestor walks answer) and after.
TEST(AppDagQueries, FrontiersOfRandomVersionsWithAndWithoutNodeVersions) {
  const std::uint32_t seed = dag_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_DAG_SEED)");
  std::mt19937 rng(seed);
  for (int round = 0; round < 20; ++round) {
    const RandomHistory history = random_history(rng, 2 + round % 4, 120);
    AppDag dag;
    for (const Change& c : history.changes) dag.insert_change(c, false);
    // What each op has in its past, itself included.
    std::map<ID, VersionVector> through;
    for (const Change& c : history.changes) {
      VersionVector past;
      for (const ID& dep : c.deps.ids()) past.merge(through.at(dep));
      for (Counter k = c.id.counter; k < c.ctr_end(); ++k) {
        past.extend_to(c.id.peer, k + 1);
        through[ID{c.id.peer, k}] = past;
      }
    }
    auto expected = [&](const VersionVector& version) {
      std::vector<ID> last;
      for (const auto& [peer, end] : version.entries()) {
        if (end > 0) last.push_back(ID{peer, end - 1});
      }
      std::vector<ID> out;
      for (const ID& id : last) {
        const bool covered = std::ranges::any_of(last, [&](const ID& other) {
          return other.peer != id.peer && through.at(other).includes_id(id);
        });
        if (!covered) out.push_back(id);
      }
      return Frontiers::from_ids(out);
    };
    for (const bool known : {false, true}) {
      if (known) ASSERT_TRUE(dag.frontiers_to_vv(dag.frontiers()).has_value());
      for (const VersionVector& version : history.versions) {
        ASSERT_EQ(dag.vv_to_frontiers(version), expected(version))
            << "round " << round << (known ? ", node versions known" : ", walks");
      }
    }
  }
}

// The loaded nodes' index against a map keyed by each node's first ID, the way a tree would hold
// them: random assignments (in place, below a peer's loaded part as a stored block's nodes go,
// and blocks that overlap what is loaded), erasures, copies and lookups of every kind.
TEST(AppDagNodeIndex, MatchesAMapKeyedByFirstId) {
  const std::uint32_t seed = dag_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_DAG_SEED)");
  std::mt19937 rng(seed);
  // A handful of small peers, and many random ones: lookups find a peer's run through a few
  // slots chosen by the peer's hash, which then many peers share.
  std::vector<PeerID> peers{1, 2, 3, 7};
  std::vector<PeerID> many;
  for (int i = 0; i < 40; ++i) many.push_back(std::uniform_int_distribution<PeerID>()(rng));
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto node = [&](PeerID peer, Counter cnt, int len) {
    AppDagNode n;
    n.peer = peer;
    n.cnt = cnt;
    n.len = static_cast<std::size_t>(len);
    n.lamport = static_cast<Lamport>(pick(0, 1000));
    return std::make_shared<const AppDagNode>(std::move(n));
  };
  for (int round = 0; round < 40; ++round) {
    if (round == 20) peers = many;
    DagNodeIndex index;
    DagNodeMap reference;
    for (int step = 0; step < 400; ++step) {
      const PeerID peer =
          peers[static_cast<std::size_t>(pick(0, static_cast<int>(peers.size()) - 1))];
      const int what = pick(0, 9);
      if (what <= 2) {
        AppDagNodeRef n = node(peer, pick(-2, 300), pick(1, 6));
        reference.insert_or_assign(n->id_start(), n);
        index.assign(n);
      } else if (what <= 4) {
        // A block below the peer's lowest node, or (now and then) reaching into it.
        const auto low = reference.lower_bound(ID{peer, std::numeric_limits<Counter>::min()});
        Counter end = low != reference.end() && low->first.peer == peer ? low->first.counter : 320;
        if (pick(0, 4) == 0) end += pick(1, 8);
        std::vector<AppDagNodeRef> block;
        for (int k = pick(1, 6); k > 0 && end > 0; --k) {
          const int len = std::min(pick(1, 5), static_cast<int>(end));
          end -= len + pick(0, 2);
          block.insert(block.begin(), node(peer, std::max<Counter>(end, 0), len));
        }
        for (const AppDagNodeRef& n : block) reference.insert_or_assign(n->id_start(), n);
        index.assign_all(block);
      } else if (what == 5) {
        const ID key{peer, pick(-2, 300)};
        reference.erase(key);
        index.erase(key);
        // Now and then the index goes on as a copy of itself.
        if (pick(0, 3) == 0) {
          const DagNodeIndex copy = index;
          index = copy;
        }
      } else if (what == 6) {
        const Counter from = pick(-2, 300);
        const Counter to = from + pick(-3, 60);
        if (to > from) {
          reference.erase(reference.lower_bound(ID{peer, from}),
                          reference.lower_bound(ID{peer, to}));
        }
        index.erase_starting_in(peer, from, to);
      } else {
        // A walk down a peer's nodes asks for the neighbours of the node it found last, and one
        // further on asks past them, near and far.
        const Counter at = pick(-3, 330);
        for (const Counter counter : {at, at - 1, at - 2, at + 1, at + 2, at + 3, at - 7, at + 9,
                                      at - 4, at + 30, at - 45, at + 130, at - 250}) {
          const ID id{peer, counter};
          auto it = reference.upper_bound(id);
          AppDagNodeRef holding;
          if (it != reference.begin() && std::prev(it)->second->contains(id)) {
            holding = std::prev(it)->second;
          }
          ASSERT_EQ(index.find_holding(id), holding) << "round " << round << " step " << step;
          const std::optional<std::size_t> at = index.index_holding(id);
          ASSERT_EQ(at.has_value(), holding != nullptr);
          // The handle a lookup copies is the run's own.
          const AppDagNodeRef* held = index.holding(id);
          if (at) {
            ASSERT_EQ(index.run_of(peer)->begin()[*at], holding);
            ASSERT_EQ(held, index.run_of(peer)->begin() + *at);
          } else {
            ASSERT_EQ(held, nullptr);
          }
          const auto exact = reference.find(id);
          ASSERT_EQ(index.find(id), exact == reference.end() ? nullptr : exact->second);
        }
        auto last = reference.upper_bound(ID{peer, std::numeric_limits<Counter>::max()});
        AppDagNodeRef* found = index.last_at_or_below(peer);
        ASSERT_EQ(found == nullptr ? nullptr : *found,
                  last == reference.begin() ? nullptr : std::prev(last)->second);
      }
      ASSERT_EQ(index.size(), reference.size()) << "round " << round << " step " << step;
    }
    ASSERT_EQ(describe(index.to_map()), describe(reference)) << "round " << round;
    for (const auto& [key, n] : reference) ASSERT_EQ(index.find(key), n);
  }
}

TEST(AppDagQueries, LamportsFromDeps) {
  AppDag dag;
  HandHistory h(dag);
  h.add(A, 2, {});
  h.add(B, 1, Frontiers(ID{A, 1}));                 // lamport 2
  h.add(A, 4, ids({{A, 1}, {B, 0}}), Lamport{10});  // A2..5 at lamports 10..13
  EXPECT_EQ(dag.frontiers_to_next_lamport({}), 0u);
  EXPECT_EQ(dag.frontiers_to_next_lamport(Frontiers(ID{A, 4})), 13u);
  EXPECT_EQ(dag.frontiers_to_next_lamport(Frontiers(ID{C, 0})), std::nullopt);

  Change parked = make_change(C, 0, 1, 0, ids({{B, 0}, {A, 1}}));  // lamports 2 and 1
  EXPECT_FALSE(dag.update_lamport_from_deps(parked));
  EXPECT_EQ(parked.lamport, 3u);
  Change waiting = make_change(C, 0, 1, 0, ids({{A, 9}, {B, 0}}));
  EXPECT_TRUE(dag.update_lamport_from_deps(waiting));
}

TEST(AppDagQueries, PendingTransactionNode) {
  AppDag dag;
  HandHistory h(dag);
  h.add(A, 2, {});
  AppDagNode txn;
  txn.peer = A;
  txn.cnt = 2;
  txn.len = 3;
  txn.lamport = 2;
  txn.deps = Frontiers(ID{A, 1});
  dag.set_pending_txn_node(std::make_shared<const AppDagNode>(txn));
  ASSERT_NE(dag.get(ID{A, 4}), nullptr);
  EXPECT_EQ(dag.get(ID{A, 4})->cnt, 2);
  EXPECT_EQ(dag.get(ID{A, 1})->cnt, 0);
  EXPECT_EQ(fault_text([&] {
              dag.get(ID{A, 5});
            }),
            "assertion failed: node.cnt + node.len as Counter > id.counter");
}

TEST(AppDagLazyLoad, LoadsBlocksNewestFirstOnDemand) {
  FakeBlocks store;
  store.add_block({make_change(A, 0, 3, 0, {}), make_change(A, 3, 2, 3, Frontiers(ID{A, 2}))});
  store.add_block({make_change(A, 5, 4, 5, Frontiers(ID{A, 4}))});
  store.add_block({make_change(A, 9, 1, 9, Frontiers(ID{A, 8}))});
  store.add_block({make_change(B, 0, 2, 3, Frontiers(ID{A, 2}))});
  AppDag dag(store.source());
  dag.set_from_store(vv({{A, 10}, {B, 2}}), ids({{A, 9}, {B, 1}}));
  EXPECT_TRUE(dag.loaded_nodes().empty());

  ASSERT_NE(dag.get(ID{A, 9}), nullptr);
  EXPECT_EQ(store.loads, 1);  // the newest op needs only the newest block
  EXPECT_EQ(dag.unparsed_vv(), vv({{A, 9}, {B, 2}}));

  // B's block names (A, 2), which is not loaded yet: it waits as a dependency point.
  ASSERT_NE(dag.get(ID{B, 1}), nullptr);
  EXPECT_EQ(dag.unhandled_dep_points(), (std::set<ID>{{A, 2}}));

  ASSERT_NE(dag.get(ID{A, 0}), nullptr);
  EXPECT_EQ(store.loads, 4);
  EXPECT_EQ(dag.unparsed_vv(), VersionVector());
  EXPECT_TRUE(dag.unhandled_dep_points().empty());
  const DagNodeMap nodes = dag.loaded_nodes();
  EXPECT_EQ(nodes.at(ID{A, 0})->len, 3u);  // cut after the point
  EXPECT_TRUE(nodes.at(ID{A, 0})->has_succ);
  EXPECT_EQ(nodes.at(ID{A, 3})->len, 2u);
  EXPECT_EQ(nodes.at(ID{A, 3})->deps, Frontiers(ID{A, 2}));
  EXPECT_EQ(dag.frontiers_to_vv(Frontiers(ID{B, 1})), vv({{A, 3}, {B, 2}}));
}

TEST(AppDagLazyLoad, TwoPointsInOneRunGiveThreePieces) {
  FakeBlocks store;
  store.add_block({make_change(A, 0, 6, 0, {})});
  store.add_block({make_change(B, 0, 1, 2, Frontiers(ID{A, 1}))});
  store.add_block({make_change(C, 0, 1, 4, Frontiers(ID{A, 3}))});
  AppDag dag(store.source());
  dag.set_from_store(vv({{A, 6}, {B, 1}, {C, 1}}), ids({{A, 5}, {B, 0}, {C, 0}}));
  dag.get(ID{B, 0});
  dag.get(ID{C, 0});
  dag.get(ID{A, 0});
  EXPECT_EQ(describe(dag.loaded_nodes()),
            (std::vector<std::string>{"1:0+2@0 Frontiers([]) succ", "1:2+2@2 Frontiers([1@1]) succ",
                                      "1:4+2@4 Frontiers([3@1])", "2:0+1@2 Frontiers([1@1])",
                                      "3:0+1@4 Frontiers([3@1])"}));
}

TEST(AppDagLazyLoad, MissingBlockIsAFault) {
  FakeBlocks store;
  AppDag dag(store.source());
  dag.set_from_store(vv({{A, 3}}), Frontiers(ID{A, 2}));
  EXPECT_EQ(fault_text([&] {
              dag.get(ID{A, 1});
            }),
            "unparsed vv don't match with change store. Id:1@1 is not in change store");
}

TEST(AppDagShallow, StartOfATrimmedHistory) {
  FakeBlocks store;
  store.add_block({make_change(A, 4, 3, 4, Frontiers(ID{A, 3}))});
  AppDag dag(store.source());
  dag.set_from_store(vv({{A, 7}}), Frontiers(ID{A, 6}));
  dag.set_shallow_start(Frontiers(ID{A, 4}), Frontiers(ID{A, 3}), vv({{A, 4}}));

  EXPECT_EQ(dag.get(ID{A, 2}), nullptr);
  EXPECT_EQ(store.loads, 0);
  EXPECT_FALSE(dag.is_before_shallow_root(Frontiers(ID{A, 4})));
  EXPECT_TRUE(dag.is_before_shallow_root(Frontiers()));
  EXPECT_TRUE(dag.is_before_shallow_root(Frontiers(ID{A, 2})));
  EXPECT_FALSE(dag.is_before_shallow_root(Frontiers(ID{A, 6})));
  EXPECT_EQ(dag.frontiers_to_vv(Frontiers(ID{A, 3})), vv({{A, 4}}));
  EXPECT_EQ(dag.frontiers_to_vv(Frontiers(ID{A, 5})), vv({{A, 6}}));
  EXPECT_EQ(dag.vv_to_frontiers(vv({{A, 3}})), Frontiers(ID{A, 4}));

  EXPECT_TRUE(dag.deps_before_shallow_root(Frontiers()));
  EXPECT_TRUE(dag.deps_before_shallow_root(Frontiers(ID{A, 3})));
  EXPECT_TRUE(dag.deps_before_shallow_root(Frontiers(ID{A, 1})));
  EXPECT_FALSE(dag.deps_before_shallow_root(Frontiers(ID{A, 5})));

  AppDag complete;
  EXPECT_FALSE(complete.is_before_shallow_root(Frontiers()));
  EXPECT_FALSE(complete.deps_before_shallow_root(Frontiers()));
}

TEST(AppDagCheckpoint, RollbackRestoresNodesPointsAndVersions) {
  FakeBlocks store;
  store.add_block({make_change(A, 0, 4, 0, {})});
  store.add_block({make_change(B, 0, 2, 0, {})});
  AppDag dag(store.source());
  dag.set_from_store(vv({{A, 4}, {B, 2}}), ids({{A, 3}, {B, 1}}));
  dag.get(ID{A, 3});  // A loaded; B is not

  const DagNodeMap nodes_before = dag.loaded_nodes();
  const auto points_before = dag.unhandled_dep_points();
  const VersionVector unparsed_before = dag.unparsed_vv();
  const Frontiers frontiers_before = dag.frontiers();
  dag.begin_checkpoint();
  ASSERT_TRUE(dag.undo_recording());
  HandHistory h(dag);
  h.add(A, 2, Frontiers(ID{A, 3}));    // extends A's run
  h.add(C, 1, ids({{A, 1}, {B, 0}}));  // splits A and names unloaded B0
  h.add(C, 1, Frontiers(ID{C, 0}));    // extends C
  dag.get(ID{B, 0});                   // loads B, cut at the point
  EXPECT_NE(describe(dag.loaded_nodes()), describe(nodes_before));

  dag.rollback_checkpoint();
  EXPECT_EQ(describe(dag.loaded_nodes()), describe(nodes_before));
  EXPECT_EQ(dag.unhandled_dep_points(), points_before);
  EXPECT_EQ(dag.unparsed_vv(), unparsed_before);
  EXPECT_EQ(dag.vv(), vv({{A, 4}, {B, 2}}));
  EXPECT_EQ(dag.frontiers(), frontiers_before);
  dag.rollback_checkpoint();  // nothing left to roll back
  EXPECT_EQ(describe(dag.loaded_nodes()), describe(nodes_before));

  // The history is whole again: the same import can run once more.
  dag.begin_checkpoint();
  HandHistory again(dag);
  again.add(A, 2, Frontiers(ID{A, 3}));
  dag.discard_checkpoint();
  EXPECT_EQ(dag.vv(), vv({{A, 6}, {B, 2}}));
}

}  // namespace
}  // namespace vimo
