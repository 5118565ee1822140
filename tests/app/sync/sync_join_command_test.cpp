// join_sync_garden through its body, against the loopback test relay and the coordinator on a
// fake clock: the answer, the coordinator's renewed schedule and the one activity of a join; the
// request's forms; a failed join that tells nobody.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/storage/sync/sync_creator.h"
#include "records/sync/sync_config.h"
#include "support/command_body.h"
#include "support/json_text.h"
#include "support/temp_garden.h"
#include "support/test_relay.h"
#include "sync_harness.h"

namespace tavlo::app {
namespace {

using testing::RecordedAttempt;
using ::testing::StartsWith;
using testing::SyncHarness;

// Two Gardens share one relay: creator_ registers and uploads its note in SetUp, and the command
// under test runs on joiner_, which starts without a sync configuration. Members are built in
// declaration order, so relay_ has to precede creator_, which takes its URL, and h_ and joiner_
// have to precede app_.
class JoinSyncGardenCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    creator_.register_garden();
    creator_.garden.put("notes/shared.md", sync_testing::synced_note("shared", "Hello.\n"));
    // Runs after the note is written, so that the uploaded bootstrap carries it; the joins below
    // count on one bundle to download.
    creator_.bootstrap();
  }

  // The request is spliced in as raw JSON, so a test can pass an object, an array or a malformed
  // form.
  CommandAnswer join(const std::string& request_json) {
    return testing::call_command_body(registry_, app_, "join_sync_garden",
                                      R"({"request":)" + request_json + "}");
  }
  std::string object_request(std::string_view choice) const {
    return R"({"pairingCode":")" + creator_.pairing_code() + R"(","choice":")" +
           std::string(choice) + R"("})";
  }

  SyncHarness h_;
  testing::TestRelay relay_;
  sync_testing::SyncCreator creator_{relay_.url()};
  testing::TempGarden joiner_{"tavlo-join-command"};
  CommandRegistry registry_ = application_commands();
  // Shares the harness's states, so a join through app_ reaches the same coordinator that h_
  // starts and observes.
  AppHandle app_{joiner_.app(), h_.states};
};

TEST_F(JoinSyncGardenCommand, AnswersTheResultRenewsTheScheduleAndEmitsOneActivity) {
  h_.start();
  h_.settle();
  const CommandAnswer answer = join(object_request("merge"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The outer dereference unwraps the read's result; the inner optional is empty when no
  // configuration is stored.
  const auto config = *records::read_sync_config(joiner_.app());
  ASSERT_TRUE(config.has_value());
  // The sync time can't be known beforehand, so it is taken from the stored file, which also
  // proves that answer and file agree.
  EXPECT_EQ(*answer, R"({"uploadedBundles":0,"downloadedBundles":1,"changedDocuments":1,"status":)"
                     R"({"configured":true,"relayUrl":")" +
                         relay_.url() + R"(","lastSyncedAt":)" +
                         std::to_string(*config->last_synced_at) +
                         R"(,"lastError":null,"retentionDays":30}})");

  const std::string activity =
      R"({"generation":1,"materializedGeneration":1,"phase":"succeeded","automatic":false,)"
      R"("changedDocuments":1,"consecutiveFailures":0,"attention":"none","message":null})";
  h_.settle();
  // Comparing the whole list also fails on an extra activity, such as one for a run in progress.
  EXPECT_EQ(h_.activities(), std::vector<std::string>{activity});
  EXPECT_EQ(*testing::call_command_body(registry_, app_, "get_sync_activity", ""), activity);

  // Sync is on: the periodic attempt comes 60 seconds after the join, not before.
  h_.advance(59);
  EXPECT_TRUE(h_.run->attempts().empty());
  h_.advance(1);
  // Nothing advanced the fake clock before the join, so 59 + 1 puts the attempt at 60.
  EXPECT_EQ(h_.run->attempts(), (std::vector<RecordedAttempt>{{60, true}}));
}

TEST_F(JoinSyncGardenCommand, RequestForms) {
  const std::string code = creator_.pairing_code();
  // SetUp has already sent requests, so the check below compares against this count, not zero.
  const std::size_t requests = relay_.requests().size();
  // In order: wrong case, snake case, an array one element short, an array one too long, and an
  // object without its choice.
  for (const std::string& refused :
       {object_request("Merge"), object_request("delete_current"), R"([")" + code + R"("])",
        R"([")" + code + R"(","merge","x"])", R"({"pairingCode":")" + code + R"("})"}) {
    const CommandAnswer answer = join(refused);
    ASSERT_FALSE(answer.has_value()) << refused;
    EXPECT_THAT(answer.error(),
                StartsWith("invalid args `request` for command `join_sync_garden`: "))
        << refused;
  }
  EXPECT_EQ(relay_.requests().size(), requests);  // refused before any work

  // The array form joins like the object form, and a coordinator that has not started does not
  // make a finished join fail.
  const CommandAnswer answer = join(R"([")" + code + R"(","deleteCurrent"])");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_THAT(*answer, StartsWith(R"({"uploadedBundles":0,"downloadedBundles":1,)"));
  EXPECT_TRUE(joiner_.has("notes/shared.md"));
}

TEST_F(JoinSyncGardenCommand, AFailedJoinTellsNobody) {
  h_.start();
  h_.settle();
  records::SyncConfig config = creator_.config;
  // A new device id makes joiner_ look like another device already connected to the creator's
  // Garden; the join is refused even though the code names that same Garden.
  config.device_id = generate_sync_token();
  ASSERT_TRUE(records::write_sync_config(joiner_.app(), config));

  const CommandAnswer answer = join(object_request("merge"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Disconnect the current sync Garden before joining another");
  // Ten periods of 60 seconds: had the refused join renewed the schedule, attempts would show up
  // here.
  h_.advance(600);
  EXPECT_TRUE(h_.activities().empty());
  EXPECT_TRUE(h_.run->attempts().empty());
  EXPECT_EQ(*testing::call_command_body(registry_, app_, "get_sync_activity", ""), "null");
}

}  // namespace
}  // namespace tavlo::app
