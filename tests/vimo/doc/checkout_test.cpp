// Checkout: moving the state between versions, detached mode, and event delivery.

#include <gtest/gtest.h>

#include <vector>

#include "doc_fixture.h"
#include "vimo/doc/doc_extras.h"

namespace vimo {
namespace {

using namespace testing;  // NOLINT: the fixture helpers

// The root that the set_key calls on "m" write to; k() reads it and the import event's container
// id is compared with it.
const ContainerID kMap = ContainerID::new_root("m", ContainerType::map());

// Three commits of peer 1 setting "k" to 1, 2, 3.
struct ThreeVersions {
  VimoDoc doc = editing_doc(1);
  // versions[i] is the op log's frontiers right after "k" was set to i + 1, so versions[0] pairs
  // with the value 1 and versions[2] is the latest.
  std::vector<Frontiers> versions;
  ThreeVersions() {
    for (std::int64_t i = 1; i <= 3; ++i) {
      set_key(doc, "m", "k", VimoValue::from_i64(i));
      commit(doc);
      versions.push_back(doc.oplog_frontiers());
    }
  }
  // Reads the map at whatever version the state is currently on, so the result follows each
  // checkout.
  VimoValue k() { return doc.container_value(kMap); }
};

VimoValue map_with_k(std::int64_t v) {
  return VimoValue::map(VimoMap{{"k", VimoValue::from_i64(v)}});
}

TEST(Checkout, OldVersionsDetachAndLatestAttaches) {
  ThreeVersions t;
  ASSERT_TRUE(t.doc.checkout(t.versions[0]));
  EXPECT_TRUE(t.doc.is_detached());
  EXPECT_EQ(t.k(), map_with_k(1));
  EXPECT_EQ(t.doc.state_frontiers(), t.versions[0]);
  EXPECT_FALSE(*t.doc.inner()->txn.lock());  // read-only: no transaction

  // Edits are refused; imports reach only the op log.
  auto map = t.doc.get_map("m");
  ASSERT_TRUE(map.has_value());
  auto refused = map->insert("k", VimoValue::from_i64(9));
  ASSERT_FALSE(refused.has_value());
  // A detached document reports AutoCommitNotStarted, even though this one was committing edits
  // before the checkout.
  EXPECT_TRUE(refused.error().is<err::AutoCommitNotStarted>());

  // Peer 2 writes a different key concurrently, so the later merge has no conflict: the import
  // leaves the state at "k" = 1, and only returning to the latest version shows "k" = 3 together
  // with "o" = 5.
  VimoDoc other = editing_doc(2);
  set_key(other, "m", "o", VimoValue::from_i64(5));
  commit(other);
  import_or_fail(t.doc, updates_since(other, VersionVector()));
  EXPECT_EQ(t.doc.state_frontiers(), t.versions[0]);
  EXPECT_EQ(t.k(), map_with_k(1));

  ASSERT_TRUE(t.doc.checkout_to_latest());
  EXPECT_FALSE(t.doc.is_detached());
  EXPECT_EQ(t.k(),
            VimoValue::map(VimoMap{{"k", VimoValue::from_i64(3)}, {"o", VimoValue::from_i64(5)}}));
  // Attaching again must also reopen the transaction that the checkout took away, or later edits
  // would still be refused.
  EXPECT_TRUE(*t.doc.inner()->txn.lock());
}

TEST(Checkout, EmptyFrontiersAndTheStatesOwnVersion) {
  ThreeVersions t;
  ASSERT_TRUE(t.doc.checkout(t.versions[2]));
  EXPECT_FALSE(t.doc.is_detached());  // nothing moved, and it is the latest

  // Empty frontiers name the version before the first op. The op log still holds three commits, so
  // the document is detached and the map reads as empty.
  ASSERT_TRUE(t.doc.checkout(Frontiers()));
  EXPECT_TRUE(t.doc.is_detached());
  EXPECT_EQ(t.k(), VimoValue::map({}));

  // Moves forward from the empty version straight to a middle one, without attaching in between.
  ASSERT_TRUE(t.doc.checkout(t.versions[1]));
  EXPECT_EQ(t.k(), map_with_k(2));
}

TEST(Checkout, UnknownVersionsAreRefused) {
  ThreeVersions t;
  // Three commits of one op each use counters 0 to 2, so peer 1's version vector entry is 3 and
  // ID{1, 3} is the first op that does not exist.
  const Frontiers past_end(ID{1, 3});  // the entry is exclusive
  auto refused = t.doc.checkout(past_end);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), VimoError(err::FrontiersNotFound{ID{1, 3}}));
  // A refused checkout must leave both the attachment and the value untouched.
  EXPECT_FALSE(t.doc.is_detached());
  EXPECT_EQ(t.k(), map_with_k(3));
}

TEST(Checkout, RequiresTheTransactionLock) {
  ThreeVersions t;
  // Calls the inner function directly without holding the transaction mutex; it must return an
  // error rather than move the state.
  auto refused = checkout_locked(*t.doc.inner(), t.versions[0], false, InternalString("checkout"),
                                 TriggerKind::checkout);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Transaction error (checkout requires the transaction mutex to be held)");
}

TEST(Checkout, DetachedEditingBranchesUnderANewPeer) {
  ThreeVersions t;
  t.doc.set_detached_editing(true);
  ASSERT_TRUE(t.doc.checkout(t.versions[0]));
  // Peer 1 already used counters 1 and 2 after this version, so an edit made here under the same
  // peer would reuse their op ids.
  EXPECT_NE(t.doc.peer_id(), 1u);
  set_key(t.doc, "m", "k", VimoValue::from_i64(10));
  commit(t.doc);
  EXPECT_EQ(t.k(), map_with_k(10));
  ASSERT_TRUE(t.doc.checkout_to_latest());
  // Only the return to attached mode is checked, not which of the concurrent writes to "k" wins.
  EXPECT_FALSE(t.doc.is_detached());
}

TEST(Events, ImportsReachRootSubscribers) {
  ThreeVersions t;
  VimoDoc b = editing_doc(2);
  std::vector<DocumentEvent> seen;
  b.subscribe_root([&](const DocumentEvent& e) { seen.push_back(e); });
  import_or_fail(b, updates_since(t.doc, VersionVector()));
  // The three imported commits arrive as one event, not one per commit.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].trigger, TriggerKind::import);
  // Holds because b has no ops of its own; otherwise its frontiers would include them too.
  EXPECT_EQ(seen[0].to, t.doc.oplog_frontiers());
  ASSERT_EQ(seen[0].containers.size(), 1u);
  EXPECT_EQ(seen[0].containers[0].id, kMap);
}

TEST(Events, LocalUpdateSubscribersGetEveryLocalCommit) {
  VimoDoc doc = editing_doc(1);
  std::vector<std::vector<std::uint8_t>> updates;
  doc.subscribe_local_update(
      [&](const std::vector<std::uint8_t>& bytes) { updates.push_back(bytes); });
  auto text = doc.get_text("t");
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->insert(0, "ab", PositionUnit::unicode));
  commit(doc);
  commit(doc);  // nothing new: nothing sent
  ASSERT_TRUE(text->insert(2, "c", PositionUnit::unicode));
  commit(doc);
  ASSERT_EQ(updates.size(), 2u);

  VimoDoc replica = editing_doc(2);
  // Replaying the sent blobs in order must rebuild the whole text, which shows that the second one
  // carries just what the first lacked.
  for (const auto& bytes : updates) import_or_fail(replica, bytes);
  EXPECT_EQ(vimo_text_to_string(*replica.get_text("t")), "abc");
}

TEST(Events, LocalCommitsReportTheirHints) {
  VimoDoc doc = editing_doc(1);
  std::vector<DocumentEvent> seen;
  doc.subscribe_root([&](const DocumentEvent& e) { seen.push_back(e); });
  auto text = doc.get_text("t");
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->insert(0, "a", PositionUnit::unicode));
  ASSERT_TRUE(text->insert(1, "b", PositionUnit::unicode));
  set_key(doc, "m", "k", VimoValue::from_i64(1));
  commit(doc);

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].trigger, TriggerKind::local);
  EXPECT_EQ(seen[0].to, doc.oplog_frontiers());
  ASSERT_EQ(seen[0].containers.size(), 2u);
  // The order of the containers is not assumed; the type held in each diff decides which check
  // applies.
  for (const ContainerEvent& c : seen[0].containers) {
    if (const auto* delta = std::get_if<TextEventDiff>(&c.diff)) {
      TextEventDiff expected;
      // The inserts of "a" at 0 and "b" at 1 share one commit, so they must be reported as a
      // single insert of "ab".
      expected.delta.append_insert(StringSlice(std::string("ab")));
      EXPECT_EQ(*delta, expected);
    } else {
      const auto& map = std::get<MapEventDelta>(c.diff);
      ASSERT_TRUE(map.updated.contains("k"));
      EXPECT_EQ(map.updated.at("k").value->value, VimoValue::from_i64(1));
    }
  }
}

}  // namespace
}  // namespace vimo
