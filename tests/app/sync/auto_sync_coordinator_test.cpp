// The coordinator's schedule on a fake clock: when automatic attempts start, how requests that
// arrive during an attempt are settled, and the failure count.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/json_text.h"
#include "sync_harness.h"

namespace tavlo::app {
namespace {

using testing::RecordedAttempt;
using testing::SyncHarness;
using Kind = AutoSyncRequest::Kind;

// One step of a scenario: move the clock, or send a request (sync_now waits for its answer).
struct Step {
  std::function<void(SyncHarness&)> apply;
};
Step wait(double seconds) {
  return {[seconds](SyncHarness& h) { h.advance(seconds); }};
}
// Takes the factory instead of a finished request, so each use of the step builds a new request
// when it is applied, not when the case table is built.
Step send(AutoSyncRequest (*make)()) {
  return {[make](SyncHarness& h) { h.send(make()); }};
}
Step foreground(bool on) {
  return {[on](SyncHarness& h) { h.send(AutoSyncRequest::foreground(on)); }};
}
Step configure(bool on) {
  return {[on](SyncHarness& h) { h.send(AutoSyncRequest::configure(on)); }};
}
// Blocks on the answer, so the attempt is recorded at the clock reading of this step, and settles
// before a later step moves the clock.
Step sync_now() {
  return {[](SyncHarness& h) {
    EXPECT_TRUE(h.ask(Kind::sync_now).get().has_value());
    h.settle();
  }};
}
const Step local = send(&AutoSyncRequest::local_change);
const Step requested = send(&AutoSyncRequest::sync_requested);

struct ScheduleCase {
  const char* name;
  bool configured;
  std::vector<Step> steps;
  std::vector<RecordedAttempt> attempts;  // seconds since start, automatic
};

TEST(AutoSyncCoordinatorTest, ScheduleOnAFakeClock) {
  // Expected times are sums of the waits. Changes at 5, 15 and 25 s put the change deadline 30 s
  // after the last, at 55, so wait(29) reaches 54 with no attempt and wait(1) starts it. With
  // steady changes the last one, at 55, puts that deadline at 85, so the 60 s period comes first.
  // After Configure at 1 s the waits stop at 31, 60 and 61; the first two are where the dropped
  // change and periodic deadlines would have fired.
  const std::vector<ScheduleCase> cases = {
      {"a configured device syncs at start, then every 60 s",
       true,
       {wait(59.9), wait(0.1), wait(60)},
       {{0, true}, {60, true}, {120, true}}},
      {"an unconfigured device waits for Configure, then 60 s",
       false,
       {wait(100), configure(true), wait(59), wait(1)},
       {{160, true}}},
      {"local changes 10 s apart move the change deadline",
       true,
       {wait(5), local, wait(10), local, wait(10), local, wait(29), wait(1)},
       {{0, true}, {55, true}}},
      {"the periodic deadline still starts an attempt during steady changes",
       true,
       {wait(5), local, wait(10), local, wait(10), local, wait(10), local, wait(10), local,
        wait(10), local, wait(5)},
       {{0, true}, {60, true}}},
      {"the background stops automatic attempts but not sync_now; returning starts one",
       true,
       {foreground(false), wait(120), local, wait(100), sync_now(), wait(10), foreground(true)},
       {{0, true}, {220, false}, {230, true}}},
      {"Foreground true while in the foreground changes nothing",
       true,
       {wait(10), foreground(true), wait(49)},
       {{0, true}}},
      {"SyncRequested while enabled starts an attempt at once",
       true,
       {wait(10), requested},
       {{0, true}, {10, true}}},
      {"SyncRequested and LocalChange while disabled change nothing",
       false,
       {requested, local, wait(300)},
       {}},
      {"Configure false stops automatic attempts; sync_now still runs",
       true,
       {configure(false), wait(300), sync_now()},
       {{0, true}, {300, false}}},
      {"Configure true drops earlier deadlines: 60 s later",
       true,
       {wait(1), local, configure(true), wait(30), wait(29), wait(1)},
       {{0, true}, {61, true}}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    // Configuration has to be in place before start(), because a configured device makes its first
    // attempt at second 0.
    if (c.configured) h.configure_device();
    h.start();
    h.settle();
    for (const Step& step : c.steps) step.apply(h);
    h.settle();
    EXPECT_EQ(h.run->attempts(), c.attempts);
  }
}

TEST(AutoSyncCoordinatorTest, TheHeadlessRunnerStartsInTheBackground) {
  SyncHarness h;
  h.configure_device();
  h.start(/*foreground=*/false);
  h.advance(600);
  EXPECT_TRUE(h.run->attempts().empty());
  EXPECT_TRUE(h.ask(Kind::sync_now).get().has_value());
  EXPECT_EQ(h.run->attempts(), (std::vector<RecordedAttempt>{{600, false}}));
}

TEST(AutoSyncCoordinatorTest, SyncNowDuringAnAttemptGetsThatOutcome) {
  SyncHarness h;
  h.configure_device();
  // Holding the runner before start() keeps the start-up attempt open, and wait_for_attempts(1)
  // makes sure it has begun before the two requests are sent. In another order they could arrive
  // with no attempt running to join.
  h.run->hold();
  h.run->script({records::SyncRunResult{2, 1, 4, std::nullopt}});
  h.start();
  h.run->wait_for_attempts(1);
  auto first = h.ask(Kind::sync_now);
  auto second = h.ask(Kind::sync_now);
  h.run->release();
  for (auto* answer : {&first, &second}) {
    const SyncOutcome outcome = answer->get();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->uploaded_bundles, 2u);
    EXPECT_EQ(outcome->changed_documents, 4u);
  }
  h.settle();
  EXPECT_EQ(h.run->attempts().size(), 1u);
}

TEST(AutoSyncCoordinatorTest, EachFinishPendingDuringAnAttemptGetsAnAttemptOfItsOwn) {
  SyncHarness h;
  h.configure_device();
  h.run->hold();
  // Results are used in order: the start-up attempt takes the first, the first finish_pending the
  // second, and the second finish_pending the error. An uploaded count of 2 in the first answer
  // therefore shows that it did not come from the attempt already running.
  h.run->script({records::SyncRunResult{1, 0, 0, std::nullopt},
                 records::SyncRunResult{2, 0, 0, std::nullopt},
                 std::unexpected(std::string("Sync relay returned 503"))});
  h.start();
  h.run->wait_for_attempts(1);
  auto first = h.ask(Kind::finish_pending);
  auto second = h.ask(Kind::finish_pending);
  h.run->release();
  const SyncOutcome a = first.get();
  const SyncOutcome b = second.get();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->uploaded_bundles, 2u);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "Sync relay returned 503");
  h.settle();
  EXPECT_EQ(h.run->attempts(), (std::vector<RecordedAttempt>{{0, true}, {0, false}, {0, false}}));
}

TEST(AutoSyncCoordinatorTest, FinishPendingWithoutConfigurationAnswersAtOnce) {
  SyncHarness h;
  h.start();
  const SyncOutcome outcome = h.ask(Kind::finish_pending).get();
  ASSERT_TRUE(outcome.has_value());
  // Without configuration the answer is a success holding a default result, and neither an attempt
  // nor an activity is recorded.
  EXPECT_EQ(*outcome, records::SyncRunResult{});
  h.settle();
  EXPECT_TRUE(h.run->attempts().empty());
  EXPECT_TRUE(h.activities().empty());
}

TEST(AutoSyncCoordinatorTest, AFinishPendingStatusErrorIsItsOutcome) {
  SyncHarness h;
  // A directory stands where the file belongs, so reading the configuration fails. That must not
  // pass for an unconfigured device, which gets a success in the test above.
  std::filesystem::create_directories(h.dir.path() / "sync" / "config.yaml");  // unreadable
  h.start();
  const SyncOutcome outcome = h.ask(Kind::finish_pending).get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(outcome.error().empty());
  EXPECT_TRUE(h.run->attempts().empty());
}

TEST(AutoSyncCoordinatorTest, FailuresSaturateAt255AndConfigureResetsThem) {
  SyncHarness h;
  h.run->fail_always("Sync relay is unavailable: refused");
  h.start();
  // Each answer is awaited before the next request, because a sync_now sent during an attempt
  // would share its outcome and add no failure. 300 failures pass the limit of 255; a counter
  // wrapping at 256 would show 44.
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(h.ask(Kind::sync_now).get().has_value());
  auto last = h.coordinator.last_activity();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->consecutive_failures, 255);
  EXPECT_EQ((*last)->attention, records::SyncAttention::actionRequired);

  // Even a Configure that turns sync off resets the count, so the next failure gives 1 instead of
  // staying at 255.
  h.send(AutoSyncRequest::configure(false));
  ASSERT_FALSE(h.ask(Kind::sync_now).get().has_value());
  EXPECT_EQ((*h.coordinator.last_activity())->consecutive_failures, 1);
}

TEST(AutoSyncCoordinatorTest, AfterAFailureTheNextAttemptIsDue60sLater) {
  SyncHarness h;
  h.configure_device();
  h.run->fail_always("Sync relay is unavailable: refused");
  h.start();
  // The clock stops at 59, 60 and 90. Nothing is retried early, and the failure at 60 puts the
  // next attempt at 120, beyond the end of the test.
  h.advance(59);
  h.advance(1);
  h.advance(30);
  EXPECT_EQ(h.run->attempts(), (std::vector<RecordedAttempt>{{0, true}, {60, true}}));
}

TEST(AutoSyncCoordinatorTest, ALocalChangeDuringAnAttemptIsDue30sAfterItEnded) {
  SyncHarness h;
  h.configure_device();
  h.run->hold();
  h.start();
  h.run->wait_for_attempts(1);
  ASSERT_TRUE(h.coordinator.signal(AutoSyncRequest::local_change()).has_value());
  // The change arrives at 0 and the attempt ends at 10, so the deadline is 10 + 30 = 40. The later
  // waits reach 39, then 40; counting from the change itself would give 30.
  h.clock->advance(std::chrono::seconds(10));  // the attempt lasts 10 s
  h.run->release();
  h.advance(29);
  h.advance(1);
  EXPECT_EQ(h.run->attempts(), (std::vector<RecordedAttempt>{{0, true}, {40, true}}));
}

TEST(AutoSyncCoordinatorTest, StartsOnceAndStopsWhenShutDown) {
  SyncHarness h;
  h.start();
  // A second start on a coordinator that is already running reports false.
  EXPECT_EQ(start_auto_sync_coordinator(h.coordinator, h.dir.path(),
                                        default_auto_sync_deps(AppHandle{h.dir.path(), h.states})),
            false);
  h.coordinator.shutdown();
  EXPECT_EQ(h.coordinator.signal(AutoSyncRequest::local_change()).error(),
            "Auto-sync coordinator has stopped");
}

}  // namespace
}  // namespace tavlo::app
