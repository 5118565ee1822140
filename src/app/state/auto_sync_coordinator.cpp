/*
 * Passes requests to a single task thread and keeps the state that attempts share. A started
 * coordinator queues each signal on the channel, where the task picks it up, and shutdown marks
 * the channel as ended before joining. Two locks are involved: `mutex_` for the coordinator's
 * fields and the channel's own for its queue and flags, taken in that order.
 */
#include "app/state/auto_sync_coordinator.h"

#include <limits>

#include "base/error.h"

namespace tavlo::app {

bool AutoSyncChannel::send(AutoSyncRequest request) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (receiver_gone) return false;
    queue.push_back(std::move(request));
  }
  ready.notify_all();
  return true;
}

AutoSyncCoordinator::~AutoSyncCoordinator() { shutdown(); }

std::expected<bool, std::string> AutoSyncCoordinator::start(const Spawn& spawn) {
  auto guard = TAVLO_TRY(mutex_.lock());
  // `sender_` doubles as the started flag and shutdown leaves it set, so a stopped coordinator
  // cannot be started again.
  if (sender_) return false;
  auto channel = std::make_shared<AutoSyncChannel>();
  task_ = spawn(channel);
  sender_ = std::move(channel);
  return true;
}

std::expected<void, std::string> AutoSyncCoordinator::signal(AutoSyncRequest request) {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(std::string(kUnavailable));
  if (!sender_) return std::unexpected(std::string(kNotStarted));
  if (!sender_->send(std::move(request))) return std::unexpected(std::string(kStopped));
  return {};
}

void AutoSyncCoordinator::shutdown() {
  std::thread task;
  {
    auto guard = mutex_.lock();
    if (!guard) return;
    if (sender_) {
      {
        std::lock_guard<std::mutex> lock(sender_->mutex);
        // Set under the channel's lock, so a task between its check and its wait cannot miss the
        // wake-up.
        sender_->senders_gone = true;
      }
      sender_->ready.notify_all();
    }
    // Moved out so that the join runs without `mutex_`, which the task may need to finish its
    // attempt. A later shutdown finds nothing to join.
    task = std::move(task_);
  }
  if (!task.joinable()) return;
  if (task.get_id() == std::this_thread::get_id()) {
    task.detach();  // the task itself dropped the last owner; it is about to end
  } else {
    task.join();
  }
}

std::shared_ptr<AutoSyncChannel> AutoSyncCoordinator::channel() {
  auto guard = mutex_.lock();
  return guard ? sender_ : nullptr;
}

std::expected<std::uint64_t, std::string> AutoSyncCoordinator::next_generation() {
  auto guard = TAVLO_TRY(mutex_.lock());
  if (generation_ < std::numeric_limits<std::uint64_t>::max()) ++generation_;
  return generation_;
}

std::expected<void, std::string> AutoSyncCoordinator::record_activity(
    records::SyncActivity& activity) {
  auto guard = TAVLO_TRY(mutex_.lock());
  // If attempt 4 changed 2 documents and attempt 5 succeeded with none, both records carry 4.
  if (activity.phase == records::SyncPhase::succeeded && activity.changed_documents != 0) {
    materialized_generation_ = activity.generation;
    activity.materialized_generation = activity.generation;
  } else {
    activity.materialized_generation = materialized_generation_;
  }
  if (activity.phase != records::SyncPhase::started) last_activity_ = activity;
  return {};
}

std::expected<std::optional<records::SyncActivity>, std::string>
AutoSyncCoordinator::last_activity() {
  auto guard = TAVLO_TRY(mutex_.lock());
  return last_activity_;
}

std::expected<void, std::string> AutoSyncCoordinator::set_activity_sink(ActivitySink sink) {
  auto guard = TAVLO_TRY(mutex_.lock());
  activity_sink_ = std::move(sink);
  return {};
}

std::expected<AutoSyncCoordinator::ActivitySink, std::string> AutoSyncCoordinator::activity_sink() {
  auto guard = TAVLO_TRY(mutex_.lock());
  // Returns a copy, so the sink can be called after the lock is released.
  return activity_sink_;
}

}  // namespace tavlo::app
