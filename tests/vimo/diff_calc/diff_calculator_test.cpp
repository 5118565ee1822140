/*
 * Runs DiffCalculator over a small hand-built op log and checks the entries it reports between two
 * versions, for counters, maps and trees. The tests append ops, keep the returned IDs or the
 * current frontiers as version markers, and diff pairs of them. The order of appending matters,
 * because IDs and lamports follow from it and the expected values spell them out. Some tests also
 * pin down how a single-use and a reusable calculator differ on the same log.
 */
#include "vimo/diff_calc/diff_calculator.h"

#include <gtest/gtest.h>

#include <vector>

#include "history_log.h"

namespace vimo {
namespace {

using testing::HistoryLog;
using testing::node;
using Retain = DiffCalculator::RetainMode;

class DiffCalculatorTest : public ::testing::Test {
 protected:
  // Must stay the first member: the container fields below register themselves in its arena while
  // the fixture is being built.
  HistoryLog log;
  ContainerIdx counter =
      log.arena.register_container(ContainerID::new_root("c", ContainerType::counter()));
  ContainerIdx text =
      log.arena.register_container(ContainerID::new_root("x", ContainerType::text()));

  // Peer 1 writes on top of the whole log, so in a log of increments only, successive calls get
  // counters 0, 1, 2 and form one chain.
  ID increment(double delta) {
    return log.add(1, {{counter, OpContent(FutureOp{CounterIncrement{delta}})}});
  }

  // Derives both version vectors from the frontiers, so the two forms of a version agree. The
  // frontiers must name ops that are already in the log.
  VimoResult<DiffPassResult> calc(DiffCalculator& calculator, const Frontiers& from,
                                  const Frontiers& to) {
    return calculator.calc_diff(log.oplog, log.cache, log.vv_of(from), from, log.vv_of(to), to);
  }

  // The pointer goes into result.entries, so the result has to outlive it. Null means the pass
  // reported nothing for that container.
  static const ContainerDiffEntry* find(const DiffPassResult& result, ContainerIdx idx) {
    for (const ContainerDiffEntry& entry : result.entries) {
      if (entry.idx == idx) return &entry;
    }
    return nullptr;
  }
};

TEST_F(DiffCalculatorTest, EqualVersionsGiveNothingAndLinear) {
  increment(1);
  const Frontiers now = log.now();
  DiffCalculator once(Retain::once);
  const auto result = calc(once, now, now);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->entries.empty());
  EXPECT_EQ(result->mode, DiffMode::linear);
  // A peer at counter 0 counts as missing.
  VersionVector zero = log.vv_of(now);
  zero.insert(9, 0);
  // This is the second call on a single-use calculator, so the test also requires that a call with
  // equal versions does not use it up.
  const auto padded = once.calc_diff(log.oplog, log.cache, log.vv_of(now), now, zero, now);
  ASSERT_TRUE(padded.has_value());
  EXPECT_TRUE(padded->entries.empty());
}

TEST_F(DiffCalculatorTest, CounterSumsTheIncrementsBetweenTheVersions) {
  increment(1);
  increment(1);
  const ID at3 = increment(1);
  increment(2.0);
  const ID at5 = increment(-0.5);
  ASSERT_EQ(at3, (ID{1, 2}));
  DiffCalculator forward(Retain::once);
  // The start version already contains the op at3, so only the increments at counters 3 and 4
  // count: 2.0 - 0.5 = 1.5.
  const auto result = calc(forward, Frontiers(at3), Frontiers(at5));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->entries.size(), 1u);
  EXPECT_EQ(result->entries[0].idx, counter);
  EXPECT_DOUBLE_EQ(std::get<CounterDiff>(*result->entries[0].diff).delta, 1.5);
  EXPECT_EQ(result->entries[0].diff_mode, DiffMode::linear);

  // The reusable calculator runs pass after pass; backwards the sum changes sign.
  DiffCalculator reusable(Retain::reusable);
  const auto back = calc(reusable, Frontiers(at5), Frontiers(at3));
  ASSERT_TRUE(back.has_value());
  EXPECT_DOUBLE_EQ(std::get<CounterDiff>(*back->entries.at(0).diff).delta, -1.5);
  // Nothing of the backward pass may carry over: the same calculator has to answer +1.5 again, not
  // a running total.
  const auto again = calc(reusable, Frontiers(at3), Frontiers(at5));
  ASSERT_TRUE(again.has_value());
  EXPECT_DOUBLE_EQ(std::get<CounterDiff>(*again->entries.at(0).diff).delta, 1.5);
}

TEST_F(DiffCalculatorTest, SingleUseCalculatorRefusesASecondPass) {
  const ID first = increment(1);
  const ID second = increment(1);
  DiffCalculator once(Retain::once);
  ASSERT_TRUE(calc(once, Frontiers(first), Frontiers(second)).has_value());
  // The first pass had two different versions and so used the calculator up. The refusal comes
  // back as an error value whose message is checked.
  const auto again = calc(once, Frontiers(first), Frontiers(second));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("can only be used once"), std::string::npos);
}

TEST_F(DiffCalculatorTest, MapDiffComparesTheVersionsValues) {
  const auto set = [&](const char* key, std::optional<VimoValue> value) {
    return log.add(1, {{log.map, OpContent(MapSet{key, std::move(value)})}});
  };
  set("same", VimoValue::from_i64(1));
  set("gone", VimoValue::from_i64(2));
  // One peer writes one chain, so counter and lamport are equal here: start is op 2 and end,
  // below, is op 5.
  const ID start = set("removed", VimoValue::from_i64(3));
  set("same", VimoValue::from_i64(1));  // another op, equal value: no entry
  set("removed", std::nullopt);
  const ID end = set("new", VimoValue::from_i64(4));
  DiffCalculator calculator(Retain::reusable);
  const auto result = calc(calculator, Frontiers(start), Frontiers(end));
  ASSERT_TRUE(result.has_value());
  const ContainerDiffEntry* entry = find(*result, log.map);
  ASSERT_NE(entry, nullptr);
  const auto& updates = std::get<MapDelta>(*entry->diff).updates;
  // "gone" was last written by op 1, before the start, so it is unchanged and has no entry either.
  ASSERT_EQ(updates.size(), 2u);
  // A delete is a write of its own: the entry is a MapValue with an empty value, stamped with the
  // delete op's lamport 4 and peer 1.
  EXPECT_EQ(updates.at("removed"), (MapValue{std::nullopt, 4, 1}));
  EXPECT_EQ(updates.at("new"), (MapValue{VimoValue::from_i64(4), 5, 1}));
  // Back to the first op: keys with no visible op at the target are removed.
  const auto back = calc(calculator, Frontiers(end), Frontiers(ID{1, 0}));
  ASSERT_TRUE(back.has_value());
  const auto& removed = std::get<MapDelta>(*find(*back, log.map)->diff).updates;
  // Only op 0 is visible at the target, so no write stands behind this key. That is a bare
  // nullopt, unlike the stamped MapValue of a delete.
  EXPECT_EQ(removed.at("gone"), std::nullopt);
  EXPECT_EQ(removed.at("new"), std::nullopt);
  // Op 3 and op 0 both hold 1, so going back changes nothing for this key.
  EXPECT_FALSE(removed.contains("same"));
}

TEST_F(DiffCalculatorTest, TreeDiffThroughThePassReportsNodeMaps) {
  const ID a = log.tree_op(1, TreeOp::Kind::create, std::nullopt, std::nullopt, {0x80});
  const Frontiers created = log.now();
  log.tree_op(1, TreeOp::Kind::remove, node(a), std::nullopt, {});
  const Frontiers deleted = log.now();
  // Peer 2 creates a node under the deleted A: it is created inside the deleted area.
  const ID c = log.tree_op(2, TreeOp::Kind::create, std::nullopt, node(a), {0x80}, deleted);
  const Frontiers merged = log.now();

  // An import of changes that build on the start collects the op as it is; the state places it.
  DiffCalculator once(Retain::once);
  const auto imported = calc(once, deleted, merged);
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->mode, DiffMode::import_greater_updates);
  const ContainerDiffEntry* collected = find(*imported, log.tree);
  ASSERT_NE(collected, nullptr);
  EXPECT_EQ(collected->diff_mode, DiffMode::import_greater_updates);
  ASSERT_EQ(std::get<TreeDelta>(*collected->diff).items.size(), 1u);
  EXPECT_EQ(std::get<TreeDelta>(*collected->diff).items[0].action, TreeAction::create);

  // A checkout replays the tree history: one MoveInDelete and no node map reported.
  DiffCalculator checkout(Retain::reusable);
  // Same two versions as the import above; only the calculator's retain mode differs, and with it
  // the action reported for the node.
  const auto result = calc(checkout, deleted, merged);
  ASSERT_TRUE(result.has_value());
  const ContainerDiffEntry* entry = find(*result, log.tree);
  ASSERT_NE(entry, nullptr);
  const auto& items = std::get<TreeDelta>(*entry->diff).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].target, node(c));
  EXPECT_EQ(items[0].action, TreeAction::move_in_delete);
  // The node lands under a deleted parent, so the tree entry stands alone, without one for the
  // node's map.
  EXPECT_EQ(result->entries.size(), 1u);

  // Going from the empty version to the first create leaves A alive, so this time its map has to
  // be reported.
  const auto fresh = calc(checkout, Frontiers(), created);
  ASSERT_TRUE(fresh.has_value());
  // A node's map is identified by the ID of the op that created the node. Registering it here has
  // to answer the index the pass used, or find would miss the entry.
  const ContainerIdx meta =
      log.arena.register_container(ContainerID::normal(a.peer, a.counter, ContainerType::map()));
  const ContainerDiffEntry* node_map = find(*fresh, meta);
  ASSERT_NE(node_map, nullptr);
  EXPECT_TRUE(node_map->recreate);
  // No op ever wrote to this map, so the entry carries the recreate flag and no delta.
  EXPECT_FALSE(node_map->diff.has_value());
}

}  // namespace
}  // namespace vimo
