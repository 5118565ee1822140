// Packing changes into bundles at the plain-bundle limit, the bootstrap built from the local
// replicas and uploaded to the loopback test relay, and the two choices made over a pull: new
// deltas and the newest complete bootstrap.

#include "app/storage/sync/bundle_packing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sync_document.h"
#include "app/storage/sync/sync_fixtures.h"
#include "base/base64.h"
#include "records/sync/plain_bundle.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using domain::ChangeEncoding;
using domain::DocumentChange;
using domain::PlainBundle;
using domain::PresenceEncoding;
using records::BundleKind;
using records::StoredRelayBundle;
using tavlo::testing::RelayRoute;
using tavlo::testing::TestRelay;
using ::testing::ElementsAre;

// Sizes in these tests are measured against the encoding of a whole bundle, so the device id, the
// field names and the length headers count towards the limit as well as the change data.
constexpr std::size_t kLimit = records::kMaxPlainBundleBytes;
// The device id is part of the encoded bundle, so its length must match the id in the fixture
// bundles: change_of_bundle_size measures with the fixture, pack_sync_bundles packs with this id,
// and the inclusive-limit test expects both to give the same size.
const std::string kDevice(43, 'D');

std::size_t encoded_size(const PlainBundle& bundle) {
  return records::plain_bundle_to_msgpack(bundle).size();
}

// A change whose bundle, alone, is exactly `bytes` long.
DocumentChange change_of_bundle_size(std::size_t bytes, std::string_view path = "notes/a.md") {
  // The fixture's path grows the name; swap in the wanted path and make up the length in "vimo".
  DocumentChange change = sync_testing::plain_bundle_of_size(bytes).changes[0];
  // Measured with the fixture's own path, as the target size to restore once the path is swapped.
  const std::size_t before = encoded_size(sync_testing::plain_bundle(change.vimo, change.path));
  change.path = std::string(path);
  // The difference between the two encodings is what the new path saved or added, header included.
  // A path 5 bytes shorter makes the second encoding 5 bytes smaller, so "vimo" grows by 5. This
  // is exact only while the new length keeps the same MessagePack length header. Both reads of the
  // old "vimo" finish before assign replaces it.
  change.vimo.assign(change.vimo.size() + before -
                         encoded_size(sync_testing::plain_bundle(change.vimo, change.path)),
                     'A');
  return change;
}

// The encoding is set to snapshot here, but pack_sync_bundles writes the encoding it is asked for
// into the changes it returns.
DocumentChange small_change(std::string path, std::string vimo = "AQID") {
  return DocumentChange{std::move(path), ChangeEncoding::snapshot, PresenceEncoding::legacy,
                        std::move(vimo)};
}

std::vector<std::string> paths_of(const PlainBundle& bundle) {
  std::vector<std::string> out;
  for (const auto& change : bundle.changes) out.push_back(change.path);
  return out;
}

TEST(BundlePacking, EmptyListGivesNoBundles) {
  // No changes is a success with an empty list, neither an error nor one bundle without changes.
  const auto packed = pack_sync_bundles(kDevice, {}, ChangeEncoding::delta);
  ASSERT_TRUE(packed.has_value());
  EXPECT_TRUE(packed->empty());
}

TEST(BundlePacking, TheLimitIsTheWholeBundleInclusive) {
  // Checks the helper first: if its sizes were off, the cases below would test some length beside
  // the limit and prove nothing about the limit itself.
  ASSERT_EQ(encoded_size(sync_testing::plain_bundle(
                change_of_bundle_size(kLimit, "notes/x.md").vimo, "notes/x.md")),
            kLimit);

  const auto fits =
      pack_sync_bundles(kDevice, {change_of_bundle_size(kLimit)}, ChangeEncoding::delta);
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  ASSERT_EQ(fits->size(), 1u);
  // The size is taken again from the packed result, which carries kDevice and the requested
  // encoding, so it is the real output that sits exactly on the limit.
  EXPECT_EQ(encoded_size((*fits)[0]), kLimit);
  EXPECT_EQ((*fits)[0].device_id, kDevice);
  EXPECT_EQ((*fits)[0].protocol_version, 1);

  // One byte over, alone or after a change that fits.
  for (const bool after_small : {false, true}) {
    std::vector<DocumentChange> changes;
    if (after_small) changes.push_back(small_change("notes/small.md"));
    changes.push_back(change_of_bundle_size(kLimit + 1));
    // One change that cannot fit even a bundle of its own fails the whole call. With after_small
    // set, the small change would fit, yet no bundle is returned for it either.
    const auto over = pack_sync_bundles(kDevice, changes, ChangeEncoding::delta);
    ASSERT_FALSE(over.has_value()) << after_small;
    EXPECT_EQ(over.error().message, "A synchronized note exceeds the 360 KiB bundle limit");
  }
}

TEST(BundlePacking, FillsGreedilyInOrderWithTheRequestedEncoding) {
  // The first two come to about 350,000 bytes and share a bundle. The third would bring it to
  // about 450,000, past the limit, so it opens the second bundle.
  std::vector<DocumentChange> changes{change_of_bundle_size(200'000, "notes/one.md"),
                                      change_of_bundle_size(150'000, "notes/two.md"),
                                      change_of_bundle_size(100'000, "notes/three.md")};
  // Set to the encoding that is not requested, so the check for delta at the end can pass only if
  // packing overwrites it.
  for (auto& change : changes) change.encoding = ChangeEncoding::snapshot;
  const auto packed = pack_sync_bundles(kDevice, changes, ChangeEncoding::delta);
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  ASSERT_EQ(packed->size(), 2u);
  EXPECT_THAT(paths_of((*packed)[0]), ElementsAre("notes/one.md", "notes/two.md"));
  EXPECT_THAT(paths_of((*packed)[1]), ElementsAre("notes/three.md"));
  // Slightly under 350,000 because each change was sized with a bundle envelope of its own, while
  // two changes packed together share one.
  EXPECT_GT(encoded_size((*packed)[0]), 349'000u);
  for (const auto& bundle : *packed) {
    for (const auto& change : bundle.changes) EXPECT_EQ(change.encoding, ChangeEncoding::delta);
  }
}

// Sixteen changes need the longer array header (3 bytes instead of 1): a bundle that would fit
// with the short header but not with the long one is split.
TEST(BundlePacking, CountsTheArrayHeaderOfSixteenChanges) {
  struct Case {
    // Signed, since one case lies below the limit. Added to the unsigned kLimit, -1 wraps around
    // and still gives kLimit - 1.
    std::ptrdiff_t over_limit;
    std::size_t bundles;
  };
  // A packer that counted 1 header byte instead of 3 would be 2 bytes short. It would see limit +
  // 1 as limit - 1 and limit + 2 as the limit itself, and return one oversized bundle for both.
  // Those two cases must split; the first two must not.
  for (const Case c : {Case{-1, 1}, Case{0, 1}, Case{1, 2}, Case{2, 2}}) {
    std::vector<DocumentChange> changes;
    for (int i = 0; i < 15; ++i) changes.push_back(small_change("notes/s" + std::to_string(i)));
    // The sixteenth change, and the one that is resized. It starts at 100,000 characters so that
    // its own length header is already the widest in use here and growing it adds exactly one byte
    // per character.
    changes.push_back(small_change("notes/big.md", std::string(100'000, 'A')));
    PlainBundle whole = sync_testing::plain_bundle();
    whole.changes = changes;
    const std::size_t size = encoded_size(whole);
    // Adds to the last change what the whole bundle lacks to reach the wanted size, so the sum
    // lands on limit + over_limit.
    changes.back().vimo.resize(100'000 + kLimit + c.over_limit - size, 'A');
    whole.changes = changes;
    ASSERT_EQ(encoded_size(whole), kLimit + c.over_limit);

    // Snapshot is also what small_change sets, so the packed bundle encodes exactly as the one
    // measured above.
    const auto packed = pack_sync_bundles(kDevice, changes, ChangeEncoding::snapshot);
    ASSERT_TRUE(packed.has_value()) << packed.error().message;
    EXPECT_EQ(packed->size(), c.bundles) << c.over_limit;
    for (const auto& bundle : *packed) EXPECT_LE(encoded_size(bundle), kLimit);
  }
}

// Many changes of mixed sizes: every bundle within the limit by its real encoding, none could
// have taken the next bundle's first change, and the changes keep their order.
TEST(BundlePacking, EveryBundleIsFullAndWithinTheLimit) {
  // A fixed seed, and plain remainders instead of a library distribution, give the same lengths on
  // every run and platform.
  std::mt19937 random(7);
  std::vector<DocumentChange> changes;
  for (int i = 0; i < 300; ++i) {
    // About a third of the changes are large, averaging 30,000 bytes, so the 300 come to roughly
    // 3,000,000 bytes and need more than eight bundles. A length of 0 can occur and must pack too.
    const std::size_t length = random() % 3 == 0 ? random() % 60'000 : random() % 300;
    changes.push_back(
        small_change("notes/n" + std::to_string(i) + ".md", std::string(length, 'A')));
  }
  const auto packed = pack_sync_bundles(kDevice, changes, ChangeEncoding::delta);
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  ASSERT_GT(packed->size(), 5u);
  std::vector<std::string> order;
  for (std::size_t i = 0; i < packed->size(); ++i) {
    const PlainBundle& bundle = (*packed)[i];
    EXPECT_LE(encoded_size(bundle), kLimit);
    // The last bundle is exempt: nothing follows it, so it may be far from full.
    if (i + 1 < packed->size()) {
      PlainBundle grown = bundle;
      grown.changes.push_back((*packed)[i + 1].changes.front());
      EXPECT_GT(encoded_size(grown), kLimit) << i;
    }
    for (const auto& path : paths_of(bundle)) order.push_back(path);
  }
  // Equal counts rule out a lost or doubled change and keep the index loop below in range.
  ASSERT_EQ(order.size(), changes.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], changes[i].path);
}

// ---- choosing among pulled bundles ----

StoredRelayBundle delta_at(std::uint64_t cursor) {
  // The kind is left at its default, which selection takes for a delta; part() starts from this
  // value and overrides the kind.
  StoredRelayBundle stored;
  stored.cursor = cursor;
  stored.bundle.bundle_id = "delta-" + std::to_string(cursor);
  return stored;
}

StoredRelayBundle part(std::uint64_t cursor, std::string id, std::optional<std::uint32_t> index,
                       std::uint32_t total, std::uint64_t base = 5) {
  StoredRelayBundle stored = delta_at(cursor);
  // Must come before the id is moved from below. The cursor in the name keeps bundle ids distinct
  // even when two parts claim the same index.
  stored.bundle.bundle_id = id + "-" + std::to_string(cursor);
  stored.bundle.kind = BundleKind::bootstrap;
  stored.bundle.bootstrap_id = std::move(id);
  stored.bundle.bootstrap_base_cursor = base;
  stored.bundle.part_index = index;
  stored.bundle.part_total = total;
  return stored;
}

std::vector<std::uint64_t> cursors(const std::vector<StoredRelayBundle>& bundles) {
  std::vector<std::uint64_t> out;
  for (const auto& bundle : bundles) out.push_back(bundle.cursor);
  return out;
}

TEST(BundleSelection, DeltasAfterTheLocalCursorOnly) {
  // The local cursor itself is excluded: with 10, the deltas at 9 and 10 drop out. The bootstrap
  // part at 13 is newer but is no delta, so it drops out too.
  const std::vector<StoredRelayBundle> pulled{delta_at(9), delta_at(12), part(13, "b", 0, 1),
                                              delta_at(10), delta_at(11)};
  // In the relay's order, whatever order the page listed them in; a bundle listed twice once.
  EXPECT_THAT(cursors(select_new_delta_bundles(pulled, 10)), ElementsAre(11, 12));
  const std::vector<StoredRelayBundle> doubled{delta_at(12), delta_at(11), delta_at(12)};
  EXPECT_THAT(cursors(select_new_delta_bundles(doubled, 10)), ElementsAre(11, 12));
  EXPECT_TRUE(select_new_delta_bundles({}, 0).empty());
}

TEST(BundleSelection, NewestCompleteBootstrapWins) {
  struct Case {
    const char* name;
    std::vector<StoredRelayBundle> pulled;
    std::vector<std::uint64_t> chosen;  // empty: none is complete
  };
  // A bootstrap is complete when each index below its total occurs exactly once under one id and
  // base cursor. The newest is judged by its last stored part: in the interleaved case A ends at
  // cursor 4 and B at 3, so A wins although B began later. Parts come back by index: cursors 1, 2,
  // 3 holding indexes 2, 0, 1 give 2, 3, 1.
  const std::vector<Case> cases{
      {"the later of two complete",
       {part(1, "A", 0, 2), part(2, "A", 1, 2), part(3, "B", 0, 1)},
       {3}},
      {"interleaved: the one whose last part is stored last",
       {part(1, "A", 0, 2), part(2, "B", 0, 2), part(3, "B", 1, 2), part(4, "A", 1, 2)},
       {1, 4}},
      {"parts out of order come back by index",
       {part(1, "A", 2, 3), part(2, "A", 0, 3), part(3, "A", 1, 3)},
       {2, 3, 1}},
      {"a newer one missing part 1 of 3 is skipped",
       {part(1, "A", 0, 1), part(2, "B", 0, 3), part(3, "B", 2, 3)},
       {1}},
      {"two parts claiming index 0",
       {part(1, "A", 0, 2), part(2, "A", 0, 2), part(3, "A", 1, 2)},
       {}},
      {"a part repeated", {part(1, "A", 0, 2), part(2, "A", 1, 2), part(3, "A", 1, 2)}, {}},
      {"a part with another base cursor does not count",
       {part(1, "A", 0, 2, 7), part(2, "A", 1, 2)},
       {}},
      {"a part without an index", {part(1, "A", std::nullopt, 2), part(2, "A", 1, 2)}, {}},
      {"deltas only", {delta_at(1), delta_at(2)}, {}},
      {"nothing pulled", {}, {}},
  };
  for (const Case& c : cases) {
    const auto chosen = select_complete_bootstrap(c.pulled);
    if (c.chosen.empty()) {
      ASSERT_FALSE(chosen.has_value()) << c.name;
      EXPECT_EQ(chosen.error().message,
                "No complete bootstrap is available; create a fresh pairing code on an existing "
                "device");
      // There is no value to look at after a refusal, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(chosen.has_value()) << c.name;
    EXPECT_EQ(cursors(chosen->parts), c.chosen) << c.name;
    // 5 is the default base of part(), and every case with a complete bootstrap uses it.
    EXPECT_EQ(chosen->base_cursor, 5u) << c.name;
  }
}

// ---- the bootstrap ----

std::string note_markdown(std::string_view id, std::string_view body) {
  // The update time is fixed, so the same call yields both the text stored and the text expected
  // later.
  return "---\nid: " + std::string(id) + "\nupdated_at: 2024-01-01T00:00:00Z\n---\n" +
         std::string(body);
}

struct BootstrapFixture : ::testing::Test {
  tavlo::testing::TempDir app{"tavlo-bootstrap"};
  TestRelay relay;
  // Must be declared after the relay: members are initialized in declaration order, and this one
  // needs the relay's address.
  records::SyncConfig config = sync_testing::known_config(relay.url());

  void SetUp() override {
    // The Garden is created on the relay before a test uploads to it. A fatal failure here keeps
    // the test body from running.
    ASSERT_TRUE(create_relay_garden(config.relay_url, config.garden_id, config.capability,
                                    "test-create-token"));
  }

  void put_replica(std::string_view path, std::string_view body) {
    // A failed assertion ends only this helper; the calling test is marked as failed but carries
    // on.
    ASSERT_TRUE(update_note_replica(app.path(), path, note_markdown("id", body),
                                    domain::SyncPresenceState::present, {}));
  }

  // The plain content of every stored bundle, in relay order.
  std::vector<PlainBundle> opened(const std::vector<StoredRelayBundle>& stored) {
    std::vector<PlainBundle> out;
    for (const auto& bundle : stored) out.push_back(*open_relay_bundle(config, bundle.bundle));
    return out;
  }
};

TEST_F(BootstrapFixture, ThreeSmallNotesMakeOnePartAndSetTheRelayCopies) {
  // Given out of sorted order on purpose, so that the order found in the bundle must come from the
  // catalog and not from the order of saving.
  for (const char* path : {"notes/a.md", "notes/b.md", "daily/2024-05-01.md"}) {
    put_replica(path, std::string("Body of ") + path + "\n");
  }
  ASSERT_TRUE(build_bootstrap_bundles(app.path(), config, 42));

  const auto stored = relay.stored(config.garden_id);
  ASSERT_EQ(stored.size(), 1u);
  const records::RelayBundle& bundle = stored[0].bundle;
  EXPECT_EQ(bundle.kind, BundleKind::bootstrap);
  EXPECT_EQ(bundle.part_index, 0u);
  EXPECT_EQ(bundle.part_total, 1u);
  EXPECT_EQ(bundle.bootstrap_base_cursor, 42u);
  ASSERT_TRUE(bundle.bootstrap_id.has_value());
  EXPECT_TRUE(is_lower_hyphenated_uuid_text(*bundle.bootstrap_id));

  const PlainBundle plain = opened(stored)[0];
  EXPECT_EQ(plain.device_id, config.device_id);
  // Catalog order, which is sorted by bytes.
  EXPECT_THAT(paths_of(plain), ElementsAre("daily/2024-05-01.md", "notes/a.md", "notes/b.md"));
  for (const DocumentChange& change : plain.changes) {
    EXPECT_EQ(change.encoding, ChangeEncoding::snapshot);
    EXPECT_EQ(change.presence_encoding, PresenceEncoding::register_entry);
    // Kept in a named string because the span below only points into it.
    const std::string bytes = *base64url_decode(change.vimo);
    auto doc = vimo::vimo_from_snapshot(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(doc.has_value()) << change.path;
    EXPECT_EQ(*read_sync_markdown(*doc), note_markdown("id", "Body of " + change.path + "\n"));
    EXPECT_EQ(*read_sync_presence(*doc, PresenceEncoding::register_entry),
              domain::SyncPresenceState::present);

    // Loading has two layers: the outer one tells whether reading worked, the inner one whether a
    // replica exists. Equal version vectors mean the relay copy records the same operations as the
    // local replica.
    auto local = **load_sync_replica(app.path(), change.path, ReplicaCopy::local);
    auto copy = load_sync_replica(app.path(), change.path, ReplicaCopy::relay);
    ASSERT_TRUE(copy.has_value() && copy->has_value()) << change.path;
    EXPECT_EQ(vimo::oplog_vv(**copy), vimo::oplog_vv(local)) << change.path;
  }
}

// Notes of random text (which does not compress) too big to share a part: every part is uploaded
// under one id, and the pulled parts are the complete bootstrap that selection picks.
TEST_F(BootstrapFixture, LargeNotesSpreadOverPartsThatSelectionFinds) {
  std::mt19937 random(3);
  std::string body;
  for (int n = 0; n < 3; ++n) {
    body.clear();
    // 150,000 random letters become at least 200,000 characters in base64. One note fits a part,
    // but two would need 400,000, over the 360 KiB limit, so three notes make three parts.
    for (int i = 0; i < 150'000; ++i) body += static_cast<char>('a' + random() % 26);
    put_replica("notes/n" + std::to_string(n) + ".md", body);
  }
  ASSERT_TRUE(build_bootstrap_bundles(app.path(), config, 7));

  const auto stored = relay.stored(config.garden_id);
  ASSERT_EQ(stored.size(), 3u);
  for (std::uint32_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].bundle.part_index, i);
    EXPECT_EQ(stored[i].bundle.part_total, 3u);
    EXPECT_EQ(stored[i].bundle.bootstrap_id, stored[0].bundle.bootstrap_id);
  }
  const auto chosen = select_complete_bootstrap(stored);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
  // The relay lists the parts in upload order, which is index order, so the selection equals the
  // stored list without sorting.
  EXPECT_EQ(chosen->parts, stored);
  EXPECT_EQ(chosen->base_cursor, 7u);
}

TEST_F(BootstrapFixture, RefusalsLeaveTheRelayCopiesAlone) {
  // Nothing saved yet.
  auto built = build_bootstrap_bundles(app.path(), config, 0);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "A sync Garden needs at least one saved note before pairing");

  // A listed path without its replica.
  put_replica("notes/a.md", "A\n");
  const std::vector<std::string> listed{"notes/a.md", "notes/gone.md"};
  // Replaces the catalog, so it now names a path for which no replica was ever saved.
  ASSERT_TRUE(write_replica_paths(app.path(), listed));
  built = build_bootstrap_bundles(app.path(), config, 0);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "Missing sync replica for notes/gone.md");

  // The relay refuses the part.
  ASSERT_TRUE(write_replica_paths(app.path(), std::vector<std::string>{"notes/a.md"}));
  // The catalog is back to the one path that has a replica, so the build gets past both earlier
  // refusals and fails only at the upload.
  relay.answer_with(RelayRoute::upload, 503, "busy");
  built = build_bootstrap_bundles(app.path(), config, 0);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "Sync relay returned 503 Service Unavailable: busy");

  EXPECT_TRUE(relay.stored(config.garden_id).empty());
  // Checked once, after all three attempts. As the last one got as far as the upload, a missing
  // directory shows that relay copies are not written before the relay accepts the part.
  EXPECT_FALSE(fs::exists(app / "sync/relay"));
}

}  // namespace
}  // namespace tavlo::app
