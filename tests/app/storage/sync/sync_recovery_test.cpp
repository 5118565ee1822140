// What never stops a device's sync for good: a pulled bundle that does not open (damaged on the
// relay, stored again under another id, sealed for another Garden) is passed over and noted, and
// a note too large for one bundle is left out and named while every other note goes, until it is
// trimmed or trashed. Also the pull that applies page by page, holding one page at a time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/storage/sync/bundle_packing.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sealed_bundle.h"
#include "app/storage/sync/sync_creator.h"
#include "app/storage/sync/sync_exchange.h"
#include "app/storage/sync/sync_fixtures.h"
#include "app/storage/sync/sync_outbox.h"
#include "app/storage/sync/sync_web_rules.h"
#include "records/sync/plain_bundle.h"
#include "records/sync/sync_config.h"
#include "support/temp_garden.h"
#include "support/test_relay.h"

namespace tavlo::app {
namespace {

using records::SyncRunResult;
using sync_testing::synced_note;
using tavlo::testing::TestRelay;
using ::testing::ElementsAre;

constexpr std::string_view kOversized = "A synchronized note exceeds the 360 KiB bundle limit";

// One device of a Garden: its own stores and Garden, a device id of its own.
struct Device {
  Device(const std::string& relay_url, char id) : config(sync_testing::known_config(relay_url)) {
    config.device_id = std::string(43, id);
  }
  tavlo::testing::TempGarden garden{"tavlo-recovery"};
  records::SyncConfig config;
};

// A body of about `bytes` bytes of words that no compression of a snapshot makes much smaller.
std::string large_body(std::size_t bytes) {
  std::mt19937 random(7);
  std::string body;
  while (body.size() < bytes) {
    for (int word = 0; word < 10; ++word) {
      for (std::size_t letters = 3 + random() % 6; letters > 0; --letters) {
        body += static_cast<char>('a' + random() % 26);
      }
      body += ' ';
    }
    body.back() = '\n';
  }
  return body;
}

// The note `id` moved to the Trash, as trashing leaves it.
void put_in_trash(const tavlo::testing::TempGarden& garden, std::string_view id) {
  const std::string entry = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e99";
  garden.put("trash/" + entry + "/entry.yaml",
             "id: " + entry + "\nnoteId: " + std::string(id) +
                 "\ntitle: gone\nkind: note\ntrashedAt: '2024-01-02T00:00:00Z'\n");
  garden.put("trash/" + entry + "/" + std::string(id) + ".md",
             garden.get("notes/" + std::string(id) + ".md"));
  std::filesystem::remove(garden.dir() / "notes" / (std::string(id) + ".md"));
}

std::vector<records::LeftOutSyncNote> left_out(const Device& device) {
  return device.config.left_out_notes.value_or(std::vector<records::LeftOutSyncNote>{});
}

struct SyncRecovery : ::testing::Test {
  TestRelay relay;
  Device a{relay.url(), 'D'};
  Device b{relay.url(), 'E'};
  SyncExchangeOptions options = [] {
    SyncExchangeOptions made;
    made.apply = {sync_testing::web_rules(), {}, [] { return std::int64_t{1'750'000'000'000}; }};
    made.relay.timeout = std::chrono::milliseconds(5'000);
    return made;
  }();

  void SetUp() override {
    ASSERT_TRUE(create_relay_garden(a.config.relay_url, a.config.garden_id, a.config.capability,
                                    "test-create-token"));
  }
  SyncRunResult exchanged(Device& device) {
    auto result =
        sync_garden_exchange(device.garden.app(), device.garden.root(), device.config, options);
    EXPECT_TRUE(result) << result.error().message;
    return result.value_or(SyncRunResult{999, 999, 999, std::nullopt});
  }
  std::uint64_t last_cursor() const { return relay.stored(a.config.garden_id).back().cursor; }
};

// Each way a stored bundle can fail to open: the exchange passes over it, applies the bundles
// before and after it, moves its cursor past it and notes it; the next exchange does not meet it
// again.
struct DamageCase {
  const char* name;
  // Damages the relay's store (the bundle at `cursor` is a delta of `b` that `a` has not pulled)
  // and answers the id of the bundle that will be passed over.
  std::function<std::string(SyncRecovery&, std::uint64_t cursor)> damage;
  const char* reason;
};

TEST_F(SyncRecovery, ABundleThatDoesNotOpenIsPassedOverAndTheOthersApply) {
  const std::vector<DamageCase> cases = {
      {"bit flipped in storage",
       [](SyncRecovery& t, std::uint64_t cursor) {
         EXPECT_TRUE(t.relay.corrupt_bundle(t.a.config.garden_id, cursor));
         return t.relay.stored(t.a.config.garden_id)[cursor - 1].bundle.bundle_id;
       },
       "Sync bundle authentication failed"},
      {"stored again under another id",
       [](SyncRecovery& t, std::uint64_t cursor) {
         EXPECT_TRUE(t.relay.duplicate_bundle(t.a.config.garden_id, cursor));
         return t.relay.stored(t.a.config.garden_id).back().bundle.bundle_id;
       },
       "Sync bundle authentication failed"},
      {"sealed for another Garden",
       [](SyncRecovery& t, std::uint64_t) {
         records::SyncConfig foreign = t.a.config;
         foreign.garden_id = std::string(43, 'F');
         auto sealed = seal_relay_bundle(foreign, records::BundleKind::delta, {},
                                         sync_testing::plain_bundle());
         t.relay.inject_bundle(t.a.config.garden_id, *sealed);
         return sealed->bundle_id;
       },
       "Sync bundle authentication failed"},
      {"checksum does not match",
       [](SyncRecovery& t, std::uint64_t) {
         auto sealed = seal_relay_bundle(t.a.config, records::BundleKind::delta, {},
                                         sync_testing::plain_bundle());
         sealed->checksum = std::string(64, '0');
         t.relay.inject_bundle(t.a.config.garden_id, *sealed);
         return sealed->bundle_id;
       },
       "Sync bundle checksum mismatch"},
      {"content breaks the bundle rules",
       [](SyncRecovery& t, std::uint64_t) {
         // Sealing checks the rules; a sender that does not is made by hand.
         const domain::PlainBundle plain = sync_testing::plain_bundle("AQID", "elsewhere/x.md");
         const auto bytes = records::plain_bundle_to_msgpack(plain);
         const records::RelayBundle sealed = sync_testing::seal_raw(
             t.a.config, gzip_for_sealing(std::string_view(
                             reinterpret_cast<const char*>(bytes.data()), bytes.size())));
         t.relay.inject_bundle(t.a.config.garden_id, sealed);
         return sealed.bundle_id;
       },
       "Sync bundles may contain only note and daily Markdown paths"},
  };
  std::uint64_t skipped = 0;
  int round = 0;
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before_id = "before" + std::to_string(round);
    const std::string after_id = "after" + std::to_string(round++);
    b.garden.put("notes/" + before_id + ".md", synced_note(before_id, "Before.\n"));
    exchanged(b);
    const std::string id = c.damage(*this, last_cursor());
    b.garden.put("notes/" + after_id + ".md", synced_note(after_id, "After.\n"));
    exchanged(b);

    exchanged(a);
    ++skipped;
    EXPECT_EQ(a.config.skipped_bundles, std::optional<std::uint64_t>(skipped));
    ASSERT_TRUE(a.config.last_skipped_bundle.has_value());
    EXPECT_EQ(a.config.last_skipped_bundle->bundle_id, id);
    EXPECT_EQ(a.config.last_skipped_bundle->reason, c.reason);
    EXPECT_EQ(a.config.cursor, last_cursor());
    EXPECT_EQ(a.garden.get("notes/" + after_id + ".md"), b.garden.get("notes/" + after_id + ".md"));
    // A damaged bundle of `b`'s own (the flipped one) held `before`: it came with no other.
    if (std::string(c.name) != "bit flipped in storage") {
      EXPECT_EQ(a.garden.get("notes/" + before_id + ".md"),
                b.garden.get("notes/" + before_id + ".md"));
    }

    // `b` meets the same bundle on its next exchange, and neither device meets it again.
    exchanged(b);
    exchanged(a);
    EXPECT_EQ(a.config.skipped_bundles, std::optional<std::uint64_t>(skipped));
  }
  const records::SyncStatus status = records::sync_status_of(&a.config);
  EXPECT_EQ(status.skipped_bundles, std::optional<std::uint64_t>(skipped));
  EXPECT_EQ(status.last_skipped_bundle, a.config.last_skipped_bundle);
  EXPECT_THAT(records::sync_status_to_json(status),
              ::testing::HasSubstr("\"lastSkippedBundle\":{\"bundleId\":"));
}

TEST_F(SyncRecovery, ANoteTooLargeForABundleIsLeftOutUntilItIsTrimmedOrTrashed) {
  a.garden.put("notes/small.md", synced_note("small", "Small.\n"));
  exchanged(a);
  exchanged(b);

  // A note too large for one bundle: the others still go, and it is named.
  a.garden.put("notes/large.md", synced_note("large", large_body(600 * 1024)));
  a.garden.put("notes/small.md", synced_note("small", "Small, edited.\n"));
  exchanged(a);
  EXPECT_THAT(left_out(a),
              ElementsAre(records::LeftOutSyncNote{"notes/large.md", std::string(kOversized)}));
  exchanged(b);
  EXPECT_EQ(b.garden.get("notes/small.md"), a.garden.get("notes/small.md"));
  EXPECT_FALSE(b.garden.has("notes/large.md"));
  EXPECT_TRUE(sync_outbox_is_empty(a.garden.app()).value_or(false));

  // Trimmed under the limit: its history cannot be carried, so it starts afresh from its text.
  const std::string trimmed = synced_note("large", large_body(20 * 1024));
  a.garden.put("notes/large.md", trimmed);
  exchanged(a);
  EXPECT_FALSE(a.config.left_out_notes.has_value()) << ::testing::PrintToString(left_out(a));
  exchanged(b);
  EXPECT_EQ(b.garden.get("notes/large.md"), trimmed);

  // Grown again, then trashed: the deletion goes.
  a.garden.put("notes/large.md", synced_note("large", large_body(700 * 1024)));
  exchanged(a);
  ASSERT_EQ(left_out(a).size(), 1u);
  put_in_trash(a.garden, "large");
  exchanged(a);
  EXPECT_FALSE(a.config.left_out_notes.has_value());
  exchanged(b);
  EXPECT_FALSE(b.garden.has("notes/large.md"));

  // The two devices still edit the other notes together.
  b.garden.put("notes/small.md", synced_note("small", "Small, from b.\n"));
  exchanged(b);
  exchanged(a);
  EXPECT_EQ(a.garden.get("notes/small.md"), b.garden.get("notes/small.md"));
}

TEST_F(SyncRecovery, ALargeNoteIsLeftOutOfABootstrapThatStillPairs) {
  sync_testing::SyncCreator creator(relay.url());
  ASSERT_TRUE(create_relay_garden(creator.config.relay_url, creator.config.garden_id,
                                  creator.config.capability, "test-create-token"));
  creator.garden.put("notes/small.md", synced_note("small", "Small.\n"));
  creator.garden.put("notes/large.md", synced_note("large", large_body(500 * 1024)));
  ASSERT_TRUE(scan_synced_notes(creator.garden.app(), creator.garden.root(), {}));
  auto left_out = build_bootstrap_bundles(creator.garden.app(), creator.config, 0);
  ASSERT_TRUE(left_out) << left_out.error().message;
  EXPECT_THAT(*left_out,
              ElementsAre(records::LeftOutSyncNote{"notes/large.md", std::string(kOversized)}));
  // The relay copy of the note left out is not the local replica: its changes are still owed.
  EXPECT_FALSE(load_sync_replica(creator.garden.app(), "notes/large.md", ReplicaCopy::relay)
                   .value_or(std::nullopt)
                   .has_value());
  EXPECT_TRUE(load_sync_replica(creator.garden.app(), "notes/small.md", ReplicaCopy::relay)
                  .value_or(std::nullopt)
                  .has_value());
}

TEST_F(SyncRecovery, PagesAreAppliedOneByOneAndTheCursorFollowsThem) {
  for (const std::string id : {"p1", "p2", "p3"}) {
    b.garden.put("notes/" + id + ".md", synced_note(id, id + "\n"));
    exchanged(b);
  }
  relay.set_page_size(1);
  // A failure on the fourth page keeps the first three applied and the cursor past them.
  domain::PlainBundle plain = sync_testing::plain_bundle();
  plain.changes[0] = sync_testing::new_document_delta("notes/x.md", synced_note("y", "Y.\n"));
  auto bad = seal_relay_bundle(a.config, records::BundleKind::delta, {}, plain);
  relay.inject_bundle(a.config.garden_id, *bad);
  auto result = sync_garden_exchange(a.garden.app(), a.garden.root(), a.config, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(a.config.cursor, 3u);
  EXPECT_TRUE(a.garden.has("notes/p3.md"));
  EXPECT_FALSE(a.garden.has("notes/x.md"));
}

// A delta that builds on a change this device never got (a bundle passed over) does not stop the
// other notes: it is named with what to do, and the notes after it apply.
TEST_F(SyncRecovery, AGapInOneNotesHistoryIsNamedAndTheOtherNotesGoOn) {
  a.garden.put("notes/n.md", synced_note("n", "One.\n"));
  exchanged(a);
  exchanged(b);
  // `a`'s next edit of n is lost on the relay; `b` passes over it.
  a.garden.put("notes/n.md", synced_note("n", "Two.\n"));
  exchanged(a);
  ASSERT_TRUE(relay.corrupt_bundle(a.config.garden_id, last_cursor()));
  exchanged(b);
  EXPECT_EQ(b.config.skipped_bundles, std::optional<std::uint64_t>(1));
  // Its edit after that builds on the lost one; another note comes in the same bundle.
  a.garden.put("notes/n.md", synced_note("n", "Three.\n"));
  a.garden.put("notes/other.md", synced_note("other", "Other.\n"));
  exchanged(a);
  exchanged(b);
  EXPECT_EQ(b.garden.get("notes/other.md"), a.garden.get("notes/other.md"));
  EXPECT_EQ(b.garden.get("notes/n.md"), synced_note("n", "One.\n"));
  EXPECT_THAT(left_out(b), ElementsAre(records::LeftOutSyncNote{
                               "notes/n.md", missing_change_error("notes/n.md")}));
  EXPECT_EQ(b.config.cursor, last_cursor());
  // `b`'s own edits of the note still reach `a`.
  b.garden.put("notes/n.md", synced_note("n", "One, from b.\n"));
  exchanged(b);
  EXPECT_FALSE(b.config.left_out_notes.has_value());
  exchanged(a);
  EXPECT_THAT(a.garden.get("notes/n.md"), ::testing::HasSubstr("from b"));
}

}  // namespace
}  // namespace tavlo::app
