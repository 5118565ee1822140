// A writer killed with SIGKILL at random moments reopens at its last acknowledged write.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "crash_support.h"
#include "support/crash_child.h"
#include "support/temp_dir.h"

namespace helvodb::crash {
namespace {

// The child sends each id through a pipe once both stores have accepted it, and the parent takes
// the last id it reads as the point up to which nothing may be lost. Odd rounds write batches,
// even rounds single vectors.
TEST(KillTest, WriterKilledAtRandomMomentsKeepsAcknowledgedWrites) {
  std::mt19937 random(crash_seed());
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    tavlo::testing::TempDir dir;
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const bool batches = round % 2 == 1;
    const auto delay = std::chrono::microseconds(random() % 20000);
    const std::string problem = tavlo::testing::kill_child_after(
        [&](int ready_fd) {
          ::close(acks[0]);
          Stores s{dir.path()};
          if (!s.open()) ::_exit(3);
          for (std::uint64_t id = 1;; ++id) {
            if (batches) {
              // A batch is acknowledged by the flush after it.
              if (!s.vectors->store_batch({{id, vec(id)}, {id + 1000000, vec(id, 1)}})
                       .has_value() ||
                  !s.vectors->flush().has_value()) {
                ::_exit(4);
              }
            } else if (!s.vectors->store(id, vec(id)).has_value()) {
              ::_exit(4);
            }
            if (!s.payloads->store(id, payload(id)).has_value()) ::_exit(4);
            // Sent last, so an id in the pipe means its vector and payload calls had both returned
            // success.
            if (::write(acks[1], &id, sizeof id) != sizeof id) ::_exit(6);
            if (id == 1 && ::write(ready_fd, "r", 1) != 1) ::_exit(5);
          }
        },
        delay);
    ::close(acks[1]);
    ASSERT_EQ(problem, "") << "round " << round;
    // The pipe keeps its buffered ids after the writer dies, and with the write ends closed the
    // loop ends at end of file.
    std::uint64_t last = 0, id = 0;
    while (::read(acks[0], &id, sizeof id) == sizeof id) last = id;
    ::close(acks[0]);

    Stores s{dir.path()};
    ASSERT_TRUE(s.open()) << "round " << round;
    State committed, interrupted;
    for (std::uint64_t i = 1; i <= last; ++i) {
      committed.vectors[i] = vec(i);
      committed.payloads[i] = payload(i);
      if (batches) committed.vectors[i + 1000000] = vec(i, 1);
    }
    // Only id last + 1 can have been under way: after last = 3, id 4 (and 1000004 in a batch
    // round) may be absent or complete, each store judged separately.
    interrupted = committed;
    interrupted.vectors[last + 1] = vec(last + 1);
    interrupted.payloads[last + 1] = payload(last + 1);
    if (batches) interrupted.vectors[last + 1 + 1000000] = vec(last + 1, 1);
    expect_state(s, committed, interrupted,
                 "round " + std::to_string(round) + ", last " + std::to_string(last));
    // An ASSERT inside expect_state returns only from that function, so the rounds are stopped
    // here.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace helvodb::crash
