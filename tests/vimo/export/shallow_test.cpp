/*
 * Exports shallow, state-only and older-version snapshots from a document with a known edit
 * history, then checks them in two ways. It takes a blob apart into its op-log, state and
 * shallow-root sections, and it imports the blob into a fresh document and compares values and
 * versions. An export may move the source document to another version for a while, so the tests
 * also check that it ends where it began, attached or detached. Expected values at an older
 * version come from a reference document that replays the same first edits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export_fixture.h"
#include "vimo/export/export_support.h"
#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {
namespace {

using testing::Blob;
using testing::TestDoc;

using testing::kNotes;

// Owned copies of the three sections of a snapshot body, so they can be compared after the source
// blob is gone.
struct Sections {
  Blob oplog;
  Blob state;
  Blob root;
};

// Splits a sound snapshot blob into its sections. An absent state part is returned as the single
// byte 'E', which lets a test compare it like any other section.
Sections sections_of(const Blob& blob) {
  auto parsed = parse_export_header(blob);
  EXPECT_TRUE(parsed);
  auto read = read_fast_snapshot_body(parsed->body);
  EXPECT_TRUE(read);
  const auto copy = [](const Bytes& b) { return Blob(b.span().begin(), b.span().end()); };
  return {copy(read->oplog), read->state ? copy(*read->state) : Blob{'E'},
          copy(read->shallow_root)};
}

// Reads the version stored under the key "fr" in the root section's table. Gives nullopt when the
// key is missing; a value that is present must decode.
std::optional<Frontiers> root_frontiers(const Blob& root) {
  MemKvStore kv;
  EXPECT_TRUE(kv.import_all(root));
  auto fr = kv.get(std::vector<std::uint8_t>{'f', 'r'});
  if (!fr) return std::nullopt;
  return *Frontiers::decode(fr->span());
}

class ShallowTest : public ::testing::Test {
 protected:
  TestDoc a{1};
  // Must stay declared after `a`, since members are initialised in order and this one calls `a`.
  ContainerIdx notes = a.root("notes", ContainerType::map());

  // Makes `n` edits, one op each, and returns their ids so that a test can name a version as
  // `ids[i]`. Edit i writes the value i to key "k" plus i % 7, so later edits overwrite earlier
  // ones: after ten edits k0 holds 7, k2 holds 9 and k3 still holds 3.
  std::vector<ID> edits(int n, PeerID peer = 1) {
    std::vector<ID> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(a.set(peer, notes, "k" + std::to_string(i % 7), VimoValue::from_i64(i)));
    }
    return ids;
  }
};

TEST_F(ShallowTest, TenEditsGiveNoStatePartAndARootAtTheLastEdit) {
  const std::vector<ID> ids = edits(10);
  // The start is the latest version, so no op follows it. The root state is already the latest
  // state, and a separate state part is not needed.
  const Blob blob = a.must_export(export_mode::ShallowSnapshot{a.frontiers()});
  const Sections s = sections_of(blob);
  EXPECT_EQ(s.state, Blob{'E'});
  EXPECT_EQ(root_frontiers(s.root), Frontiers(ids.back()));
  EXPECT_EQ(a.checkouts, 2);  // to the start and back
  EXPECT_FALSE(a.is_detached());
  EXPECT_EQ(a.state_frontiers(), a.frontiers());

  TestDoc b{4};
  auto status = b.import_blob(blob);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(b.value_of(kNotes), a.value_of(kNotes));
  EXPECT_EQ(b.vv(), a.vv());
  EXPECT_FALSE(b.is_detached());
  {
    // The inner block lets go of the op-log before `b` is used again below.
    auto oplog = b.oplog().lock();
    EXPECT_EQ(oplog->dag().shallow_since_frontiers(), Frontiers(ids.back()));
  }
  ASSERT_TRUE(b.shallow_root_store());

  // Its own full snapshot is a shallow snapshot with the same start, reusing the root bytes.
  const int before = b.checkouts;
  const Sections again = sections_of(b.must_export(export_mode::Snapshot{}));
  EXPECT_EQ(again.root, s.root);
  EXPECT_EQ(b.checkouts, before);
  TestDoc c{5};
  ASSERT_TRUE(c.import_blob(b.must_export(export_mode::Snapshot{})));
  EXPECT_EQ(c.value_of(kNotes), a.value_of(kNotes));

  // Later edits travel on as updates.
  const VersionVector seen = b.vv();
  a.set(2, notes, "after", VimoValue::from_i64(1));
  // `seen` was taken before the new edit, so the update needs to carry only what `b` lacks. That
  // edit is by peer 2, which `b` has not met before.
  ASSERT_TRUE(b.import_blob(a.must_export(export_mode::Updates{seen})));
  EXPECT_EQ(b.value_of(kNotes), a.value_of(kNotes));
}

TEST_F(ShallowTest, ManyOpsAfterTheStartCarryTheLatestStateAsADelta) {
  const std::vector<ID> ids = edits(300);
  // Starting at edit 10 leaves 289 of the 300 edits after the start. Here the blob carries the
  // latest state as well as the root, unlike the test above.
  const Blob blob = a.must_export(export_mode::ShallowSnapshot{Frontiers(ids[10])});
  const Sections s = sections_of(blob);
  EXPECT_NE(s.state, Blob{'E'});
  EXPECT_EQ(root_frontiers(s.root), Frontiers(ids[10]));
  TestDoc b{4};
  auto status = b.import_blob(blob);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(b.value_of(kNotes), a.value_of(kNotes));
  EXPECT_EQ(b.vv(), a.vv());
  EXPECT_EQ(b.checkouts, 0);  // the state part is loaded, nothing replayed
  // History before the start is gone; the start's own op is kept.
  auto oplog = b.oplog().lock();
  // The start version counts the ops that were dropped: 10 means counters 0-9 of peer 1 are gone
  // and 10 is the first one kept. The two lookups below check both sides of that edge.
  EXPECT_EQ(oplog->change_store().start_vv().get(1), 10);
  EXPECT_FALSE(oplog->change_store().get_op_with_id(ID{1, 9}));
  EXPECT_TRUE(oplog->change_store().get_op_with_id(ID{1, 10}));
}

TEST_F(ShallowTest, DetachedDocumentStaysDetachedWhereItWas) {
  const std::vector<ID> ids = edits(5);
  // Puts the state at the third edit while the history holds five, then marks the document
  // detached. The export below asks for yet another version, so it must return to this one and not
  // to the latest.
  ASSERT_TRUE(a.checkout_without_emitting(Frontiers(ids[2]), false, false));
  a.set_detached(true);
  const Blob blob = a.must_export(export_mode::ShallowSnapshot{Frontiers(ids[4])});
  EXPECT_TRUE(a.is_detached());
  EXPECT_EQ(a.state_frontiers(), Frontiers(ids[2]));
  TestDoc b;
  ASSERT_TRUE(b.import_blob(blob));
  // The blob holds the whole history up to the fifth edit; where the source's state stood does not
  // limit what is exported.
  EXPECT_EQ(b.vv(), a.vv());
}

TEST_F(ShallowTest, UnknownOrTrimmedFrontiersAreRefused) {
  // Uses counters 0, 1 and 2 of peer 1, so counter 3 in the cases below is the first one that does
  // not exist.
  edits(3);
  const std::vector<std::pair<const char*, Frontiers>> cases = {
      {"negative counter", Frontiers(ID{1, -1})},
      {"unknown peer", Frontiers(ID{77, 0})},
      {"past the end", Frontiers(ID{1, 3})},
  };
  for (const auto& [name, frontiers] : cases) {
    // All three modes that take frontiers must refuse with the same message, which names the
    // frontiers asked for.
    for (const ExportMode& mode : {ExportMode(export_mode::ShallowSnapshot{frontiers}),
                                   ExportMode(export_mode::StateOnly{frontiers}),
                                   ExportMode(export_mode::SnapshotAt{frontiers})}) {
      auto blob = a.export_blob(mode);
      ASSERT_FALSE(blob) << name;
      EXPECT_EQ(blob.error().message(),
                "The frontiers are not found in this doc: " + frontiers.debug_string())
          << name;
    }
  }
  // Empty frontiers pass on a full history, fail on a shallow one.
  EXPECT_TRUE(a.export_blob(export_mode::SnapshotAt{Frontiers()}));
  TestDoc b;
  ASSERT_TRUE(b.import_blob(a.must_export(export_mode::ShallowSnapshot{a.frontiers()})));
  // Empty frontiers given explicitly mean the very beginning, which a shallow document no longer
  // has. This differs from leaving them out, which means the latest version.
  auto refused = b.export_blob(export_mode::StateOnly{Frontiers()});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get_if<encode_err::FrontiersNotFound>());
}

TEST_F(ShallowTest, SnapshotAtAnOlderVersion) {
  const std::vector<ID> ids = edits(6);
  ContainerIdx later = a.root("later", ContainerType::counter());
  // This edit comes after the version exported below, so neither its peer nor its value may show
  // up in the result.
  a.increment(2, later, 3);
  const Blob blob = a.must_export(export_mode::SnapshotAt{Frontiers(ids[3])});
  EXPECT_FALSE(a.is_detached());
  EXPECT_EQ(a.state_frontiers(), a.frontiers());
  const Sections s = sections_of(blob);
  // An empty root section marks a snapshot with full history, as opposed to a shallow one.
  EXPECT_TRUE(s.root.empty());

  TestDoc b;
  ASSERT_TRUE(b.import_blob(blob));
  EXPECT_EQ(b.frontiers(), Frontiers(ids[3]));
  VersionVector expected;
  // The fourth edit has counter 3, and a version vector stores the next counter, so the entry for
  // peer 1 is 4.
  expected.insert(1, 4);
  EXPECT_EQ(b.vv(), expected);
  TestDoc reference;
  ContainerIdx ref_notes = reference.root("notes", ContainerType::map());
  for (int i = 0; i < 4; ++i) {
    reference.set(1, ref_notes, "k" + std::to_string(i % 7), VimoValue::from_i64(i));
  }
  EXPECT_EQ(b.value_of(kNotes), reference.value_of(kNotes));
  // The export's fork already knows the later root, so the snapshot may carry it empty.
  const VimoValue deep = b.deep_value();
  ASSERT_NE(deep.as_map(), nullptr);
  // Works on a copy, so that the extra root can be removed before the comparison. If that root is
  // present, it must hold 0 and not the 3 that was added later.
  VimoMap roots = *deep.as_map();
  if (const auto later_root = roots.find("later"); later_root != roots.end()) {
    EXPECT_EQ(later_root->second, VimoValue::from_double(0));
    roots.erase(later_root);
  }
  EXPECT_EQ(VimoValue::map(std::move(roots)), reference.deep_value());

  // A document loaded from a shallow snapshot refuses.
  TestDoc shallow;
  auto loaded = shallow.import_blob(a.must_export(export_mode::ShallowSnapshot{a.frontiers()}));
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto refused = shallow.export_blob(export_mode::SnapshotAt{shallow.frontiers()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Export failed: Not implemented: fork_at on shallow docs");
}

TEST_F(ShallowTest, StateOnlySnapshotHoldsTheStateAtTheVersion) {
  const std::vector<ID> ids = edits(8);
  const Frontiers at = Frontiers(ids[5]);
  const Blob blob = a.must_export(export_mode::StateOnly{at});
  const Sections s = sections_of(blob);
  // Both parts are present here: a state section and a root section with its own version.
  EXPECT_NE(s.state, Blob{'E'});
  EXPECT_TRUE(root_frontiers(s.root).has_value());
  EXPECT_EQ(a.state_frontiers(), a.frontiers());

  TestDoc b;
  ASSERT_TRUE(b.import_blob(blob));
  EXPECT_EQ(b.frontiers(), at);  // nothing after the version
  TestDoc reference;
  ContainerIdx ref_notes = reference.root("notes", ContainerType::map());
  // Six rounds replay edits 0-5, matching `ids[5]` as the last edit included.
  for (int i = 0; i < 6; ++i) {
    reference.set(1, ref_notes, "k" + std::to_string(i % 7), VimoValue::from_i64(i));
  }
  EXPECT_EQ(b.value_of(kNotes), reference.value_of(kNotes));

  // Without frontiers: the latest version.
  TestDoc c;
  // With no frontiers given, the export falls back to the latest version, so the result matches
  // `a` as it stands after all eight edits.
  ASSERT_TRUE(c.import_blob(a.must_export(export_mode::StateOnly{})));
  EXPECT_EQ(c.value_of(kNotes), a.value_of(kNotes));
  EXPECT_EQ(c.frontiers(), a.frontiers());
}

}  // namespace
}  // namespace vimo
