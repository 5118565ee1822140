// Map state: last writer wins per key by (lamport, peer), the two forms of the entry table and
// the child index, and the map's record.

#include "vimo/containers/map_state.h"

#include <gtest/gtest.h>

#include "state_fixture.h"
#include "support/vimo_placeholder.h"
#include "vimo/core/mergeable.h"

namespace vimo {
namespace {

using testing::i64;
using testing::str;

// Builds updates with a chosen writer, so tests can pit (lamport, peer) pairs against one another,
// and local set ops for the same map.
class MapStateTest : public testing::StateFixture {
 protected:
  // A nullopt value here is a deletion that still has a writer. It differs from putting nullopt
  // straight into updates, which has no writer and takes the key out.
  MapDelta one_update(std::string key, std::optional<VimoValue> value, Lamport lamp, PeerID peer) {
    MapDelta delta;
    delta.updates[std::move(key)] = MapValue{std::move(value), lamp, peer};
    return delta;
  }
  Op set_op(std::string_view key, std::optional<VimoValue> value, ContainerIdx idx) {
    return op_of(MapSet{InternalString(key), std::move(value)}, idx);
  }
};

TEST_F(MapStateTest, ConcurrentSetsAtEqualLamportKeepTheLargerPeerOnBothReplicas) {
  const ContainerIdx idx = idx_of(ContainerType::map());
  MapState a(idx);
  MapState b(idx);
  // Both writes share lamport 5, so the peer decides: 2 beats 1 on either side, whichever write
  // was there first.
  ASSERT_TRUE(a.apply_local_op(set_op("k", str("from 1"), idx), IdFull{1, 0, 5}, ctx_));
  ASSERT_TRUE(b.apply_local_op(set_op("k", str("from 2"), idx), IdFull{2, 0, 5}, ctx_));
  // Each replica imports the other's write.
  auto into_a =
      a.apply_diff_and_convert(one_update("k", str("from 2"), 5, 2), DiffMode::import, ctx_);
  auto into_b =
      b.apply_diff_and_convert(one_update("k", str("from 1"), 5, 1), DiffMode::import, ctx_);
  ASSERT_TRUE(into_a && into_b);
  EXPECT_EQ(a.get("k")->value, str("from 2"));
  EXPECT_EQ(b.get("k")->value, str("from 2"));
  // The winner's import is reported, the loser's is dropped without a trace.
  EXPECT_EQ(std::get<MapEventDelta>(*into_a).updated.size(), 1u);
  EXPECT_TRUE(std::get<MapEventDelta>(*into_b).updated.empty());
  // An equal (lamport, peer) is applied again and reported.
  auto again =
      b.apply_diff_and_convert(one_update("k", str("from 2"), 5, 2), DiffMode::import, ctx_);
  EXPECT_EQ(std::get<MapEventDelta>(*again).updated.size(), 1u);
}

TEST_F(MapStateTest, CheckoutIgnoresLamportsAndRemovesKeys) {
  const ContainerIdx idx = idx_of(ContainerType::map());
  MapState map(idx);
  ASSERT_TRUE(map.apply_diff(one_update("k", str("new"), 9, 1), DiffMode::import, ctx_));
  // Lamport 3 would lose to 9 in an import; a checkout writes it anyway, since it may go back to
  // an older version.
  ASSERT_TRUE(map.apply_diff(one_update("k", str("old"), 3, 1), DiffMode::checkout, ctx_));
  EXPECT_EQ(map.get("k")->value, str("old"));
  MapDelta removal;
  // An entry without a MapValue erases the key and its writer: get then gives nullptr and the map
  // is empty, while the event still names the key, with no value.
  removal.updates["k"] = std::nullopt;
  auto event = map.apply_diff_and_convert(removal, DiffMode::checkout, ctx_);
  ASSERT_TRUE(event);
  EXPECT_FALSE(std::get<MapEventDelta>(*event).updated.at("k").value.has_value());
  EXPECT_EQ(map.get("k"), nullptr);
  EXPECT_TRUE(map.is_empty());
}

TEST_F(MapStateTest, DeletionKeepsTheKeyAndItsWriter) {
  const ContainerIdx idx = idx_of(ContainerType::map());
  MapState map(idx);
  ASSERT_TRUE(map.apply_diff(one_update("k", str("v"), 1, 1), DiffMode::import, ctx_));
  ASSERT_TRUE(map.apply_diff(one_update("k", std::nullopt, 2, 1), DiffMode::import, ctx_));
  // is_empty looks at entries, the deleted key included; size and get_value cover live values.
  EXPECT_FALSE(map.is_empty());
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.get_value(), VimoValue::map({}));
  // An older concurrent set loses to the deletion.
  ASSERT_TRUE(map.apply_diff(one_update("k", str("late"), 1, 9), DiffMode::import, ctx_));
  // Lamports are compared before peers, so the set at lamport 1 loses to the deletion at 2
  // although its peer 9 is larger.
  EXPECT_FALSE(map.get("k")->value.has_value());
}

TEST_F(MapStateTest, FormSwitchesAtFourAndFiveKeepOrderAndChildren) {
  const ContainerIdx idx = idx_of(ContainerType::map());
  MapState map(idx);
  std::vector<ContainerID> children;
  // The keys are not in sorted order, so the traversal check below tells key order from insertion
  // order.
  const std::vector<std::string> keys = {"e", "b", "d", "a", "c"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    children.push_back(ContainerID::normal(7, static_cast<Counter>(i), ContainerType::list()));
    ASSERT_TRUE(map.apply_local_op(set_op(keys[i], VimoValue::container(children[i]), idx),
                                   IdFull{1, static_cast<Counter>(i), static_cast<Lamport>(i)},
                                   ctx_));
    // The fourth key (i = 3) leaves the small form in place; the fifth (i = 4) moves the entries
    // to the larger form.
    EXPECT_EQ(map.is_inline(), i < 4) << "after key " << i;
  }
  const auto order = [&] {
    std::string out;
    map.for_each([&](std::string_view key, const MapValue&) { out += key; });
    return out;
  };
  EXPECT_EQ(order(), "abcde");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(map.get_child_index(children[i]), ChildIndex{InternalString(keys[i])});
  }
  ASSERT_TRUE(map.remove_entry("c"));
  EXPECT_TRUE(map.is_inline());
  EXPECT_EQ(order(), "abde");
  // "c" was set last, at i = 4, so children[4] is the one that must leave the index with its
  // entry.
  EXPECT_EQ(map.get_child_index(children[4]), std::nullopt);
  EXPECT_EQ(map.get_child_index(children[0]), ChildIndex{InternalString("e")});
}

TEST_F(MapStateTest, SettingTheSameChildAgainKeepsItReachable) {
  const ContainerIdx idx = idx_of(ContainerType::map());
  MapState map(idx);
  const ContainerID child = ContainerID::normal(3, 1, ContainerType::text());
  ASSERT_TRUE(
      map.apply_local_op(set_op("k", VimoValue::container(child), idx), IdFull{1, 0, 1}, ctx_));
  auto replaced =
      map.apply_local_op(set_op("k", VimoValue::container(child), idx), IdFull{1, 1, 2}, ctx_);
  ASSERT_TRUE(replaced);
  // Nothing was replaced: the child is still in the entry. Reporting it, or dropping the old
  // value's index entry after adding the new one, would lose a child that is still in use.
  EXPECT_TRUE(replaced->empty());
  EXPECT_EQ(map.get_child_index(child), ChildIndex{InternalString("k")});
  // A different value replaces it: the child is reported and leaves the index.
  replaced = map.apply_local_op(set_op("k", i64(1), idx), IdFull{1, 2, 3}, ctx_);
  ASSERT_EQ(replaced->size(), 1u);
  EXPECT_EQ(replaced->front(), child);
  EXPECT_EQ(map.get_child_index(child), std::nullopt);
}

// A mergeable child lives in its entry as a placeholder: overwriting that entry replaces the
// child as overwriting a container value does; writing the same placeholder again does not.
TEST_F(MapStateTest, OverwritingAMergeableChildReportsIt) {
  const ContainerIdx idx = idx_of(ContainerType::map(), "notes");
  // A placeholder is tied to the map's own id and the key, so the id is needed to build one this
  // map recognises.
  const ContainerID own = *arena_.idx_to_id(idx);
  const VimoValue text_placeholder = testing::mergeable_placeholder(own, "k", 2);
  const ContainerID text_child = new_mergeable_child(own, "k", ContainerType::text());
  const VimoValue list_placeholder = testing::mergeable_placeholder(own, "k", 1);
  // The last argument picks the child's type: 1 reads back as a list here, and the cases expect 2
  // to name the text child.
  ASSERT_EQ(check_mergeable_placeholder(own, "k", list_placeholder), ContainerType::list());
  struct Case {
    const char* name;
    std::optional<VimoValue> next;
    std::vector<ContainerID> replaced;
  };
  // Each case first puts the text placeholder at "k" and then writes next over it. The placeholder
  // made for "j" counts as different content at "k", so it displaces the text child too.
  const std::vector<Case> cases = {
      {"the same placeholder", text_placeholder, {}},
      {"a plain value", i64(3), {text_child}},
      {"a deletion", std::nullopt, {text_child}},
      {"a placeholder of another type", list_placeholder, {text_child}},
      {"a placeholder made for another key",
       testing::mergeable_placeholder(own, "j", 2),
       {text_child}},
  };
  // Runs on across the cases, so no op id repeats among them, and the second write has the higher
  // lamport.
  Counter counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapState map(idx);
    ASSERT_TRUE(map.apply_local_op(set_op("k", text_placeholder, idx),
                                   IdFull{1, counter, static_cast<Lamport>(counter)}, ctx_));
    ++counter;
    auto replaced = map.apply_local_op(set_op("k", c.next, idx),
                                       IdFull{1, counter, static_cast<Lamport>(counter)}, ctx_);
    ++counter;
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, c.replaced);
  }
  // Bytes that only look like a placeholder of some other map name no child.
  MapState map(idx);
  const ContainerID elsewhere = ContainerID::new_root("other", ContainerType::map());
  ASSERT_TRUE(map.apply_local_op(
      set_op("k", testing::mergeable_placeholder(elsewhere, "k", 2), idx), IdFull{1, 0, 0}, ctx_));
  auto replaced = map.apply_local_op(set_op("k", i64(1), idx), IdFull{1, 1, 1}, ctx_);
  ASSERT_TRUE(replaced);
  // The entry was overwritten, but its bytes were bound to "other", so there is no child to
  // report.
  EXPECT_TRUE(replaced->empty());
}

TEST_F(MapStateTest, RecordRoundTripsDeletedKeysAndWriters) {
  const ContainerIdx idx = idx_of(ContainerType::map());
  MapState map(idx);
  ASSERT_TRUE(map.apply_diff(one_update("b", str("x"), 4, 99), DiffMode::import, ctx_));
  ASSERT_TRUE(map.apply_diff(one_update("a", std::nullopt, 7, 3), DiffMode::import, ctx_));
  auto trip = testing::round_trip(map, ContainerType::map());
  ASSERT_TRUE(trip.decoded) << testing::error_text(trip.decoded);
  const auto& back = static_cast<const MapState&>(**trip.decoded);
  // The deleted key comes back with its lamport and peer; without them an older set could win
  // after a reload.
  EXPECT_EQ(*back.get("a"), (MapValue{std::nullopt, 7, 3}));
  EXPECT_EQ(*back.get("b"), (MapValue{str("x"), 4, 99}));
  // Two entries, one live value.
  EXPECT_EQ(back.size(), 1u);
}

}  // namespace
}  // namespace vimo
