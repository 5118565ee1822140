// Import: statuses, pending changes, snapshots, and blobs that must change nothing.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "doc_fixture.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"

namespace vimo {
namespace {

using namespace testing;  // NOLINT: the fixture helpers

// Rewrites the checksum of a modes 3/4 blob so that decoders see the damaged body.
void reseal(Blob& blob) {
  if (blob.size() < kExportHeaderLen) return;
  const std::uint32_t sum = export_checksum(std::span<const std::uint8_t>(blob).subspan(20));
  std::memcpy(blob.data() + 16, &sum, 4);  // little-endian, as the header stores it
}

// Two rounds of map edits by peer 1, and the updates of each.
struct MapHistory {
  VimoDoc a = editing_doc(1);
  Blob first;
  Blob second;

  MapHistory() {
    set_key(a, "sync_markdown", "k", VimoValue::from_i64(1));
    set_key(a, "sync_markdown", "name", VimoValue::string(std::string("first")));
    commit(a);
    const VersionVector middle = a.oplog_vv();
    first = updates_since(a, VersionVector());
    set_key(a, "sync_markdown", "k", VimoValue::from_i64(2));
    set_key(a, "other", "x", VimoValue::from_bool(true));
    commit(a);
    second = updates_since(a, middle);
  }
};

TEST(Import, StatusAndRepeats) {
  MapHistory h;
  VimoDoc b = editing_doc(2);
  const ImportStatus status = import_or_fail(b, h.first);
  EXPECT_EQ(status.imported.at(1), (CounterSpan{0, 2}));
  EXPECT_FALSE(status.pending.has_value());
  const Observed once = observe(b);
  const ImportStatus again = import_or_fail(b, h.first);
  EXPECT_TRUE(again.imported.empty());
  EXPECT_EQ(observe(b), once);
}

TEST(Import, PendingChangesWaitForTheirDependencies) {
  MapHistory h;
  VimoDoc b = editing_doc(2);
  const ImportStatus waiting = import_or_fail(b, h.second);
  EXPECT_TRUE(waiting.imported.empty());
  ASSERT_TRUE(waiting.pending.has_value());
  EXPECT_EQ(waiting.pending->at(1), (CounterSpan{2, 4}));
  EXPECT_TRUE(b.oplog_vv().empty());
  EXPECT_EQ(b.get_deep_value(), VimoValue::map(VimoMap{{"sync_markdown", VimoValue::map({})},
                                                       {"other", VimoValue::map({})}}));

  const ImportStatus both = import_or_fail(b, h.first);
  EXPECT_EQ(both.imported.at(1), (CounterSpan{0, 4}));
  EXPECT_EQ(b.get_deep_value(), h.a.get_deep_value());
  EXPECT_EQ(b.oplog_vv(), h.a.oplog_vv());
  EXPECT_EQ(b.state_frontiers(), h.a.oplog_frontiers());
}

TEST(Import, LocalEditsBeforeAnImportAreCommittedFirst) {
  MapHistory h;
  VimoDoc b = editing_doc(2);
  set_key(b, "mine", "x", VimoValue::from_i64(7));  // not committed yet
  import_or_fail(b, h.first);
  EXPECT_EQ(b.oplog_vv().get(2), 1);
  set_key(b, "mine", "y", VimoValue::from_i64(8));
  commit(b);
  EXPECT_EQ(b.oplog_vv().get(2), 2);

  import_or_fail(h.a, updates_since(b, h.a.oplog_vv()));
  import_or_fail(b, h.second);
  EXPECT_EQ(h.a.get_deep_value(), b.get_deep_value());
  EXPECT_EQ(h.a.oplog_vv(), b.oplog_vv());
}

TEST(Import, BlobErrorsChangeNothing) {
  MapHistory h;
  VimoDoc b = editing_doc(2);
  import_or_fail(b, h.first);
  const Observed before = observe(b);

  struct Case {
    Blob blob;
    std::string message;
  };
  Blob bad_magic = h.second;
  bad_magic[0] = 'x';
  Blob auto_mode = h.second;
  auto_mode[20] = 0x00;
  auto_mode[21] = 0xFF;
  Blob future_mode = h.second;
  future_mode[20] = 0x00;
  future_mode[21] = 0x05;
  Blob flipped = h.second;
  flipped.back() ^= 0x01;
  const Case cases[] = {
      {Blob(h.second.begin(), h.second.begin() + 21), "Decode error: (Invalid import data)"},
      {bad_magic, "Decode error: (Invalid magic bytes)"},
      {auto_mode, "Decode error: (Invalid import mode `Auto` in encoded blob)"},
      {flipped, "Decode error: Checksum mismatch. The data is corrupted."},
  };
  for (const Case& c : cases) {
    auto refused = b.import(c.blob);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(observe(b), before);
  }
  auto future = b.import(future_mode);
  ASSERT_FALSE(future.has_value());
  EXPECT_NE(future.error().message().find('5'), std::string::npos);

  import_or_fail(b, h.second);
  EXPECT_EQ(b.get_deep_value(), h.a.get_deep_value());
}

// Two rounds of text edits by peer 1 (typing, then deleting and typing again).
struct TextHistory {
  VimoDoc a = editing_doc(1);
  Blob first;
  Blob second;

  TextHistory() {
    set_text(a, "markdown", "alpha beta gamma");
    commit(a);
    const VersionVector middle = a.oplog_vv();
    first = updates_since(a, VersionVector());
    set_text(a, "markdown", "alpha delta gamma!");
    commit(a);
    second = updates_since(a, middle);
  }
};

// Every cut and random damage of `second` (checksum rewritten so that decoders see it) either
// goes in or leaves value, version vector and frontiers as they were; a good import follows.
template <class History>
void hostile_round(std::uint32_t seed) {
  History h;
  VimoDoc b = editing_doc(2);
  import_or_fail(b, h.first);
  const Observed before = observe(b);
  int refused = 0;

  const auto check = [&](const Blob& blob) {
    auto imported = b.import(blob);
    if (imported) {
      // A damage that still decodes to valid changes may go in; start over from a clean copy.
      b = editing_doc(2);
      import_or_fail(b, h.first);
      return;
    }
    ++refused;
    ASSERT_EQ(observe(b), before) << imported.error().message();
  };

  tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(h.second),
                                      [&](std::span<const std::uint8_t> cut) {
                                        Blob blob(cut.begin(), cut.end());
                                        reseal(blob);
                                        check(blob);
                                      });
  tavlo::testing::for_each_mutation(h.second, 300, tavlo::testing::Damage{}, seed, [&](Blob blob) {
    reseal(blob);
    check(blob);
  });
  EXPECT_GT(refused, 100);

  import_or_fail(b, h.second);
  EXPECT_EQ(b.get_deep_value(), h.a.get_deep_value());
  EXPECT_EQ(b.oplog_vv(), h.a.oplog_vv());
}

TEST(Import, HostileMapBlobsLeaveTheDocumentAsItWas) { hostile_round<MapHistory>(20); }
TEST(Import, HostileTextBlobsLeaveTheDocumentAsItWas) { hostile_round<TextHistory>(21); }

TEST(Import, SnapshotsLoadIntoNewDocumentsAndMergeIntoOthers) {
  MapHistory h;
  const Blob snapshot = export_or_throw(h.a, export_mode::Snapshot{});

  auto loaded = vimo_from_snapshot(snapshot);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->get_deep_value(), h.a.get_deep_value());
  EXPECT_EQ(loaded->oplog_vv(), h.a.oplog_vv());
  EXPECT_TRUE(*loaded->inner()->txn.lock());  // auto-commit started

  VimoDoc b = editing_doc(2);
  set_key(b, "mine", "x", VimoValue::from_i64(7));
  commit(b);
  import_or_fail(b, snapshot);
  EXPECT_EQ(b.oplog_vv().get(1), h.a.oplog_vv().get(1));
  EXPECT_EQ(b.container_value(ContainerID::new_root("sync_markdown", ContainerType::map())),
            h.a.container_value(ContainerID::new_root("sync_markdown", ContainerType::map())));

  auto refused = VimoDoc::from_snapshot(h.second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Decode error: (Invalid encode mode)");
}

// A long text loaded from a shallow snapshot, read, edited by lines and exported again, as a note
// version is derived from the one before: the loaded text is read and edited where its decoded
// record holds it, and the export packs the new record without copying it again, so the whole
// round holds a few copies of the text at most (it held more than five).
TEST(Import, ALongTextIsLoadedEditedAndExportedWithFewCopies) {
  std::string text;
  for (int line = 0; text.size() < (std::size_t{6} << 20); ++line) {
    text += "line " + std::to_string(line % 977) + " of the long note, words and more words\n";
  }
  VimoDoc a = editing_doc(1);
  set_text(a, "body", text);
  commit(a);
  const Blob first = shallow_snapshot(a);
  std::string edited = text;
  edited.replace(edited.size() / 2, 12, "edited here.");
  if (!tavlo::testing::allocation_counting_works()) GTEST_SKIP() << "allocations are not counted";

  tavlo::testing::reset_peak_live_bytes();
  auto loaded = vimo_from_snapshot(first);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(text_of(*loaded, "body"), text);
  auto body = loaded->get_text("body");
  ASSERT_TRUE(body.has_value());
  ASSERT_TRUE(vimo_text_update_by_line(*body, edited, TextUpdateOptions{}).has_value());
  commit(*loaded);
  const Blob second = shallow_snapshot(*loaded);
  const std::size_t peak = tavlo::testing::peak_live_bytes();
  EXPECT_LE(static_cast<double>(peak), 3.5 * static_cast<double>(text.size()));

  EXPECT_EQ(text_of(*loaded, "body"), edited);
  auto again = vimo_from_snapshot(second);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(text_of(*again, "body"), edited);
}

}  // namespace
}  // namespace vimo
