#include "vimo/core/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/hostile_input.h"
#include "support/test_seed.h"
#include "vimo/core/fault.h"

namespace vimo {
namespace {

using ByteVec = std::vector<std::uint8_t>;
constexpr PeerID A = 1, B = 2, C = 3, D = 4, E = 5;

VersionVector vv(std::initializer_list<std::pair<const PeerID, Counter>> entries) {
  return VersionVector(VersionMap(entries));
}

TEST(VersionVector, EqualityClampsAndIgnoresAbsentPeers) {
  EXPECT_EQ(vv({{A, 0}}), vv({}));
  EXPECT_EQ(vv({{A, -1}}), vv({}));
  EXPECT_EQ(vv({}), vv({{A, -1}, {B, 0}}));
  EXPECT_NE(vv({{A, 1}}), vv({}));
  EXPECT_NE(vv({{A, 1}}), vv({{A, 1}, {B, 1}}));
  EXPECT_EQ(vv({{A, 3}, {B, 0}}), vv({{A, 3}, {C, -2}}));
}

TEST(VersionVector, PartialOrder) {
  struct Case {
    VersionVector a, b;
    std::optional<VersionOrder> order;
  };
  const Case cases[] = {
      {vv({{A, 0}}), vv({}), VersionOrder::equal},
      {vv({}), vv({}), VersionOrder::equal},
      {vv({{A, 3}, {B, 1}}), vv({{A, 3}}), VersionOrder::greater},
      {vv({{A, 3}}), vv({{A, 3}, {B, 1}}), VersionOrder::less},
      {vv({{A, 3}}), vv({{B, 2}}), std::nullopt},
      {vv({{A, 3}, {B, 1}}), vv({{A, 2}, {B, 2}}), std::nullopt},
      {vv({}), vv({{A, -4}}), VersionOrder::equal},
      {vv({}), vv({{A, 4}}), VersionOrder::less},
      {vv({{A, 4}}), vv({}), VersionOrder::greater},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.partial_cmp(c.b), c.order);
}

TEST(VersionVector, Merge) {
  VersionVector self = vv({{A, 7}, {C, -4}});
  self.merge(vv({{A, 5}, {B, 0}, {C, 5}, {D, -2}}));
  EXPECT_EQ(self.entries(), (VersionMap{{A, 7}, {C, 5}}));

  VersionVector negative = vv({{C, -4}});
  negative.merge(vv({{C, -2}}));
  EXPECT_EQ(negative.entries(), (VersionMap{{C, -4}}));

  const ImVersionVector persistent = ImVersionVector::from_vv(vv({{A, 4}, {B, 9}, {E, 0}}));
  VersionVector plain = vv({{A, 6}, {B, -5}});
  plain.merge_im(persistent);
  EXPECT_EQ(plain.entries(), (VersionMap{{A, 6}, {B, 9}}));
  ImVersionVector im = ImVersionVector::from_vv(vv({{A, 6}, {B, -5}}));
  im.merge(persistent);
  EXPECT_EQ(im.entries(), (VersionMap{{A, 6}, {B, 9}}));
}

TEST(VersionVector, IntersectionAndSpans) {
  EXPECT_EQ(VersionVector::intersection(vv({{A, 5}, {B, 3}, {C, 2}}), vv({{A, 2}, {B, 7}, {D, 4}}))
                .entries(),
            (VersionMap{{A, 2}, {B, 3}}));
  EXPECT_TRUE(VersionVector::intersection(vv({{A, 5}}), vv({{A, -1}})).empty());
  EXPECT_TRUE(VersionVector::intersection(vv({{A, 5}}), vv({})).empty());

  auto [mine, theirs] =
      VersionVector::diff_spans(vv({{A, 5}, {B, 2}, {C, 0}}), vv({{A, 3}, {B, 6}, {D, 4}}));
  EXPECT_EQ(mine, (SpanMap{{A, {3, 5}}}));
  EXPECT_EQ(theirs, (SpanMap{{B, {2, 6}}, {D, {0, 4}}}));
  std::tie(mine, theirs) = VersionVector::diff_spans(vv({{A, -3}}), vv({{A, 2}}));
  EXPECT_TRUE(mine.empty());
  EXPECT_EQ(theirs, (SpanMap{{A, {0, 2}}}));
  std::tie(mine, theirs) = VersionVector::diff_spans(vv({{A, 0}}), vv({}));
  EXPECT_TRUE(mine.empty() && theirs.empty());

  const auto above = VersionVector::spans_above(vv({{A, 5}, {B, 1}}), vv({{B, 3}}));
  ASSERT_EQ(above.size(), 1u);
  EXPECT_EQ(above[0], (IdSpan{A, {0, 5}}));
}

TEST(VersionVector, IncludesAndExtends) {
  VersionVector v = vv({{A, 3}});
  EXPECT_TRUE(v.includes_id({A, 2}));
  EXPECT_FALSE(v.includes_id({A, 3}));
  EXPECT_FALSE(v.includes_id({B, 0}));
  v.extend_to_include({A, {5, 8}});
  v.extend_to_include({A, {1, 2}});
  v.extend_to_include({B, {4, 1}});  // backward: 2, 3, 4
  EXPECT_EQ(v.entries(), (VersionMap{{A, 8}, {B, 5}}));
}

TEST(ImVersionVector, CopiesShareUntilWritten) {
  const ImVersionVector original = ImVersionVector::from_vv(vv({{A, 0}, {B, 3}}));
  ImVersionVector copy = original;
  EXPECT_TRUE(copy.shares_with(original));
  copy.merge(ImVersionVector::from_vv(vv({{B, 2}})));  // changes nothing: still shared
  EXPECT_TRUE(copy.shares_with(original));
  copy.insert(C, 4);
  EXPECT_FALSE(copy.shares_with(original));
  EXPECT_EQ(original.get(C), 0);
  EXPECT_EQ(copy.get(C), 4);
  EXPECT_EQ(original.to_vv().entries(), (VersionMap{{A, 0}, {B, 3}}));  // entries of 0 stay
  EXPECT_EQ(original.to_vv(), vv({{B, 3}}));
}

std::vector<std::pair<PeerID, Counter>> in_order(const VersionVector& v) {
  return {v.entries().begin(), v.entries().end()};
}

// copy_to must leave a version exactly as to_vv() makes it, whatever the target held: the same
// entries in the same order, and the same order again after later writes (a table of another
// size or load would put new peers elsewhere). Versions are written out entry by entry.
TEST(ImVersionVector, CopyToIsToVvInPlace) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("copy_to seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const auto random_vv = [&](std::size_t peers) {
    VersionVector out;
    for (std::size_t i = 0; i < peers; ++i) {
      out.insert(rng() % 3 == 0 ? rng() : rng() % 64, static_cast<Counter>(rng() % 1000));
    }
    for (std::size_t i = rng() % 3; i > 0 && !out.empty(); --i)
      out.remove(out.entries().begin()->first);
    return out;
  };
  VersionVector target;  // one target over the whole run, as the walk's item keeps it
  for (int round = 0; round < 400; ++round) {
    ImVersionVector source = ImVersionVector::from_vv(random_vv(rng() % 40));
    if (rng() % 4 == 0) source.merge(ImVersionVector::from_vv(random_vv(rng() % 10)));
    if (rng() % 8 == 0) source = ImVersionVector();
    source.copy_to(target);
    VersionVector fresh = source.to_vv();
    ASSERT_EQ(in_order(target), in_order(fresh)) << "seed " << seed << " round " << round;
    for (int write = static_cast<int>(rng() % 6); write > 0; --write) {
      const PeerID peer = rng() % 96;
      const auto end = static_cast<Counter>(rng() % 2000);
      target.extend_to(peer, end);
      fresh.extend_to(peer, end);
    }
    ASSERT_EQ(in_order(target), in_order(fresh)) << "seed " << seed << " round " << round;
  }
}

// One table refilled from version to version (a causal walk's item) against a fresh copy each
// time: the same entries in the same order, and the same order again after later writes that add
// peers (a table of another size or load would put them elsewhere). Between refills the table is
// only raised, as the walk's consumers raise it, or grown by a peer, which the next refill must
// see. Versions of one shape follow one another, and so do plain ones built alike (one peer list
// put in in one order), so both forms are refilled in place as well as copied.
TEST(ImVersionVector, RefilledTableIsAFreshCopy) {
  const std::uint32_t seed = tavlo::testing::test_seed("ImVersionVector.RefilledTableIsAFreshCopy");
  std::mt19937_64 rng(seed);
  const auto draw_peer = [&] { return rng() % 3 == 0 ? rng() : rng() % 64; };
  const auto draw_peers = [&](std::size_t most) {
    std::vector<PeerID> peers;
    for (std::size_t k = 1 + rng() % most; k > 0; --k) peers.push_back(draw_peer());
    return peers;
  };
  // A few shapes and plain peer lists, so that consecutive versions often share one.
  std::vector<std::shared_ptr<const PeerOrderTable>> shapes;
  std::vector<std::vector<PeerID>> plain_lists;
  for (int i = 0; i < 3; ++i) {
    std::vector<PeerID> peers = draw_peers(24);
    std::ranges::sort(peers);
    const auto [first, last] = std::ranges::unique(peers);
    peers.erase(first, last);
    shapes.push_back(PeerOrderTable::make(peers));
    plain_lists.push_back(draw_peers(20));
  }
  VersionVector target;
  std::size_t shape_in_place = 0, plain_in_place = 0, copied = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
    ImVersionVector source;
    const bool plain = rng() % 3 == 0;
    if (plain) {
      VersionVector table;
      const auto how = rng() % 6;
      if (how == 0) {
        for (std::size_t k = rng() % 20; k > 0; --k) table.insert(draw_peer(), rng() % 500);
      } else if (how == 1) {
        // A shape's peers put in ascending (laid out as the shape's table) or descending (the
        // same size and buckets, another order, where only the keys tell the two apart).
        std::vector<PeerID> peers = shapes[rng() % shapes.size()]->peers;
        if (rng() % 2 == 0) std::ranges::reverse(peers);
        for (const PeerID peer : peers) table.insert(peer, static_cast<Counter>(rng() % 500));
      } else {
        for (const PeerID peer : plain_lists[rng() % plain_lists.size()]) {
          table.insert(peer, static_cast<Counter>(rng() % 500));
        }
      }
      source = ImVersionVector::from_vv(std::move(table));
    } else {
      const std::shared_ptr<const PeerOrderTable>& shape = shapes[rng() % shapes.size()];
      std::vector<Counter> ends;
      for (std::size_t k = 0; k < shape->peers.size(); ++k) {
        ends.push_back(static_cast<Counter>(rng() % 500) - (rng() % 10 == 0 ? 600 : 0));
      }
      source = ImVersionVector::in_peer_order(shape, ends);
    }
    std::vector<const Counter*> slots;
    for (const auto& [peer, end] : target.entries()) slots.push_back(target.end_slot(peer));
    const bool in_place = source.copy_to(target);
    VersionVector fresh = source.to_vv();
    ASSERT_EQ(in_order(target), in_order(fresh)) << where;
    ASSERT_EQ(target.entries().bucket_count(), fresh.entries().bucket_count()) << where;
    if (in_place) {
      ++(plain ? plain_in_place : shape_in_place);
      std::size_t k = 0;
      for (const auto& [peer, end] : target.entries()) {
        ASSERT_EQ(target.end_slot(peer), slots[k++]) << where;
      }
    } else {
      ++copied;
    }
    // Raised in place, as a walk's consumers raise an item's version.
    for (int write = static_cast<int>(rng() % 4); write > 0 && !fresh.empty(); --write) {
      auto entry = fresh.entries().begin();
      std::advance(entry, static_cast<std::ptrdiff_t>(rng() % fresh.size()));
      const PeerID peer = entry->first;
      const auto end = static_cast<Counter>(rng() % 1000);
      target.extend_to(peer, end);
      fresh.extend_to(peer, end);
    }
    // Sometimes a peer added (a change's own peer absent from its version), which a refill from
    // a version of the same peers must not write over in place.
    if (rng() % 5 == 0) {
      const PeerID peer = draw_peer();
      target.extend_to(peer, 0);
      fresh.extend_to(peer, 0);
    }
    ASSERT_EQ(in_order(target), in_order(fresh)) << where;
    // What the table does with new peers shows its buckets and load policy.
    if (rng() % 10 == 0) {
      for (int k = 0; k < 40; ++k) {
        const PeerID peer = draw_peer();
        target.extend_to(peer, k);
        fresh.extend_to(peer, k);
      }
      ASSERT_EQ(in_order(target), in_order(fresh)) << where << " grown";
    }
  }
  // Both forms were refilled in place, and tables were copied too.
  EXPECT_GT(shape_in_place, 150u) << "seed " << seed;
  EXPECT_GT(plain_in_place, 15u) << "seed " << seed;
  EXPECT_GT(copied, 1000u) << "seed " << seed;
}

// assign_from against plain copy assignment, over tables of many sizes (across rehash thresholds)
// built by different histories: after the assignment, and after the same new peers are put into
// both afterwards, the same entries in the same order with the same bucket count. Written in place,
// the entries stay where they were; tables built apart that happen to agree in order and bucket
// count are written in place too, so the load policy they keep must be the one a copy would give.
TEST(VersionVector, AssignFromIsACopy) {
  const std::uint32_t seed = tavlo::testing::test_seed("VersionVector.AssignFromIsACopy");
  std::mt19937_64 rng(seed);
  // A small universe, so that tables built apart often list the same peers.
  const auto draw_peer = [&](std::size_t universe) {
    return rng() % 8 == 0 ? rng() : rng() % universe;
  };
  const auto grow = [&](VersionVector& v, std::size_t count, std::size_t universe) {
    for (; count > 0; --count) v.extend_to(draw_peer(universe), static_cast<Counter>(rng() % 500));
  };
  // A table built one of several ways: peers put in one by one, a copy of another grown, peers
  // removed, or built into a table sized beforehand.
  bool built_apart = false;  // the last table built holds no copy of `like`
  const auto build = [&](const VersionVector& like, std::size_t universe) {
    VersionVector v;
    const auto how = rng() % 5;
    built_apart = how == 0 || how == 3 || how == 4;
    switch (how) {
      case 0:
        grow(v, rng() % 80, universe);
        break;
      case 1:
        v = like;
        grow(v, rng() % 4, universe);
        break;
      case 2:
        v = like;
        for (std::size_t k = rng() % 4; k > 0 && !v.empty(); --k) {
          v.remove(v.entries().begin()->first);
        }
        break;
      case 3: {
        VersionMap sized;
        sized.reserve(rng() % 90);
        for (std::size_t k = rng() % 80; k > 0; --k) sized.emplace(draw_peer(universe), 1);
        v = VersionVector(std::move(sized));
        break;
      }
      default:
        // The same peers as `like`, put in in the order it iterates them.
        for (const auto& [peer, end] : like.entries()) v.insert(peer, end + 1);
        break;
    }
    return v;
  };
  std::size_t in_place = 0, apart_in_place = 0;
  VersionVector last;
  for (int round = 0; round < 4000; ++round) {
    const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
    const std::size_t universe = 2 + rng() % 120;
    VersionVector target = build(last, universe);
    VersionVector source;
    bool apart = false;
    if (rng() % 4 == 0) {
      // Both built apart from the same peers put in in one order, each table sometimes sized
      // beforehand or grown past the peers and cleared of the extra ones.
      std::vector<PeerID> peers;
      for (std::size_t k = rng() % 80; k > 0; --k) peers.push_back(draw_peer(universe));
      const auto fill = [&](VersionVector& v) {
        VersionMap map;
        if (rng() % 3 == 0) map.reserve(rng() % 90);
        for (const PeerID p : peers) map[p] = static_cast<Counter>(rng() % 500);
        v = VersionVector(std::move(map));
        if (rng() % 3 == 0) {
          std::vector<PeerID> extra;
          for (std::size_t k = rng() % 30; k > 0; --k) {
            const PeerID p = rng();
            if (v.get(p) == 0) extra.push_back(p);
            v.insert(p, 1);
          }
          for (const PeerID p : extra) v.remove(p);
        }
      };
      fill(target);
      fill(source);
      apart = true;
    } else if (rng() % 2 == 0) {
      // The next version of a walk: the last one assigned with some ends rewritten.
      source = target;
      for (int k = static_cast<int>(rng() % 4); k > 0 && !source.empty(); --k) {
        auto entry = source.entries().begin();
        std::advance(entry, static_cast<std::ptrdiff_t>(rng() % source.size()));
        source.insert(entry->first, static_cast<Counter>(rng() % 900) - 100);
      }
    } else {
      source = build(target, universe);
      apart = built_apart;
    }
    VersionVector fresh = target;
    fresh = source;
    std::vector<const Counter*> slots;
    for (const auto& [peer, end] : target.entries()) slots.push_back(target.end_slot(peer));
    const bool wrote_in_place = target.assign_from(source);
    ASSERT_EQ(in_order(target), in_order(source)) << where;
    ASSERT_EQ(in_order(target), in_order(fresh)) << where;
    ASSERT_EQ(target.entries().bucket_count(), fresh.entries().bucket_count()) << where;
    if (wrote_in_place) {
      ++in_place;
      if (apart) ++apart_in_place;
      std::size_t k = 0;
      for (const auto& [peer, end] : target.entries()) {
        ASSERT_EQ(target.end_slot(peer), slots[k++]) << where;
      }
    }
    // What the tables do with new peers shows their buckets and load policy.
    for (std::size_t k = rng() % 100; k > 0; --k) {
      const PeerID peer = draw_peer(universe + 64);
      const auto end = static_cast<Counter>(rng() % 1000);
      target.extend_to(peer, end);
      fresh.extend_to(peer, end);
      ASSERT_EQ(target.entries().bucket_count(), fresh.entries().bucket_count()) << where;
    }
    ASSERT_EQ(in_order(target), in_order(fresh)) << where << " grown";
    last = std::move(fresh);
  }
  // Both paths were taken, and tables built apart were written in place.
  EXPECT_GT(in_place, 400u) << "seed " << seed;
  EXPECT_GT(apart_in_place, 50u) << "seed " << seed;
  EXPECT_LT(in_place, 3800u) << "seed " << seed;
}

// A version kept in peer order (the DAG gives every node one from its walks) against the table
// the walks built before it: the peers put into an empty table in ascending order with their
// ends. In every form it takes and after every write, the same entries in the same order; from
// no peers to more than a version keeps its ends in place for, made alone or many in one room.
TEST(ImVersionVector, PeerOrderFormIsTheTableItStandsFor) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("peer order seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const auto draw_peer = [&] { return rng() % 3 == 0 ? rng() : rng() % 64; };
  const auto draw_end = [&] {
    return rng() % 8 == 0 ? -static_cast<Counter>(rng() % 3) : static_cast<Counter>(rng() % 1000);
  };
  VersionVector target;  // reused over the run, as a walk's item is
  std::optional<ImVersionVector::PeerOrderBatch> batch;
  std::size_t batch_made = 0;
  std::vector<std::pair<ImVersionVector, std::vector<std::pair<PeerID, Counter>>>> batch_versions;
  for (int round = 0; round < 600; ++round) {
    const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
    std::vector<PeerID> peers;
    for (std::size_t i = rng() % 30; i > 0; --i) peers.push_back(draw_peer());
    std::ranges::sort(peers);
    const auto [first, last] = std::ranges::unique(peers);
    peers.erase(first, last);
    std::vector<Counter> ends;
    VersionMap reference;
    for (const PeerID peer : peers) {
      ends.push_back(draw_end());
      reference.try_emplace(peer, ends.back());
    }
    const ImVersionVector plain = ImVersionVector::from_vv(VersionVector(reference));
    const std::shared_ptr<const PeerOrderTable> shape = PeerOrderTable::make(peers);
    ASSERT_NE(shape, nullptr) << where;
    // Made on its own, or among others in a batch's room (past it when the room is full or
    // holds fewer peers than this version's).
    if (!batch || rng() % 5 == 0) {
      batch.emplace(rng() % 4, rng() % 40);
      batch_made = 0;
    }
    const bool batched = rng() % 3 != 0;
    const ImVersionVector flat =
        batched ? batch->add(shape, ends) : ImVersionVector::in_peer_order(shape, ends);
    const auto want = in_order(VersionVector(reference));
    // Its batch's versions made before it stay as they were, also once the batch is dropped.
    if (batched) {
      if (batch_made++ == 0) batch_versions.clear();
      batch_versions.emplace_back(flat, want);
    }
    for (const auto& [earlier, earlier_want] : batch_versions) {
      ASSERT_EQ(in_order(earlier.to_vv()), earlier_want) << where << ": a batch version changed";
    }

    ASSERT_EQ(flat.size(), reference.size()) << where;
    ASSERT_EQ(in_order(flat.to_vv()), want) << where;
    std::vector<std::pair<PeerID, Counter>> visited;
    flat.for_each([&](PeerID peer, Counter end) { visited.emplace_back(peer, end); });
    ASSERT_EQ(visited, want) << where;
    for (int k = 0; k < 8; ++k) {
      const PeerID peer = k % 2 == 0 && !peers.empty() ? peers[rng() % peers.size()] : draw_peer();
      ASSERT_EQ(flat.get(peer), plain.get(peer)) << where << " peer " << peer;
    }
    ASSERT_TRUE(flat == plain) << where;

    // Copied over a table that held anything, then grown: as the table's copy grows.
    if (rng() % 4 == 0) target = VersionVector();
    flat.copy_to(target);
    VersionVector fresh(reference);
    ASSERT_EQ(in_order(target), want) << where;
    for (int write = static_cast<int>(rng() % 6); write > 0; --write) {
      const PeerID peer = draw_peer();
      const Counter end = draw_end();
      target.extend_to(peer, end);
      fresh.extend_to(peer, end);
    }
    ASSERT_EQ(in_order(target), in_order(fresh)) << where;

    // Merged into a table, and merged and written as a shared version, as the table.
    VersionVector into_plain;
    for (std::size_t i = rng() % 6; i > 0; --i) into_plain.insert(draw_peer(), draw_end());
    VersionVector into_flat = into_plain;
    into_plain.merge_im(plain);
    into_flat.merge_im(flat);
    ASSERT_EQ(in_order(into_flat), in_order(into_plain)) << where;
    ImVersionVector written_plain = plain;
    ImVersionVector written_flat = flat;
    const ImVersionVector other = ImVersionVector::from_vv(into_plain);
    if (rng() % 2 == 0) {
      written_plain.merge(other);
      written_flat.merge(other);
    } else {
      const PeerID peer = draw_peer();
      const Counter end = draw_end();
      written_plain.insert(peer, end);
      written_flat.insert(peer, end);
    }
    ASSERT_EQ(in_order(written_flat.to_vv()), in_order(written_plain.to_vv())) << where;
    ASSERT_EQ(in_order(flat.to_vv()), want) << where << ": the shared version was written";
    // A table asked of it at last is the same table again.
    const std::vector<std::pair<PeerID, Counter>> table(flat.entries().begin(),
                                                        flat.entries().end());
    ASSERT_EQ(table, want) << where;
  }
  // Only an ascending peer set has a peer-order table.
  EXPECT_EQ(PeerOrderTable::make(std::vector<PeerID>{A, A}), nullptr);
  EXPECT_EQ(PeerOrderTable::make(std::vector<PeerID>{B, A}), nullptr);
  EXPECT_NE(PeerOrderTable::make(std::vector<PeerID>{}), nullptr);
}

TEST(VersionVector, BytesRoundTripAndRefuseDamage) {
  const VersionVector v = vv({{A, 5}, {0xFFFF'FFFF'FFFF'FFFFull, -1}, {C, INT32_MIN}});
  const ByteVec bytes = v.encode();
  EXPECT_EQ(VersionVector::decode(bytes)->entries(), v.entries());
  EXPECT_EQ(vv({{B, 2}, {A, 5}}).encode(), (ByteVec{2, 1, 10, 2, 4}));  // sorted by peer
  const auto check = [](std::span<const std::uint8_t> damaged) {
    const auto decoded = VersionVector::decode(damaged);
    if (!decoded) {
      EXPECT_TRUE(decoded.error().is<err::DecodeVersionVectorError>());
    }
  };
  tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(bytes),
                                      [&](auto cut) { EXPECT_FALSE(VersionVector::decode(cut)); });
  tavlo::testing::for_each_mutation(bytes, 3000, {}, 5, [&](const ByteVec& d) { check(d); });
}

TEST(Frontiers, PushAndRemoveKeepTheForms) {
  Frontiers f(ID{A, 7});
  f.push({A, 3});
  EXPECT_EQ(f.as_single(), (ID{A, 7}));
  f.push({B, 1});
  EXPECT_EQ(f.len(), 2u);
  EXPECT_TRUE(f.contains({A, 7}) && f.contains({B, 1}));
  f.remove({A, 6});
  EXPECT_EQ(f.len(), 2u);
  f.remove({A, 7});
  EXPECT_EQ(f.as_single(), (ID{B, 1}));
  f.remove({B, 2});
  EXPECT_EQ(f.len(), 1u);
  f.remove({B, 1});
  EXPECT_TRUE(f.empty());

  // Writes to a copy leave the original's map alone.
  Frontiers two;
  two.push({A, 1});
  two.push({B, 2});
  Frontiers copy = two;
  copy.push({C, 3});
  copy.remove({A, 1});
  EXPECT_EQ(two, Frontiers::from_ids(std::vector<ID>{{A, 1}, {B, 2}}));
  EXPECT_EQ(copy, Frontiers::from_ids(std::vector<ID>{{B, 2}, {C, 3}}));
}

TEST(Frontiers, UpdateOnNewChange) {
  Frontiers f = Frontiers::from_ids(std::vector<ID>{{A, 3}, {B, 4}});
  f.update_on_new_change({C, 0}, Frontiers::from_ids(std::vector<ID>{{B, 4}, {A, 3}}));
  EXPECT_EQ(f, Frontiers(ID{C, 0}));

  f = Frontiers::from_ids(std::vector<ID>{{A, 3}, {B, 4}});
  f.update_on_new_change({C, 9}, Frontiers(ID{A, 3}));
  EXPECT_EQ(f, Frontiers::from_ids(std::vector<ID>{{B, 4}, {C, 9}}));

  Frontiers single(ID{A, 3});
  single.update_on_new_change({A, 4}, Frontiers(ID{A, 3}));
  EXPECT_EQ(single, Frontiers(ID{A, 4}));
  Frontiers none;
  none.update_on_new_change({A, 0}, Frontiers());
  EXPECT_EQ(none, Frontiers(ID{A, 0}));

  // Ten peers: the shortcut is skipped, and removing each dependency gives the same result.
  std::vector<ID> ten;
  for (PeerID p = 1; p <= 10; ++p) ten.push_back({p, 1});
  Frontiers many = Frontiers::from_ids(ten);
  many.update_on_new_change({20, 0}, Frontiers::from_ids(ten));
  EXPECT_EQ(many, Frontiers(ID{20, 0}));
}

TEST(Frontiers, Equality) {
  const Frontiers ab = Frontiers::from_ids(std::vector<ID>{{A, 3}, {B, 4}});
  EXPECT_EQ(ab, Frontiers::from_ids(std::vector<ID>{{B, 4}, {A, 3}}));
  EXPECT_NE(ab, Frontiers::from_ids(std::vector<ID>{{A, 3}, {B, 5}}));
  EXPECT_EQ(Frontiers(ID{A, 3}), Frontiers(ID{A, 3}));
  EXPECT_NE(Frontiers(ID{A, 3}), Frontiers(ID{A, 4}));
  EXPECT_EQ(Frontiers(), Frontiers());
  EXPECT_NE(Frontiers(), Frontiers(ID{A, 0}));
  EXPECT_NE(Frontiers(), ab);
}

TEST(Frontiers, Bytes) {
  EXPECT_EQ(Frontiers(ID{1, 5}).encode(), (ByteVec{0x01, 0x01, 0x0A}));
  EXPECT_EQ(Frontiers().encode(), (ByteVec{0x00}));
  EXPECT_EQ(Frontiers::from_ids(std::vector<ID>{{9, 1}, {7, -1}}).encode(),
            (ByteVec{0x02, 0x07, 0x01, 0x09, 0x02}));
  EXPECT_EQ(Frontiers::decode(ByteVec{0x00}), Frontiers());
  EXPECT_EQ(Frontiers::decode(ByteVec{0x01, 0x01, 0x0A, 0xFF}), Frontiers(ID{1, 5}));
  EXPECT_EQ(Frontiers::decode(ByteVec{0x02, 0x01, 0x02, 0x01, 0x0A}), Frontiers(ID{1, 5}));

  const ByteVec bad[] = {
      {0x02, 0x01, 0x0A},                                // ends inside the second ID
      {},                                                // no count
      {0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10},        // counter over 32 bits
      {0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},  // counter over 5 bytes
      {0xC0, 0x84, 0x3D, 0x01, 0x0A},                    // 1,000,000 IDs announced
  };
  for (const ByteVec& bytes : bad) {
    const auto decoded = Frontiers::decode(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "Decode error: (Decode Frontiers error)");
  }
  const ByteVec min_counter = Frontiers(ID{3, INT32_MIN}).encode();
  EXPECT_EQ(Frontiers::decode(min_counter), Frontiers(ID{3, INT32_MIN}));
}

TEST(Frontiers, HostileBytesKeepTheFormRule) {
  std::vector<ID> ids;
  for (PeerID p = 1; p <= 5; ++p) ids.push_back({p * 1000, static_cast<Counter>(p * 77)});
  const ByteVec valid = Frontiers::from_ids(ids).encode();
  const auto check = [](std::span<const std::uint8_t> damaged) {
    const auto decoded = Frontiers::decode(damaged);
    if (!decoded) return;
    // Equal to itself without breaking the form rule, and re-encodes to what it decodes to.
    EXPECT_EQ(*decoded, *decoded);
    EXPECT_EQ(Frontiers::decode(decoded->encode()), *decoded);
  };
  tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(valid),
                                      [](auto cut) { EXPECT_FALSE(Frontiers::decode(cut)); });
  tavlo::testing::for_each_mutation(valid, 3000, {}, 11, [&](const ByteVec& d) { check(d); });
}

// ---- Frontiers against the variant form it replaced ----
//
// Callers write frontiers to bytes in for_each order (block deps, exports), so the type must
// visit its IDs in exactly the order the variant form did for every history of pushes, removes,
// updates, copies and decodes. The reference below is that form, kept as it was.

namespace reference {

class Frontiers {
 public:
  Frontiers() = default;
  explicit Frontiers(ID id) : v_(id) {}
  static Frontiers from_ids(std::span<const ID> ids) {
    Frontiers out;
    if (ids.size() == 1) {
      out.v_ = ids[0];
    } else if (ids.size() > 1) {
      auto map = std::make_shared<VersionMap>();
      for (const ID& id : ids) {
        auto [it, inserted] = map->try_emplace(id.peer, id.counter);
        if (!inserted) it->second = std::max(it->second, id.counter);
      }
      if (map->size() == 1) {
        out.v_ = ID{map->begin()->first, map->begin()->second};
      } else {
        out.v_ = std::move(map);
      }
    }
    return out;
  }
  std::size_t len() const {
    switch (v_.index()) {
      case 0:
        return 0;
      case 1:
        return 1;
      default:
        return std::get<MapPtr>(v_)->size();
    }
  }
  std::optional<ID> as_single() const {
    if (const ID* id = std::get_if<ID>(&v_)) return *id;
    return std::nullopt;
  }
  bool contains(const ID& id) const {
    if (const ID* one = std::get_if<ID>(&v_)) return *one == id;
    if (const auto* map = std::get_if<MapPtr>(&v_)) {
      auto found = (*map)->find(id.peer);
      return found != (*map)->end() && found->second == id.counter;
    }
    return false;
  }
  std::vector<ID> ids() const {
    std::vector<ID> out;
    if (const ID* id = std::get_if<ID>(&v_)) {
      out.push_back(*id);
    } else if (const auto* map = std::get_if<MapPtr>(&v_)) {
      for (const auto& [peer, counter] : **map) out.push_back(ID{peer, counter});
    }
    return out;
  }
  void push(const ID& id) {
    if (v_.index() == 0) {
      v_ = id;
    } else if (ID* one = std::get_if<ID>(&v_)) {
      if (one->peer == id.peer) {
        one->counter = std::max(one->counter, id.counter);
      } else {
        const ID first = *one;
        v_ = std::make_shared<VersionMap>();
        map_insert_max(first.peer, first.counter);
        map_insert_max(id.peer, id.counter);
      }
    } else {
      map_insert_max(id.peer, id.counter);
    }
  }
  void remove(const ID& id) {
    if (ID* one = std::get_if<ID>(&v_)) {
      if (*one == id) v_ = std::monostate{};
      return;
    }
    if (!std::holds_alternative<MapPtr>(v_)) return;
    VersionMap& map = own_map();
    auto found = map.find(id.peer);
    if (found != map.end() && found->second == id.counter) map.erase(found);
    if (map.size() == 1) {
      v_ = ID{map.begin()->first, map.begin()->second};
    } else if (map.empty()) {
      v_ = std::monostate{};
    }
  }
  bool equals(const Frontiers& b) const {
    if (len() != b.len()) return false;
    if (v_.index() == 0) return true;
    if (const ID* one = std::get_if<ID>(&v_)) return *one == std::get<ID>(b.v_);
    const auto& x = std::get<MapPtr>(v_);
    const auto& y = std::get<MapPtr>(b.v_);
    if (x == y) return true;
    for (const auto& [peer, counter] : *x) {
      auto found = y->find(peer);
      if (found == y->end() || found->second != counter) return false;
    }
    return true;
  }
  void update_on_new_change(const ID& last, const Frontiers& deps) {
    const bool try_shortcut = !std::holds_alternative<MapPtr>(v_) || len() < 9;
    if (try_shortcut && equals(deps)) {
      v_ = last;
      return;
    }
    for (const ID& id : deps.ids()) remove(id);
    push(last);
  }

 private:
  using MapPtr = std::shared_ptr<VersionMap>;
  void map_insert_max(PeerID peer, Counter counter) {
    auto [it, inserted] = own_map().try_emplace(peer, counter);
    if (!inserted) it->second = std::max(it->second, counter);
  }
  VersionMap& own_map() {
    MapPtr& map = std::get<MapPtr>(v_);
    if (map.use_count() > 1) map = std::make_shared<VersionMap>(*map);
    return *map;
  }
  std::variant<std::monostate, ID, MapPtr> v_;
};

}  // namespace reference

std::uint64_t frontiers_seed() {
  if (const char* s = std::getenv("TAVLO_VIMO_FRONTIERS_SEED")) {
    return std::strtoull(s, nullptr, 10);
  }
  return std::random_device{}();
}

std::vector<ID> visit_order(const Frontiers& f) {
  std::vector<ID> out;
  f.for_each([&](const ID& id) { out.push_back(id); });
  return out;
}

TEST(Frontiers, SeededHistoriesVisitInTheOrderOfTheVariantForm) {
  const std::uint64_t seed = frontiers_seed();
  std::printf("Frontiers differential seed %llu (TAVLO_VIMO_FRONTIERS_SEED)\n",
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  // Many peers spread the map over rehashes; few make pushes meet existing peers.
  for (int history = 0; history < 400; ++history) {
    const PeerID peers = 1 + rng() % (history % 2 == 0 ? 4 : 40);
    const auto random_id = [&] {
      // Peers far apart as well as near, so buckets collide in different ways.
      const PeerID peer =
          (rng() % 4 == 0) ? (rng() % peers) * 0x9E3779B97F4A7C15ULL : rng() % peers;
      return ID{peer, static_cast<Counter>(rng() % 12) - 2};
    };
    // A pool of values, with copies sharing maps, as callers keep and pass them.
    std::vector<Frontiers> mine(4);
    std::vector<reference::Frontiers> theirs(4);
    for (int step = 0; step < 300; ++step) {
      const std::size_t at = rng() % mine.size();
      const std::size_t other = rng() % mine.size();
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          const ID id = random_id();
          mine[at].push(id);
          theirs[at].push(id);
          break;
        }
        case 3:
        case 4: {
          // Mostly an ID it holds, so that removes take effect.
          std::vector<ID> held = visit_order(mine[at]);
          const ID id = !held.empty() && rng() % 4 != 0 ? held[rng() % held.size()] : random_id();
          mine[at].remove(id);
          theirs[at].remove(id);
          break;
        }
        case 5: {
          const ID last = random_id();
          const Frontiers deps = mine[other];
          const reference::Frontiers ref_deps = theirs[other];
          mine[at].update_on_new_change(last, deps);
          theirs[at].update_on_new_change(last, ref_deps);
          break;
        }
        case 6: {
          mine[at] = mine[other];
          theirs[at] = theirs[other];
          break;
        }
        case 7: {
          std::vector<ID> ids(rng() % 6);
          for (ID& id : ids) id = random_id();
          mine[at] = Frontiers::from_ids(ids);
          theirs[at] = reference::Frontiers::from_ids(ids);
          break;
        }
        case 8: {
          // Moved out, the source refilled, then moved in: moves of every form into every form.
          Frontiers taken = std::move(mine[other]);
          const reference::Frontiers ref_taken = theirs[other];
          const ID id = random_id();
          mine[other] = Frontiers(id);
          theirs[other] = reference::Frontiers(id);
          mine[at] = std::move(taken);
          theirs[at] = ref_taken;
          break;
        }
        default: {
          // Through bytes and back, then moved into place.
          auto decoded = Frontiers::decode(mine[other].encode());
          ASSERT_TRUE(decoded.has_value()) << "seed " << seed;
          Frontiers moved = std::move(*decoded);
          mine[at] = std::move(moved);
          theirs[at] = reference::Frontiers::from_ids([&] {
            std::vector<ID> sorted = theirs[other].ids();
            std::sort(sorted.begin(), sorted.end());
            return sorted;
          }());
          break;
        }
      }
      for (std::size_t i = 0; i < mine.size(); ++i) {
        ASSERT_EQ(visit_order(mine[i]), theirs[i].ids())
            << "seed " << seed << " history " << history << " step " << step << " slot " << i;
        ASSERT_EQ(mine[i].ids(), theirs[i].ids()) << "seed " << seed;
        ASSERT_EQ(mine[i].len(), theirs[i].len()) << "seed " << seed;
        ASSERT_EQ(mine[i].empty(), theirs[i].len() == 0) << "seed " << seed;
        ASSERT_EQ(mine[i].as_single(), theirs[i].as_single()) << "seed " << seed;
        const ID probe = random_id();
        ASSERT_EQ(mine[i].contains(probe), theirs[i].contains(probe)) << "seed " << seed;
        for (std::size_t j = 0; j < mine.size(); ++j) {
          ASSERT_EQ(mine[i] == mine[j], theirs[i].equals(theirs[j]))
              << "seed " << seed << " history " << history << " step " << step;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vimo
