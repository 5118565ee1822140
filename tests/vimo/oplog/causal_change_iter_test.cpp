#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "oplog_fixture.h"
#include "random_history.h"
#include "vimo/oplog/oplog.h"

namespace vimo {
namespace {

using namespace testing;  // peers A to E and the history builders

using Item = std::tuple<ID, Counter, Counter>;  // change, first counter used, node end

struct Walk {
  VersionVector lca_vv;
  DiffMode mode = DiffMode::checkout;
  bool meet_or_empty = false;
  std::optional<std::set<ContainerIdx>> concurrent;
  std::vector<Item> items;
};

// Runs iter_causal and checks what every caller relies on: each op between the start and the
// merge of both versions once, each peer in counter order, and every change after its deps, with
// the cell holding them.
Walk walk(OpLog& oplog, const VersionVector& from, const VersionVector& to) {
  CausalIterStart start =
      oplog.iter_causal(from, oplog.vv_to_frontiers(from), to, oplog.vv_to_frontiers(to));
  Walk out{
      start.lca_vv, start.diff_mode, start.start_is_meet_or_empty, start.concurrent_containers, {}};
  VersionVector seen = start.lca_vv;
  while (auto item = start.changes.next()) {
    const Change& change = item->change.change();
    const PeerID peer = change.id.peer;
    EXPECT_EQ(seen.get(peer), item->cnt) << change.id.to_string();
    EXPECT_LT(item->cnt, item->end);
    EXPECT_LE(change.id.counter, item->cnt);
    if (change.id.counter == item->cnt) {
      for (const ID& dep : change.deps.ids()) {
        EXPECT_TRUE(seen.includes_id(dep))
            << dep.to_string() << " before " << change.id.to_string();
        EXPECT_TRUE(item->current_vv->includes_id(dep));
      }
    }
    seen.insert(peer, std::min(item->end, change.ctr_end()));
    out.items.emplace_back(change.id, item->cnt, item->end);
  }
  VersionVector merged = from;
  merged.merge(to);
  EXPECT_EQ(seen, merged);
  return out;
}

TEST(IterCausal, RandomHistoriesArrivingInAnyOrder) {
  OpLogFixture f;
  std::mt19937 rng(1217);
  for (int round = 0; round < 30; ++round) {
    const int peers = 2 + round % 4;
    const RandomHistory history = random_history(rng, peers, 30);
    std::vector<Change> changes;
    for (const Change& c : history.changes) changes.push_back(f.encodable(c));
    VersionVector all;
    for (const Change& c : changes) all.extend_to(c.id.peer, c.ctr_end());

    std::vector<std::unique_ptr<OpLog>> oplogs;
    for (int order = 0; order < 3; ++order) {
      std::vector<Change> arrivals = changes;
      for (const Change& c : changes) {
        if (rng() % 5 == 0) arrivals.push_back(c);  // some arrive twice
      }
      std::ranges::shuffle(arrivals, rng);
      auto oplog = f.new_oplog();
      while (!arrivals.empty()) {
        const std::size_t n = std::min<std::size_t>(arrivals.size(), 1 + rng() % 4);
        import_batch(*oplog, {arrivals.end() - static_cast<std::ptrdiff_t>(n), arrivals.end()});
        arrivals.resize(arrivals.size() - n);
      }
      ASSERT_EQ(oplog->dag().vv(), all);
      ASSERT_TRUE(oplog->pending_changes().empty());
      oplogs.push_back(std::move(oplog));
    }
    for (int pair = 0; pair < 5; ++pair) {
      auto pick = [&] { return history.versions[rng() % history.versions.size()]; };
      const VersionVector from = pair == 0 ? VersionVector() : pick();
      const VersionVector to = pick();
      const Walk first = walk(*oplogs[0], from, to);
      for (std::size_t i = 1; i < oplogs.size(); ++i) {
        const Walk other = walk(*oplogs[i], from, to);
        EXPECT_EQ(other.items, first.items) << "round " << round;
        EXPECT_EQ(other.lca_vv, first.lca_vv);
        EXPECT_EQ(other.mode, first.mode);
      }
    }
  }
}

TEST(IterCausal, ForkInsideFromStartsAtFromWhenOnlyMapsMeet) {
  OpLogFixture f;
  auto oplog = f.new_oplog();
  import_batch(*oplog, {f.map_change(A, 0, 1, 0, {}), f.map_change(A, 1, 2, 1, Frontiers(ID{A, 0})),
                        f.map_change(B, 0, 1, 1, Frontiers(ID{A, 0}))});
  const VersionVector from(VersionMap{{A, 3}});
  const VersionVector to(VersionMap{{A, 3}, {B, 1}});
  const Walk w = walk(*oplog, from, to);
  EXPECT_EQ(w.mode, DiffMode::import_greater_updates);
  EXPECT_EQ(w.lca_vv, from);
  EXPECT_EQ(w.concurrent, (std::set<ContainerIdx>{f.map}));
  EXPECT_EQ(w.items, (std::vector<Item>{{{B, 0}, 0, 1}}));
}

// Two changes fork inside `from`, each below it on another peer: the part of `from` the fast
// forward counts as concurrent starts where both forks left it, so it holds the list op each of
// them lacks.
TEST(IterCausal, ForksInsideFromCountFromWhereEveryForkLeftIt) {
  OpLogFixture f;
  const ContainerIdx other =
      f.arena.register_container(ContainerID::new_root("l2", ContainerType::list()));
  auto oplog = f.new_oplog();
  import_batch(*oplog,
               {f.map_change(A, 0, 1, 0, {}), f.list_change(A, 1, 1, 1, Frontiers(ID{A, 0})),
                f.map_change(D, 0, 1, 0, {}), f.list_change(D, 1, 1, 1, Frontiers(ID{D, 0}), other),
                f.map_change(B, 0, 1, 2, Frontiers::from_ids(std::vector<ID>{{A, 0}, {D, 1}})),
                f.map_change(C, 0, 1, 2, Frontiers::from_ids(std::vector<ID>{{A, 1}, {D, 0}}))});
  const VersionVector from(VersionMap{{A, 2}, {D, 2}});
  const Walk w = walk(*oplog, from, VersionVector(VersionMap{{A, 2}, {D, 2}, {B, 1}, {C, 1}}));
  EXPECT_EQ(w.mode, DiffMode::import_greater_updates);
  EXPECT_EQ(w.lca_vv, from);
  EXPECT_EQ(w.concurrent, (std::set<ContainerIdx>{f.list, other}));
}

TEST(IterCausal, ForkInsideFromOnAListStartsAtTheCommonAncestor) {
  OpLogFixture f;
  auto oplog = f.new_oplog();
  import_batch(*oplog,
               {f.list_change(A, 0, 1, 0, {}), f.list_change(A, 1, 2, 1, Frontiers(ID{A, 0})),
                f.list_change(B, 0, 1, 1, Frontiers(ID{A, 0}))});
  const Walk w =
      walk(*oplog, VersionVector(VersionMap{{A, 3}}), VersionVector(VersionMap{{A, 3}, {B, 1}}));
  EXPECT_EQ(w.mode, DiffMode::import);
  EXPECT_EQ(w.lca_vv, VersionVector(VersionMap{{A, 1}}));
  EXPECT_TRUE(w.meet_or_empty);
  EXPECT_FALSE(w.concurrent.has_value());
  // The store joined A's two changes: the first item uses A's change from counter 1 on.
  EXPECT_EQ(w.items, (std::vector<Item>{{{A, 0}, 1, 3}, {{B, 0}, 0, 1}}));
}

TEST(IterCausal, EqualEmptyAndOneNodeOfSeveralChanges) {
  OpLogFixture f;
  auto oplog = f.new_oplog();
  // Three changes of one run that the store keeps apart (different times): one node, three items.
  std::vector<Change> run;
  for (Counter i = 0; i < 3; ++i) {
    Change c = f.list_change(A, 2 * i, 2, static_cast<Lamport>(2 * i),
                             i == 0 ? Frontiers() : Frontiers(ID{A, 2 * i - 1}));
    c.timestamp = 100 * i;
    run.push_back(std::move(c));
  }
  import_batch(*oplog, run);
  ASSERT_EQ(oplog->dag().loaded_nodes().size(), 1u);
  const VersionVector all = oplog->dag().vv();

  EXPECT_TRUE(walk(*oplog, all, all).items.empty());
  const Walk from_empty = walk(*oplog, VersionVector(), all);
  EXPECT_TRUE(from_empty.meet_or_empty);
  EXPECT_EQ(from_empty.items, (std::vector<Item>{{{A, 0}, 0, 6}, {{A, 2}, 2, 6}, {{A, 4}, 4, 6}}));
  const Walk back = walk(*oplog, all, VersionVector(VersionMap{{A, 3}}));
  // Back to an earlier version: the walk starts there and covers what the from side has beyond.
  EXPECT_EQ(back.mode, DiffMode::checkout);
  EXPECT_EQ(back.lca_vv, VersionVector(VersionMap{{A, 3}}));
  EXPECT_EQ(back.items, (std::vector<Item>{{{A, 2}, 3, 6}, {{A, 4}, 4, 6}}));
}

}  // namespace
}  // namespace vimo

namespace vimo {
namespace {

using namespace testing;  // NOLINT: peers and the history builders

// The lowering of a meet by the changes above it, written out plainly: every change's whole
// version built and compared.
std::optional<VersionVector> seen_by_all_reference(OpLog& oplog, VersionVector meet,
                                                   const VersionVector& merged) {
  std::vector<IdSpan> work = VersionVector::spans_above(merged, meet);
  while (!work.empty()) {
    const IdSpan span = work.back();
    work.pop_back();
    for (const BlockChangeRef& ref : oplog.change_store().iter_changes_in_span(span)) {
      const Change& change = ref.change();
      std::optional<VersionVector> deps_vv = oplog.dag().frontiers_to_vv(change.deps);
      if (!deps_vv) return std::nullopt;
      const Counter own = std::max(meet.get(change.id.peer), change.id.counter);
      if (own > 0) deps_vv->extend_to(change.id.peer, own);
      const auto order = deps_vv->partial_cmp(meet);
      if (!order || *order == VersionOrder::less) {
        VersionVector old = std::move(meet);
        meet = VersionVector::intersection(old, *deps_vv);
        for (const IdSpan& lost : VersionVector::spans_above(old, meet)) work.push_back(lost);
        if (meet.empty()) return meet;
      }
    }
  }
  return meet;
}

std::vector<std::pair<PeerID, Counter>> in_order(const VersionVector& v) {
  return {v.entries().begin(), v.entries().end()};
}

// The same table: entries in the same iteration order and the same bucket count, and still
// iterating alike once both grow by the same peers (which a caller's inserts then meet).
void expect_same_table(const VersionVector& got, const VersionVector& want) {
  EXPECT_EQ(in_order(got), in_order(want));
  EXPECT_EQ(got.entries().bucket_count(), want.entries().bucket_count());
  VersionVector got_grown = got;
  VersionVector want_grown = want;
  for (PeerID extra = 1u << 20; extra < (1u << 20) + 40; ++extra) {
    got_grown.insert(extra, 1);
    want_grown.insert(extra, 1);
  }
  EXPECT_EQ(in_order(got_grown), in_order(want_grown));
}

// The meet a merge starts from, lowered until every change above it saw it whole, against the
// plain computation: the same version in the same iteration order (callers iterate it), on
// two op logs holding the same history. The last rounds have many peers: the tables the
// lowering builds grow through several bucket counts.
TEST(IterCausal, SeenByAllIsThePlainLowering) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("seen by all seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  OpLogFixture f;
  std::mt19937 rng(seed);
  struct Round {
    int peers;
    int steps;
    int merges_in_ten;
  };
  std::vector<Round> rounds;
  for (int round = 0; round < 40; ++round) rounds.push_back({2 + round % 4, 60, 3});
  for (const int peers : {7, 12, 20, 31}) {
    for (int i = 0; i < 6; ++i) rounds.push_back({peers, 10 * peers + 60, 5});
  }
  int lowered = 0;
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const Round& r = rounds[round];
    const RandomHistory history = random_history(rng, r.peers, r.steps, r.merges_in_ten);
    std::vector<Change> changes;
    for (const Change& c : history.changes) changes.push_back(f.encodable(c));
    auto ours = f.new_oplog();
    auto plain = f.new_oplog();
    import_batch(*ours, changes);
    import_batch(*plain, changes);
    for (int pair = 0; pair < 8; ++pair) {
      const auto pick = [&] { return history.versions[rng() % history.versions.size()]; };
      const VersionVector from = pick();
      const VersionVector to = pick();
      VersionVector merged = from;
      merged.merge(to);
      const VersionVector meet = VersionVector::intersection(from, to);
      const std::optional<VersionVector> got = ours->seen_by_all(meet, merged);
      const std::optional<VersionVector> want = seen_by_all_reference(*plain, meet, merged);
      ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round;
      if (!got) continue;
      EXPECT_EQ(*got, *want) << "round " << round;
      {
        SCOPED_TRACE("round " + std::to_string(round));
        expect_same_table(*got, *want);
      }
      // Asked again (a merge's trackers ask what its planning asked): the kept answer.
      const std::optional<VersionVector> again = ours->seen_by_all(meet, merged);
      ASSERT_TRUE(again.has_value()) << "round " << round;
      EXPECT_EQ(in_order(*again), in_order(*want)) << "round " << round;
      if (!(*got == meet)) ++lowered;
    }
  }
  EXPECT_GT(lowered, 0);  // the histories fork inside the meets, not only above them
}

// A run of changes each on the one before it (peers taking turns), and changes of other peers
// forked from points back along the run: each fork lowers the meet to where it forked, the
// forks checked in the order the tables give, so a meet is lowered several times in one call,
// each table built from the last. Peers are wide random numbers, as real peers are.
TEST(IterCausal, SeenByAllLowersAgainAndAgainAsThePlainLowering) {
  const std::uint32_t seed = seed_from_env("TAVLO_VIMO_RUN_FORKS_SEED", "seen by all run forks");
  SCOPED_TRACE("seed " + std::to_string(seed));
  OpLogFixture f;
  std::mt19937 rng(seed);
  std::mt19937_64 wide(seed);
  int lowered = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int writers = 2 + static_cast<int>(rng() % 24);
    const int run = writers + static_cast<int>(rng() % 40);
    const int forks = 2 + static_cast<int>(rng() % 14);
    std::vector<PeerID> peers;
    for (int i = 0; i < writers + forks; ++i) peers.push_back(wide() >> 1);
    std::vector<Change> changes;
    std::vector<ID> last;  // the last op of each change of the run
    VersionVector ends;
    for (int t = 0; t < run; ++t) {
      const PeerID peer = peers[static_cast<std::size_t>(t % writers)];
      const Frontiers deps = last.empty() ? Frontiers() : Frontiers(last.back());
      const std::size_t len = 1 + rng() % 2;
      changes.push_back(
          f.list_change(peer, ends.get(peer), len, static_cast<Lamport>(t * 2), deps));
      ends.extend_to(peer, changes.back().ctr_end());
      last.push_back(ID{peer, changes.back().ctr_end() - 1});
    }
    const VersionVector meet = ends;
    VersionVector merged = ends;
    for (int i = 0; i < forks; ++i) {
      const std::size_t back = rng() % std::min<std::size_t>(last.size(), 6);
      const ID at = last[last.size() - 1 - back];
      changes.push_back(f.list_change(peers[static_cast<std::size_t>(writers + i)], 0, 1,
                                      static_cast<Lamport>(run * 2 + i), Frontiers(at)));
      merged.extend_to(changes.back().id.peer, 1);
    }
    auto ours = f.new_oplog();
    auto plain = f.new_oplog();
    import_batch(*ours, changes);
    import_batch(*plain, changes);
    const std::optional<VersionVector> got = ours->seen_by_all(meet, merged);
    const std::optional<VersionVector> want = seen_by_all_reference(*plain, meet, merged);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(want.has_value());
    expect_same_table(*got, *want);
    if (!(*got == meet)) ++lowered;
  }
  EXPECT_GT(lowered, 0);
}

// The answer kept for two versions is not given again once the history under them changed:
// changes of `merged` that arrive later (a branch forked below the meet among them) lower it.
TEST(IterCausal, SeenByAllAnswersAgainOnlyOverTheSameHistory) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("seen by all again seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  OpLogFixture f;
  std::mt19937 rng(seed);
  int changed = 0;
  for (int round = 0; round < 60; ++round) {
    const RandomHistory history = random_history(rng, 2 + round % 3, 50);
    std::vector<Change> changes;
    for (const Change& c : history.changes) changes.push_back(f.encodable(c));
    VersionVector all;
    for (const Change& c : changes) all.extend_to(c.id.peer, c.ctr_end());
    const std::size_t first = changes.size() / 3 + rng() % (changes.size() / 2);
    auto ours = f.new_oplog();
    auto whole = f.new_oplog();
    import_batch(*ours, {changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(first)});
    import_batch(*whole, changes);
    const VersionVector meet = VersionVector::intersection(
        history.versions[rng() % history.versions.size()], ours->dag().vv());
    const std::optional<VersionVector> before = ours->seen_by_all(meet, all);
    ASSERT_TRUE(before.has_value()) << "round " << round;
    EXPECT_EQ(in_order(*before), in_order(*seen_by_all_reference(*ours, meet, all)));
    // The same op log once the rest arrived.
    import_batch(*ours, {changes.begin() + static_cast<std::ptrdiff_t>(first), changes.end()});
    const std::optional<VersionVector> after = ours->seen_by_all(meet, all);
    const std::optional<VersionVector> want = seen_by_all_reference(*whole, meet, all);
    ASSERT_EQ(after.has_value(), want.has_value()) << "round " << round;
    if (!after) continue;
    EXPECT_EQ(in_order(*after), in_order(*want)) << "round " << round;
    if (!(*after == *before)) ++changed;
  }
  EXPECT_GT(changed, 0);
}

// "peer:end ..." in peer order.
std::string text(const VersionVector& v) {
  std::vector<std::pair<PeerID, Counter>> entries(v.entries().begin(), v.entries().end());
  std::ranges::sort(entries);
  std::string out;
  for (const auto& [peer, end] : entries) {
    out += std::to_string(peer) + ":" + std::to_string(end) + " ";
  }
  return out;
}

// Every op's causal past without the op itself, from the changes as they were made: an op
// depends on its peer's op before it inside its change, and the first op of a change on the
// change's deps.
std::map<ID, VersionVector> plain_pasts(const std::vector<Change>& changes) {
  std::map<ID, VersionVector> past;
  // Changes come after their deps in creation order.
  for (const Change& c : changes) {
    VersionVector first;
    for (const ID& dep : c.deps.ids()) {
      first.merge(past.at(dep));
      first.extend_to(dep.peer, dep.counter + 1);
    }
    for (Counter at = c.id.counter; at < c.ctr_end(); ++at) {
      VersionVector mine = first;
      if (at > c.id.counter) mine.extend_to(c.id.peer, at);
      past.emplace(ID{c.id.peer, at}, std::move(mine));
    }
  }
  return past;
}

// The greatest version at or below `meet` that every op of `merged` beyond it saw whole (its
// own peer's earlier ops aside), found by trying every version at or below `meet`: the versions
// that pass are closed under taking the greater end of each peer, so their union is the answer,
// and it must pass too.
VersionVector seen_by_all_brute(const std::map<ID, VersionVector>& past, const VersionVector& meet,
                                const VersionVector& merged) {
  std::vector<std::pair<PeerID, Counter>> peers(meet.entries().begin(), meet.entries().end());
  std::ranges::sort(peers);
  const auto passes = [&](const VersionVector& v) {
    for (const auto& [peer, end] : merged.entries()) {
      for (Counter at = v.get(peer); at < end; ++at) {
        const VersionVector& saw = past.at(ID{peer, at});
        for (const auto& [other, need] : v.entries()) {
          if (other != peer && saw.get(other) < need) return false;
        }
      }
    }
    return true;
  };
  VersionVector best;
  std::vector<Counter> ends(peers.size(), 0);
  while (true) {
    VersionVector candidate;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (ends[i] > 0) candidate.insert(peers[i].first, ends[i]);
    }
    if (passes(candidate)) best.merge(candidate);
    std::size_t i = 0;
    while (i < peers.size() && ends[i] == peers[i].second) ends[i++] = 0;
    if (i == peers.size()) break;
    ++ends[i];
  }
  EXPECT_TRUE(passes(best)) << text(best);
  return best;
}

// An op log opened from the stored blocks of `source`, nothing loaded yet.
std::unique_ptr<OpLog> reopened(OpLogFixture& f, OpLog& source) {
  const Bytes bytes = source.change_store().encode_all(source.dag().vv(), source.dag().frontiers());
  auto loaded = f.new_oplog();
  EXPECT_TRUE(loaded->decode_change_store(bytes.span()).has_value());
  return loaded;
}

// The lowering against the brute force over small random DAGs, held three ways: imported whole;
// reopened from stored blocks with a few lookups made (loaded in part); and, as a merge into a
// freshly loaded document finds it, the receiver's history reopened from its blocks with the
// sender's changes imported on top. The same answer, and on op logs opened alike the same
// iteration order as the plain lowering.
TEST(IterCausal, SeenByAllIsTheGreatestVersionEveryLaterOpSawWhole) {
  const char* fixed = std::getenv("TAVLO_VIMO_SEEN_BY_ALL_SEED");
  const std::uint32_t seed = fixed != nullptr
                                 ? static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10))
                                 : std::random_device{}();
  std::printf("seen by all brute force seed %u (TAVLO_VIMO_SEEN_BY_ALL_SEED)\n", seed);
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVLO_VIMO_SEEN_BY_ALL_SEED)");
  OpLogFixture f;
  std::mt19937 rng(seed);
  int lowered = 0;
  int emptied = 0;
  int partly = 0;
  // At least 300 rounds, and on until five meets were lowered only in part (rarer).
  int round = 0;
  for (; round < 300 || (partly < 5 && round < 3000); ++round) {
    const int peers = 2 + round % 3;
    const RandomHistory history = random_history(rng, peers, 10 + round % 13, 3 + round % 4);
    std::vector<Change> changes;
    for (const Change& c : history.changes) changes.push_back(f.encodable(c));
    const std::map<ID, VersionVector> past = plain_pasts(changes);
    const auto pick = [&] { return history.versions[rng() % history.versions.size()]; };
    const VersionVector receiver = pick();
    const VersionVector sender = pick();
    VersionVector merged = receiver;
    merged.merge(sender);
    // Mostly the meet of the two; or the receiver's own version, below which fewer forks lie.
    const VersionVector meet =
        round % 2 == 0 ? VersionVector::intersection(receiver, sender) : receiver;
    const VersionVector want = seen_by_all_brute(past, meet, merged);
    const std::string where =
        "round " + std::to_string(round) + " meet " + text(meet) + " merged " + text(merged);
    if (!(want == meet)) ++lowered;
    if (want.empty() && !meet.empty()) ++emptied;
    if (!(want == meet) && !want.empty()) ++partly;

    std::vector<Change> of_merged;
    std::vector<Change> of_receiver;
    for (const Change& c : changes) {
      if (merged.includes_id(c.id)) of_merged.push_back(c);
      if (receiver.includes_id(c.id)) of_receiver.push_back(c);
    }
    // `ours` and `plain` hold the history alike.
    const auto check = [&](OpLog& ours, OpLog& plain, const char* held) {
      SCOPED_TRACE(held);
      const std::optional<VersionVector> got = ours.seen_by_all(meet, merged);
      const std::optional<VersionVector> lowered_plainly =
          seen_by_all_reference(plain, meet, merged);
      ASSERT_TRUE(got.has_value()) << where;
      ASSERT_TRUE(lowered_plainly.has_value()) << where;
      EXPECT_EQ(*got, want) << where;
      EXPECT_EQ(in_order(*got), in_order(*lowered_plainly)) << where;
    };
    auto whole = f.new_oplog();
    auto whole_plain = f.new_oplog();
    import_batch(*whole, of_merged);
    import_batch(*whole_plain, of_merged);
    check(*whole, *whole_plain, "imported whole");

    auto stored = reopened(f, *whole);
    auto stored_plain = reopened(f, *whole);
    for (int k = 0; k < 2 && !of_merged.empty(); ++k) {
      const Change& c = of_merged[rng() % of_merged.size()];
      (void)stored->dag().get(c.id);
      (void)stored_plain->dag().get(c.id);
    }
    check(*stored, *stored_plain, "reopened, some ops looked up");

    auto source = f.new_oplog();
    import_batch(*source, of_receiver);
    auto merging = reopened(f, *source);
    auto merging_plain = reopened(f, *source);
    import_batch(*merging, of_merged);
    import_batch(*merging_plain, of_merged);
    ASSERT_EQ(merging->dag().vv(), merged) << where;
    check(*merging, *merging_plain, "the receiver reopened, the sender's changes imported");
  }
  // The histories fork inside the meets, some down to nothing in common, some not.
  EXPECT_GT(emptied, 0);
  EXPECT_GE(partly, 5);
  std::printf("lowered %d of %d: %d to the empty version, %d partly\n", lowered, round, emptied,
              partly);
}

// A peer's run of changes above the meet, the first of which lowers it: a later change that
// depends on its peer's op just before it saw everything the first one saw, and holds the
// lowered meet; one that does not (it depends on a branch below the lowered meet, or on
// nothing) lowers it again. Each against the brute force, the plain lowering and itself,
// reopened from stored blocks or with every node's version known first.
TEST(IterCausal, SeenByAllChecksAPeersLaterChangesByWhatTheyDependOn) {
  struct Case {
    const char* name;
    std::vector<Frontiers> later_deps;  // of C's changes after its first, in turn
    VersionVector want;
  };
  const ID a0{A, 0};
  const ID b0{B, 0};
  const ID d0{D, 0};
  const std::vector<Case> cases = {
      {"each on its peer's op before it", {ids({{C, 0}}), ids({{C, 1}})}, vv({{A, 1}, {D, 1}})},
      {"on its peer's op before it and B",
       {ids({{C, 0}, b0}), ids({{C, 1}})},
       vv({{A, 1}, {D, 1}})},
      {"the second on D only", {Frontiers(d0)}, vv({{D, 1}})},
      {"the third on D only", {ids({{C, 0}}), Frontiers(d0)}, vv({{D, 1}})},
      {"the third on B and D", {ids({{C, 0}}), ids({b0, d0})}, vv({{A, 1}, {D, 1}})},
      {"the second on nothing", {Frontiers()}, VersionVector()},
  };
  OpLogFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A builds on D, B on A; C starts on A (without B, so it lowers the meet) and goes on as the
    // case says.
    std::vector<Change> changes = {
        f.list_change(D, 0, 1, 0, {}), f.list_change(A, 0, 1, 1, Frontiers(d0)),
        f.list_change(B, 0, 1, 2, Frontiers(a0)), f.list_change(C, 0, 1, 2, Frontiers(a0))};
    for (std::size_t k = 0; k < c.later_deps.size(); ++k) {
      const auto counter = static_cast<Counter>(k + 1);
      changes.push_back(f.list_change(C, counter, 1, 3 + static_cast<Lamport>(k), c.later_deps[k]));
    }
    VersionVector merged;
    for (const Change& change : changes) merged.extend_to(change.id.peer, change.ctr_end());
    const VersionVector meet = vv({{A, 1}, {B, 1}, {D, 1}});
    EXPECT_EQ(text(seen_by_all_brute(plain_pasts(changes), meet, merged)), text(c.want));
    auto ours = f.new_oplog();
    auto plain = f.new_oplog();
    import_batch(*ours, changes);
    import_batch(*plain, changes);
    ASSERT_EQ(ours->dag().vv(), merged);
    const std::optional<VersionVector> got = ours->seen_by_all(meet, merged);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text(*got), text(c.want));
    EXPECT_EQ(in_order(*got), in_order(*seen_by_all_reference(*plain, meet, merged)));
    auto stored = reopened(f, *ours);
    const std::optional<VersionVector> from_blocks = stored->seen_by_all(meet, merged);
    ASSERT_TRUE(from_blocks.has_value());
    EXPECT_EQ(text(*from_blocks), text(c.want));
    // Every node's version known before (as after a merge's earlier walks): no check computes
    // one, and the same answer.
    auto known = f.new_oplog();
    import_batch(*known, changes);
    for (const Change& change : changes) {
      ASSERT_TRUE(known->dag().frontiers_to_vv(Frontiers(change.id_last())).has_value());
    }
    const std::optional<VersionVector> with_versions = known->seen_by_all(meet, merged);
    ASSERT_TRUE(with_versions.has_value());
    EXPECT_EQ(text(*with_versions), text(c.want));
  }
}

}  // namespace
}  // namespace vimo

namespace vimo {
namespace {

using namespace testing;  // NOLINT: peers and the history builders

using Entries = std::vector<std::pair<PeerID, Counter>>;

Entries entries_of(const VersionVector& v) { return {v.entries().begin(), v.entries().end()}; }

// The walk above `above` written out plainly over the same whole-history walk: each stretch
// taken as its own node, and every change's version a fresh copy of the node's with the change's
// peer raised to its first counter, then raised op by op as the walk's consumers raise it.
// Per change: its ID and its version's entries in iteration order.
std::vector<std::pair<ID, Entries>> plain_walk_above(OpLog& oplog, const VersionVector& above,
                                                     const VersionVector& to) {
  std::vector<std::pair<ID, Entries>> out;
  DagCausalIter dag_iter = oplog.whole_history_walk(to);
  while (auto stretch = dag_iter.next()) {
    const AppDagNodeRef& whole = stretch->node;
    if (whole->cnt + static_cast<Counter>(stretch->to) <= above.get(whole->peer)) continue;
    oplog.dag().node_vv(whole);
    const AppDagNodeRef node =
        stretch->from == 0 && stretch->to == whole->len
            ? whole
            : std::make_shared<AppDagNode>(whole->slice(stretch->from, stretch->to));
    const Counter node_end = std::min(node->ctr_end(), to.get(node->peer));
    Counter cnt = std::max(node->cnt, above.get(node->peer));
    while (cnt < node_end) {
      std::optional<BlockChangeRef> found =
          oplog.change_store().get_parsed_block(ID{node->peer, cnt});
      EXPECT_TRUE(found.has_value());
      if (!found) return out;
      const Change& change = found->change();
      VersionVector version = oplog.dag().node_vv(node).to_vv();
      version.extend_to(node->peer, change.id.counter);
      out.emplace_back(change.id, entries_of(version));
      cnt = change.ctr_end();
    }
  }
  return out;
}

// The walk refills one version cell from change to change, writing only what changed where it
// can, and finds each change from the last one where it can; the changes and versions it hands
// out against the store's lookups and fresh copies, in iteration order (which reaches the
// trackers and the bytes). Over random histories held whole, and reopened from stored blocks
// with node versions learned from walks down from the heads (versions kept in peer order), each
// consumer raising the change's own peer as it takes the ops.
TEST(IterCausal, RefilledVersionsAreFreshCopiesInOrder) {
  const std::uint32_t seed = seed_from_env("TAVLO_VIMO_ITER_VV_SEED", "refilled item versions");
  std::mt19937 rng(seed);
  OpLogFixture f;
  for (int round = 0; round < 40; ++round) {
    const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
    const RandomHistory history = random_history(rng, 2 + round % 5, 60, 2 + round % 4);
    auto source = f.new_oplog();
    std::vector<Change> changes;
    for (std::size_t i = 0; i < history.changes.size(); ++i) {
      Change c = f.encodable(history.changes[i]);
      // Apart in time: the store keeps a peer's run as several changes of one node.
      if (rng() % 2 == 0) c.timestamp = static_cast<std::int64_t>(1000 * i);
      changes.push_back(std::move(c));
    }
    import_batch(*source, changes);
    const VersionVector all = source->dag().vv();
    std::unique_ptr<OpLog> loaded = reopened(f, *source);
    for (OpLog* oplog : {source.get(), loaded.get()}) {
      oplog->look_up_as_whole_history_walk(all);
      if (oplog == loaded.get()) {
        std::vector<AppDagNodeRef> asked;
        for (const Change& c : changes) {
          if (rng() % 3 == 0) asked.push_back(oplog->dag().get(c.id));
        }
        (void)oplog->dag().learn_versions_below_heads(asked, 1 << 20, rng() % 2 == 0);
      }
      for (int pair = 0; pair < 4; ++pair) {
        const VersionVector above =
            pair == 0 ? VersionVector() : history.versions[rng() % history.versions.size()];
        VersionVector to = above;
        to.merge(history.versions[rng() % history.versions.size()]);
        if (pair == 1) to = all;
        const auto want = plain_walk_above(*oplog, above, to);
        CausalChangeIter walk = oplog->iter_causal_above(above, to);
        std::size_t i = 0;
        while (auto item = walk.next()) {
          const Change& change = item->change.change();
          ASSERT_LT(i, want.size()) << where;
          ASSERT_EQ(change.id, want[i].first) << where << " item " << i;
          // The very change the store finds for the item's first counter, of the same block.
          const std::optional<BlockChangeRef> stored =
              oplog->change_store().get_parsed_block(ID{change.id.peer, item->cnt});
          ASSERT_TRUE(stored.has_value()) << where << " item " << i;
          ASSERT_EQ(item->change.block, stored->block) << where << " item " << i;
          ASSERT_EQ(item->change.index, stored->index) << where << " item " << i;
          ASSERT_EQ(entries_of(*item->current_vv), want[i].second)
              << where << " item " << i << " " << change.id.to_string();
          // A consumer raises the change's peer to each op it takes (some take none).
          if (rng() % 4 != 0) {
            for (const Op& op : change.ops) {
              if (op.ctr_end() <= item->cnt || op.counter >= item->end) continue;
              if (op.counter > 0) item->current_vv->extend_to(change.id.peer, op.counter);
            }
          }
          ++i;
        }
        EXPECT_EQ(i, want.size()) << where;
      }
    }
  }
}

}  // namespace
}  // namespace vimo
