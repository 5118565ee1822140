/*
 * Checks the snapshot export from both ends: documents are exported, the bytes taken apart, and
 * the blobs imported into other documents whose versions and values must match. The fixture holds
 * the source document; the tests add receivers as they need them. The body tests work below the
 * document, on the packing of key-value stores and on the three length-prefixed sections. The last
 * tests use wrong modes, a document that has history and a damaged state part, and check that a
 * receiver that started empty is still empty after a refusal.
 */
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "export_fixture.h"
#include "vimo/export/export_support.h"
#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {
namespace {

using testing::Blob;
using testing::blob_with;
using testing::TestDoc;

using testing::kNotes;
const ContainerID kCount = ContainerID::new_root("count", ContainerType::counter());

using testing::u32_at;

// Builds a snapshot body by hand: each section is preceded by its length as four bytes, lowest
// byte first. The section {1, 2} becomes 2 0 0 0 1 2, and an empty section is just four zero
// bytes.
Blob body_of(std::initializer_list<std::vector<std::uint8_t>> sections) {
  Blob body;
  for (const auto& section : sections) {
    const auto len = static_cast<std::uint32_t>(section.size());
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    body.insert(body.end(), section.begin(), section.end());
  }
  return body;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two container indexes below are initialised from this
  // document, and members are initialised in order of declaration.
  TestDoc a{1};
  ContainerIdx notes = a.root("notes", ContainerType::map());
  ContainerIdx count = a.root("count", ContainerType::counter());

  // Writes from two peers into two containers, so that the version has an entry for each peer and
  // the state covers more than one container type. The count ends at 2 + 0.5 = 2.5.
  void fill() {
    a.set(1, notes, "title", VimoValue::string(std::string("plan")));
    a.increment(1, count, 2);
    a.set(2, notes, "body", VimoValue::from_i64(7));
    a.increment(2, count, 0.5);
  }
};

TEST_F(SnapshotTest, FullSnapshotIsHeaderLengthsAndSections) {
  fill();
  const Blob blob = a.must_export(export_mode::Snapshot{});
  ASSERT_GE(blob.size(), 34u);
  EXPECT_EQ(blob[20], 0);
  EXPECT_EQ(blob[21], 3);
  // The offsets chain: the first length is at 22 and its section at 26, the second length directly
  // behind that section, the third behind the second section. With l1 = 10 and l2 = 5 the lengths
  // are at 22, 36 and 45, and the blob ends at 49 + l3.
  const std::uint32_t l1 = u32_at(blob, 22);
  const std::uint32_t l2 = u32_at(blob, 26 + l1);
  const std::uint32_t l3 = u32_at(blob, 30 + l1 + l2);
  EXPECT_EQ(blob.size(), 22u + 12u + l1 + l2 + l3);
  EXPECT_GT(l1, 0u);
  // A section of one byte can be the marker for an absent state, hence more than 1 and not more
  // than 0.
  EXPECT_GT(l2, 1u);  // the state part is present
  EXPECT_EQ(l3, 0u);  // full history: no shallow root
  // The op-log section is the change store's export, written again with the export's table
  // settings (64 KiB blocks, LZ4's high-compression search), which are smaller.
  {
    auto oplog = a.oplog().lock();
    const Bytes stored =
        oplog->change_store().encode_all(oplog->dag().vv(), oplog->dag().frontiers());
    const Bytes packed = pack_for_export(stored);
    ASSERT_EQ(packed.size(), l1);
    EXPECT_TRUE(std::equal(packed.span().begin(), packed.span().end(), blob.begin() + 26));
    EXPECT_LE(packed.size(), stored.size());
  }

  TestDoc b{5};
  auto status = b.import_blob(blob);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(b.vv(), a.vv());
  EXPECT_EQ(b.frontiers(), a.frontiers());
  EXPECT_EQ(b.state_frontiers(), a.frontiers());
  EXPECT_EQ(b.value_of(kNotes), a.value_of(kNotes));
  EXPECT_EQ(b.value_of(kCount), a.value_of(kCount));
  EXPECT_EQ(status->imported.at(1), (CounterSpan{0, a.vv().get(1)}));
  EXPECT_EQ(status->imported.at(2), (CounterSpan{0, a.vv().get(2)}));
  EXPECT_FALSE(status->pending);
  EXPECT_EQ(b.checkouts, 0);  // loaded directly, no replay

  // The loaded document goes on: it takes later updates and exports the same state again.
  const VersionVector before = a.vv();
  a.set(1, notes, "late", VimoValue::from_i64(1));
  ASSERT_TRUE(b.import_blob(a.must_export(export_mode::Updates{before})));
  EXPECT_EQ(b.value_of(kNotes), a.value_of(kNotes));
  TestDoc c{6};
  ASSERT_TRUE(c.import_blob(b.must_export(export_mode::Snapshot{})));
  EXPECT_EQ(c.value_of(kNotes), a.value_of(kNotes));
}

TEST_F(SnapshotTest, EmptyDocumentRoundTrips) {
  const Blob blob = a.must_export(export_mode::Snapshot{});
  TestDoc b;
  auto status = b.import_blob(blob);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->imported.empty());
  EXPECT_TRUE(b.vv().empty());
}

TEST_F(SnapshotTest, DetachedDocumentExportsTheLatestStateAndStaysDetached) {
  a.set(1, notes, "v", VimoValue::from_i64(1));
  const Frontiers old = a.frontiers();
  a.set(1, notes, "v", VimoValue::from_i64(2));
  // The state goes back to the first write while the op log keeps both. The export has to produce
  // the state for the latest version, v = 2, and leave the document's own state at v = 1 when it
  // is done.
  ASSERT_TRUE(a.checkout_without_emitting(old, false, false));
  a.set_detached(true);
  const Blob blob = a.must_export(export_mode::Snapshot{});
  EXPECT_TRUE(a.is_detached());
  EXPECT_EQ(a.state_frontiers(), old);
  EXPECT_EQ(a.value_of(kNotes), VimoValue::map({{"v", VimoValue::from_i64(1)}}));
  TestDoc b;
  ASSERT_TRUE(b.import_blob(blob));
  EXPECT_EQ(b.value_of(kNotes), VimoValue::map({{"v", VimoValue::from_i64(2)}}));
}

// A store's entries packed straight from the store are the bytes its export packs to, whatever
// lies where: tables below memory entries, memory entries replacing and removing table entries,
// a value large enough for a block of its own, and nothing at all.
TEST(SnapshotBody, StorePackedDirectlyIsItsExportPacked) {
  // Gives n copies of c with a digit at each eleventh position: '0' at 0, '1' at 11, '2' at 22.
  // The values are compressible but not one single run.
  const auto text = [](std::size_t n, char c) {
    std::string out(n, c);
    for (std::size_t i = 0; i < n; i += 11) out[i] = static_cast<char>('0' + i % 10);
    return Bytes::copy_of(out);
  };
  const auto key = [](const std::string& k) {
    return std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size());
  };
  for (const int tables : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(tables) + " tables");
    KvWrapper kv(std::make_unique<MemKvStore>());
    for (int t = 0; t < tables; ++t) {
      MemKvStore below;
      for (int i = 0; i < 40; ++i) {
        // Both tables use the keys k100 to k139, but the value is 300 bytes in the first and 310
        // in the second, so picking an entry from the wrong table changes the packed bytes.
        below.set(key("k" + std::to_string(100 + i)), text(300 + 10 * t, 'a'));
      }
      below.set(key("large"), text(200000, static_cast<char>('b' + t)));
      const Bytes bytes = below.export_all();
      ASSERT_TRUE(kv.import_all(bytes.span()));
    }
    if (tables > 0) {
      // k105 and k110 fall within k100 to k139, so these entries really cover ones in the tables;
      // without a table there would be nothing to replace or remove.
      kv.set(key("k105"), text(50, 'c'));
      kv.remove(key("k110"));
      kv.set(key("large"), text(300000, 'd'));
    }
    kv.set(key("zz"), text(100000, 'e'));
    for (const int level : {0, kExportLz4Level}) {
      const Bytes direct = pack_store_for_export(kv, level);
      const Bytes through_export = pack_for_export(kv.clone_store().export_all(), level);
      EXPECT_EQ(direct, through_export);
    }
  }
  const KvWrapper empty(std::make_unique<MemKvStore>());
  EXPECT_TRUE(pack_store_for_export(empty).empty());
}

TEST(SnapshotBody, SectionsAndTheirRefusals) {
  // "E" alone is an absent state; "EE" is a state part.
  auto absent = read_fast_snapshot_body(body_of({{1, 2}, {'E'}, {}}));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->state);
  EXPECT_EQ(absent->oplog.size(), 2u);
  auto present = read_fast_snapshot_body(body_of({{}, {'E', 'E'}, {}}));
  ASSERT_TRUE(present);
  ASSERT_TRUE(present->state);
  EXPECT_EQ(present->state->size(), 2u);
  // Three zero lengths, twelve bytes in all. An empty state section counts as present with no
  // bytes, unlike the lone 'E', which reads as absent.
  auto twelve = read_fast_snapshot_body(body_of({{}, {}, {}}));
  ASSERT_TRUE(twelve);
  ASSERT_TRUE(twelve->state);
  EXPECT_TRUE(twelve->state->empty());

  struct Case {
    const char* name;
    Blob body;
    std::string message;
  };
  Blob trailing = body_of({{}, {}, {}});
  trailing.push_back(0);
  // Each body breaks at one length only: here 10 bytes are announced and 5 follow, next it is 9
  // against 1, and then 3 against none. The sections before the break are whole, so the message
  // shows which length was being read.
  Blob short_first = {10, 0, 0, 0, 1, 2, 3, 4, 5};
  Blob short_state = body_of({{1}});
  short_state.insert(short_state.end(), {9, 0, 0, 0, 1});
  Blob short_root = body_of({{1}, {2}});
  short_root.insert(short_root.end(), {3, 0, 0, 0});
  const std::vector<Case> cases = {
      {"trailing", trailing, "Decode error: (decode_snapshot: trailing bytes after snapshot)"},
      {"three bytes",
       {0, 0, 0},
       "Decode error: (decode_snapshot: unexpected end of snapshot bytes)"},
      {"oplog too long", short_first,
       "Decode error: (decode_snapshot: invalid oplog bytes length)"},
      {"state too long", short_state,
       "Decode error: (decode_snapshot: invalid state bytes length)"},
      {"root too long", short_root,
       "Decode error: (decode_snapshot: invalid shallow root bytes length)"},
  };
  for (const Case& c : cases) {
    auto read = read_fast_snapshot_body(c.body);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), c.message) << c.name;
  }
  // Written back, the sections give the same body.
  std::vector<std::uint8_t> written;
  write_fast_snapshot_body(*absent, written);
  EXPECT_EQ(written, body_of({{1, 2}, {'E'}, {}}));
}

TEST_F(SnapshotTest, ModesAndNonEmptyDocumentsAreRefused) {
  fill();
  const Blob blob = a.must_export(export_mode::Snapshot{});
  auto parsed = parse_export_header(blob);
  ASSERT_TRUE(parsed);
  TestDoc b;
  // The body is a valid snapshot, so the refusal can come from the mode alone.
  EXPECT_EQ(decode_snapshot(b, EncodeMode::FastUpdates, parsed->body, "").error().message(),
            "Decode error: (Invalid snapshot encoding mode: FastUpdates)");
  EXPECT_EQ(decode_snapshot(b, EncodeMode::OutdatedSnapshot, parsed->body, "").error(),
            VimoError(err::ImportUnsupportedEncodingMode{}));
  // Document creation from a snapshot takes modes 2 and 3 only.
  const Blob updates = a.must_export(export_mode::Updates{});
  EXPECT_EQ(check_snapshot_blob_mode(parse_export_header(updates)->mode).error().message(),
            "Decode error: (Invalid encode mode)");
  EXPECT_TRUE(check_snapshot_blob_mode(EncodeMode::FastSnapshot));
  EXPECT_TRUE(check_snapshot_blob_mode(EncodeMode::OutdatedSnapshot));
  // Into a document with history, this path refuses; the import entry merges instead.
  EXPECT_EQ(decode_snapshot(a, EncodeMode::FastSnapshot, parsed->body, "").error().message(),
            "Decode error: (decode_snapshot: cannot import snapshot into a non-empty doc)");
  EXPECT_TRUE(b.vv().empty());
}

TEST_F(SnapshotTest, FailedLoadLeavesTheDocumentEmptyForALaterImport) {
  fill();
  const Blob good = a.must_export(export_mode::Snapshot{});
  const std::uint32_t l1 = u32_at(good, 22);
  // A good op log with a state part that is not a store.
  Blob broken(good.begin(), good.begin() + 26 + l1);
  const std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int i = 0; i < 4; ++i) broken.push_back(static_cast<std::uint8_t>(junk.size() >> (8 * i)));
  broken.insert(broken.end(), junk.begin(), junk.end());
  broken.insert(broken.end(), {0, 0, 0, 0});
  // The body was altered, so the checksum is made to match again; with a stale one the import
  // could be refused before it reached the state part.
  testing::rewrite_checksum(broken);

  TestDoc b;
  auto failed = b.import_blob(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<err::DecodeError>()) << failed.error().message();
  // The op-log section was good, so this holds only if nothing of it stays behind after the state
  // part fails.
  EXPECT_TRUE(b.vv().empty());
  EXPECT_TRUE(b.frontiers().empty());
  EXPECT_TRUE(b.state_frontiers().empty());
  auto status = b.import_blob(good);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(b.value_of(kNotes), a.value_of(kNotes));
}

}  // namespace
}  // namespace vimo
