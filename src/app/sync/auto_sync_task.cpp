/*
 * Turns requests and due times into sync attempts on one thread. Its loop takes a request from the
 * channel or finds the schedule due, has the work done on the blocking pool while it waits, then
 * settles what queued up meanwhile: schedule changes are applied, sync_now callers share the
 * outcome and finish_pending requests are deferred to turns of their own. Only this thread touches
 * the schedule, so that has no lock; the channel's fields are used under the channel's mutex.
 * Attempts are recorded in the coordinator and announced through the task's dependencies, work
 * outside the task through the sink stored at the start.
 */
#include "app/sync/auto_sync_task.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "app/lifecycle/sync_diagnostics.h"
#include "app/state/state_registry.h"
#include "app/sync/garden_sync_run.h"
#include "base/thread_pool.h"
#include "records/sync/sync_config.h"

namespace tavlo::app {

namespace {

using domain::AutoSyncSchedule;
using domain::MonotonicInstant;
using Kind = AutoSyncRequest::Kind;

class SteadySyncClock final : public SyncClock {
 public:
  MonotonicInstant now() override { return std::chrono::steady_clock::now(); }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& ready,
            std::optional<MonotonicInstant> deadline) override {
    if (deadline) {
      ready.wait_until(lock, *deadline);
    } else {
      ready.wait(lock);
    }
  }
};

// A broken invariant of the coordinator (its lock poisoned): nothing sensible can go on.
[[noreturn]] void broken(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

class CoordinatorTask {
 public:
  CoordinatorTask(AutoSyncCoordinator& coordinator, std::shared_ptr<AutoSyncChannel> channel,
                  AutoSyncDeps deps, bool enabled)
      : coordinator_(coordinator), channel_(std::move(channel)), deps_(std::move(deps)) {
    const MonotonicInstant now = deps_.clock->now();
    schedule_.enabled = enabled;
    schedule_.foreground = deps_.foreground;
    if (enabled) schedule_.requested_due = now;  // a configured device syncs at once
  }

  // Deferred requests go first, one per turn, so each is handled on its own. With none left the
  // loop sleeps until a request or the due time. The exit is tested after both, so requests
  // already queued are still handled once the senders are gone.
  void run() {
    for (;;) {
      if (!deferred_.empty()) {
        AutoSyncRequest request = std::move(deferred_.front());
        deferred_.pop_front();
        step(std::move(request));
        continue;
      }
      // Computed once for the whole wait: only this thread changes the schedule, and whatever it
      // handles leads back to this line.
      const auto due = domain::auto_sync_next_due(schedule_);
      std::unique_lock<std::mutex> lock(channel_->mutex);
      for (;;) {
        const MonotonicInstant now = deps_.clock->now();  // one reading for the check and idle_at
        const bool request_ready = !channel_->queue.empty();
        const bool timer_ready = due && now >= *due;
        if (request_ready || timer_ready) {
          channel_->task_idle = false;
          // Both ready at one wakeup: a fair draw decides which goes first.
          if (request_ready && (!timer_ready || coin_(random_) == 0)) {
            AutoSyncRequest request = std::move(channel_->queue.front());
            channel_->queue.pop_front();
            // Released before the work, because settle locks the same mutex and a std::mutex must
            // not be locked twice by one thread.
            lock.unlock();
            step(std::move(request));
          } else {
            lock.unlock();
            // A request that lost the draw is still queued. settle picks it up, so a waiting
            // sync_now gets this attempt's outcome and needs no second one.
            settle(attempt(true), {});
          }
          break;
        }
        if (channel_->senders_gone) {
          channel_->receiver_gone = true;
          channel_->task_idle = false;
          return;  // deferred responders are dropped unanswered
        }
        channel_->task_idle = true;
        channel_->idle_at = now;
        deps_.clock->wait(lock, channel_->ready, due);
      }
    }
  }

 private:
  // Schedule requests change the schedule; the next turn of the loop computes the due time.
  void apply(const AutoSyncRequest& request) {
    const MonotonicInstant now = deps_.clock->now();
    switch (request.kind) {
      case Kind::local_change:
        domain::auto_sync_note_local_change(schedule_, now);
        break;
      case Kind::sync_requested:
        domain::auto_sync_request_now(schedule_, now);
        break;
      case Kind::foreground:
        domain::auto_sync_set_foreground(schedule_, request.flag, now);
        break;
      case Kind::configure:
        domain::auto_sync_schedule_new(schedule_, request.flag, now);
        break;
      case Kind::sync_now:
      case Kind::finish_pending:
        break;
    }
  }

  // A sync_now leads to an attempt at once. A finish_pending reads the status first: unreadable
  // answers its error, not configured answers an empty successful result without an attempt,
  // configured runs one. The other kinds only alter the schedule and are not settled.
  void step(AutoSyncRequest request) {
    std::vector<std::promise<SyncOutcome>> responders;
    if (request.responder) responders.push_back(std::move(*request.responder));
    if (request.kind == Kind::sync_now) {
      settle(attempt(false), std::move(responders));
    } else if (request.kind == Kind::finish_pending) {
      SyncOutcome outcome = records::SyncRunResult{};
      auto status = blocking<std::expected<records::SyncStatus, std::string>>(
          [this] { return deps_.read_status(); });
      if (!status) {
        outcome = std::unexpected(status.error());
      } else if (status->configured) {
        outcome = attempt(false);
      }
      settle(std::move(outcome), std::move(responders));
    } else {
      apply(request);
    }
  }

  // Takes what is already in the channel, then answers every responder.
  void settle(const SyncOutcome& outcome, std::vector<std::promise<SyncOutcome>> responders) {
    std::deque<AutoSyncRequest> waiting;
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      // Swapping empties the queue in one go, so the lock is not held while requests are applied
      // and promises answered. What arrives after the swap waits for a later turn.
      waiting.swap(channel_->queue);
    }
    for (AutoSyncRequest& request : waiting) {
      if (request.kind == Kind::sync_now) {
        if (request.responder) responders.push_back(std::move(*request.responder));
      } else if (request.kind == Kind::finish_pending) {
        deferred_.push_back(std::move(request));
      } else {
        apply(request);
      }
    }
    for (auto& responder : responders) responder.set_value(outcome);
  }

  // Runs `work` on the blocking pool and waits for it; a failure that escapes it becomes the
  // outcome's error.
  template <class T, class Work>
  T blocking(Work work, const std::function<void()>& on_stall = {},
             std::optional<MonotonicInstant> stall_at = std::nullopt) {
    struct Slot {
      std::mutex mutex;
      std::condition_variable ready;
      std::optional<T> value;
    };
    // Shared with the pool's closure, which still needs the slot for notify_all when the waiting
    // thread may already have taken the value and returned.
    auto slot = std::make_shared<Slot>();
    deps_.blocking([slot, work = std::move(work)]() mutable {
      std::optional<T> value;
      // An exception must end as a value too: without one the thread below would wait forever.
      // This is why T has to be a std::expected whose error can be made from a string.
      try {
        value.emplace(work());
      } catch (const std::exception& e) {
        value.emplace(std::unexpected(std::string("Sync task failed: ") + e.what()));
      } catch (...) {
        value.emplace(std::unexpected(std::string("Sync task failed")));
      }
      {
        // The waiter tests the value under this mutex, so the notification cannot fall between its
        // test and its wait.
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->value = std::move(value);
      }
      slot->ready.notify_all();
    });
    std::unique_lock<std::mutex> lock(slot->mutex);
    while (!slot->value) {
      // For an attempt started at 0 s the wait ends at 30 s at the latest, on_stall runs once, and
      // further waits have no deadline. The lock is released for the call so the worker can store
      // its value; the value is then tested again before waiting, as its notification may have
      // passed.
      if (stall_at && deps_.clock->now() >= *stall_at) {
        stall_at.reset();  // once per attempt
        lock.unlock();
        on_stall();
        lock.lock();
        continue;
      }
      deps_.clock->wait(lock, slot->ready, stall_at);
    }
    return std::move(*slot->value);
  }

  records::SyncActivity record(std::uint64_t generation, records::SyncPhase phase, bool automatic,
                               std::uint8_t failures) {
    records::SyncActivity a;
    a.generation = generation;
    a.phase = phase;
    a.automatic = automatic;
    a.consecutive_failures = failures;
    a.attention = records::sync_attention_for(failures);
    return a;
  }

  // Both records of an attempt carry one generation, which ties the end to its start. The started
  // record shows the failure count from before the attempt, a failed one the count after it.
  SyncOutcome attempt(bool automatic) {
    const std::uint64_t generation = next_activity_generation(coordinator_);
    const std::uint8_t previous = schedule_.consecutive_failures;
    SyncAttemptTrace trace = begin_sync_attempt_trace(automatic, previous, deps_.clock->now());
    auto started = record(generation, records::SyncPhase::started, automatic, previous);
    emit_sync_activity(coordinator_, deps_, started);

    // The stall callback may use `trace` by reference because blocking calls it on this thread and
    // before it returns. The run itself is a copy handed to the pool.
    SyncOutcome outcome =
        blocking<SyncOutcome>([run = deps_.run, automatic] { return run(automatic); },
                              [this, &trace] { record_sync_stall(trace, deps_.clock->now()); },
                              trace.start + kSyncStallDelay);

    const MonotonicInstant now = deps_.clock->now();
    // The schedule is updated first: the failure count read from it next goes into the diagnostics
    // and the failed record.
    domain::auto_sync_attempt_finished(schedule_, now, outcome.has_value());
    const std::uint8_t failures = schedule_.consecutive_failures;
    record_sync_attempt_diagnostics(std::move(trace), outcome, failures, now);

    records::SyncActivity finished;
    if (outcome) {
      finished = record(generation, records::SyncPhase::succeeded, automatic, 0);
      finished.changed_documents = outcome->changed_documents;
    } else {
      finished = record(generation, records::SyncPhase::failed, automatic, failures);
      finished.message = outcome.error();
    }
    emit_sync_activity(coordinator_, deps_, finished);
    return outcome;
  }

  AutoSyncCoordinator& coordinator_;
  std::shared_ptr<AutoSyncChannel> channel_;
  AutoSyncDeps deps_;
  AutoSyncSchedule schedule_;
  std::deque<AutoSyncRequest> deferred_;  // finish_pending requests that came during an attempt
  std::mt19937 random_{std::random_device{}()};
  std::uniform_int_distribution<int> coin_{0, 1};
};

}  // namespace

std::shared_ptr<SyncClock> steady_sync_clock() { return std::make_shared<SteadySyncClock>(); }

AutoSyncDeps default_auto_sync_deps(const AppHandle& app) {
  AutoSyncDeps deps;
  deps.clock = steady_sync_clock();
  // One attempt runs at a time; the second thread keeps a status read from waiting behind it.
  auto pool = std::make_shared<ThreadPool>(2, "sync-blocking");
  deps.blocking = [pool](std::move_only_function<void()> work) { pool->post(std::move(work)); };
  deps.run = [app_data_dir = app.app_data_dir, states = std::weak_ptr<StateRegistry>(app.states),
              backend = app.scoped_backend, caches = app.garden_caches](bool) -> SyncOutcome {
    // The locked pointer moves into the handle, which keeps the registry alive until the run
    // returns. When the registry is already gone, the attempt fails with kSyncStateUnavailable.
    std::shared_ptr<StateRegistry> held = states.lock();
    if (!held) return std::unexpected(std::string(kSyncStateUnavailable));
    return sync_current_garden(AppHandle{app_data_dir, std::move(held), backend, caches});
  };
  deps.read_status = [app_data_dir =
                          app.app_data_dir]() -> std::expected<records::SyncStatus, std::string> {
    auto config = records::read_sync_config(app_data_dir);
    if (!config) return std::unexpected(config.error().message);
    return records::sync_status_of(*config ? &**config : nullptr);
  };
  // A function that does nothing, not an empty one: after a start with these dependencies the sink
  // counts as present, and emit_sync_activity for a join answers true.
  deps.emit_activity = [](const std::string&) {};
  return deps;
}

std::expected<bool, std::string> start_auto_sync_coordinator(
    AutoSyncCoordinator& coordinator, const std::filesystem::path& app_data_dir,
    AutoSyncDeps deps) {
  // Copied before `deps` is moved into the thread. The task sends through its own copy, so it may
  // announce an attempt before the sink is stored below. The thread holds the coordinator by
  // reference, so the coordinator must outlive it.
  AutoSyncCoordinator::ActivitySink sink = deps.emit_activity;
  auto started = coordinator.start([&](std::shared_ptr<AutoSyncChannel> channel) {
    auto config = records::read_sync_config(app_data_dir);
    const bool enabled = config && config->has_value();
    return std::thread(
        [&coordinator, channel = std::move(channel), deps = std::move(deps), enabled]() mutable {
          CoordinatorTask(coordinator, std::move(channel), std::move(deps), enabled).run();
        });
  });
  // Only the start that made the task sets the sink: a second start changes nothing.
  if (started && *started) TAVLO_TRY(coordinator.set_activity_sink(std::move(sink)));
  return started;
}

std::uint64_t next_activity_generation(AutoSyncCoordinator& coordinator) {
  auto generation = coordinator.next_generation();
  if (!generation) broken(generation.error());
  return *generation;
}

void emit_sync_activity(AutoSyncCoordinator& coordinator, const AutoSyncDeps& deps,
                        records::SyncActivity& activity) {
  // Recording comes before the JSON is made, because it fills in a part of `activity` that the
  // message must carry. The caller's record is changed by this.
  if (auto kept = coordinator.record_activity(activity); !kept) broken(kept.error());
  if (deps.emit_activity) deps.emit_activity(records::sync_activity_to_json(activity));
}

bool emit_sync_activity(AutoSyncCoordinator& coordinator, records::SyncActivity& activity) {
  if (auto kept = coordinator.record_activity(activity); !kept) broken(kept.error());
  auto sink = coordinator.activity_sink();
  if (!sink) broken(sink.error());
  if (!*sink) return false;
  (*sink)(records::sync_activity_to_json(activity));
  return true;
}

}  // namespace tavlo::app
