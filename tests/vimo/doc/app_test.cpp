// The document operations as note versions and sync use them, end to end.

#include <gtest/gtest.h>

#include <string>

#include "doc_fixture.h"

namespace vimo {
namespace {

using namespace testing;  // NOLINT: the fixture helpers

TEST(AppUse, VersionDocumentSurvivesAShallowSnapshot) {
  VimoDoc doc = editing_doc(1);
  set_text(doc, "title", "Groceries");
  auto body = vimo_get_text(doc, "body");
  ASSERT_TRUE(body.has_value());
  ASSERT_TRUE(vimo_text_update_by_line(*body, "milk\neggs\n", TextUpdateOptions{}));
  ASSERT_TRUE(vimo_text_update_by_line(*body, "milk\nbread\neggs\n", TextUpdateOptions{}));
  set_text(doc, "title", "Groceries for Monday");
  commit(doc);

  const Blob snapshot = shallow_snapshot(doc);
  auto loaded = vimo_from_snapshot(snapshot);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(text_of(*loaded, "title"), "Groceries for Monday");
  EXPECT_EQ(text_of(*loaded, "body"), "milk\nbread\neggs\n");
  EXPECT_EQ(loaded->oplog_vv(), doc.oplog_vv());

  // Auto-commit already runs on the loaded document.
  set_text(*loaded, "title", "Groceries for Tuesday");
  commit(*loaded);
  EXPECT_GT(loaded->oplog_vv().get(loaded->peer_id()), 0);
}

TEST(AppUse, FreshDocumentBasics) {
  VimoDoc doc = vimo_doc_new();
  EXPECT_TRUE(oplog_vv(doc).empty());
  EXPECT_TRUE(oplog_frontiers(doc).empty());
  EXPECT_TRUE(doc.state_frontiers().empty());
  start_auto_commit(doc);
  EXPECT_EQ(text_of(doc, "never_used"), "");
  EXPECT_FALSE(vimo_get_text(doc, "a/b").has_value());

  // A commit without edits stores nothing and leaves a transaction open.
  commit(doc);
  EXPECT_TRUE(doc.oplog_vv().empty());
  EXPECT_TRUE(*doc.inner()->txn.lock());

  set_text(doc, "t", "abc");
  set_key(doc, "m", "k", VimoValue::string(std::string("v")));
  commit(doc);
  auto map = vimo_get_map(doc, "m");
  ASSERT_TRUE(map.has_value());
  auto got = vimo_map_get(*map, "k");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<VimoValue>(*got), VimoValue::string(std::string("v")));
  EXPECT_FALSE(vimo_map_get(*map, "absent").has_value());
}

// Two replicas that meet through the application's operations alone, as sync's replicas do:
// each operation must reach the document it names, not a copy.
TEST(AppUse, ReplicasMeetThroughTheApplicationsOperations) {
  VimoDoc a = editing_doc(1);
  auto text = vimo_get_text(a, "markdown");
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(vimo_text_update(*text, "caf\xc3\xa9\n", TextUpdateOptions{}));
  auto map = vimo_get_map(a, "meta");
  ASSERT_TRUE(map.has_value());
  ASSERT_TRUE(vimo_map_insert(*map, "state", VimoValue::string(std::string("present"))));
  commit(a);
  const Frontiers first = oplog_frontiers(a);
  EXPECT_EQ(vimo_text_len(*text, PositionUnit::bytes), 6u);
  EXPECT_EQ(vimo_text_len(*text, PositionUnit::unicode), 5u);

  VimoDoc b = vimo_doc_new();
  start_auto_commit(b);
  auto imported = vimo_import(b, updates_since(a, oplog_vv(b)));
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_FALSE(imported->pending.has_value());
  EXPECT_EQ(oplog_vv(b), oplog_vv(a));
  EXPECT_EQ(vimo_text_to_string(*vimo_get_text(b, "markdown")), "caf\xc3\xa9\n");
  EXPECT_EQ(vimo_map_get_value(*vimo_get_map(b, "meta"), "state"),
            VimoValue::string(std::string("present")));
  EXPECT_FALSE(vimo_map_get_value(*vimo_get_map(b, "meta"), "absent").has_value());

  // A fresh peer id for b's own edits, which a then receives.
  const PeerID before = b.peer_id();
  renew_peer_id(b);
  EXPECT_NE(b.peer_id(), before);
  ASSERT_TRUE(vimo_text_update(*vimo_get_text(b, "markdown"), "caf\xc3\xa9!\n", {}));
  commit(b);
  ASSERT_TRUE(vimo_import(a, updates_since(b, oplog_vv(a))));
  EXPECT_EQ(vimo_text_to_string(*text), "caf\xc3\xa9!\n");

  // Checked out at the first version, a reads it and refuses edits.
  ASSERT_TRUE(can_edit(a));
  ASSERT_TRUE(vimo_checkout(a, first));
  EXPECT_FALSE(can_edit(a));
  EXPECT_EQ(vimo_text_to_string(*text), "caf\xc3\xa9\n");
  EXPECT_FALSE(vimo_map_insert(*map, "state", VimoValue::string(std::string("deleted"))));
}

TEST(AppUse, ReleasingTheLastHandleCommitsPendingEdits) {
  VimoDoc doc = editing_doc(1);
  auto text = doc.get_text("t");
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->insert(0, "kept", PositionUnit::unicode));
  const ChangeStore store = doc.inner()->oplog.lock()->change_store();

  vimo_doc_drop(std::move(doc));  // the handler still holds the document
  EXPECT_FALSE(store.block_at(ID{1, 0}).has_value());
  text.reset();
  EXPECT_TRUE(store.block_at(ID{1, 0}).has_value());
}

}  // namespace
}  // namespace vimo
