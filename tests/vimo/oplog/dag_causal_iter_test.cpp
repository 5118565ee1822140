#include "vimo/oplog/dag_causal_iter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "hand_history.h"
#include "random_history.h"

namespace vimo {
namespace {

using namespace testing;  // peers A to E and the history builders

using Stretch = std::tuple<PeerID, Counter, Counter>;  // peer, first counter, end

std::vector<Stretch> walk(AppDag& dag, const VersionVector& start, const VersionVector& target) {
  DagCausalIter iter(dag, dag.vv_to_frontiers(start),
                     VersionVector::diff_spans(start, target).second);
  std::vector<Stretch> out;
  while (auto item = iter.next()) {
    out.emplace_back(item->node->peer, item->node->cnt + static_cast<Counter>(item->from),
                     item->node->cnt + static_cast<Counter>(item->to));
  }
  return out;
}

// Every op between start and target once, each change after its deps and its peer's earlier ops.
void expect_causal_cover(const std::vector<Stretch>& stretches, const std::vector<Change>& changes,
                         const VersionVector& start, const VersionVector& target) {
  VersionVector seen = start;
  for (const auto& [peer, lo, hi] : stretches) {
    ASSERT_EQ(seen.get(peer), lo) << "peer " << peer << " jumps";
    ASSERT_LT(lo, hi);
    for (const Change& c : changes) {
      if (c.id.peer != peer || c.id.counter < lo || c.id.counter >= hi) continue;
      seen.insert(peer, c.id.counter);
      for (const ID& dep : c.deps.ids()) {
        ASSERT_TRUE(seen.includes_id(dep)) << dep.to_string() << " before " << c.id.to_string();
      }
    }
    seen.insert(peer, hi);
  }
  VersionVector expected = start;
  expected.merge(target);
  EXPECT_EQ(seen, expected);
}

TEST(DagCausalIter, RandomHistoriesInAnyInsertionOrder) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 60; ++round) {
    const int peers = 2 + round % 4;
    const RandomHistory history = random_history(rng, peers, 40);
    std::vector<std::unique_ptr<AppDag>> dags;
    for (int order = 0; order < 4; ++order) {
      dags.push_back(std::make_unique<AppDag>());
      for (const Change& c : random_causal_order(rng, history.changes)) {
        dags.back()->insert_change(c, false);
      }
    }
    for (int pair = 0; pair < 6; ++pair) {
      auto pick = [&] {
        return history.versions[std::uniform_int_distribution<std::size_t>(
            0, history.versions.size() - 1)(rng)];
      };
      const VersionVector from = pick();
      const VersionVector to = pick();
      const VersionVector start = VersionVector::intersection(from, to);
      VersionVector target = from;
      target.merge(to);
      const std::vector<Stretch> first = walk(*dags[0], start, target);
      expect_causal_cover(first, history.changes, start, target);
      for (std::size_t d = 1; d < dags.size(); ++d) {
        EXPECT_EQ(walk(*dags[d], start, target), first) << "round " << round;
      }
    }
  }
}

TEST(DagCausalIter, OwnPeerFirstThenAscendingPeers) {
  AppDag dag;
  HandHistory h(dag);
  h.add(A, 2, {});
  h.add(C, 1, Frontiers(ID{A, 1}));
  h.add(B, 1, Frontiers(ID{A, 1}));
  h.add(A, 1, Frontiers(ID{A, 1}));
  h.add(B, 1, ids({{B, 0}, {C, 0}}));
  const VersionVector all = dag.vv();
  EXPECT_EQ(walk(dag, VersionVector(), all),
            (std::vector<Stretch>{{A, 0, 2}, {A, 2, 3}, {B, 0, 1}, {C, 0, 1}, {B, 1, 2}}));
  // From a start inside A's first run, only the rest is walked.
  EXPECT_EQ(walk(dag, VersionVector(VersionMap{{A, 1}}), all),
            (std::vector<Stretch>{{A, 1, 2}, {A, 2, 3}, {B, 0, 1}, {C, 0, 1}, {B, 1, 2}}));
  EXPECT_TRUE(walk(dag, all, all).empty());
}

}  // namespace
}  // namespace vimo
