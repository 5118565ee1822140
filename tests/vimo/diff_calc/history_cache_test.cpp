/*
 * Checks that HistoryCache answers what a map key, a movable list element or a tree held at a
 * given version. Each test writes some ops before the history is built and some after it, so both
 * ways in are covered: the build for earlier ops and record_change for later ones. Lookups take a
 * version vector and must ignore ops outside it, and ops with equal lamports are ordered by peer.
 */
#include "vimo/diff_calc/history_cache.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "history_log.h"

namespace vimo {
namespace {

using testing::HistoryLog;

// Passing nullopt as the value makes the op a delete of the key.
OpContent map_set(const char* key, std::optional<VimoValue> value) {
  return OpContent(MapSet{key, std::move(value)});
}

TEST(HistoryCacheTest, MapLookupTakesTheNewestWriteInTheVersion) {
  HistoryLog log;
  const ID first = log.add(1, {{log.map, map_set("k", VimoValue::from_i64(1))}});
  const Frontiers base = log.now();
  // Two concurrent writes and then a delete; the cache is built only after them.
  const ID low = log.add(2, {{log.map, map_set("k", VimoValue::from_i64(2))}}, base);
  const ID high = log.add(3, {{log.map, map_set("k", VimoValue::from_i64(3))}}, base);
  log.add(1, {{log.map, map_set("other", VimoValue::from_i64(9))}});
  // Recording changes does not build the history by itself; it takes the explicit ensure_history
  // call.
  EXPECT_FALSE(log.cache.has_checkout_history());
  log.cache.ensure_history();
  ASSERT_TRUE(log.cache.has_checkout_history());
  // Recorded after the build.
  const ID removed = log.add(2, {{log.map, map_set("k", std::nullopt)}});

  struct Case {
    std::vector<ID> frontiers;
    // Two kinds of empty: nullopt means no write to the key is visible, while a MapValue holding
    // nullopt means the newest visible write is a delete.
    std::optional<MapValue> want;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{first}, MapValue{VimoValue::from_i64(1), 0, 1}},
      {{low}, MapValue{VimoValue::from_i64(2), 1, 2}},
      // Equal lamports: the larger peer is the newer write.
      {{low, high}, MapValue{VimoValue::from_i64(3), 1, 3}},
      {{removed}, MapValue{std::nullopt, 3, 2}},
  };
  for (const Case& c : cases) {
    // The version vector covers everything the frontiers depend on: {low} also contains first, and
    // lamport 1 beats lamport 0.
    const VersionVector vv = log.vv_of(Frontiers::from_ids(c.frontiers));
    EXPECT_EQ(log.cache.lookup_key(log.map, "k", vv), c.want) << c.frontiers.size();
  }
  EXPECT_EQ(log.cache.lookup_key(log.map, "never", log.vv_of(log.now())), std::nullopt);
}

TEST(HistoryCacheTest, ElementLookupsFallBackToTheInsert) {
  HistoryLog log;
  const auto [start, end] = log.arena.alloc_values({VimoValue::from_i64(10)});
  const ID insert = log.add(
      1,
      {{log.mlist,
        OpContent(list_op::Insert{
            SliceRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)}, 0})}});
  // An element is named by the peer and lamport of its insert, here peer 1 at lamport 0, and keeps
  // that name through later sets and moves.
  const IdLp element{1, 0};
  log.cache.ensure_history();
  const ID set =
      log.add(2, {{log.mlist, OpContent(list_op::Set{element, VimoValue::from_i64(20)})}});
  // Built on the whole log, so it follows the set and gets lamport 2.
  const ID move = log.add(3, {{log.mlist, OpContent(list_op::Move{0, element, 0})}});
  constexpr Lamport kAll = std::numeric_limits<Lamport>::max();

  EXPECT_FALSE(log.cache.lookup_element(element, VersionVector(), kAll));
  EXPECT_FALSE(log.cache.lookup_move(element, VersionVector(), kAll));

  const VersionVector at_insert = log.vv_of(Frontiers(insert));
  const auto inserted = log.cache.lookup_element(element, at_insert, kAll);
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->value, VimoValue::from_i64(10));
  // With no move visible, the insert itself counts as the element's last placement.
  EXPECT_EQ(log.cache.lookup_move(element, at_insert, kAll), (IdFull{1, 0, 0}));

  const VersionVector at_set = log.vv_of(Frontiers(set));
  const auto updated = log.cache.lookup_element(element, at_set, kAll);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->value, VimoValue::from_i64(20));
  EXPECT_EQ(updated->peer, 2u);
  EXPECT_EQ(updated->lamport, 1u);
  // A limit below the set's lamport ignores it.
  EXPECT_EQ(log.cache.lookup_element(element, at_set, 0)->value, VimoValue::from_i64(10));

  // The answer is the move op's own identity: peer 3, counter 0, lamport 2.
  EXPECT_EQ(log.cache.lookup_move(element, log.vv_of(Frontiers(move)), kAll), (IdFull{3, 0, 2}));
}

TEST(HistoryCacheTest, TreeOpsAreKeptPerContainerByLamportAndPeer) {
  HistoryLog log;
  log.tree_op(1, TreeOp::Kind::create, std::nullopt, std::nullopt, {0x80});
  log.cache.ensure_tree_history();
  // Tree history is built separately, so asking for it must not mark the checkout history as
  // present.
  EXPECT_FALSE(log.cache.has_checkout_history());
  // Empty deps make this op concurrent with the first, so both have lamport 0 and only the peer
  // orders them.
  log.tree_op(2, TreeOp::Kind::create, std::nullopt, std::nullopt, {0x80}, Frontiers());
  const TreeHistory* history = log.cache.tree_history(log.tree);
  ASSERT_NE(history, nullptr);
  std::vector<std::pair<Lamport, PeerID>> keys;
  for (const auto& [key, entry] : history->ops) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::pair<Lamport, PeerID>>{{0, 1}, {0, 2}}));
  // A container without tree ops has no history object at all, so callers get null and not an
  // empty one.
  EXPECT_EQ(log.cache.tree_history(log.map), nullptr);
}

}  // namespace
}  // namespace vimo
