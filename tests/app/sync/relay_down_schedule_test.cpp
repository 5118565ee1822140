// The coordinator on a fake clock with the real sync run against the test relay on 127.0.0.1:
// when the relay goes down, each failed attempt is followed by the next automatic one 60 seconds
// later, never sooner, and each attempt asks the relay only a bounded number of times; the
// relay hears nothing between attempts. Once it is back, the next attempt succeeds and clears the
// error.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/storage/sync/relay_client.h"
#include "app/storage/sync/sync_state.h"
#include "records/sync/sync_config.h"
#include "scoped_storage/scoped_storage.h"
#include "support/test_relay.h"
#include "sync_harness.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using testing::SyncHarness;
using testing::TestRelay;

constexpr const char* kCreateToken = "relay-down-schedule-token-0123456789";

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One attempt of the real run, as the coordinator made it.
struct RealAttempt {
  double at_seconds;  // on the fake clock, since the harness started
  bool automatic;
  std::string error;           // empty on success
  std::size_t relay_requests;  // requests the relay logged during the attempt
};

// How the relay is down.
enum class Down { refusing_connections, answering_503 };

class RelayDownSchedule : public ::testing::TestWithParam<Down> {
 protected:
  // A connected device whose Garden is registered at the relay, with one note.
  void SetUp() override {
    TestRelay::Options options;
    options.create_token = kCreateToken;
    relay = std::make_unique<TestRelay>(options);
    const fs::path app_data = h.dir.path();
    const fs::path garden = app_data / "garden";
    write_file(garden / ".tavlo/garden.yaml",
               "version: 1\nid: 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e71\n");
    write_file(app_data / "garden-location.yaml",
               "version: 2\nkind: filesystem\npath: " + garden.string() + "\n");
    write_file(garden / "notes/first.md",
               "---\nid: first\nkind: note\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\nHello\n");
    records::SyncConfig config;
    config.relay_url = relay->url();
    config.garden_id = generate_sync_token();
    config.capability = generate_sync_token();
    config.garden_key = generate_sync_token();
    config.device_id = generate_sync_token();
    ASSERT_TRUE(
        create_relay_garden(config.relay_url, config.garden_id, config.capability, kCreateToken)
            .has_value());
    ASSERT_TRUE(records::write_sync_config(app_data, config).has_value());
  }

  void TearDown() override {
    h.run->release();
    h.coordinator.shutdown();
  }

  // Starts the coordinator in the foreground with the application's dependencies (the real run
  // among them) on the harness's fake clock, every attempt recorded.
  void start() {
    AppHandle app{h.dir.path(), h.states,
                  std::make_shared<scoped_storage::UnsupportedScopedStorage>()};
    AutoSyncDeps deps = default_auto_sync_deps(app);
    deps.clock = h.clock;
    deps.run = [this, real = deps.run](bool automatic) {
      const std::size_t before = relay->requests().size();
      const double at = std::chrono::duration<double>(h.clock->now() - h.t0).count();
      SyncOutcome outcome = real(automatic);
      std::lock_guard<std::mutex> lock(mutex);
      attempts.push_back(
          {at, automatic, outcome ? "" : outcome.error(), relay->requests().size() - before});
      return outcome;
    };
    ASSERT_EQ(start_auto_sync_coordinator(h.coordinator, h.dir.path(), std::move(deps)), true);
    h.settle();
  }

  std::vector<RealAttempt> recorded() {
    std::lock_guard<std::mutex> lock(mutex);
    return attempts;
  }

  SyncHarness h;
  std::unique_ptr<TestRelay> relay;
  std::mutex mutex;
  std::vector<RealAttempt> attempts;
};

TEST_P(RelayDownSchedule, NextAttemptSixtySecondsLaterAndNoRetryStorm) {
  start();
  auto first = recorded();
  ASSERT_EQ(first.size(), 1u) << "a configured device syncs at once after start";
  ASSERT_EQ(first[0].error, "") << "the first attempt, relay up";

  if (GetParam() == Down::refusing_connections) {
    relay->stop();
  } else {
    for (auto route : {testing::RelayRoute::upload, testing::RelayRoute::pull,
                       testing::RelayRoute::register_garden, testing::RelayRoute::other})
      relay->answer_with(route, 503, "{\"error\":\"maintenance\"}");
  }
  // A local note not yet on the relay, so that attempts also try to upload.
  write_file(h.dir.path() / "garden/notes/second.md",
             "---\nid: second\nkind: note\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\nWorld\n");
  h.send(AutoSyncRequest::local_change());

  // Ten minutes on the fake clock, in steps that would reveal any attempt made early.
  const std::size_t requests_before = relay->requests().size();
  for (int minute = 0; minute < 10; ++minute) {
    h.advance(30);
    h.advance(29);
    // Real time passes while the fake clock stands still: nobody asks the relay meanwhile.
    const std::size_t idle_before = relay->requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.settle();
    EXPECT_EQ(relay->requests().size(), idle_before) << "requests between attempts";
    h.advance(1);
  }
  const auto down = recorded();
  // The local change made its attempt due 30 s later; every one after it 60 s after the last.
  std::vector<double> times;
  for (std::size_t i = 1; i < down.size(); ++i) times.push_back(down[i].at_seconds);
  std::vector<double> expected{30};
  for (double t = 90; t <= 600; t += 60) expected.push_back(t);
  EXPECT_EQ(times, expected);
  std::size_t most = 0;
  for (std::size_t i = 1; i < down.size(); ++i) {
    SCOPED_TRACE("attempt at " + std::to_string(down[i].at_seconds) + " s");
    EXPECT_TRUE(down[i].automatic);
    if (GetParam() == Down::refusing_connections) {
      EXPECT_TRUE(down[i].error.starts_with("Sync relay is unavailable: ")) << down[i].error;
    } else {
      EXPECT_TRUE(down[i].error.starts_with("Sync relay returned 503 ")) << down[i].error;
    }
    most = std::max(most, down[i].relay_requests);
  }
  // An attempt against a failing relay stops at its first failed request.
  EXPECT_LE(most, 1u);
  EXPECT_LE(relay->requests().size() - requests_before, down.size() - 1);
  const auto config = records::read_sync_config(h.dir.path());
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->last_error.value_or(""), down.back().error);

  // Back up: the next attempt, 60 s after the last failure, succeeds and uploads the note.
  if (GetParam() == Down::refusing_connections) return;  // a stopped relay stays down
  relay->clear_faults();
  h.advance(29);  // the last failure was at 570 s; now is 629 s
  EXPECT_EQ(recorded().size(), down.size());
  h.advance(1);
  const auto up = recorded();
  ASSERT_EQ(up.size(), down.size() + 1);
  EXPECT_EQ(up.back().error, "");
  const auto after = records::read_sync_config(h.dir.path());
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE((*after)->last_error.has_value());
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayDownSchedule,
                         ::testing::Values(Down::refusing_connections, Down::answering_503),
                         [](const auto& info) {
                           return info.param == Down::refusing_connections
                                      ? std::string("RefusingConnections")
                                      : std::string("Answering503");
                         });

}  // namespace
}  // namespace tavlo::app
