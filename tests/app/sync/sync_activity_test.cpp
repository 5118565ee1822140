// The activity of attempts ("sync-activity" and get_sync_activity) and the five coordinator
// commands, run through their bodies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/command_registry.h"
#include "support/command_body.h"
#include "support/json_text.h"
#include "sync_harness.h"

namespace tavlo::app {
namespace {

using testing::SyncHarness;
using Kind = AutoSyncRequest::Kind;

// Runs the command bodies against the harness's coordinator: app_ carries h_.states, so h_.start()
// starts the same coordinator that the commands look up. Tests that skip h_.configure_device() get
// no automatic attempt, so each attempt they see comes from a command.
class SyncCommandsTest : public ::testing::Test {
 protected:
  CommandAnswer call(std::string_view command, const std::string& args = "") {
    return testing::call_command_body(registry_, app_, command, args);
  }

  // Must stay the first member: app_ is built from its directory and states, and in destruction it
  // goes last, after the handle that refers to them.
  SyncHarness h_;
  CommandRegistry registry_ = application_commands();
  AppHandle app_{h_.dir.path(), h_.states};
};

// Answers the value as JSON text, so strings keep their quotes (phase gives "started" with them,
// generation gives 1). An absent key gives <missing>, which cannot be mistaken for a JSON null.
std::string field(const std::string& json, std::string_view key) {
  const auto value = testing::parse_json(json);
  const auto* v = value.find(key);
  return v ? records::json::to_text(*v) : "<missing>";
}

TEST_F(SyncCommandsTest, ActivityRecordsInOrderWithTheirKeyOrder) {
  h_.run->script({records::SyncRunResult{1, 2, 3, std::nullopt}});
  h_.start();
  ASSERT_TRUE(call("sync_now").has_value());
  // The activities are read only once the task is idle, so a late or surplus record would show up
  // in the comparison.
  h_.settle();
  // Whole strings are compared, because parsing them would hide a change of key order. The started
  // record still has materializedGeneration 0; the success moves it to 1 because 3 documents
  // changed.
  EXPECT_EQ(
      h_.activities(),
      (std::vector<std::string>{
          R"({"generation":1,"materializedGeneration":0,"phase":"started","automatic":false,)"
          R"("changedDocuments":0,"consecutiveFailures":0,"attention":"none","message":null})",
          R"({"generation":1,"materializedGeneration":1,"phase":"succeeded","automatic":false,)"
          R"("changedDocuments":3,"consecutiveFailures":0,"attention":"none","message":null})"}));
  EXPECT_EQ(*call("get_sync_activity"), h_.activities().back());
}

TEST_F(SyncCommandsTest, SyncNowAnswersTheResultWithItsKeyOrder) {
  records::SyncStatus status;
  status.configured = true;
  status.relay_url = "https://relay.example.test";
  status.last_synced_at = 1700000000000;
  // The second result has no status, which must come out as an explicit null and not as a left-out
  // key.
  h_.run->script({records::SyncRunResult{4, 5, 6, status}, records::SyncRunResult{}});
  h_.start();
  EXPECT_EQ(*call("sync_now"),
            R"({"uploadedBundles":4,"downloadedBundles":5,"changedDocuments":6,"status":)"
            R"({"configured":true,"relayUrl":"https://relay.example.test",)"
            R"("lastSyncedAt":1700000000000,"lastError":null,"retentionDays":30}})");
  EXPECT_EQ(*call("sync_now"),
            R"({"uploadedBundles":0,"downloadedBundles":0,"changedDocuments":0,"status":null})");
}

TEST_F(SyncCommandsTest, GenerationsAndTheMaterialisedGeneration) {
  // One outcome is taken per attempt, in order. The join below runs no attempt and so uses none of
  // them: the first two go to generations 1 and 2, the last two to 4 and 5.
  h_.run->script({records::SyncRunResult{0, 0, 0, std::nullopt},
                  records::SyncRunResult{0, 1, 3, std::nullopt},
                  records::SyncRunResult{0, 0, 0, std::nullopt},
                  std::unexpected(std::string("Sync relay returned 500"))});
  h_.start();
  for (int i = 0; i < 2; ++i) (void)call("sync_now");
  // A join between two attempts takes the next generation.
  auto join = records::SyncActivity{};
  // Draws from the same counter as the attempts, which is why the next sync_now gets 4.
  join.generation = *h_.coordinator.next_generation();
  join.phase = records::SyncPhase::succeeded;
  // Without an emit_activity callback the join never reaches h_.activities(), but
  // emit_sync_activity still fills in join.materialized_generation. That is 2, since the join
  // itself reports no changed documents.
  AutoSyncDeps no_sink;
  emit_sync_activity(h_.coordinator, no_sink, join);
  EXPECT_EQ(join.generation, 3u);
  EXPECT_EQ(join.materialized_generation, 2u);
  for (int i = 0; i < 2; ++i) (void)call("sync_now");
  h_.settle();

  std::vector<std::string> seen;
  for (const auto& a : h_.activities())
    seen.push_back(field(a, "generation") + " " + field(a, "phase") + " m" +
                   field(a, "materializedGeneration"));
  // Only a success that changed documents moves the materialised generation: 1 changed none and
  // stays at m0, 2 changed three and gives m2, and neither the empty success 4 nor the failure 5
  // moves it again.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(1 "started" m0)", R"(1 "succeeded" m0)",  // no documents changed
                      R"(2 "started" m0)", R"(2 "succeeded" m2)",  // three changed
                      R"(4 "started" m2)", R"(4 "succeeded" m2)",  //
                      R"(5 "started" m2)", R"(5 "failed" m2)"}));
}

TEST_F(SyncCommandsTest, AttentionFollowsTheFailureCount) {
  h_.run->fail_always("Sync relay returned 502");
  h_.start();
  for (int i = 0; i < 6; ++i) (void)call("sync_now");
  h_.settle();
  std::vector<std::string> started;
  std::vector<std::string> failed;
  for (const auto& a : h_.activities()) {
    // Rows are split by phase because the two records of one attempt differ: started carries the
    // failures before it, failed includes its own.
    const std::string row = field(a, "consecutiveFailures") + " " + field(a, "attention");
    (field(a, "phase") == R"("started")" ? started : failed).push_back(row);
  }
  // One earlier failure is still "none", two are "delayed", and three or more are
  // "actionRequired".
  EXPECT_EQ(started, (std::vector<std::string>{R"(0 "none")", R"(1 "none")", R"(2 "delayed")",
                                               R"(3 "actionRequired")", R"(4 "actionRequired")",
                                               R"(5 "actionRequired")"}));
  // The third attempt started as 2 "delayed"; its own failure brings the count to 3 and so raises
  // the attention within the same attempt.
  EXPECT_EQ(failed[2], R"(3 "actionRequired")");
  EXPECT_EQ(field(h_.activities().back(), "message"), R"("Sync relay returned 502")");
}

TEST_F(SyncCommandsTest, GetSyncActivityIsNullUntilAnAttemptFinished) {
  EXPECT_EQ(*call("get_sync_activity"), "null");
  h_.configure_device();
  // Set before the start, since a configured device syncs at once and the attempt could otherwise
  // finish before the null is checked.
  h_.run->hold();
  h_.run->fail_always("Sync relay is unavailable: refused");
  h_.start();
  // The fake run records an attempt before it blocks on the hold, so from here on the attempt is
  // known to be under way.
  h_.run->wait_for_attempts(1);
  EXPECT_EQ(*call("get_sync_activity"), "null");  // the first attempt is still running
  h_.run->release();
  h_.settle();
  const std::string last = *call("get_sync_activity");
  EXPECT_EQ(field(last, "phase"), R"("failed")");
  EXPECT_EQ(field(last, "automatic"), "true");
  EXPECT_EQ(field(last, "message"), R"("Sync relay is unavailable: refused")");
}

TEST_F(SyncCommandsTest, TheCommandsBeforeStartAndWithoutConfiguration) {
  const std::string not_started = "Auto-sync coordinator has not started";
  EXPECT_EQ(call("sync_now").error(), not_started);
  EXPECT_EQ(call("finish_pending_sync").error(), not_started);
  EXPECT_EQ(call("request_auto_sync").error(), not_started);
  EXPECT_EQ(call("set_sync_foreground", R"({"request":{"foreground":true}})").error(), not_started);

  h_.start();
  EXPECT_EQ(*call("finish_pending_sync"), "null");  // no configuration: no attempt
  EXPECT_EQ(*call("request_auto_sync"), "null");
  EXPECT_EQ(*call("set_sync_foreground", R"({"request":{"foreground":true}})"), "null");
  // The request may also be given as an array, its fields by position.
  EXPECT_EQ(*call("set_sync_foreground", R"({"request":[false]})"), "null");
  EXPECT_EQ(call("set_sync_foreground", R"({"request":{}})").error(),
            "invalid args `request` for command `set_sync_foreground`: missing field `foreground`");
  // Lets any attempt that the accepted requests might have caused show up before the lists are
  // checked for being empty.
  h_.settle();
  EXPECT_TRUE(h_.run->attempts().empty());
  EXPECT_TRUE(h_.activities().empty());
}

TEST_F(SyncCommandsTest, AnAttemptErrorIsTheAnswerOfBothWaitingCommands) {
  h_.configure_device();
  h_.run->fail_always("Sync bundle checksum mismatch");
  h_.start();
  // The automatic attempt made at start has failed by now, so sync_now is not answered while that
  // one is still running.
  h_.settle();
  EXPECT_EQ(call("sync_now").error(), "Sync bundle checksum mismatch");
  EXPECT_EQ(call("finish_pending_sync").error(), "Sync bundle checksum mismatch");
}

TEST(SyncCommandsStoppedTest, ADroppedResponderAnswersThatTheCoordinatorStopped) {
  // A coordinator whose task takes every request and drops it unanswered.
  auto states = make_managed_states(nullptr, "launch");
  auto& coordinator = *states->get<AutoSyncCoordinator>();
  // Replaces the real task with a thread that only empties the channel, so the commands find a
  // started coordinator that never replies.
  ASSERT_TRUE(coordinator.start([](std::shared_ptr<AutoSyncChannel> channel) {
    return std::thread([channel] {
      std::unique_lock<std::mutex> lock(channel->mutex);
      for (;;) {
        channel->ready.wait(lock, [&] { return !channel->queue.empty() || channel->senders_gone; });
        // Woken with an empty queue means the senders are gone. Requests still queued at that
        // point are dropped first, and then the thread ends.
        if (channel->queue.empty()) return;
        // Destroying the request destroys its unfulfilled promise, which wakes the waiting command
        // with a broken promise instead of leaving it blocked.
        channel->queue.pop_front();
      }
    });
  }));
  const CommandRegistry registry = application_commands();
  AppHandle app{std::filesystem::temp_directory_path(), states};
  // The two waiting commands word this error differently, so each text is checked on its own.
  EXPECT_EQ(testing::call_command_body(registry, app, "sync_now", "").error(),
            "Auto-sync coordinator stopped before completing the request");
  EXPECT_EQ(testing::call_command_body(registry, app, "finish_pending_sync", "").error(),
            "Auto-sync coordinator stopped before finishing pending Sync");
}

}  // namespace
}  // namespace tavlo::app
