// The writer-first gate: exclusive against shared holders, and a waiting exclusive holder gets
// in while shared holders keep overlapping one another (where a reader-preferring lock lets it
// wait as long as they do).

#include "helvodb/core/writer_first_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace helvodb {
namespace {

using Clock = std::chrono::steady_clock;

TEST(WriterFirstGateTest, ExclusiveStepGetsInBetweenOverlappingSharedHolders) {
  WriterFirstGate gate;
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::atomic<bool> overlap_seen{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(r));
      const auto end = Clock::now() + std::chrono::seconds(10);
      while (!stop.load() && Clock::now() < end) {
        std::shared_lock hold(gate);
        if (inside.fetch_add(1) > 0) overlap_seen.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        inside.fetch_sub(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    {
      std::unique_lock exclusive(gate);
      EXPECT_EQ(inside.load(), 0) << "a shared holder inside beside the exclusive one";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(inside.load(), 0);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_TRUE(overlap_seen.load()) << "the shared holders never overlapped";
}

}  // namespace
}  // namespace helvodb
