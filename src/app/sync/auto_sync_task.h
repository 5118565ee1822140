#pragma once
// The auto-sync coordinator's task: one thread that owns the schedule, receives the requests of
// the channel (app/state/auto_sync_coordinator.h), sleeps until the earliest due time and runs
// one sync attempt at a time on the blocking pool. Each attempt is numbered, announced as
// "sync-activity" when it starts and when it ends, watched by a 30-second stall timer, counted in
// the schedule and handed to the sync diagnostics. Requests that arrive during an attempt wait in
// the channel and are settled right after it: a `sync_now` gets that attempt's outcome, a
// `finish_pending_sync` an attempt of its own afterwards.
//
// The clock, the blocking pool, the sync run and the event sink are the task's dependencies, so
// tests drive it on a fake clock with a fake run.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands/command_call.h"
#include "app/state/auto_sync_coordinator.h"
#include "domain/auto_sync.h"
#include "records/sync/sync_status.h"

namespace tavlo::app {

inline constexpr std::chrono::seconds kSyncStallDelay{30};

// The monotonic clock of the coordinator and the way its task waits on it.
class SyncClock {
 public:
  virtual ~SyncClock() = default;
  virtual domain::MonotonicInstant now() = 0;
  // With `lock` held on `ready`'s mutex: returns when notified, when the clock reaches
  // `deadline` (none: no limit), or earlier; callers check again.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& ready,
                    std::optional<domain::MonotonicInstant> deadline) = 0;
};

std::shared_ptr<SyncClock> steady_sync_clock();

struct AutoSyncDeps {
  std::shared_ptr<SyncClock> clock;
  // The blocking pool: runs one piece of blocking work.
  std::function<void(std::move_only_function<void()>)> blocking;
  // The sync run on the current Garden (automatic flag in).
  std::function<SyncOutcome(bool automatic)> run;
  // The current sync status, for `finish_pending_sync`.
  std::function<std::expected<records::SyncStatus, std::string>()> read_status;
  // Sends "sync-activity" with the record's JSON form to the window "main".
  std::function<void(const std::string& activity_json)> emit_activity;
  // Whether the task starts in the foreground (the headless runner starts in the background).
  bool foreground = true;
};

// The dependencies of the application: the steady clock, a blocking pool of its own, the sync
// run on the current Garden of `app` (app/sync/garden_sync_run.h), the configuration of its
// application-data directory, no event sink. The run holds the state registry weakly: the
// registry owns the coordinator, whose task holds these dependencies.
AutoSyncDeps default_auto_sync_deps(const AppHandle& app);

// Starts the coordinator once per process: the start flag is whether a sync configuration can be
// read from `app_data_dir` (any failure: disabled). False when it had started already;
// "auto-sync coordinator poisoned" on a poisoned lock.
std::expected<bool, std::string> start_auto_sync_coordinator(
    AutoSyncCoordinator& coordinator, const std::filesystem::path& app_data_dir, AutoSyncDeps deps);

// The generation of a new attempt or join: the coordinator's counter plus one, staying at the
// largest value once there, so the first is 1. A poisoned coordinator is a broken invariant and
// ends the process.
std::uint64_t next_activity_generation(AutoSyncCoordinator& coordinator);

// Fills in the record's materialised generation and keeps it as the last activity unless it is a
// started one (app/state), then sends it through `deps`; for the coordinator's attempts.
void emit_sync_activity(AutoSyncCoordinator& coordinator, const AutoSyncDeps& deps,
                        records::SyncActivity& activity);
// The same for work outside the task (a join): sent through the sink the task was started with.
// False when there is none (the coordinator has not started), the record kept all the same.
bool emit_sync_activity(AutoSyncCoordinator& coordinator, records::SyncActivity& activity);

}  // namespace tavlo::app
