#include "base/call_counts.h"

#include <array>
#include <atomic>

namespace tavlo {
namespace {

constexpr std::size_t kKinds =
    static_cast<std::size_t>(CountedCall::vector_batch_results_asked) + 1;
// Each thread adds to a row of its own (while there are no more threads than rows): a search's
// workers check 50,000 note ids side by side, and one shared line of counts, handed from core to
// core at every add, cost them more than the checks.
constexpr std::size_t kRows = 16;
struct Row {
  alignas(64) std::array<std::atomic<std::uint64_t>, kKinds> counts{};  // a cache line's start
};
static_assert(sizeof(Row) % 64 == 0);
std::array<Row, kRows> g_counts{};
std::atomic<std::size_t> g_next_row{0};

Row& this_thread_row() {
  thread_local Row& row = g_counts[g_next_row.fetch_add(1, std::memory_order_relaxed) % kRows];
  return row;
}

}  // namespace

void count_call(CountedCall call, std::uint64_t amount) {
  this_thread_row().counts[static_cast<std::size_t>(call)].fetch_add(amount,
                                                                     std::memory_order_relaxed);
}

std::uint64_t counted_calls(CountedCall call) {
  std::uint64_t sum = 0;
  for (const Row& row : g_counts)
    sum += row.counts[static_cast<std::size_t>(call)].load(std::memory_order_relaxed);
  return sum;
}

}  // namespace tavlo
