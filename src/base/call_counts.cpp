#include "base/call_counts.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace tavlo {
namespace {

constexpr std::size_t kKinds =
    static_cast<std::size_t>(CountedCall::vector_batch_results_asked) + 1;
// Each kind's count is spread over cache lines that threads take by turns: a listing's workers
// count every note they parse and every id they check, and one line shared by all of them went
// back and forth between their cores on each count.
constexpr std::size_t kShards = 16;
struct alignas(64) CountShard {
  std::array<std::atomic<std::uint64_t>, kKinds> counts{};
};
std::array<CountShard, kShards> g_counts{};
std::atomic<std::size_t> g_next_shard{0};

CountShard& this_threads_shard() {
  thread_local const std::size_t shard =
      g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return g_counts[shard];
}

}  // namespace

void count_call(CountedCall call, std::uint64_t amount) {
  this_threads_shard().counts[static_cast<std::size_t>(call)].fetch_add(amount,
                                                                        std::memory_order_relaxed);
}

std::uint64_t counted_calls(CountedCall call) {
  std::uint64_t sum = 0;
  for (const CountShard& shard : g_counts)
    sum += shard.counts[static_cast<std::size_t>(call)].load(std::memory_order_relaxed);
  return sum;
}

}  // namespace tavlo
