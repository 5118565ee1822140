#include "helvodb/core/side_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace helvodb {
namespace {

// Side tasks wait for their caller (a deletion's tasks wait for its log's sync): each must get
// a thread at once, never queue behind one that waits. Sixteen tasks block on one gate that
// opens only once all sixteen are running; a queued task would hold the gate shut for good, so
// the test gives up after a while instead of hanging.
TEST(SideThreadsTest, EveryTaskRunsAtOnceEvenWhileOthersWait) {
  for (int round = 0; round < 3; ++round) {  // later rounds reuse the kept threads
    constexpr int kTasks = 16;
    std::atomic<int> running{0};
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    std::vector<SideTask<int>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(on_side_thread([&, i] {
        running.fetch_add(1);
        gate.wait();
        return i * i;
      }));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running.load() < kTasks && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(running.load(), kTasks) << "round " << round;
    open.set_value();
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(tasks[i].get(), i * i);
  }
}

// As with std::async: the result's destructor waits for the task, so a task using its caller's
// locals never outlives them; an exception reaches get().
TEST(SideThreadsTest, TheResultWaitsForItsTaskAndCarriesItsException) {
  std::atomic<bool> done{false};
  {
    auto task = on_side_thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      done.store(true);
    });
  }
  EXPECT_TRUE(done.load());
  auto failing = on_side_thread([]() -> int { throw std::runtime_error("side"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  // Moving a result over one still running waits for the one it replaces.
  std::atomic<int> finished{0};
  auto first = on_side_thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    finished.fetch_add(1);
  });
  first = on_side_thread([&] { finished.fetch_add(1); });
  first.wait();
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace helvodb
