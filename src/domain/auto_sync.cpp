/*
 * Keeps three separate deadlines, for local changes, explicit requests and the periodic tick, and
 * reduces them to the earliest one for the caller to wait on. Events set or replace a deadline,
 * while finishing an attempt clears the first two and restarts the periodic one from that moment.
 * No state lives here, so the caller must pass the same schedule to each function.
 */
#include "domain/auto_sync.h"

#include <limits>

namespace tavlo::domain {

namespace {

std::optional<MonotonicInstant> periodic_deadline(bool enabled, MonotonicInstant now) {
  if (!enabled) return std::nullopt;
  return now + kAutoSyncPeriodicInterval;
}

}  // namespace

AutoSyncSchedule auto_sync_initial_schedule(bool enabled, MonotonicInstant now) {
  AutoSyncSchedule schedule;
  schedule.enabled = enabled;
  schedule.foreground = true;
  if (enabled) schedule.requested_due = now;
  return schedule;
}

void auto_sync_schedule_new(AutoSyncSchedule& schedule, bool enabled, MonotonicInstant now) {
  schedule.enabled = enabled;
  schedule.change_due.reset();
  schedule.requested_due.reset();
  schedule.periodic_due = periodic_deadline(enabled, now);
  schedule.consecutive_failures = 0;
}

void auto_sync_note_local_change(AutoSyncSchedule& schedule, MonotonicInstant now) {
  if (!schedule.enabled) return;
  // Each change replaces the deadline: edits at 0 s and 20 s make it due at 50 s. A periodic
  // deadline already set is not pushed back and may come first.
  schedule.change_due = now + kAutoSyncLocalChangeDelay;
}

void auto_sync_request_now(AutoSyncSchedule& schedule, MonotonicInstant now) {
  if (schedule.enabled) schedule.requested_due = now;
}

void auto_sync_set_foreground(AutoSyncSchedule& schedule, bool foreground, MonotonicInstant now) {
  if (!foreground) {
    schedule.foreground = false;
    return;
  }
  // Repeating "foreground" asks for nothing; only the return from the background does.
  if (schedule.foreground) return;
  schedule.foreground = true;
  if (schedule.enabled) schedule.requested_due = now;
}

std::optional<MonotonicInstant> auto_sync_next_due(const AutoSyncSchedule& schedule) {
  if (!schedule.enabled || !schedule.foreground) return std::nullopt;
  std::optional<MonotonicInstant> earliest;
  for (const auto& deadline :
       {schedule.change_due, schedule.requested_due, schedule.periodic_due}) {
    if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
  }
  return earliest;
}

void auto_sync_attempt_finished(AutoSyncSchedule& schedule, MonotonicInstant now, bool success) {
  schedule.change_due.reset();
  schedule.requested_due.reset();
  schedule.periodic_due = periodic_deadline(schedule.enabled, now);
  if (success) {
    schedule.consecutive_failures = 0;
  } else if (schedule.consecutive_failures < std::numeric_limits<std::uint8_t>::max()) {
    // Stops at 255, since wrapping to 0 would read as a success.
    ++schedule.consecutive_failures;
  }
}

}  // namespace tavlo::domain
