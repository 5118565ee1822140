/*
 * Checks when the next automatic sync is due, using only instants passed in. A change is due 30
 * seconds after it is noted, a request at once, and a periodic attempt 60 seconds after a reset or
 * a finished attempt. The next attempt is the earliest of these, and there is none while the
 * schedule is disabled or in the background. A finished attempt clears the change and the request,
 * whether it succeeded or not.
 */
#include "domain/auto_sync.h"

#include <gtest/gtest.h>

namespace tavlo::domain {
namespace {

using std::chrono::seconds;

// An arbitrary monotonic origin; no clock is read.
const MonotonicInstant t0 = MonotonicInstant{} + std::chrono::hours(1000);

// The reset replaces the immediate attempt of a fresh schedule with a periodic deadline at t0 +
// 60, so tests can see later deadlines.
AutoSyncSchedule enabled_after_reset() {
  AutoSyncSchedule s = auto_sync_initial_schedule(true, t0);
  auto_sync_schedule_new(s, true, t0);
  return s;
}

TEST(AutoSyncSchedule, EnabledCoordinatorAttemptsAtOnceOnStart) {
  AutoSyncSchedule s = auto_sync_initial_schedule(true, t0);
  EXPECT_EQ(auto_sync_next_due(s), t0);
  EXPECT_FALSE(s.periodic_due);
  EXPECT_TRUE(s.foreground);

  AutoSyncSchedule off = auto_sync_initial_schedule(false, t0);
  EXPECT_EQ(auto_sync_next_due(off), std::nullopt);
}

TEST(AutoSyncSchedule, DisabledScheduleIgnoresChangesAndRequests) {
  AutoSyncSchedule s = auto_sync_initial_schedule(false, t0);
  auto_sync_note_local_change(s, t0);
  auto_sync_request_now(s, t0);
  auto_sync_set_foreground(s, false, t0);
  // Coming back to the foreground would ask for an attempt, but not while disabled.
  auto_sync_set_foreground(s, true, t0);
  EXPECT_FALSE(s.change_due);
  EXPECT_FALSE(s.requested_due);
  EXPECT_FALSE(s.periodic_due);
  EXPECT_EQ(auto_sync_next_due(s), std::nullopt);
}

TEST(AutoSyncSchedule, BackgroundKeepsDeadlinesButSchedulesNothing) {
  AutoSyncSchedule s = enabled_after_reset();
  auto_sync_set_foreground(s, false, t0);
  auto_sync_note_local_change(s, t0 + seconds(5));
  auto_sync_request_now(s, t0 + seconds(6));
  // 5 + 30 = 35. Deadlines are still recorded in the background; only the next attempt is
  // withheld.
  EXPECT_EQ(s.change_due, t0 + seconds(35));
  EXPECT_EQ(s.requested_due, t0 + seconds(6));
  EXPECT_EQ(auto_sync_next_due(s), std::nullopt);

  // Coming back to the foreground asks for an attempt at that moment.
  auto_sync_set_foreground(s, true, t0 + seconds(100));
  // The return moved the request from 6 to 100; had it stayed at 6, that would be the earliest.
  EXPECT_EQ(auto_sync_next_due(s), t0 + seconds(35));  // the change deadline is still earlier
  auto_sync_attempt_finished(s, t0 + seconds(101), true);
  auto_sync_set_foreground(s, false, t0 + seconds(102));
  auto_sync_set_foreground(s, true, t0 + seconds(103));
  // The finished attempt cleared the change and set the periodic deadline to 161, so the new
  // request at 103 wins.
  EXPECT_EQ(auto_sync_next_due(s), t0 + seconds(103));

  // Already in the foreground: a further foreground request changes nothing.
  auto_sync_attempt_finished(s, t0 + seconds(104), true);
  auto_sync_set_foreground(s, true, t0 + seconds(105));
  // 104 + 60 = 164. A repeated request would have given 105.
  EXPECT_EQ(auto_sync_next_due(s), t0 + seconds(164));
}

TEST(AutoSyncSchedule, BurstOfChangesPushesTheAttemptBack) {
  AutoSyncSchedule s = enabled_after_reset();
  auto_sync_note_local_change(s, t0 + seconds(1));
  auto_sync_note_local_change(s, t0 + seconds(21));
  // The second change replaces the first deadline of 31 with 21 + 30 = 51.
  EXPECT_EQ(s.change_due, t0 + seconds(51));
  EXPECT_EQ(auto_sync_next_due(s), t0 + seconds(51));
  // The periodic deadline still fires in between when it is earlier.
  auto_sync_note_local_change(s, t0 + seconds(45));
  // The change is now due at 75, so the periodic 60 comes first. A steady stream of changes
  // therefore cannot hold off syncing for good.
  EXPECT_EQ(auto_sync_next_due(s), t0 + seconds(60));
}

TEST(AutoSyncSchedule, ChangeAfterAnAttemptComesBeforeThePeriodicOne) {
  AutoSyncSchedule s = enabled_after_reset();
  const MonotonicInstant end = t0 + seconds(7);
  auto_sync_attempt_finished(s, end, true);
  EXPECT_EQ(auto_sync_next_due(s), end + seconds(60));
  auto_sync_note_local_change(s, end + seconds(10));
  EXPECT_EQ(auto_sync_next_due(s), end + seconds(40));
  auto_sync_request_now(s, end + seconds(12));
  EXPECT_EQ(auto_sync_next_due(s), end + seconds(12));
}

TEST(AutoSyncSchedule, FailuresSaturateAndDoNotMoveTheNextAttempt) {
  AutoSyncSchedule s = enabled_after_reset();
  MonotonicInstant now = t0;
  // 300 failures exceed what the counter shows: it must stop at 255, not wrap round to 44.
  for (int i = 0; i < 300; ++i) {
    auto_sync_note_local_change(s, now);
    now += seconds(1);
    auto_sync_attempt_finished(s, now, false);
  }
  EXPECT_EQ(s.consecutive_failures, 255);
  EXPECT_FALSE(s.change_due);
  EXPECT_FALSE(s.requested_due);
  // The wait is still 60 seconds after 300 failures; there is no growing delay.
  EXPECT_EQ(auto_sync_next_due(s), now + seconds(60));
  auto_sync_attempt_finished(s, now, true);
  EXPECT_EQ(s.consecutive_failures, 0);
}

TEST(AutoSyncSchedule, ResetToDisabledClearsEverythingButForeground) {
  AutoSyncSchedule s = enabled_after_reset();
  auto_sync_set_foreground(s, false, t0);
  auto_sync_note_local_change(s, t0);
  auto_sync_request_now(s, t0);
  auto_sync_attempt_finished(s, t0, false);
  // Noted again because the finished attempt cleared the first change; the reset needs a deadline
  // to clear.
  auto_sync_note_local_change(s, t0);
  auto_sync_schedule_new(s, false, t0 + seconds(1));
  EXPECT_FALSE(s.change_due);
  EXPECT_FALSE(s.requested_due);
  EXPECT_FALSE(s.periodic_due);
  EXPECT_EQ(s.consecutive_failures, 0);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.foreground);

  // Disabled attempts leave no periodic deadline.
  auto_sync_attempt_finished(s, t0 + seconds(2), true);
  EXPECT_FALSE(s.periodic_due);

  // Enabling again starts the periodic clock at the reset.
  auto_sync_schedule_new(s, true, t0 + seconds(3));
  // 3 + 60 = 63. The deadline is set even though the schedule is still in the background.
  EXPECT_EQ(s.periodic_due, t0 + seconds(63));
}

}  // namespace
}  // namespace tavlo::domain
