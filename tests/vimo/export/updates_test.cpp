/*
 * Checks how changes travel as update blobs: a source document is exported from a given version or
 * by ID spans, and the blob is imported into another document or only decoded, to look at the
 * changes in it. Imports are judged by the spans reported as imported or pending, by the version
 * and by the map's value. Later tests hand the decoders broken bodies and an old mode, merge a
 * snapshot into a document that has its own history, and run the scans that work on a decoded
 * batch before it is imported.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export_fixture.h"

namespace vimo {
namespace {

using testing::Blob;
using testing::blob_with;
using testing::TestDoc;

using testing::kNotes;

VimoValue map_of(std::initializer_list<std::pair<const std::string, VimoValue>> entries) {
  return VimoValue::map(VimoMap(entries));
}

class UpdatesTest : public ::testing::Test {
 protected:
  TestDoc a{1};
  ContainerIdx notes = a.root("notes", ContainerType::map());

  // The version passed in is what the receiver is taken to have; the blob holds what doc has
  // beyond it. An empty version therefore exports everything.
  Blob updates_from(TestDoc& doc, VersionVector from) {
    return doc.must_export(export_mode::Updates{std::move(from)});
  }
};

TEST_F(UpdatesTest, CoveringVersionGivesTheBareHeader) {
  a.set(1, notes, "x", VimoValue::from_i64(1));
  // All 22 bytes are header: the last two hold the mode, 0 and 4, and no body follows.
  const Blob golden = {'v', 'i', 'm', 'o', 0, 0,    0,    0,    0,    0, 0,
                       0,   0,   0,   0,   0, 0xD6, 0xBB, 0x84, 0xC9, 0, 4};
  EXPECT_EQ(updates_from(a, a.vv()), golden);
  // A version beyond the document's, and an empty span list, give the same.
  VersionVector beyond = a.vv();
  // Peer 1 is put far ahead of the document and peer 7 is unknown to it; neither may lead to a
  // block or an error.
  beyond.insert(1, 50);
  beyond.insert(7, 3);
  EXPECT_EQ(updates_from(a, beyond), golden);
  EXPECT_EQ(a.must_export(export_mode::UpdatesInRange{}), golden);
  // An empty document's updates from nothing.
  TestDoc empty;
  EXPECT_EQ(updates_from(empty, {}), golden);
}

TEST_F(UpdatesTest, RoundTripBringsEveryChange) {
  a.set(1, notes, "x", VimoValue::from_i64(1));
  a.set(2, notes, "y", VimoValue::string(std::string("two")));
  a.set(1, notes, "x", VimoValue::from_i64(3));
  const Blob blob = updates_from(a, {});
  auto parsed = parse_export_header(blob);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->mode, EncodeMode::FastUpdates);

  TestDoc b{9};
  auto status = b.import_blob(blob);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(b.vv(), a.vv());
  EXPECT_EQ(b.frontiers(), a.frontiers());
  EXPECT_EQ(b.value_of(kNotes), a.value_of(kNotes));
  EXPECT_EQ(b.value_of(kNotes),
            map_of({{"x", VimoValue::from_i64(3)}, {"y", VimoValue::string(std::string("two"))}}));
  // Peer 1 made two of the three writes, so its counters 0 and 1 give the half-open span {0, 2};
  // peer 2 gives {0, 1}.
  EXPECT_EQ(status->imported.at(1), (CounterSpan{0, 2}));
  EXPECT_EQ(status->imported.at(2), (CounterSpan{0, 1}));
  EXPECT_FALSE(status->pending);

  // The same blob again changes nothing and reports nothing.
  auto again = b.import_blob(blob);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->imported.empty());
  EXPECT_FALSE(again->pending);
  EXPECT_EQ(b.vv(), a.vv());
}

TEST_F(UpdatesTest, PartlyKnownChangesAreCut) {
  // One change of three ops, of which the receiver has the first.
  a.commit(1, {{notes, OpContent(MapSet{"a", VimoValue::from_i64(1)})}});
  TestDoc b{9};
  ASSERT_TRUE(b.import_blob(updates_from(a, {})));
  a.commit(1, {{notes, OpContent(MapSet{"b", VimoValue::from_i64(2)})},
               {notes, OpContent(MapSet{"c", VimoValue::from_i64(3)})}});
  // Everything from an empty version: the first op is cut away on import.
  auto status = b.import_blob(updates_from(a, {}));
  ASSERT_TRUE(status);
  // Counter 0 was known, so only 1 and 2 count as imported although the blob was exported from
  // nothing.
  EXPECT_EQ(status->imported.at(1), (CounterSpan{1, 3}));
  EXPECT_EQ(b.value_of(kNotes), a.value_of(kNotes));

  // Exporting from inside a change sends only its later atoms.
  VersionVector from;
  // The version ends at counter 2, so of the ops 0, 1 and 2 just the last is beyond it, and the
  // sent change must start at 2 with a length of 1.
  from.insert(1, 2);
  const Blob tail = updates_from(a, from);
  auto parsed = parse_export_header(tail);
  TestDoc scratch;
  auto changes = decode_updates(*scratch.oplog().lock(), parsed->body);
  ASSERT_TRUE(changes) << changes.error().message();
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].id, (ID{1, 2}));
  EXPECT_EQ((*changes)[0].atom_len(), 1u);
}

TEST_F(UpdatesTest, MissingDependencyWaitsUntilItArrives) {
  a.set(1, notes, "x", VimoValue::from_i64(1));
  const VersionVector first = a.vv();
  a.set(2, notes, "y", VimoValue::from_i64(2));  // depends on peer 1's change

  TestDoc b{9};
  auto pending = b.import_blob(updates_from(a, first));
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->imported.empty());
  ASSERT_TRUE(pending->pending);
  EXPECT_EQ(pending->pending->at(2), (CounterSpan{0, 1}));
  EXPECT_TRUE(b.vv().empty());

  auto both = b.import_blob(updates_from(a, {}));
  ASSERT_TRUE(both);
  // Peer 1's change releases the waiting one. Peer 2's change is now both in the blob and among
  // the waiting ones, yet it is reported once, as {0, 1}.
  EXPECT_EQ(both->imported.at(1), (CounterSpan{0, 1}));
  EXPECT_EQ(both->imported.at(2), (CounterSpan{0, 1}));
  EXPECT_FALSE(both->pending);
  EXPECT_EQ(b.value_of(kNotes), a.value_of(kNotes));
}

TEST_F(UpdatesTest, ChangeAfterAGapOnItsPeerWaitsForItsPredecessor) {
  a.set(1, notes, "x", VimoValue::from_i64(1));
  a.set(1, notes, "y", VimoValue::from_i64(2));
  a.set(1, notes, "z", VimoValue::from_i64(3));
  VersionVector from;
  from.insert(1, 2);
  TestDoc b{9};
  auto status = b.import_blob(updates_from(a, from));
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->pending);
  EXPECT_EQ(status->pending->at(1), (CounterSpan{2, 3}));
  // The table is a reference into the op log, so the guard has to live as long as the table is
  // read.
  auto oplog = b.oplog().lock();
  const auto& table = oplog->pending_changes().table();
  ASSERT_TRUE(table.contains(1));
  EXPECT_TRUE(table.at(1).contains(1));  // filed under (1, 1), its own predecessor
}

TEST_F(UpdatesTest, ChangesAreInsertedInLamportOrderWhateverTheBlockOrder) {
  // Peer 5 writes after peer 1, but its block sorts first in the blob (keys by peer).
  TestDoc c{1};
  ContainerIdx m = c.root("notes", ContainerType::map());
  // Each write builds on the one before, which makes a chain of peers 9, 5, 9 with rising Lamport
  // times. Kept in peer order, the change of peer 5 would come before the one it depends on.
  c.set(9, m, "first", VimoValue::from_i64(1));
  c.set(5, m, "second", VimoValue::from_i64(2));
  c.set(9, m, "third", VimoValue::from_i64(3));
  const Blob blob = updates_from(c, {});
  auto parsed = parse_export_header(blob);
  TestDoc scratch;
  auto changes = decode_updates(*scratch.oplog().lock(), parsed->body);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 3u);
  EXPECT_EQ((*changes)[0].id.peer, 9u);
  EXPECT_EQ((*changes)[1].id.peer, 5u);
  EXPECT_EQ((*changes)[2].id.peer, 9u);
  TestDoc b{2};
  ASSERT_TRUE(b.import_blob(updates_from(c, {})));
  EXPECT_EQ(b.value_of(kNotes), c.value_of(kNotes));
}

TEST_F(UpdatesTest, RangeExportsTheSpansAndReversedSpansFlip) {
  for (int i = 0; i < 5; ++i) a.set(1, notes, "k" + std::to_string(i), VimoValue::from_i64(i));
  TestDoc scratch;
  const auto decode = [&](const Blob& blob) {
    auto parsed = parse_export_header(blob);
    auto changes = decode_updates(*scratch.oplog().lock(), parsed->body);
    EXPECT_TRUE(changes);
    std::vector<Counter> counters;
    // Flattens the changes into counters, so the expected lists do not depend on how the exporter
    // divides a span into changes.
    for (const Change& change : *changes) {
      for (Counter c = change.id.counter; c < change.ctr_end(); ++c) counters.push_back(c);
    }
    return counters;
  };
  // [1, 3) forward; (3, 0] reversed covers [1, 4).
  EXPECT_EQ(decode(a.must_export(export_mode::UpdatesInRange{{IdSpan{1, {1, 3}}}})),
            (std::vector<Counter>{1, 2}));
  // A reversed span includes its start and excludes its end: from 3 down to 0 covers 3, 2 and 1,
  // which the blob delivers in ascending order.
  EXPECT_EQ(decode(a.must_export(export_mode::UpdatesInRange{{IdSpan{1, {3, 0}}}})),
            (std::vector<Counter>{1, 2, 3}));
  // Spans wholly below 0 or of unknown peers give nothing.
  EXPECT_TRUE(
      decode(a.must_export(export_mode::UpdatesInRange{{IdSpan{1, {-5, 0}}, IdSpan{4, {0, 9}}}}))
          .empty());
}

TEST_F(UpdatesTest, CommittedSpanBlobHoldsThatSpan) {
  a.set(1, notes, "x", VimoValue::from_i64(1));
  a.set(1, notes, "y", VimoValue::from_i64(2));
  const Blob blob = export_committed_span(*a.oplog().lock(), IdSpan{1, {1, 2}});
  TestDoc b;
  auto parsed = parse_export_header(blob);
  ASSERT_TRUE(parsed);
  auto changes = decode_updates(*b.oplog().lock(), parsed->body);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].id, (ID{1, 1}));
}

TEST(UpdatesBody, RefusesBrokenLengthFields) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    std::string message;
  };
  // Lengths are varints with seven bits a byte and the top bit meaning that more follows. Nine
  // bytes of 0xFF fill 63 bits; the 2 in the tenth would set bit 64, one past a 64-bit number. The
  // single 0x80 promises a byte that never comes, and 0x05 announces five bytes where two follow.
  std::vector<std::uint8_t> nine_ff(9, 0xFF);
  nine_ff.push_back(0x02);
  const std::vector<Case> cases = {
      {"cut varint", {0x80}, "Decode error: (decode_updates: invalid block length)"},
      {"overlong varint", nine_ff, "Decode error: (decode_updates: invalid block length)"},
      {"past the end", {0x05, 1, 2}, "Decode error: (decode_updates: truncated block payload)"},
  };
  for (const Case& c : cases) {
    TestDoc doc;
    auto changes = decode_updates(*doc.oplog().lock(), c.body);
    ASSERT_FALSE(changes) << c.name;
    EXPECT_EQ(changes.error().message(), c.message) << c.name;
  }
  TestDoc doc;
  // No bytes means no blocks, which is a success with no changes, both here and for a whole blob
  // that is just a header.
  auto none = decode_updates(*doc.oplog().lock(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto status = doc.import_blob(blob_with(4, {}));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->imported.empty());
  EXPECT_FALSE(status->pending);
}

TEST(UpdatesBody, OutdatedModesAndSnapshotSectionsForTheOplogDecoder) {
  TestDoc doc;
  ParsedExportHeader header;
  header.mode = EncodeMode::OutdatedRle;
  EXPECT_EQ(decode_oplog(*doc.oplog().lock(), header).error().message(),
            "Import failed: Deprecated encoding mode");
  header.mode = EncodeMode::FastSnapshot;
  // A length takes four bytes, so three cannot hold one; below, four bytes announce 10 and two
  // follow. The op-log decoder has its own messages for this, apart from those of
  // read_fast_snapshot_body.
  const std::vector<std::uint8_t> three = {1, 0, 0};
  header.body = three;
  EXPECT_EQ(decode_oplog(*doc.oplog().lock(), header).error().message(),
            "Decode error: (decode_oplog: missing length prefix)");
  const std::vector<std::uint8_t> long_section = {10, 0, 0, 0, 1, 2};
  header.body = long_section;
  EXPECT_EQ(decode_oplog(*doc.oplog().lock(), header).error().message(),
            "Decode error: (decode_oplog: invalid oplog length)");
}

TEST_F(UpdatesTest, SnapshotIntoADocumentWithHistoryMergesItsChanges) {
  a.set(1, notes, "x", VimoValue::from_i64(1));
  TestDoc b{2};
  ContainerIdx b_notes = b.root("notes", ContainerType::map());
  b.set(2, b_notes, "y", VimoValue::from_i64(2));
  auto status = b.import_blob(a.must_export(export_mode::Snapshot{}));
  ASSERT_TRUE(status) << status.error().message();
  // The receiver keeps its own write and gains peer 1's, where decode_snapshot called directly
  // would refuse a document with history.
  EXPECT_EQ(status->imported.at(1), (CounterSpan{0, 1}));
  EXPECT_EQ(b.value_of(kNotes),
            map_of({{"x", VimoValue::from_i64(1)}, {"y", VimoValue::from_i64(2)}}));
}

TEST_F(UpdatesTest, ScansOfADecodedBatch) {
  a.set(1, notes, "x", VimoValue::from_i64(1));
  TestDoc b{9};
  // Decodes without importing, so the scans see the changes while the op log does not have them
  // yet.
  auto decoded = [&](TestDoc& into, const Blob& blob) {
    auto parsed = parse_export_header(blob);
    return *decode_oplog(*into.oplog().lock(), *parsed);
  };
  // Plain values into a root map from a new peer, numbered from 0: the fast path.
  std::vector<Change> changes = decoded(b, updates_from(a, {}));
  auto fast = detect_root_map_fast_path(*b.oplog().lock(), changes);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->roots, (std::unordered_set<ContainerID>{kNotes}));
  EXPECT_EQ(fast->batch_vv, a.vv());
  // All dependencies known: nothing for the root collection.
  EXPECT_TRUE(collect_new_root_containers(*b.oplog().lock(), changes).empty());
  ASSERT_TRUE(b.import_blob(updates_from(a, {})));
  // A peer the document has seen: no fast path.
  a.set(1, notes, "y", VimoValue::from_i64(2));
  // The receiver has imported counter 0 of peer 1, so this batch holds counter 1 alone and does
  // not start at 0.
  VersionVector seen = b.vv();
  changes = decoded(b, updates_from(a, seen));
  EXPECT_FALSE(detect_root_map_fast_path(*b.oplog().lock(), changes));

  // A counter op: no fast path; a waiting change names its root.
  ContainerIdx c = a.root("c", ContainerType::counter());
  a.increment(2, c, 1);
  TestDoc fresh{8};
  // Taking peer 2 out of the full version exports all of peer 2 and nothing of peer 1. The
  // increment depends on peer 1's writes, which the fresh document lacks, so it has to wait.
  VersionVector only_peer2 = a.vv();
  only_peer2.remove(2);
  changes = decoded(fresh, updates_from(a, only_peer2));
  EXPECT_FALSE(detect_root_map_fast_path(*fresh.oplog().lock(), changes));
  EXPECT_EQ(collect_new_root_containers(*fresh.oplog().lock(), changes),
            (std::vector<ContainerID>{ContainerID::new_root("c", ContainerType::counter())}));
}

}  // namespace
}  // namespace vimo
