#pragma once
// The coordinator on a fake clock: a clock the test moves, a sync run that records each attempt
// (and can be held until the test releases it), the emitted activities, and a wait for the task
// to have nothing left to do at the current instant.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/state/managed_states.h"
#include "app/sync/auto_sync_task.h"
#include "records/sync/sync_config.h"
#include "support/temp_dir.h"

namespace tavlo::testing {

using app::SyncOutcome;
using domain::MonotonicInstant;

class FakeSyncClock final : public app::SyncClock {
 public:
  MonotonicInstant now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
  }
  // Polls: the test moves the clock without telling the waiters.
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& ready,
            std::optional<MonotonicInstant>) override {
    ready.wait_for(lock, std::chrono::microseconds(200));
  }

 private:
  std::mutex mutex_;
  MonotonicInstant now_ = MonotonicInstant{} + std::chrono::hours(1000);
};

struct RecordedAttempt {
  double at_seconds;  // since the harness started
  bool automatic;
  bool operator==(const RecordedAttempt&) const = default;
};

inline void PrintTo(const RecordedAttempt& a, std::ostream* os) {
  *os << a.at_seconds << (a.automatic ? " s automatic" : " s by a command");
}

// The sync run: takes the next scripted outcome (an empty success when none is left).
class FakeSyncRun {
 public:
  explicit FakeSyncRun(std::shared_ptr<FakeSyncClock> clock, MonotonicInstant t0)
      : clock_(std::move(clock)), t0_(t0) {}

  SyncOutcome run(bool automatic) {
    std::unique_lock<std::mutex> lock(mutex_);
    attempts_.push_back({std::chrono::duration<double>(clock_->now() - t0_).count(), automatic});
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    if (script_.empty()) return fallback_;
    SyncOutcome next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  void script(std::vector<SyncOutcome> outcomes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& o : outcomes) script_.push_back(std::move(o));
  }
  void fail_always(std::string error) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::unexpected(std::move(error));
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  void wait_for_attempts(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return attempts_.size() >= n; }))
        << "attempt " << n << " never started";
  }
  std::vector<RecordedAttempt> attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }

 private:
  std::shared_ptr<FakeSyncClock> clock_;
  MonotonicInstant t0_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SyncOutcome> script_;
  SyncOutcome fallback_ = records::SyncRunResult{};
  bool hold_ = false;
  std::vector<RecordedAttempt> attempts_;
};

// A valid configuration with recognisable secrets, so tests can look for them in reports.
inline records::SyncConfig test_sync_config() {
  records::SyncConfig config;
  config.relay_url = "https://relay.example.test/base";
  config.garden_id = std::string(43, 'G');
  config.capability = std::string(43, 'C');
  config.garden_key = std::string(43, 'K');
  config.device_id = std::string(43, 'D');
  return config;
}

class SyncHarness {
 public:
  SyncHarness()
      : clock(std::make_shared<FakeSyncClock>()),
        t0(clock->now()),
        run(std::make_shared<FakeSyncRun>(clock, t0)),
        states(app::make_managed_states(nullptr, "launch")),
        coordinator(*states->get<app::AutoSyncCoordinator>()) {}

  ~SyncHarness() {
    run->release();
    coordinator.shutdown();
  }

  void configure_device() {
    ASSERT_TRUE(records::write_sync_config(dir.path(), test_sync_config()).has_value());
  }

  void start(bool foreground = true) {
    auto deps = app::default_auto_sync_deps(app::AppHandle{dir.path(), states});
    deps.clock = clock;
    deps.run = [run = run](bool automatic) { return run->run(automatic); };
    deps.emit_activity = [this](const std::string& json) {
      std::lock_guard<std::mutex> lock(mutex_);
      activities_.push_back(json);
    };
    deps.foreground = foreground;
    ASSERT_EQ(app::start_auto_sync_coordinator(coordinator, dir.path(), std::move(deps)), true);
  }

  // Waits until the task waits with an empty channel at the clock's current instant.
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto channel = coordinator.channel();
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(channel->mutex);
        if (channel->queue.empty() && channel->task_idle && channel->idle_at == clock->now())
          return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the coordinator never settled";
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  void advance(double seconds) {
    settle();
    clock->advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    settle();
  }

  void send(app::AutoSyncRequest request) {
    ASSERT_TRUE(coordinator.signal(std::move(request)).has_value());
    settle();
  }

  // Sends a request with a responder; the future answers when the coordinator replies.
  std::future<SyncOutcome> ask(app::AutoSyncRequest::Kind kind) {
    std::promise<SyncOutcome> reply;
    auto answer = reply.get_future();
    EXPECT_TRUE(coordinator.signal({kind, false, std::move(reply)}).has_value());
    return answer;
  }

  std::vector<std::string> activities() {
    std::lock_guard<std::mutex> lock(mutex_);
    return activities_;
  }

  TempDir dir{"tavlo-sync"};
  std::shared_ptr<FakeSyncClock> clock;
  MonotonicInstant t0;
  std::shared_ptr<FakeSyncRun> run;
  std::shared_ptr<app::StateRegistry> states;
  app::AutoSyncCoordinator& coordinator;

 private:
  std::mutex mutex_;
  std::vector<std::string> activities_;
};

}  // namespace tavlo::testing
