// Sync replicas exchanging text updates, end to end.

#include <gtest/gtest.h>

#include <string>

#include "doc_fixture.h"

namespace vimo {
namespace {

using namespace testing;  // NOLINT: the fixture helpers

// Each side edits from a shared base, then the two swap only what the other lacks. Passing the
// receiver's version to updates_since is what keeps each blob to the missing changes.
TEST(AppUse, SyncPairConvergesByExchangingUpdates) {
  VimoDoc a = editing_doc(1);
  VimoDoc b = editing_doc(2);
  set_text(a, "markdown", "# Plan\nwrite tests\n");
  set_key(a, "sync_markdown", "revision", VimoValue::from_i64(1));
  commit(a);
  import_or_fail(b, updates_since(a, b.oplog_vv()));

  // Concurrent edits on both sides.
  set_text(a, "markdown", "# Plan\nwrite tests\nship\n");
  set_key(a, "sync_markdown", "revision", VimoValue::from_i64(2));
  commit(a);
  set_text(b, "markdown", "# Plan for today\nwrite tests\n");
  set_key(b, "sync_markdown", "device", VimoValue::string(std::string("b")));
  commit(b);

  // Both blobs are exported before either import, so each side's edits are made and sent without
  // having seen the other's.
  const Blob to_b = updates_since(a, b.oplog_vv());
  const Blob to_a = updates_since(b, a.oplog_vv());
  import_or_fail(b, to_b);
  import_or_fail(a, to_a);

  EXPECT_EQ(text_of(a, "markdown"), text_of(b, "markdown"));
  // The edits touch different places: b adds " for today" to the first line and a appends "ship",
  // so the merged text keeps both.
  EXPECT_EQ(text_of(a, "markdown"), "# Plan for today\nwrite tests\nship\n");
  EXPECT_EQ(a.get_deep_value(), b.get_deep_value());
  EXPECT_EQ(a.oplog_vv(), b.oplog_vv());
}

TEST(AppUse, TheSameBlobTwiceChangesNothing) {
  VimoDoc a = editing_doc(1);
  set_text(a, "markdown", "hello");
  commit(a);
  const Blob blob = updates_since(a, VersionVector());

  VimoDoc b = editing_doc(2);
  auto first = b.import(blob);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Peer 1 typed five characters, which take counters 0 to 4; the span's end is exclusive, hence
  // {0, 5}.
  EXPECT_EQ(first->imported.at(1), (CounterSpan{0, 5}));
  const Observed after_first = observe(b);

  auto second = b.import(blob);
  ASSERT_TRUE(second.has_value());
  // A repeated import is a success that reports no new span and nothing pending, not an error.
  EXPECT_TRUE(second->imported.empty());
  EXPECT_FALSE(second->pending.has_value());
  EXPECT_EQ(observe(b), after_first);
  EXPECT_EQ(text_of(b, "markdown"), "hello");
}

TEST(AppUse, MissingDependenciesWaitAndALaterImportAppliesBoth) {
  VimoDoc a = editing_doc(1);
  set_text(a, "markdown", "one");
  commit(a);
  // Taken between the two commits, so the second blob starts after "one" and depends on changes b
  // has not received.
  const VersionVector first_version = a.oplog_vv();
  const Blob first = updates_since(a, VersionVector());
  set_text(a, "markdown", "one two");
  set_key(a, "sync_markdown", "k", VimoValue::from_i64(1));
  commit(a);
  const Blob second = updates_since(a, first_version);

  VimoDoc b = editing_doc(2);
  auto waiting = b.import(second);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(waiting->imported.empty());
  ASSERT_TRUE(waiting->pending.has_value());
  EXPECT_TRUE(waiting->pending->contains(1));
  // Held changes stay out of b's version.
  EXPECT_TRUE(b.oplog_vv().empty());
  EXPECT_EQ(text_of(b, "markdown"), "");

  auto both = b.import(first);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  // The first blob alone would end at counter 3, the length of "one"; reaching a's end shows that
  // the held changes were applied by this same import.
  EXPECT_EQ(both->imported.at(1).norm_end(), a.oplog_vv().get(1));
  EXPECT_EQ(text_of(b, "markdown"), "one two");
  EXPECT_EQ(b.get_deep_value(), a.get_deep_value());
  EXPECT_EQ(b.oplog_vv(), a.oplog_vv());
}

TEST(AppUse, UpdatesFromTheEmptyVersionHoldEveryChange) {
  VimoDoc doc = editing_doc(1);
  set_text(doc, "t", "abc");
  set_key(doc, "m", "k", VimoValue::string(std::string("v")));
  commit(doc);
  set_text(doc, "t", "abcd");
  commit(doc);
  VimoDoc copy = editing_doc(5);
  // An empty version excludes nothing, so one blob carries both commits.
  import_or_fail(copy, updates_since(doc, VersionVector()));
  EXPECT_EQ(copy.get_deep_value(), doc.get_deep_value());
  EXPECT_EQ(copy.oplog_vv(), doc.oplog_vv());
}

}  // namespace
}  // namespace vimo
