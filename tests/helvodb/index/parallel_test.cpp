#include "helvodb/index/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace helvodb {
namespace {

using namespace std::chrono_literals;

// Every slot of the index arena held by pieces that wait on a gate, as a long batch insert of
// another caller holds them, until the gate opens.
class BusyArena {
 public:
  BusyArena() {
    holder_ = std::async(std::launch::async, [this] {
      index_parallel_for(index_arena_concurrency(), 1, [this](std::size_t, std::size_t) {
        held_.fetch_add(1);
        gate_.wait();
      });
    });
    // At least the holder's own thread is in; the others join as they come.
    while (held_.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  }
  ~BusyArena() { release(); }
  void release() {
    if (!released_) open_.set_value();
    released_ = true;
    holder_.wait();
  }

 private:
  std::atomic<int> held_{0};
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  bool released_ = false;
  std::future<void> holder_;
};

// A result asked for while no worker is free: the asking thread runs the work itself, so it
// never waits for the arena (a deletion's removals while another collection's batch insert holds
// every worker; a machine of one core). A watchdog turns a hang into a failure.
TEST(IndexTaskTest, TheCallerRunsWorkNoWorkerHasBegun) {
  BusyArena busy;
  auto answered = std::async(std::launch::async, [] {
    std::vector<IndexTask<int>> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(index_task([i] { return i * i; }));
    int sum = 0;
    for (auto& t : tasks) sum += t.get();
    return sum;
  });
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answered.get(), 0 + 1 + 4 + 9 + 16 + 25 + 36 + 49);
}

// Dropping a result no one has begun drops its work unrun (it may use the caller's locals);
// dropping one a worker has begun waits for it; an exception reaches get().
TEST(IndexTaskTest, DroppedWorkNeverRunsLateAndBegunWorkIsWaitedFor) {
  std::atomic<bool> ran{false};
  {
    BusyArena busy;
    {
      auto task = index_task([&] { ran.store(true); });
    }
    busy.release();  // the workers are free again and find the queued work
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(ran.load());

  std::atomic<bool> begun{false}, done{false};
  {
    auto task = index_task([&] {
      begun.store(true);
      std::this_thread::sleep_for(30ms);
      done.store(true);
    });
    for (int i = 0; i < 2000 && !begun.load(); ++i) std::this_thread::sleep_for(1ms);
    if (!begun.load()) GTEST_SKIP() << "no worker took the task (one core?)";
  }
  EXPECT_TRUE(done.load());

  auto failing = index_task([]() -> int { throw std::runtime_error("index"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

// Many results at once from several callers, each answered once and right, whoever runs them.
TEST(IndexTaskTest, ConcurrentCallersGetTheirOwnAnswers) {
  std::vector<std::future<long>> callers;
  for (int c = 0; c < 4; ++c) {
    callers.push_back(std::async(std::launch::async, [c] {
      std::vector<IndexTask<long>> tasks;
      for (long i = 0; i < 200; ++i) {
        tasks.push_back(index_task([c, i] { return c * 1000 + i; }));
      }
      long sum = 0;
      for (auto& t : tasks) sum += t.get();
      return sum;
    }));
  }
  for (int c = 0; c < 4; ++c) {
    ASSERT_EQ(callers[c].wait_for(20s), std::future_status::ready);
    EXPECT_EQ(callers[c].get(), 200L * c * 1000 + 199L * 200 / 2);
  }
}

}  // namespace
}  // namespace helvodb
