#pragma once
// An agent memory over a fresh database in a temporary directory, with a clock the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "helvodb/agent/agent_memory.h"
#include "helvodb/database/database.h"
#include "support/temp_dir.h"

namespace helvodb::agent::testing {

// A wall clock at a whole second the test sets and advances.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds =
      std::make_shared<std::atomic<std::int64_t>>(4'000'000'000);
  WallClock clock() const {
    return [s = seconds] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(s->load()));
    };
  }
  void advance(std::int64_t by) { seconds->fetch_add(by); }
  std::int64_t now() const { return seconds->load(); }
};

class MemoryTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kDim = 4;

  void SetUp() override { open(); }

  void open() {
    memory_.reset();
    database_.reset();
    auto db = Database::open(dir_.path() / "db");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    database_ = *db;
    auto m = AgentMemory::create(database_, kDim, clock_.clock());
    ASSERT_TRUE(m.has_value()) << m.error().message();
    memory_ = *m;
    memory_->attach_snapshots(snapshot_dir(), 16);
  }

  std::filesystem::path snapshot_dir() const { return dir_.path() / "db" / "_memory_snapshots"; }

  // A unit-length embedding pointing mostly along axis `axis`.
  static std::vector<float> e(std::size_t axis, float tilt = 0.0f) {
    std::vector<float> v(kDim, tilt);
    v[axis % kDim] = 1.0f;
    return v;
  }

  tavlo::testing::TempDir dir_{"helvo-agent"};
  FakeClock clock_;
  std::shared_ptr<Database> database_;
  std::shared_ptr<AgentMemory> memory_;
};

}  // namespace helvodb::agent::testing
