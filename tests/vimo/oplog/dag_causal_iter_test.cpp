#include "vimo/oplog/dag_causal_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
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

// The walk's rule stated with maps keyed by ID: each stretch waits for its deps inside the target
// and its peer's previous stretch; of the ready ones the emitted node's own peer goes first, then
// ascending peer and counter, later pushes taken before earlier ones.
std::vector<Stretch> reference_walk(AppDag& dag, const VersionVector& start,
                                    const VersionVector& target_vv) {
  SpanMap target = VersionVector::diff_spans(start, target_vv).second;
  std::unordered_map<ID, std::size_t> waiting;
  std::map<ID, std::vector<ID>> succ;
  std::vector<ID> queue;
  for (const auto& [peer, span] : target) {
    if (span.content_len() > 0) queue.push_back(ID{peer, span.min()});
  }
  while (!queue.empty()) {
    const ID entry = queue.back();
    queue.pop_back();
    const AppDagNodeRef node = dag.get(entry);
    std::size_t n = 0;
    node->deps.for_each([&](const ID& dep) {
      auto span = target.find(dep.peer);
      if (span == target.end() || !span->second.contains(dep.counter)) return;
      ++n;
      succ[dep].push_back(entry);
    });
    waiting[entry] = n;
    if (target.at(entry.peer).norm_end() > node->ctr_end()) {
      queue.push_back(ID{entry.peer, node->ctr_end()});
    }
  }
  std::vector<ID> entries;
  for (const auto& [id, n] : waiting) entries.push_back(id);
  std::ranges::sort(entries);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i - 1].peer != entries[i].peer) continue;
    ++waiting[entries[i]];
    succ[entries[i - 1]].push_back(entries[i]);
  }
  std::vector<ID> stack;
  auto push = [&](std::vector<ID> ready, std::optional<PeerID> emitted) {
    auto key = [&](const ID& id) {
      return std::tuple(emitted && id.peer != *emitted, id.peer, id.counter);
    };
    std::ranges::sort(ready, [&](const ID& a, const ID& b) { return key(a) > key(b); });
    stack.insert(stack.end(), ready.begin(), ready.end());
  };
  std::vector<ID> ready;
  for (const ID& id : entries) {
    if (waiting.at(id) == 0) {
      waiting.erase(id);
      ready.push_back(id);
    }
  }
  push(ready, std::nullopt);
  std::vector<Stretch> out;
  while (!stack.empty()) {
    const ID id = stack.back();
    stack.pop_back();
    CounterSpan& span = target.at(id.peer);
    if (id.counter != span.min()) continue;
    const AppDagNodeRef node = dag.get(id);
    const Counter from = std::max<Counter>(span.min(), node->cnt);
    const Counter to = std::min(node->ctr_end(), span.norm_end());
    if (from >= to) continue;
    span.set_start(to);
    if (span.content_len() > 0) {
      const ID rest{id.peer, span.min()};
      if (!waiting.contains(rest) && std::ranges::find(stack, rest) == stack.end()) {
        stack.push_back(rest);
      }
    }
    ready.clear();
    auto first = succ.lower_bound(node->id_start());
    auto last = succ.lower_bound(ID{node->peer, node->ctr_end()});
    for (auto it = first; it != last; ++it) {
      for (const ID& w : it->second) {
        auto count = waiting.find(w);
        if (count != waiting.end() && --count->second == 0) {
          waiting.erase(count);
          ready.push_back(w);
        }
      }
    }
    succ.erase(first, last);
    push(ready, node->peer);
    out.emplace_back(node->peer, from, to);
  }
  return out;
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

// TAVLO_VIMO_WALK_SEED, or a fresh seed.
std::uint32_t walk_seed() {
  const char* fixed = std::getenv("TAVLO_VIMO_WALK_SEED");
  return fixed != nullptr ? static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10))
                          : std::random_device{}();
}

// The walk against the reference above on larger histories of more peers, from starts at the
// meet of two versions and from the empty version (a merge into a loaded document walks the
// whole history). The last rounds have more peers than the walk keeps direct slots for (64), so
// that some share a slot and their spans are found by the search behind the slots; their first
// walk takes the whole history. TAVLO_VIMO_WALK_SEED replays one seed.
TEST(DagCausalIter, SameOrderAsTheReferenceWalk) {
  const std::uint32_t seed = walk_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_WALK_SEED)");
  std::mt19937 rng(seed);
  for (int round = 0; round < 44; ++round) {
    const bool many = round >= 40;
    const int peers = many ? 100 + 20 * (round - 40) : 2 + round % 6;
    const RandomHistory history = random_history(rng, peers, many ? 900 : 150, many ? 5 : 3);
    AppDag dag;
    for (const Change& c : random_causal_order(rng, history.changes)) dag.insert_change(c, false);
    for (int pair = 0; pair < 8; ++pair) {
      auto pick = [&] {
        return history.versions[std::uniform_int_distribution<std::size_t>(
            0, history.versions.size() - 1)(rng)];
      };
      const VersionVector from = pick();
      VersionVector target = from;
      target.merge(many && pair == 0 ? dag.vv() : pick());
      if (many && pair == 0) {
        // More peers than slots: at least two share one.
        ASSERT_GT(
            std::ranges::count_if(target.entries(), [](const auto& e) { return e.second > 0; }), 64)
            << "round " << round;
      }
      const VersionVector start =
          pair % 2 == 0 ? VersionVector() : VersionVector::intersection(from, target);
      ASSERT_EQ(walk(dag, start, target), reference_walk(dag, start, target))
          << "round " << round << " pair " << pair;
    }
  }
}

// The union of `count` versions the history's peers were at: a closed version of up to `count`
// frontiers.
VersionVector draw_closed(std::mt19937& rng, const RandomHistory& history, int count) {
  VersionVector closed;
  for (int k = count; k > 0; --k) {
    closed.merge(history.versions[std::uniform_int_distribution<std::size_t>(
        0, history.versions.size() - 1)(rng)]);
  }
  return closed;
}

// The peer a walk of `closed` from `below` (no start frontiers) hands out last, by the walk.
std::optional<PeerID> walk_last_peer(AppDag& dag, const VersionVector& below,
                                     const VersionVector& closed) {
  DagCausalIter iter(dag, Frontiers(), VersionVector::diff_spans(below, closed).second);
  std::optional<PeerID> last;
  while (auto item = iter.next()) last = item->node->peer;
  return last;
}

// The peer a walk of a closed version hands out last, found from the top of the version, against
// the walk itself, on closed versions of one to three frontiers (unions of versions peers were
// at). It may decline; where it answers, the answer must be the walk's. TAVLO_VIMO_WALK_SEED
// replays one seed.
TEST(DagCausalIter, LastPeerFromTheTopIsTheWalksLast) {
  const std::uint32_t seed = walk_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_WALK_SEED)");
  std::mt19937 rng(seed);
  int answered = 0;
  int several_tops = 0;
  for (int round = 0; round < 60; ++round) {
    const int peers = 2 + round % 5;
    const RandomHistory history = random_history(rng, peers, 150);
    AppDag dag;
    for (const Change& c : random_causal_order(rng, history.changes)) dag.insert_change(c, false);
    for (int draw = 0; draw < 48; ++draw) {
      const VersionVector closed = draw_closed(rng, history, 1 + draw % 3);
      if (closed.empty()) continue;
      const std::optional<PeerID> last = walk_last_peer(dag, VersionVector(), closed);
      const Frontiers tops = dag.vv_to_frontiers(closed);
      const std::optional<PeerID> found = DagCausalIter::last_peer(dag, closed, tops.ids());
      if (!found) continue;
      ++answered;
      if (tops.len() > 1) ++several_tops;
      ASSERT_EQ(found, last) << "round " << round << " draw " << draw;
    }
  }
  std::cout << answered << " answered (" << several_tops << " of several frontiers)\n";
  // Answers for versions of several frontiers are the ones a merge needs.
  EXPECT_GT(several_tops, 0);
  EXPECT_GT(answered, several_tops);
}

// The version below `node` when it splits `closed` (every op of `closed` but its own lies below it
// or descends from its last op), by the nodes' versions: its peer's earlier ops below it, and
// each other peer's first op beyond that version starting a node whose version holds the node's
// last op (that peer's later ops follow from it). `closed` is closed, so it holds that version.
std::optional<VersionVector> brute_split(AppDag& dag, const AppDagNodeRef& node,
                                         const VersionVector& closed) {
  if (node->ctr_end() > closed.get(node->peer)) return std::nullopt;
  const VersionVector below = dag.node_vv(node).to_vv();
  if (below.get(node->peer) != node->cnt) return std::nullopt;
  for (const auto& [peer, end] : closed.entries()) {
    if (peer == node->peer || below.get(peer) >= end) continue;
    const AppDagNodeRef next = dag.get(ID{peer, below.get(peer)});
    if (next->cnt != below.get(peer) || !dag.node_vv(next).includes_id(node->id_last())) {
      return std::nullopt;
    }
  }
  return below;
}

// last_peer_from, over the walk's stretches and edges alone, against the walk itself, on random
// closed versions (one to three frontiers) of histories of two to six peers merging rarely (long
// branches) to often, inserted or stored, from: the empty version and the version below every node
// that splits the closed one (where it must answer: each part then starts a node), and versions
// some peer was at (where it answers only when each part starts a node). TAVLO_VIMO_WALK_SEED
// replays one seed.
TEST(DagCausalIter, LastPeerFromIsTheWalksLast) {
  const std::uint32_t seed = walk_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_WALK_SEED)");
  std::mt19937 rng(seed);
  struct {
    int splits = 0;
    int other_peer = 0;  // above a split, the answer is not the split's own peer
    int from_versions = 0;
    int stored_splits = 0;  // of `splits`, over a stored history
  } counts;
  for (int round = 0; round < 60; ++round) {
    // Two to six peers, merging one to six steps in ten; every other history stored as blocks
    // and loaded whole (block cuts split runs, so its nodes differ from an inserted one's).
    const int kind = round / 2;
    const RandomHistory history = random_history(rng, 2 + kind % 5, 120, 1 + kind % 6);
    AppDag inserted;
    FakeBlocks blocks;
    std::unique_ptr<AppDag> stored;
    if (round % 2 == 0) {
      for (const Change& c : random_causal_order(rng, history.changes))
        inserted.insert_change(c, false);
    } else {
      stored = stored_dag(blocks, history.changes, std::mt19937(rng()));
      DagCausalIter::look_up_all(*stored,
                                 VersionVector::diff_spans(VersionVector(), stored->vv()).second);
      ASSERT_TRUE(stored->unparsed_vv().empty());
    }
    AppDag& dag = stored ? *stored : inserted;
    for (int draw = 0; draw < 6; ++draw) {
      const VersionVector closed = draw_closed(rng, history, 1 + draw % 3);
      SCOPED_TRACE("round " + std::to_string(round) + " draw " + std::to_string(draw));
      ASSERT_EQ(DagCausalIter::last_peer_from(dag, VersionVector(), closed),
                walk_last_peer(dag, VersionVector(), closed));
      for (const auto& [start, node] : dag.loaded_nodes()) {
        const std::optional<VersionVector> below = brute_split(dag, node, closed);
        if (!below) continue;
        const std::optional<PeerID> last = walk_last_peer(dag, *below, closed);
        ASSERT_EQ(DagCausalIter::last_peer_from(dag, *below, closed), last)
            << "split " << start.to_string();
        ++counts.splits;
        if (stored) ++counts.stored_splits;
        if (last != node->peer) ++counts.other_peer;
      }
      for (int pick = 0; pick < 4; ++pick) {
        const VersionVector& below = history.versions[std::uniform_int_distribution<std::size_t>(
            0, history.versions.size() - 1)(rng)];
        const std::optional<PeerID> found = DagCausalIter::last_peer_from(dag, below, closed);
        if (!found) continue;
        ++counts.from_versions;
        ASSERT_EQ(found, walk_last_peer(dag, below, closed)) << "pick " << pick;
      }
    }
  }
  std::cout << counts.splits << " splits (" << counts.other_peer << " ending on another peer, "
            << counts.stored_splits << " stored), " << counts.from_versions
            << " answered from versions peers were at\n";
  EXPECT_GT(counts.other_peer, 0);
  EXPECT_GT(counts.splits, counts.other_peer);
  EXPECT_GT(counts.from_versions, 0);
  EXPECT_GT(counts.stored_splits, 0);
}

// A stretch waiting on the first one also waits on another that descends from it (a change
// naming a dependency its other one already holds): it is readied by the later one, with the
// larger peer, which the walk then hands out last.
TEST(DagCausalIter, LastPeerFromWaitsOnEveryDependency) {
  AppDag dag;
  HandHistory h(dag);
  h.add(A, 1, Frontiers());
  h.add(B, 1, ids({{A, 0}}));
  h.add(C, 1, ids({{A, 0}, {B, 0}}));
  h.add(D, 1, ids({{B, 0}}));
  const VersionVector all = dag.vv();
  EXPECT_EQ(walk(dag, VersionVector(), all),
            (std::vector<Stretch>{{A, 0, 1}, {B, 0, 1}, {C, 0, 1}, {D, 0, 1}}));
  EXPECT_EQ(DagCausalIter::last_peer_from(dag, VersionVector(), all), D);
  const Frontiers tops = dag.vv_to_frontiers(all);
  EXPECT_EQ(DagCausalIter::last_peer(dag, all, tops.ids()), D);
}

// The same over a history stored as blocks and loaded as lookups go, part of it loaded first (a
// merge loads what lies above its base before it asks): where it answers, the answer must be the
// last peer of the walk of the version over the same blocks loaded whole (block cuts split runs,
// so a stored history's nodes differ from an inserted one's). TAVLO_VIMO_WALK_SEED replays one
// seed.
TEST(DagCausalIter, LastPeerOverAStoredHistoryIsTheWholeLoadedWalksLast) {
  const std::uint32_t seed = walk_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_WALK_SEED)");
  std::mt19937 rng(seed);
  int answered_unloaded = 0;
  for (int round = 0; round < 40; ++round) {
    const int peers = 2 + round % 4;
    const RandomHistory history = random_history(rng, peers, 150);
    AppDag eager;
    for (const Change& c : history.changes) eager.insert_change(c, false);
    const std::uint32_t cut_seed = rng();
    const auto stored = [&](FakeBlocks& blocks) {
      return stored_dag(blocks, history.changes, std::mt19937(cut_seed));
    };
    FakeBlocks whole_blocks;
    auto whole = stored(whole_blocks);
    DagCausalIter::look_up_all(*whole,
                               VersionVector::diff_spans(VersionVector(), eager.vv()).second);
    ASSERT_TRUE(whole->unparsed_vv().empty());
    for (int draw = 0; draw < 24; ++draw) {
      const VersionVector closed = draw_closed(rng, history, 1 + draw % 3);
      if (closed.empty()) continue;
      SCOPED_TRACE("round " + std::to_string(round) + " draw " + std::to_string(draw));
      const std::optional<PeerID> last = walk_last_peer(*whole, VersionVector(), closed);
      FakeBlocks blocks;
      auto dag = stored(blocks);
      // What lies above a random version of the history, loaded first.
      const VersionVector& above = history.versions[std::uniform_int_distribution<std::size_t>(
          0, history.versions.size() - 1)(rng)];
      for (const IdSpan& span : VersionVector::spans_above(eager.vv(), above)) {
        ASSERT_NE(dag->get(ID{span.peer, span.counter.min()}), nullptr);
      }
      const bool unloaded = !dag->unparsed_vv().empty();
      const Frontiers tops = eager.vv_to_frontiers(closed);
      const std::optional<PeerID> found = DagCausalIter::last_peer(*dag, closed, tops.ids());
      if (!found) continue;
      if (unloaded) ++answered_unloaded;
      ASSERT_EQ(found, last);
    }
  }
  std::cout << answered_unloaded << " answered over a history not loaded whole\n";
  EXPECT_GT(answered_unloaded, 0);
}

// Where a node's version cannot be had without a walk of the history below (here the heads'
// way is off, so none can), last_peer declines at the first node it asks, and its search stops
// there: it loads what a search giving up at its first ask loads, no more (the caller loads the
// whole history next). Counted: the cases where a search going on would have loaded more, so
// that the comparison shows the stop. TAVLO_VIMO_WALK_SEED replays one seed.
TEST(DagCausalIter, LastPeerStopsSearchingAtItsFirstDecline) {
  const std::uint32_t seed = walk_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_WALK_SEED)");
  std::mt19937 rng(seed);
  int declined = 0;
  int went_on_loading = 0;
  for (int round = 0; round < 30; ++round) {
    const int peers = 2 + round % 4;
    const RandomHistory history = random_history(rng, peers, 150);
    AppDag eager;
    for (const Change& c : history.changes) eager.insert_change(c, false);
    const std::uint32_t cut_seed = rng();
    for (int draw = 0; draw < 12; ++draw) {
      const VersionVector closed = draw_closed(rng, history, 1 + draw % 3);
      if (closed.empty()) continue;
      SCOPED_TRACE("round " + std::to_string(round) + " draw " + std::to_string(draw));
      const std::vector<ID> tops = eager.vv_to_frontiers(closed).ids();
      // Three twins: last_peer's, a search giving up at its first ask, one never giving up.
      std::array<FakeBlocks, 3> blocks;
      std::array<std::unique_ptr<AppDag>, 3> dags;
      for (std::size_t i = 0; i < dags.size(); ++i) {
        dags[i] = stored_dag(blocks[i], history.changes, std::mt19937(cut_seed));
        dags[i]->set_versions_from_heads(false);
      }
      ASSERT_FALSE(DagCausalIter::last_peer(*dags[0], closed, tops).has_value());
      int asked = 0;
      const auto never = [&](const AppDagNodeRef&) -> std::optional<VersionVector> {
        ++asked;
        return std::nullopt;
      };
      ASSERT_FALSE(DagCausalIter::search_split(*dags[1], tops, closed, 512, never, [] {
                     return true;
                   }).has_value());
      if (asked == 0) continue;  // no node was asked: nothing declined
      ++declined;
      EXPECT_EQ(blocks[0].loads, blocks[1].loads);
      EXPECT_EQ(dags[0]->unparsed_vv(), dags[1]->unparsed_vv());
      ASSERT_FALSE(DagCausalIter::search_split(*dags[2], tops, closed, 512, never).has_value());
      if (blocks[2].loads > blocks[1].loads) ++went_on_loading;
    }
  }
  std::cout << declined << " declined, " << went_on_loading
            << " where a search going on loads more\n";
  EXPECT_GT(went_on_loading, 0);
}

// The first node a plain search meets going down from `tops` in descending (last lamport, peer)
// order for which `splits` answers, asking every node it meets (search_split without the nodes
// it rules out).
std::optional<DagCausalIter::Split> plain_split_search(
    AppDag& dag, const std::vector<ID>& tops, int limit,
    const std::function<std::optional<VersionVector>(const AppDagNodeRef&)>& splits) {
  const auto lower = [](const AppDagNodeRef& a, const AppDagNodeRef& b) {
    return std::pair(a->lamport_last(), a->peer) < std::pair(b->lamport_last(), b->peer);
  };
  std::priority_queue<AppDagNodeRef, std::vector<AppDagNodeRef>, decltype(lower)> heap(lower);
  std::set<ID> seen;
  const auto push = [&](const ID& id) {
    if (id.counter < 0) return;
    AppDagNodeRef node = dag.get(id);
    if (seen.insert(node->id_start()).second) heap.push(std::move(node));
  };
  for (const ID& top : tops) push(top);
  for (int looked_at = 0; !heap.empty() && looked_at < limit; ++looked_at) {
    const AppDagNodeRef node = heap.top();
    heap.pop();
    if (std::optional<VersionVector> version = splits(node))
      return DagCausalIter::Split{node, *version};
    node->deps.for_each(push);
    if (node->cnt > 0) push(ID{node->peer, node->cnt - 1});
  }
  return std::nullopt;
}

struct SplitSearchCounts {
  int found = 0;
  int found_within_less = 0;  // in the walk's case, `within` less than the version split
  int declined = 0;
  int most_asked = 0;  // the most nodes the plain search asked
  int given_up = 0;    // searches that gave up before the node they would have found
};

// search_split, which rules nodes out by lamports before asking `splits`, against the plain
// search on one random history of `peers` peers, both asking a brute-force `splits`: a node of
// `within` that every op of `version` lies below (in its version) or above (its last op in the
// op's history) of, its own ops aside. Both the last peer's case (a closed version from its
// frontiers) and the walk from a recorded version's case (the recorded version's last ops as
// tops, a larger version to split) are drawn; they must find the same node, search_split asking
// no more nodes.
void expect_split_searches_agree(std::mt19937& rng, int peers, int steps,
                                 SplitSearchCounts& counts) {
  const RandomHistory history = random_history(rng, peers, steps);
  AppDag dag;
  for (const Change& c : random_causal_order(rng, history.changes)) dag.insert_change(c, false);
  std::map<ID, VersionVector> up_to;  // an op's history, itself included
  const auto history_of = [&](const ID& id) -> const VersionVector& {
    auto it = up_to.find(id);
    if (it == up_to.end()) it = up_to.emplace(id, *dag.frontiers_to_vv(Frontiers(id))).first;
    return it->second;
  };
  const auto pick = [&] {
    return history
        .versions[std::uniform_int_distribution<std::size_t>(0, history.versions.size() - 1)(rng)];
  };
  for (int draw = 0; draw < 24; ++draw) {
    const bool last_peer_case = draw % 2 == 0;
    VersionVector within = pick();
    if (last_peer_case) within.merge(pick());
    VersionVector version = within;
    if (!last_peer_case) version.merge(pick());
    if (within.empty()) continue;
    std::vector<ID> tops;
    if (last_peer_case) {
      tops = dag.vv_to_frontiers(within).ids();
    } else {
      for (const auto& [peer, end] : within.entries()) {
        if (end > 0) tops.push_back(ID{peer, end - 1});
      }
    }
    int asked = 0;
    const auto splits = [&](const AppDagNodeRef& node) -> std::optional<VersionVector> {
      ++asked;
      if (node->ctr_end() > within.get(node->peer)) return std::nullopt;
      const VersionVector below = dag.node_vv(node).to_vv();
      for (const auto& [peer, end] : version.entries()) {
        for (Counter c = 0; c < end; ++c) {
          const ID id{peer, c};
          if (below.includes_id(id) || node->contains(id)) continue;
          if (!history_of(id).includes_id(node->id_last())) return std::nullopt;
        }
      }
      return below;
    };
    for (const int limit : {8, 64, 4096}) {
      SCOPED_TRACE("draw " + std::to_string(draw) + " limit " + std::to_string(limit));
      asked = 0;
      const std::optional<DagCausalIter::Split> plain =
          plain_split_search(dag, tops, limit, splits);
      const int asked_plain = asked;
      counts.most_asked = std::max(counts.most_asked, asked_plain);
      asked = 0;
      const std::optional<DagCausalIter::Split> split =
          DagCausalIter::search_split(dag, tops, within, limit, splits);
      ASSERT_EQ(split.has_value(), plain.has_value());
      EXPECT_LE(asked, asked_plain);
      if (!split) {
        ++counts.declined;
        continue;
      }
      ASSERT_EQ(split->node->id_start(), plain->node->id_start());
      ASSERT_EQ(split->version, plain->version);
      ++counts.found;
      if (!last_peer_case && !(within == version)) ++counts.found_within_less;
      // Giving up after `stop` asks that answered nothing: the same node where it is found by
      // then, else nothing, and no node asked after the stop.
      const int found_at = asked;
      for (const int stop : {1, 2, found_at - 1, found_at}) {
        if (stop < 1) continue;
        int asked_before_stop = 0;
        const auto counted = [&](const AppDagNodeRef& node) {
          ++asked_before_stop;
          return splits(node);
        };
        const std::optional<DagCausalIter::Split> stopped = DagCausalIter::search_split(
            dag, tops, within, limit, counted, [&] { return asked_before_stop >= stop; });
        EXPECT_LE(asked_before_stop, stop);
        ASSERT_EQ(stopped.has_value(), found_at <= stop) << "stop " << stop;
        if (stopped) {
          EXPECT_EQ(stopped->node->id_start(), split->node->id_start());
        } else {
          ++counts.given_up;
        }
      }
    }
  }
}

// The above on histories of two to five peers. TAVLO_VIMO_WALK_SEED replays one seed.
TEST(DagCausalIter, SearchSplitFindsWhatThePlainSearchFinds) {
  const std::uint32_t seed = walk_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_WALK_SEED)");
  std::mt19937 rng(seed);
  SplitSearchCounts counts;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every tenth history is long enough for a search to meet hundreds of nodes.
    expect_split_searches_agree(rng, 2 + round % 4, round % 10 == 9 ? 1200 : 120, counts);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::cout << counts.found << " found (" << counts.found_within_less
            << " within less than the version), " << counts.declined << " declined, up to "
            << counts.most_asked << " nodes asked, " << counts.given_up << " given up\n";
  EXPECT_GT(counts.found_within_less, 0);
  EXPECT_GT(counts.given_up, 0);
  EXPECT_GT(counts.declined, 0);
  // Searches long enough for the set of met nodes to grow.
  EXPECT_GT(counts.most_asked, 200);
}

// A stored history (each peer's changes in blocks of one to four) that loads while the walk is
// built: a block loaded later names an op inside a run looked up before and cuts it, and the walk
// must follow the runs the DAG holds by then, as the reference does. A second walk over the
// loaded DAG keeps the nodes it looked up. TAVLO_VIMO_WALK_SEED replays one seed.
TEST(DagCausalIter, SameOrderOverAHistoryLoadingAsItIsWalked) {
  const std::uint32_t seed = walk_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_WALK_SEED)");
  std::mt19937 rng(seed);
  int loaded_while_built = 0;
  for (int round = 0; round < 40; ++round) {
    const int peers = 2 + round % 5;
    const RandomHistory history = random_history(rng, peers, 120);
    AppDag eager;
    for (const Change& c : history.changes) eager.insert_change(c, false);
    FakeBlocks store;
    std::map<PeerID, std::vector<Change>> by_peer;
    for (const Change& c : history.changes) by_peer[c.id.peer].push_back(c);
    for (auto& [peer, changes] : by_peer) {
      for (std::size_t i = 0; i < changes.size();) {
        const std::size_t n = std::min<std::size_t>(
            changes.size() - i, std::uniform_int_distribution<std::size_t>(1, 4)(rng));
        store.add_block(std::vector<Change>(changes.begin() + static_cast<std::ptrdiff_t>(i),
                                            changes.begin() + static_cast<std::ptrdiff_t>(i + n)));
        i += n;
      }
    }
    const auto stored = [&] {
      auto dag = std::make_unique<AppDag>(store.source());
      dag->set_from_store(eager.vv(), eager.frontiers());
      return dag;
    };
    const VersionVector target = history.versions[std::uniform_int_distribution<std::size_t>(
        0, history.versions.size() - 1)(rng)];
    std::unique_ptr<AppDag> walked = stored();
    std::unique_ptr<AppDag> reference = stored();
    const std::uint64_t writes = walked->node_writes();
    const std::vector<Stretch> first = walk(*walked, VersionVector(), target);
    if (walked->node_writes() != writes) ++loaded_while_built;
    ASSERT_EQ(first, reference_walk(*reference, VersionVector(), target)) << "round " << round;
    expect_causal_cover(first, history.changes, VersionVector(), target);
    ASSERT_EQ(walk(*walked, VersionVector(), target),
              reference_walk(*reference, VersionVector(), target))
        << "round " << round << ", loaded";
  }
  EXPECT_GT(loaded_while_built, 0);
}

// Whether a version is one of its own, against the versions of its frontiers, on cuts of random
// histories: the versions peers were at (closed) and each peer's end drawn at random (mostly
// not). TAVLO_VIMO_WALK_SEED replays one seed.
TEST(AppDagVersions, ClosedVersionsAsTheirFrontiersTell) {
  const std::uint32_t seed = walk_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_WALK_SEED)");
  std::mt19937 rng(seed);
  int closed = 0;
  int open = 0;
  for (int round = 0; round < 30; ++round) {
    const RandomHistory history = random_history(rng, 2 + round % 5, 120);
    AppDag dag;
    for (const Change& c : random_causal_order(rng, history.changes)) dag.insert_change(c, false);
    for (int pick = 0; pick < 20; ++pick) {
      VersionVector vv = history.versions[std::uniform_int_distribution<std::size_t>(
          0, history.versions.size() - 1)(rng)];
      if (pick % 2 == 1) {
        VersionVector cut;
        for (const auto& [peer, end] : dag.vv().entries()) {
          cut.insert(peer, std::uniform_int_distribution<Counter>(0, end)(rng));
        }
        vv = cut;
      }
      const bool expected = dag.frontiers_to_vv(dag.vv_to_frontiers(vv)) == vv;
      ASSERT_EQ(dag.is_closed_version(vv), expected) << "round " << round << " pick " << pick;
      ++(expected ? closed : open);
    }
  }
  EXPECT_GT(closed, 0);
  EXPECT_GT(open, 0);
}

}  // namespace
}  // namespace vimo
