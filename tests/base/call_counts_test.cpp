// Counts made on many threads at once (each thread adds to a shard of its own) sum to every
// call, and a counter sees only the calls made while it lived, whichever threads made them.

#include "base/call_counts.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavlo {
namespace {

TEST(CallCounts, CountsFromManyThreadsAllAddUp) {
  const CallCounter parses(CountedCall::note_file_parse);
  const CallCounter asked(CountedCall::vector_batch_results_asked);
  constexpr int kThreads = 40;  // more threads than shards: some share one
  constexpr int kCalls = 5'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        count_call(CountedCall::note_file_parse);
        count_call(CountedCall::vector_batch_results_asked, static_cast<std::uint64_t>(t));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(parses.count(), std::uint64_t{kThreads} * kCalls);
  // Sum of t over the threads, kCalls times each: another kind's counts never mix in.
  EXPECT_EQ(asked.count(), std::uint64_t{kThreads} * (kThreads - 1) / 2 * kCalls);
  const CallCounter later(CountedCall::note_file_parse);
  std::thread([] { count_call(CountedCall::note_file_parse, 3); }).join();
  EXPECT_EQ(later.count(), 3u);
}

}  // namespace
}  // namespace tavlo
