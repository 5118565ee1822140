#pragma once
// When the next automatic sync attempt is due. The schedule never reads a clock: every change is
// given "now" as an instant of the monotonic clock, so moving the wall clock moves no deadline.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavlo::domain {

// A point of the monotonic clock. Only the coordinator reads the clock; the rules take instants.
using MonotonicInstant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kAutoSyncPeriodicInterval{60};
inline constexpr std::chrono::seconds kAutoSyncLocalChangeDelay{30};

struct AutoSyncSchedule {
  std::optional<MonotonicInstant> change_due;     // due because of local changes
  std::optional<MonotonicInstant> requested_due;  // due because an attempt was asked for
  std::optional<MonotonicInstant> periodic_due;   // the next periodic attempt
  bool enabled = false;                           // a sync Garden is configured
  bool foreground = true;                         // the application is in the foreground
  std::uint8_t consecutive_failures = 0;          // since the last success, saturating at 255
};

// The schedule the coordinator starts with: an enabled schedule asks for an attempt at once; the
// periodic deadline exists only after the first attempt or a reset.
AutoSyncSchedule auto_sync_initial_schedule(bool enabled, MonotonicInstant now);

// Resets the schedule for `enabled` (configure request). Keeps `foreground`.
void auto_sync_schedule_new(AutoSyncSchedule& schedule, bool enabled, MonotonicInstant now);

// A local change: the attempt is due 30 s after the latest change. No effect while disabled.
void auto_sync_note_local_change(AutoSyncSchedule& schedule, MonotonicInstant now);

// The "request now" request: when enabled, an attempt is due at `now`.
void auto_sync_request_now(AutoSyncSchedule& schedule, MonotonicInstant now);

// The foreground request. Coming back to the foreground asks for an attempt at once.
void auto_sync_set_foreground(AutoSyncSchedule& schedule, bool foreground, MonotonicInstant now);

// The earliest present deadline; none while disabled or in the background.
std::optional<MonotonicInstant> auto_sync_next_due(const AutoSyncSchedule& schedule);

// The end of an attempt at `now`. A failure neither hastens nor delays the next attempt.
void auto_sync_attempt_finished(AutoSyncSchedule& schedule, MonotonicInstant now, bool success);

}  // namespace tavlo::domain
