#include "base/call_counts.h"

#include <array>
#include <atomic>

namespace tavlo {
namespace {

constexpr std::size_t kKinds =
    static_cast<std::size_t>(CountedCall::vector_batch_results_asked) + 1;
std::array<std::atomic<std::uint64_t>, kKinds> g_counts{};

}  // namespace

void count_call(CountedCall call, std::uint64_t amount) {
  g_counts[static_cast<std::size_t>(call)].fetch_add(amount, std::memory_order_relaxed);
}

std::uint64_t counted_calls(CountedCall call) {
  return g_counts[static_cast<std::size_t>(call)].load(std::memory_order_relaxed);
}

}  // namespace tavlo
