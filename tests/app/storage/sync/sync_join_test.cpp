// Joining a sync Garden through the loopback test relay: what each choice does to the current
// Garden (a merge meets each local note once with what the relay holds, so joining again doubles
// nothing), the bundles a join picks from what the relay holds (passing over what does not open),
// the refusals that leave the device as it was, and the closing exchange whose failure still
// leaves a connected device.

#include "app/storage/sync/sync_join.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/sync/pairing_decision.h"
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

// The creator's code then carries another Garden key than the one its bundles were sealed with.
void wrong_key(SyncJoin& t) {
  t.create_garden();
  t.creator.config.garden_key = generate_sync_token();
}

constexpr const char* kConnected = "Disconnect the current sync Garden before joining another";
constexpr const char* kNoBootstrap =
    "No complete bootstrap is available; create a fresh pairing code on an existing device";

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
        // A code with another Garden key opens nothing: nothing is prepared, with either choice.
        Refusal{"wrong_garden_key", wrong_key, nullptr, "", "Sync bundle authentication failed",
                true, JoinChoice::merge},
        Refusal{"wrong_garden_key_delete", wrong_key, nullptr, "",
                "Sync bundle authentication failed", true, JoinChoice::deleteCurrent}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A delta that does not open or breaks the bundle rules is passed over and noted, with either
// choice; the bundles around it apply and the device is connected.
TEST_F(SyncJoin, DeltasThatDoNotOpenArePassedOver) {
  create_garden();
  SyncConfig stranger = creator.config;
  stranger.garden_key = generate_sync_token();
  inject_delta(stranger, plain_of("notes/shared.md"));
  inject_delta(creator.config, plain_of("elsewhere/x.md"));
  for (const JoinChoice choice : {JoinChoice::merge, JoinChoice::deleteCurrent}) {
    SCOPED_TRACE(choice == JoinChoice::merge ? "merge" : "deleteCurrent");
    joiner.put("notes/a.md", synced_note("a", "local\n"));
    const SyncRunResult result = joined(choice);
    EXPECT_EQ(joiner.get("notes/shared.md"), creator.garden.get("notes/shared.md"));
    const SyncConfig config = *stored_config();
    EXPECT_EQ(config.skipped_bundles, std::optional<std::uint64_t>(2));
    ASSERT_TRUE(config.last_skipped_bundle.has_value());
    EXPECT_EQ(config.last_skipped_bundle->reason,
              "Sync bundles may contain only note and daily Markdown paths");
    EXPECT_EQ(config.last_skipped_bundle->bundle_id,
              relay.stored(creator.config.garden_id).at(2).bundle.bundle_id);
    ASSERT_TRUE(result.status.has_value());
    EXPECT_EQ(result.status->skipped_bundles, std::optional<std::uint64_t>(2));
    ASSERT_TRUE(disconnect_sync_state(joiner.app()));
  }
}

// The newest bootstrap with a part that does not open is passed over for an older complete one.
TEST_F(SyncJoin, ABootstrapWithADamagedPartGivesWayToAnOlderOne) {
  create_garden();  // cursor 1
  creator.garden.put("notes/shared.md", synced_note("shared", "Second version.\n"));
  creator.bootstrap(1);  // cursor 2
  ASSERT_TRUE(relay.corrupt_bundle(creator.config.garden_id, 2));
  joined(JoinChoice::merge);
  EXPECT_EQ(joiner.get("notes/shared.md"), synced_note("shared", "From the creator.\n"));
  // With no complete bootstrap left that opens, the opening error is the answer.
  ASSERT_TRUE(disconnect_sync_state(joiner.app()));
  ASSERT_TRUE(relay.corrupt_bundle(creator.config.garden_id, 1));
  joiner.put("notes/a.md", synced_note("a", "local\n"));
  const auto before = device();
  auto refused = join(JoinChoice::deleteCurrent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Sync bundle authentication failed");
  EXPECT_EQ(device(), before);
}

// A failure while bundles are applied leaves the device as it was, with either choice: no sync
// stores, and the Garden without the notes, versions and pairing copies the join had written
// (the creator's note, the pairing decision of a note both hold), with the notes and the Trash
// a deleting join had removed.
TEST_F(SyncJoin, AFailedApplicationLeavesTheDeviceAsItWas) {
  create_garden();
  creator.garden.put("notes/both.md", synced_note("both", "The creator's text.\n"));
  creator.bootstrap(1);
  // A delta that opens but whose note names another identity than its file.
  domain::PlainBundle plain = plain_of("notes/other.md");
  plain.changes[0] = sync_testing::new_document_delta("notes/other.md", synced_note("y", "Y.\n"));
  inject_delta(creator.config, plain);
  for (const JoinChoice choice : {JoinChoice::merge, JoinChoice::deleteCurrent}) {
    SCOPED_TRACE(choice == JoinChoice::merge ? "merge" : "deleteCurrent");
    joiner.put("notes/a.md", synced_note("a", "local\n"));
    joiner.put("notes/both.md", synced_note("both", "The joiner's text.\n"));
    put_trash_entry(joiner, kTrashEntry, "gone");
    const auto before = device();
    auto result = join(choice);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "note identity does not match its filename");
    EXPECT_EQ(device(), before);
  }
}

// A note that the joining Garden holds too meets what the relay holds only once every bundle is
// applied: the same text stays byte for byte, a different one becomes this device's edit (a
// note the relay carries as deltas) or a pairing decision (a note of the bootstrap), and a note
// of this device's Trash stays deleted. Nothing is ever held twice.
TEST_F(SyncJoin, MergeMeetsEachLocalNoteOnceWithWhatTheRelayHolds) {
  create_garden();
  creator.garden.put("notes/later.md", synced_note("later", "Written after the bootstrap.\n"));
  creator.garden.put("notes/same.md", synced_note("same", "Both have it.\n"));
  creator.garden.put("notes/binned.md", synced_note("binned", "Trashed on the joiner.\n"));
  creator.exchange(options.exchange);  // deltas only, with their whole histories

  joiner.put("notes/same.md", creator.garden.get("notes/same.md"));
  const std::string edited = synced_note("later", "Written after the bootstrap, edited here.\n");
  joiner.put("notes/later.md", edited);
  joiner.put("notes/shared.md", synced_note("shared", "A different text of my own.\n"));
  joiner.put("trash/" + std::string(kTrashEntry) + "/entry.yaml",
             "id: " + std::string(kTrashEntry) +
                 "\nnoteId: binned\ntitle: gone\nkind: note\ntrashedAt: "
                 "'2024-01-02T00:00:00Z'\n");
  joiner.put("trash/" + std::string(kTrashEntry) + "/binned.md",
             creator.garden.get("notes/binned.md"));
  const std::string same = joiner.get("notes/same.md");

  const SyncRunResult result = joined(JoinChoice::merge);
  EXPECT_EQ(result.changed_documents, 2u);  // the pairing decision and its file
  EXPECT_EQ(joiner.get("notes/same.md"), same);
  EXPECT_EQ(joiner.get("notes/later.md"), edited);
  EXPECT_THAT(joiner.get("notes/shared.md"), HasSubstr("pairing_without_common_base"));
  EXPECT_FALSE(joiner.has("notes/binned.md"));

  creator.exchange(options.exchange);
  EXPECT_EQ(creator.garden.get("notes/same.md"), same);
  EXPECT_EQ(creator.garden.get("notes/later.md"), edited);
  EXPECT_EQ(creator.garden.get("notes/shared.md"), joiner.get("notes/shared.md"));
  EXPECT_FALSE(creator.garden.has("notes/binned.md"));
}

// Disconnecting and joining again with "merge" changes no note and doubles no text; an edit made
// while disconnected goes to the other device once.
TEST_F(SyncJoin, JoiningAgainDoublesNothing) {
  create_garden();
  creator.garden.put("notes/later.md", synced_note("later", "Carried by deltas.\n"));
  creator.exchange(options.exchange);
  joiner.put("notes/mine.md", synced_note("mine", "Only the joiner's at first.\n"));
  joined(JoinChoice::merge);
  creator.exchange(options.exchange);
  const auto notes_before = tavlo::testing::snapshot_tree(joiner.dir() / "notes");
  ASSERT_EQ(notes_before.size(), 3u);

  ASSERT_TRUE(disconnect_sync_state(joiner.app()));
  joined(JoinChoice::merge);
  EXPECT_EQ(tavlo::testing::snapshot_tree(joiner.dir() / "notes"), notes_before);

  ASSERT_TRUE(disconnect_sync_state(joiner.app()));
  const std::string edited = synced_note("mine", "Only the joiner's at first, then edited.\n");
  joiner.put("notes/mine.md", edited);
  joined(JoinChoice::merge);
  creator.exchange(options.exchange);
  EXPECT_EQ(creator.garden.get("notes/mine.md"), edited);
  for (const auto& [name, bytes] : tavlo::testing::snapshot_tree(creator.garden.dir() / "notes")) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bytes, joiner.get("notes/" + name));
    // One front matter per file: a doubled note would carry a second one as body text.
    std::size_t openings = 0;
    for (std::size_t at = bytes.find("id: "); at != std::string::npos;
         at = bytes.find("id: ", at + 1)) {
      ++openings;
    }
    EXPECT_EQ(openings, 1u);
  }
}

// A device joins again while its note is an earlier pairing draft under review, which another
// device edited meanwhile: the join completes, the two drafts meet in a new decision, and the
// texts of both decisions stay as versions.
TEST_F(SyncJoin, JoiningAgainOverAPairingDraftThatWasEditedElsewhere) {
  const std::string mine = synced_note("shared", "The joiner's first text.\n");
  joiner.put("notes/shared.md", mine);
  const std::string draft = apply_pairing_decision(joiner.root(), "notes/shared.md", mine,
                                                   synced_note("shared", "The creator's text.\n"),
                                                   {}, options.exchange.apply.clock)
                                .value();
  joiner.put("notes/shared.md", draft);
  const std::size_t body = draft.rfind("The creator's text.\n");
  ASSERT_NE(body, std::string::npos);
  creator.garden.put("notes/shared.md",
                     draft.substr(0, body) + "The creator's text, edited in review.\n");
  creator.bootstrap();

  const SyncRunResult result = joined(JoinChoice::merge);
  EXPECT_TRUE(stored_config().has_value());
  EXPECT_GE(result.uploaded_bundles, 1u);
  const std::string joined_text = joiner.get("notes/shared.md");
  EXPECT_THAT(joined_text, HasSubstr("The creator's text, edited in review.\n"));
  EXPECT_THAT(joined_text, HasSubstr("pairing_without_common_base"));
  creator.exchange(options.exchange);
  EXPECT_EQ(creator.garden.get("notes/shared.md"), joined_text);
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

// The peak resident memory of this process since `reset_peak_memory`, in bytes.
void reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}
std::size_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A relay that answers page after page of about 64 MiB for ever: the join holds a bounded part
// of it and ends with a clear error, well within its time budget, leaving the device as it was.
TEST_F(SyncJoin, EndlessLargePagesEndTheJoinWithinBoundedMemory) {
  create_garden();
  joiner.put("notes/a.md", synced_note("a", "local\n"));
  const auto before = device();
  relay.set_pull_fault(tavlo::testing::PullFault::endless_full_pages, 64 * 1024 * 1024 - 4096);
  options.exchange.relay.timeout = std::chrono::milliseconds(30'000);
  reset_peak_memory();
  const auto start = std::chrono::steady_clock::now();
  auto result = join(JoinChoice::merge);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kRelayPullLimitMessage);
  const std::size_t peak = peak_memory();
  std::cout << "join of endless 64 MiB pages: peak resident " << peak / (1024 * 1024) << " MiB, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
  EXPECT_LT(peak, std::size_t{300} * 1024 * 1024);
  EXPECT_LT(elapsed, kSyncRelayTimeBudget);
  EXPECT_EQ(device(), before);
}

// The join gets the time budget of a sync run: a relay that keeps the pull going ends it with a
// clear error once the budget is spent, before anything changed.
TEST_F(SyncJoin, APullThatOutlastsTheTimeBudgetEndsTheJoin) {
  create_garden();
  const auto before = device();
  relay.set_pull_fault(tavlo::testing::PullFault::endless_pages);
  // Every request to the relay takes 25 seconds of the join's clock.
  const auto start = std::chrono::steady_clock::now();
  options.exchange.clock = [&] {
    return start + std::chrono::seconds(25) * relay.requests().size();
  };
  const std::size_t asked = relay.requests().size();
  auto result = join(JoinChoice::merge);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kJoinOutOfTimeMessage);
  EXPECT_LE(relay.requests().size() - asked, 3u);
  EXPECT_EQ(device(), before);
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
