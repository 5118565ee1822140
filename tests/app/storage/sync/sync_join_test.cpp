// Joining a sync Garden through the loopback test relay: what each choice does to the current
// Garden, the bundles a join picks from what the relay holds, the refusals that leave the device
// as it was (also when a bundle would only fail after the notes were deleted), and the closing
// exchange whose failure still leaves a connected device.

#include "app/storage/sync/sync_join.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/sync/sealed_bundle.h"
#include "app/storage/sync/sync_creator.h"
#include "app/storage/sync/sync_fixtures.h"
#include "app/storage/sync/sync_state.h"
#include "app/storage/sync/sync_web_rules.h"
#include "records/sync/plain_bundle.h"
#include "records/sync/sync_config.h"
#include "support/temp_garden.h"
#include "support/test_relay.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

using records::JoinChoice;
using records::SyncConfig;
using records::SyncRunResult;
using sync_testing::synced_note;
using tavlo::testing::TestRelay;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kTrashEntry = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e99";

// A trashed note in `garden` as trashing leaves it.
void put_trash_entry(const tavlo::testing::TempGarden& garden, std::string_view entry,
                     std::string_view note_id) {
  garden.put("trash/" + std::string(entry) + "/entry.yaml",
             "id: " + std::string(entry) + "\nnoteId: " + std::string(note_id) +
                 "\ntitle: gone\nkind: note\ntrashedAt: '2024-01-02T00:00:00Z'\n");
  garden.put("trash/" + std::string(entry) + "/" + std::string(note_id) + ".md",
             synced_note(note_id, "bye\n"));
}

struct SyncJoin : ::testing::Test {
  TestRelay relay;
  sync_testing::SyncCreator creator{relay.url()};
  tavlo::testing::TempGarden joiner{"tavlo-join"};
  SyncJoinOptions options = [] {
    SyncJoinOptions made;
    made.exchange.apply = {
        sync_testing::web_rules(), {}, [] { return std::int64_t{1'750'000'000'000}; }};
    made.exchange.relay.timeout = std::chrono::milliseconds(2'000);
    return made;
  }();

  void SetUp() override { creator.register_garden(); }

  // The creating device with notes/shared.md, bootstrapped.
  void create_garden() {
    creator.garden.put("notes/shared.md", synced_note("shared", "From the creator.\n"));
    creator.bootstrap();
  }

  Result<SyncRunResult> join(JoinChoice choice) {
    return run_sync_join(joiner.app(), joiner.root(), creator.pairing_code(), choice, options);
  }
  SyncRunResult joined(JoinChoice choice) {
    auto result = join(choice);
    EXPECT_TRUE(result) << result.error().message;
    return result.value_or(SyncRunResult{});
  }
  std::optional<SyncConfig> stored_config() const {
    return records::read_sync_config(joiner.app()).value_or(std::nullopt);
  }

  // Everything a join may change: the application data (sync stores) and the Garden.
  std::map<std::string, std::string> device() const {
    auto files = tavlo::testing::snapshot_tree(joiner.app());
    for (auto& [path, bytes] : tavlo::testing::snapshot_tree(joiner.dir())) {
      files["garden/" + path] = bytes;
    }
    return files;
  }

  // A delta of the Garden on the relay, from a plain bundle sealed as it is (rules not applied).
  void inject_delta(const SyncConfig& sealing, const domain::PlainBundle& plain) {
    const auto bytes = records::plain_bundle_to_msgpack(plain);
    const std::string gzip = gzip_for_sealing(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    relay.inject_bundle(creator.config.garden_id, sync_testing::seal_raw(sealing, gzip));
  }
  domain::PlainBundle plain_of(std::string path) const {
    domain::PlainBundle plain = sync_testing::plain_bundle("AQID", std::move(path));
    plain.device_id = creator.config.device_id;
    return plain;
  }
};

TEST_F(SyncJoin, DeleteCurrentRemovesOnlySynchronisedMarkdownAndTheTrash) {
  create_garden();
  for (const char* path :
       {"notes/a.md", "notes/archive/x.md", "daily/2024-01-01.md", "web/history/0a.md"}) {
    joiner.put(path, synced_note("a", "local\n"));
  }
  joiner.put("notes/keep.txt", "not a note");
  joiner.put("notes/UPPER.MD", "not synchronised either");
  put_trash_entry(joiner, kTrashEntry, "gone");

  ASSERT_TRUE(delete_current_synced_content(joiner.root()));
  EXPECT_EQ(tavlo::testing::list_tree(joiner.dir()),
            (std::vector<std::string>{".tavlo", ".tavlo/garden.yaml", "daily", "notes",
                                      "notes/UPPER.MD", "notes/archive", "notes/archive/x.md",
                                      "notes/keep.txt", "trash", "web", "web/history"}));

  // The same through a join: the bootstrap lands in a Garden without the old notes, so nothing
  // is kept as a pairing decision and only the creator's note is there.
  joiner.put("notes/a.md", synced_note("a", "local\n"));
  joiner.put("daily/2024-01-01.md", synced_note("2024-01-01", "local\n"));
  put_trash_entry(joiner, kTrashEntry, "gone");
  const SyncRunResult result = joined(JoinChoice::deleteCurrent);
  EXPECT_EQ(result.changed_documents, 1u);
  EXPECT_FALSE(joiner.has("notes/a.md"));
  EXPECT_FALSE(joiner.has("daily/2024-01-01.md"));
  EXPECT_FALSE(joiner.has("trash/" + std::string(kTrashEntry)));
  EXPECT_TRUE(joiner.has("notes/keep.txt"));
  EXPECT_TRUE(joiner.has("notes/archive/x.md"));
  EXPECT_FALSE(joiner.has("versions/originals"));
  EXPECT_EQ(joiner.get("notes/shared.md"), creator.garden.get("notes/shared.md"));
}

TEST_F(SyncJoin, MergeKeepsLocalNotesAndUploadsThem) {
  create_garden();
  joiner.put("notes/mine.md", synced_note("mine", "Only on the joining device.\n"));
  const SyncRunResult result = joined(JoinChoice::merge);
  EXPECT_GE(result.uploaded_bundles, 1u);
  EXPECT_EQ(result.downloaded_bundles, 1u);
  EXPECT_EQ(result.changed_documents, 1u);
  EXPECT_EQ(joiner.get("notes/shared.md"), creator.garden.get("notes/shared.md"));

  const SyncConfig config = *stored_config();
  EXPECT_FALSE(config.last_error.has_value());
  EXPECT_TRUE(config.last_synced_at.has_value());
  EXPECT_NE(config.device_id, creator.config.device_id);
  EXPECT_EQ(config.garden_id, creator.config.garden_id);
  // The closing exchange moved the cursor past its own upload.
  EXPECT_EQ(config.cursor, relay.stored(creator.config.garden_id).back().cursor);
  ASSERT_TRUE(result.status.has_value());
  EXPECT_EQ(*result.status, records::sync_status_of(&config));
  EXPECT_TRUE(result.status->configured);
  EXPECT_EQ(result.status->retention_days, 30);

  // The creating device gets the joining device's note.
  creator.exchange(options.exchange);
  EXPECT_EQ(creator.garden.get("notes/mine.md"), joiner.get("notes/mine.md"));
}

TEST_F(SyncJoin, JoinsFromTheNewestCompleteBootstrapAndTheDeltasAfterIt) {
  create_garden();  // cursor 1: the first bootstrap
  // Cursor 2: a delta no device could open. It lies before the second bootstrap's base, so
  // the join must not touch it.
  SyncConfig stranger = creator.config;
  stranger.garden_key = generate_sync_token();
  inject_delta(stranger, plain_of("notes/shared.md"));
  creator.garden.put("notes/shared.md", synced_note("shared", "Second version.\n"));
  creator.bootstrap(2);  // cursor 3
  // Cursor 4: an edit after the second bootstrap.
  creator.garden.put("notes/shared.md", synced_note("shared", "Third version.\n"));
  creator.config.cursor = 3;
  creator.exchange(options.exchange);
  ASSERT_EQ(relay.stored(creator.config.garden_id).size(), 4u);

  const SyncRunResult result = joined(JoinChoice::merge);
  EXPECT_EQ(result.downloaded_bundles, 4u);  // both bootstraps and both deltas, applied or not
  EXPECT_EQ(joiner.get("notes/shared.md"), synced_note("shared", "Third version.\n"));
}

// Refusals in the steps before anything is prepared leave the device exactly as it was, with
// either choice; the leftovers of an earlier attempt's sync stores included.
struct Refusal {
  const char* name;
  void (*arrange)(SyncJoin&);
  const char* code;  // null: the creator's code followed by `suffix`
  const char* suffix;
  const char* error;
  bool relay_asked;
  JoinChoice choice;
};

struct SyncJoinRefusal : SyncJoin, ::testing::WithParamInterface<Refusal> {};

TEST_P(SyncJoinRefusal, LeavesTheDeviceAsItWas) {
  const Refusal& c = GetParam();
  joiner.put("notes/a.md", synced_note("a", "local\n"));
  put_trash_entry(joiner, kTrashEntry, "gone");
  tavlo::testing::put_file(joiner.app() / "sync/outbox/leftover", "from an earlier attempt");
  c.arrange(*this);
  const auto before = device();
  const std::size_t requests = relay.requests().size();

  auto result = run_sync_join(joiner.app(), joiner.root(),
                              c.code ? std::string(c.code) : creator.pairing_code() + c.suffix,
                              c.choice, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, c.error);
  EXPECT_EQ(device(), before);
  EXPECT_EQ(relay.requests().size() > requests, c.relay_asked);
}

void configured(SyncJoin& t) {
  t.create_garden();
  SyncConfig config = t.creator.config;
  config.device_id = generate_sync_token();
  ASSERT_TRUE(records::write_sync_config(t.joiner.app(), config));
}
void bootstrapped(SyncJoin& t) { t.create_garden(); }
void deltas_only(SyncJoin& t) { t.inject_delta(t.creator.config, t.plain_of("notes/shared.md")); }
void stranger_delta(SyncJoin& t) {
  t.create_garden();
  SyncConfig stranger = t.creator.config;
  stranger.garden_key = generate_sync_token();
  t.inject_delta(stranger, t.plain_of("notes/shared.md"));
}
void invalid_delta(SyncJoin& t) {
  t.create_garden();
  t.inject_delta(t.creator.config, t.plain_of("elsewhere/x.md"));
}

constexpr const char* kConnected = "Disconnect the current sync Garden before joining another";
constexpr const char* kNoBootstrap =
    "No complete bootstrap is available; create a fresh pairing code on an existing device";
constexpr const char* kOnlyNotes = "Sync bundles may contain only note and daily Markdown paths";

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncJoinRefusal,
    ::testing::Values(
        Refusal{"configured", configured, "not a code", "", kConnected, false, JoinChoice::merge},
        Refusal{"configured_delete", configured, "not a code", "", kConnected, false,
                JoinChoice::deleteCurrent},
        Refusal{"padded_code", bootstrapped, nullptr, "=", "Invalid pairing code", false,
                JoinChoice::deleteCurrent},
        Refusal{"no_bootstrap", deltas_only, nullptr, "", kNoBootstrap, true, JoinChoice::merge},
        Refusal{"no_bootstrap_delete", deltas_only, nullptr, "", kNoBootstrap, true,
                JoinChoice::deleteCurrent},
        // deleteCurrent checks every bundle before it deletes anything.
        Refusal{"delta_of_another_key", stranger_delta, nullptr, "",
                "Sync bundle authentication failed", true, JoinChoice::deleteCurrent},
        Refusal{"delta_breaking_the_rules", invalid_delta, nullptr, "", kOnlyNotes, true,
                JoinChoice::deleteCurrent}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// With merge nothing is deleted, so the bad delta is found when it is applied: the bootstrap
// before it stays applied and the device stays unconnected.
TEST_F(SyncJoin, MergeStopsAtTheFirstBundleThatCannotBeApplied) {
  stranger_delta(*this);
  joiner.put("notes/a.md", synced_note("a", "local\n"));
  auto result = join(JoinChoice::merge);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Sync bundle authentication failed");
  EXPECT_EQ(joiner.get("notes/shared.md"), creator.garden.get("notes/shared.md"));
  EXPECT_TRUE(joiner.has("notes/a.md"));
  EXPECT_FALSE(stored_config().has_value());
  EXPECT_FALSE(std::filesystem::exists(records::sync_config_path(joiner.app())));

  // A repeated join clears the partial stores and fails the same way.
  auto again = join(JoinChoice::merge);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "Sync bundle authentication failed");
}

TEST_F(SyncJoin, AnInvalidTrashEntryStopsDeleteCurrentBeforeAnyNoteGoes) {
  create_garden();
  joiner.put("notes/a.md", synced_note("a", "local\n"));
  put_trash_entry(joiner, kTrashEntry, "gone");
  joiner.put("trash/0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e98/entry.yaml", "not: [an entry");
  tavlo::testing::put_file(joiner.app() / "sync/outbox/leftover", "from an earlier attempt");
  const auto garden_before = tavlo::testing::snapshot_tree(joiner.dir());

  auto result = join(JoinChoice::deleteCurrent);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Current Trash contains invalid entries; nothing was deleted");
  EXPECT_EQ(tavlo::testing::snapshot_tree(joiner.dir()), garden_before);
  // The earlier attempt's stores were already removed.
  EXPECT_FALSE(std::filesystem::exists(joiner.app() / "sync"));
}

TEST_F(SyncJoin, AClosingExchangeThatFailsLeavesAConnectedDeviceWithItsError) {
  create_garden();
  joiner.put("notes/mine.md", synced_note("mine", "Waiting to go out.\n"));
  options.before_closing_exchange = [this] { relay.stop(); };
  const SyncRunResult result = joined(JoinChoice::merge);

  EXPECT_EQ(result.uploaded_bundles, 0u);
  EXPECT_EQ(result.downloaded_bundles, 1u);
  const SyncConfig config = *stored_config();
  ASSERT_TRUE(config.last_error.has_value());
  EXPECT_THAT(*config.last_error,
              StartsWith("Connected, but local pairing changes are waiting to sync: "
                         "Sync relay is unavailable: "));
  EXPECT_FALSE(config.last_synced_at.has_value());
  EXPECT_EQ(config.cursor, 1u);  // the join's own pull
  ASSERT_TRUE(result.status.has_value());
  EXPECT_EQ(result.status->last_error, config.last_error);
  EXPECT_FALSE(result.status->last_synced_at.has_value());
  EXPECT_TRUE(result.status->configured);
}

TEST_F(SyncJoin, EveryJoinIsANewDevice) {
  create_garden();
  std::vector<std::string> ids{creator.config.device_id};
  for (int i = 0; i < 2; ++i) {
    joined(JoinChoice::merge);
    ids.push_back(stored_config()->device_id);
    ASSERT_TRUE(disconnect_sync_state(joiner.app()));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace tavlo::app
