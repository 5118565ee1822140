// One sync run around the exchange: without a configuration nothing is made; the outcome of each
// exchange is written back into "sync/config.yaml" (a failure as `lastError` with the earlier
// `lastSyncedAt` kept, a success with a fresh one and no error); a hostile relay ends the run
// with its text and leaves every store of the device as it was; a relay that refuses uploads
// gets one request per run and the queued delta goes out with a later run. No secret of the
// configuration reaches an error text or any file but the configuration.

#include "app/storage/sync/sync_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/sync/sealed_bundle.h"
#include "app/storage/sync/sync_fixtures.h"
#include "app/storage/sync/sync_web_rules.h"
#include "records/sync/sync_config.h"
#include "records/sync/sync_status.h"
#include "support/temp_garden.h"
#include "support/test_relay.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using records::SyncConfig;
using records::SyncRunResult;
using records::SyncStatus;
using tavlo::testing::PullFault;
using tavlo::testing::RelayRoute;
using tavlo::testing::TestRelay;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string note(std::string_view id, std::string_view body) {
  return tavlo::testing::note_text(
      "id: " + std::string(id) + "\nkind: note\ntitle: T\nupdated_at: '2024-01-01T00:00:00Z'\n",
      body);
}

// One device: its application-data directory with a configuration, and its Garden.
struct Device {
  Device(const std::string& relay_url, char device) {
    SyncConfig config = sync_testing::known_config(relay_url);
    config.device_id = std::string(43, device);
    EXPECT_TRUE(records::write_sync_config(garden.app(), config));
  }

  tavlo::testing::TempGarden garden{"tavlo-sync-run"};

  Result<SyncRunResult> run(const SyncExchangeOptions& options) {
    return run_configured_sync(garden.app(), garden.root(), options);
  }
  SyncConfig config() const {
    auto read = records::read_sync_config(garden.app());
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : SyncConfig{};
  }
  // Every store a run may touch but the configuration: the Garden, replicas, relay copies,
  // catalogs and outbox.
  std::map<std::string, std::string> stores() const {
    auto files = tavlo::testing::snapshot_tree(
        garden.app(), [](const std::string& path) { return path != "sync/config.yaml"; });
    for (auto& [path, bytes] : tavlo::testing::snapshot_tree(garden.dir())) {
      files["garden/" + path] = bytes;
    }
    return files;
  }
  std::size_t queued() const {
    return tavlo::testing::snapshot_tree(garden.app() / "sync/outbox").size();
  }
};

struct SyncRun : ::testing::Test {
  TestRelay relay;
  Device a{relay.url(), 'D'};
  Device b{relay.url(), 'E'};
  SyncExchangeOptions options = [] {
    SyncExchangeOptions made;
    made.apply = {sync_testing::web_rules(), {}, [] { return std::int64_t{1'750'000'000'000}; }};
    made.relay.timeout = std::chrono::milliseconds(2'000);
    return made;
  }();
  std::vector<std::string> errors;  // every error text and lastError the tests saw

  void SetUp() override {
    const SyncConfig config = a.config();
    ASSERT_TRUE(create_relay_garden(config.relay_url, config.garden_id, config.capability,
                                    "test-create-token"));
  }

  SyncRunResult ran(Device& device) {
    auto result = device.run(options);
    EXPECT_TRUE(result) << result.error().message;
    return result.value_or(SyncRunResult{999, 999, 999, std::nullopt});
  }
  std::string failed(Device& device) {
    auto result = device.run(options);
    EXPECT_FALSE(result);
    if (result) return "(run succeeded)";
    errors.push_back(result.error().message);
    if (auto saved = device.config().last_error) errors.push_back(*saved);
    return result.error().message;
  }

  void TearDown() override {
    const SyncConfig config = sync_testing::known_config();
    for (const std::string& text : errors) {
      EXPECT_THAT(text, Not(HasSubstr(config.capability)));
      EXPECT_THAT(text, Not(HasSubstr(config.garden_key)));
    }
    // The secrets are in the configuration file and nowhere else on either device.
    for (Device* device : {&a, &b}) {
      for (const auto& [path, bytes] : device->stores()) {
        EXPECT_THAT(bytes, Not(HasSubstr(config.capability))) << path;
        EXPECT_THAT(bytes, Not(HasSubstr(config.garden_key))) << path;
        EXPECT_THAT(bytes, Not(HasSubstr(sync_testing::known_key_bytes()))) << path;
      }
    }
  }
};

TEST(SyncRunUnconfigured, AnswersZeroCountsAndTheUnconfiguredStatusCreatingNothing) {
  tavlo::testing::TempGarden garden("tavlo-sync-run");
  garden.put("notes/a.md", note("a", "Text.\n"));
  const auto before = tavlo::testing::list_tree(garden.base());

  auto result = run_configured_sync(garden.app(), garden.root());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (SyncRunResult{0, 0, 0, SyncStatus{}}));
  EXPECT_EQ(records::sync_run_result_to_json(*result),
            R"({"uploadedBundles":0,"downloadedBundles":0,"changedDocuments":0,)"
            R"("status":{"configured":false,"relayUrl":null,"lastSyncedAt":null,)"
            R"("lastError":null,"retentionDays":30}})");
  EXPECT_EQ(tavlo::testing::list_tree(garden.base()), before);
  EXPECT_FALSE(fs::exists(records::sync_config_path(garden.app())));
}

TEST(SyncRunUnconfigured, AnUnreadableConfigurationIsTheErrorAndStaysAsItIs) {
  tavlo::testing::TempGarden garden("tavlo-sync-run");
  tavlo::testing::put_file(records::sync_config_path(garden.app()), "relayUrl: [\n");
  auto result = run_configured_sync(garden.app(), garden.root());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, StartsWith("Invalid sync configuration: "));
  EXPECT_EQ(tavlo::testing::get_file(records::sync_config_path(garden.app())), "relayUrl: [\n");
}

TEST_F(SyncRun, AFailureIsSavedAsLastErrorAndTheNextSuccessClearsIt) {
  a.garden.put("notes/n.md", note("n", "One.\n"));
  const SyncRunResult first = ran(a);
  EXPECT_EQ(first.uploaded_bundles, 1u);
  ASSERT_TRUE(first.status);
  const SyncConfig after_first = a.config();
  ASSERT_TRUE(after_first.last_synced_at);
  SyncStatus expected_status;
  expected_status.configured = true;
  expected_status.relay_url = relay.url();
  expected_status.last_synced_at = after_first.last_synced_at;
  EXPECT_EQ(*first.status, expected_status);
  EXPECT_FALSE(after_first.last_error);
  EXPECT_EQ(after_first.cursor, 1u);

  relay.answer_with(RelayRoute::pull, 503, "relay resting");
  const std::string error = failed(a);
  EXPECT_EQ(error, "Sync relay returned 503 Service Unavailable: relay resting");
  SyncConfig after_failure = a.config();
  EXPECT_EQ(after_failure.last_error, error);
  EXPECT_EQ(after_failure.last_synced_at, after_first.last_synced_at);
  EXPECT_EQ(after_failure.cursor, 1u);
  // A second failure replaces the text.
  relay.answer_with(RelayRoute::pull, 500, "other");
  const std::string second = failed(a);
  EXPECT_EQ(a.config().last_error, second);
  EXPECT_NE(second, error);

  relay.clear_faults();
  const SyncRunResult recovered = ran(a);
  ASSERT_TRUE(recovered.status);
  EXPECT_FALSE(recovered.status->last_error);
  const SyncConfig after_success = a.config();
  EXPECT_FALSE(after_success.last_error);
  ASSERT_TRUE(after_success.last_synced_at);
  EXPECT_GE(*after_success.last_synced_at, *after_first.last_synced_at);
  EXPECT_EQ(recovered.status->last_synced_at, after_success.last_synced_at);
}

// Each case makes the relay's answer to `a` hostile while nothing changed on `a`; a spoilt
// answer spoils a new bundle of `b`. (A bundle that does not open is passed over instead:
// sync_recovery_test.)
struct HostileCase {
  std::string name;
  std::function<void(SyncRun&)> make_hostile;
  std::string message;  // empty: whatever the client says of the same answer
  bool spoils_answer;
};

TEST_F(SyncRun, AHostileRelayEndsTheRunWithItsTextAndLeavesEveryStoreAsItWas) {
  const std::vector<HostileCase> cases = {
      {"truncated", [](SyncRun& t) { t.relay.set_pull_fault(PullFault::truncated_json); }, "",
       true},
      {"cursor backward", [](SyncRun& t) { t.relay.set_pull_fault(PullFault::cursor_backward); },
       "Relay cursor moved backward", true},
  };
  a.garden.put("notes/n.md", note("n", "First paragraph.\n\nSecond paragraph.\n"));
  ran(a);
  ran(b);
  ASSERT_EQ(b.garden.get("notes/n.md"), a.garden.get("notes/n.md"));

  {
    SCOPED_TRACE("replayed");
    // Old bundles listed again before the page apply without effect.
    const auto before = a.stores();
    const std::uint64_t cursor = a.config().cursor;
    relay.set_pull_fault(PullFault::replayed_bundles);
    const SyncRunResult replayed = ran(a);
    EXPECT_EQ(replayed.uploaded_bundles, 0u);
    EXPECT_GT(replayed.downloaded_bundles, 0u);
    EXPECT_EQ(replayed.changed_documents, 0u);
    EXPECT_EQ(a.stores(), before);
    EXPECT_EQ(a.config().cursor, cursor);
    EXPECT_FALSE(a.config().last_error);
    relay.clear_faults();
  }

  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.spoils_answer) {
      b.garden.put("notes/n.md", note("n", "First paragraph.\n\nSecond, " + c.name + ".\n"));
      ran(b);
    }
    const auto before = a.stores();
    const SyncConfig config = a.config();
    c.make_hostile(*this);
    std::string expected = c.message;
    if (expected.empty()) {
      auto pulled = pull_relay_bundles(config, options.relay);
      ASSERT_FALSE(pulled);
      expected = pulled.error().message;
    }
    EXPECT_EQ(failed(a), expected);
    EXPECT_EQ(a.stores(), before);
    SyncConfig noted = config;
    noted.last_error = expected;
    EXPECT_EQ(a.config(), noted);  // the cursor and lastSyncedAt kept

    relay.clear_faults();
    if (!c.spoils_answer) continue;
    ran(a);
    EXPECT_EQ(a.garden.get("notes/n.md"), b.garden.get("notes/n.md"));
  }
}

TEST_F(SyncRun, ARefusingRelayIsAskedOncePerRunAndTheQueuedDeltaGoesOutLater) {
  a.garden.put("notes/n.md", note("n", "Offline.\n"));
  relay.answer_with(RelayRoute::upload, 503, "relay resting");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::size_t from = relay.requests().size();
    EXPECT_EQ(failed(a), "Sync relay returned 503 Service Unavailable: relay resting");
    // No retry: a note made here waits for what the others sent, so each run pulls, then
    // uploads once (the queued delta, which starts the note, is sent again after the pull).
    ASSERT_EQ(relay.requests().size(), from + 2);
    EXPECT_EQ(a.queued(), 1u);
    EXPECT_FALSE(a.config().last_synced_at);
  }

  relay.clear_faults();
  const SyncRunResult later = ran(a);
  EXPECT_EQ(later.uploaded_bundles, 1u);
  EXPECT_EQ(a.queued(), 0u);
  EXPECT_FALSE(a.config().last_error);
  ran(b);
  EXPECT_EQ(b.garden.get("notes/n.md"), a.garden.get("notes/n.md"));
}

}  // namespace
}  // namespace tavlo::app
