#include "base/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace tavlo {
namespace {

// The mask is per thread; each case narrows it on a thread of its own so the rest of the suite
// keeps the process's.
std::size_t count_under_mask(const cpu_set_t& mask) {
  std::size_t seen = 0;
  std::thread([&] {
    if (::sched_setaffinity(0, sizeof mask, &mask) != 0) return;
    seen = usable_cpu_count();
  }).join();
  return seen;
}

TEST(UsableCpuCount, FollowsTheAffinityMaskNotTheMachine) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(usable_cpu_count(), static_cast<std::size_t>(CPU_COUNT(&mine)));

  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &mine)) allowed.push_back(cpu);
  ASSERT_FALSE(allowed.empty());
  for (std::size_t want : {std::size_t{1}, std::size_t{2}}) {
    if (allowed.size() < want) continue;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (std::size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &narrow);
    EXPECT_EQ(count_under_mask(narrow), want) << "mask of " << want << " processor(s)";
  }
}

}  // namespace
}  // namespace tavlo
