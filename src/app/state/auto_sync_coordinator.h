#pragma once
// The shared half of the auto-sync coordinator: the sending end of its request channel, the
// attempt generation counter and the activity of the last finished attempt. Nothing calls into
// the coordinator's task: senders put requests on the channel, which the task alone receives
// (app/sync/auto_sync_task.h). The channel is unbounded and first-in-first-out; sending never
// waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/poisonable_mutex.h"
#include "records/sync/sync_status.h"

namespace tavlo::app {

// The outcome of one sync attempt: what the run did, or its error text.
using SyncOutcome = std::expected<records::SyncRunResult, std::string>;

// One request to the coordinator. A responder is the sending end of a one-shot reply; dropping
// it unanswered tells the waiting command that the coordinator stopped.
struct AutoSyncRequest {
  enum class Kind {
    local_change,    // a note file changed: the change deadline moves to now + 30 s
    sync_requested,  // an attempt now, when enabled
    foreground,      // `flag`: the application is in the foreground
    configure,       // `flag`: automatic sync on or off; resets the schedule
    sync_now,        // run one attempt now, answer its outcome
    finish_pending,  // read the status; when configured run one attempt; answer the outcome
  };
  Kind kind = Kind::local_change;
  bool flag = false;
  std::optional<std::promise<SyncOutcome>> responder;

  static AutoSyncRequest local_change() { return {Kind::local_change, false, std::nullopt}; }
  static AutoSyncRequest sync_requested() { return {Kind::sync_requested, false, std::nullopt}; }
  static AutoSyncRequest foreground(bool on) { return {Kind::foreground, on, std::nullopt}; }
  static AutoSyncRequest configure(bool enabled) {
    return {Kind::configure, enabled, std::nullopt};
  }
};

// The request channel. Senders push under `mutex` and notify `ready`; the task waits on `ready`.
// Once `senders_gone` is set and the queue is empty, the channel has ended; once
// `receiver_gone` is set, sends fail.
struct AutoSyncChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AutoSyncRequest> queue;  // guarded by mutex
  bool senders_gone = false;          // guarded by mutex
  bool receiver_gone = false;         // guarded by mutex
  // The task waits with nothing to do since the clock read `idle_at` (tests wait for this
  // before they move a fake clock).
  bool task_idle = false;                         // guarded by mutex
  std::chrono::steady_clock::time_point idle_at;  // guarded by mutex

  // False (and `request` dropped) when the receiver is gone.
  bool send(AutoSyncRequest request);
};

class AutoSyncCoordinator {
 public:
  static constexpr std::string_view kName = "AutoSyncCoordinator";
  static constexpr std::string_view kPoisoned = "auto-sync coordinator poisoned";
  static constexpr std::string_view kUnavailable = "Auto-sync coordinator is unavailable";
  static constexpr std::string_view kNotStarted = "Auto-sync coordinator has not started";
  static constexpr std::string_view kStopped = "Auto-sync coordinator has stopped";

  AutoSyncCoordinator() = default;
  // Ends the channel and waits for the task (it finishes the attempt it is running).
  ~AutoSyncCoordinator();
  AutoSyncCoordinator(const AutoSyncCoordinator&) = delete;
  AutoSyncCoordinator& operator=(const AutoSyncCoordinator&) = delete;

  // Starts the coordinator once: under the lock, when no channel exists yet, makes one and
  // hands its receiving end to `spawn`, which starts the task and returns its thread. False
  // when it had started already; kPoisoned on a poisoned lock.
  using Spawn = std::function<std::thread(std::shared_ptr<AutoSyncChannel>)>;
  std::expected<bool, std::string> start(const Spawn& spawn);
  // Sends `request`; kUnavailable, kNotStarted or kStopped, with the request dropped.
  std::expected<void, std::string> signal(AutoSyncRequest request);
  // Ends the channel (the task ends once it has taken what is queued) and joins the task.
  void shutdown();
  // The channel once started (tests look at the task's idle state through it).
  std::shared_ptr<AutoSyncChannel> channel();

  // The next attempt generation (saturating); kPoisoned on a poisoned lock.
  std::expected<std::uint64_t, std::string> next_generation();
  // Fills in `activity.materialized_generation` (taking its own generation when it succeeded
  // and changed documents) and keeps a copy of every record that is not a started one.
  std::expected<void, std::string> record_activity(records::SyncActivity& activity);
  // The last finished attempt's record, or none.
  std::expected<std::optional<records::SyncActivity>, std::string> last_activity();

  // Where "sync-activity" records go: set once the task has started, so that a join, which runs
  // outside the task, reaches the same web views as the attempts. None before: nowhere.
  using ActivitySink = std::function<void(const std::string& activity_json)>;
  std::expected<void, std::string> set_activity_sink(ActivitySink sink);
  std::expected<ActivitySink, std::string> activity_sink();

 private:
  PoisonableMutex mutex_{kPoisoned};
  std::shared_ptr<AutoSyncChannel> sender_;             // guarded by mutex_; set once
  std::thread task_;                                    // guarded by mutex_
  std::uint64_t generation_ = 0;                        // guarded by mutex_
  std::uint64_t materialized_generation_ = 0;           // guarded by mutex_
  std::optional<records::SyncActivity> last_activity_;  // guarded by mutex_
  ActivitySink activity_sink_;                          // guarded by mutex_
};

}  // namespace tavlo::app
