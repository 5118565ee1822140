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
  auto body = doc.get_text("body");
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
  EXPECT_TRUE(doc.oplog_frontiers().empty());
  EXPECT_TRUE(doc.state_frontiers().empty());
  start_auto_commit(doc);
  EXPECT_EQ(text_of(doc, "never_used"), "");
  EXPECT_FALSE(doc.get_text("a/b").has_value());

  // A commit without edits stores nothing and leaves a transaction open.
  commit(doc);
  EXPECT_TRUE(doc.oplog_vv().empty());
  EXPECT_TRUE(*doc.inner()->txn.lock());

  set_text(doc, "t", "abc");
  set_key(doc, "m", "k", VimoValue::string(std::string("v")));
  commit(doc);
  auto map = doc.get_map("m");
  ASSERT_TRUE(map.has_value());
  auto got = vimo_map_get(*map, "k");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<VimoValue>(*got), VimoValue::string(std::string("v")));
  EXPECT_FALSE(vimo_map_get(*map, "absent").has_value());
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
