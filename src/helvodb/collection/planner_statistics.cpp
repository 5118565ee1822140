/*
 * Serves planner statistics from one mutex-guarded slot that is filled on demand and emptied after
 * writes. `compute` runs with that mutex held, so it must not call back into the same cache, or it
 * would deadlock.
 */
#include "helvodb/collection/planner_statistics.h"

#include "helvodb/core/log.h"

namespace helvodb {

CollectionStats PlannerStatsCache::stats_for_planner(const Compute& compute) {
  std::scoped_lock lock(mutex_);
  const auto now = clock_();
  // The cast drops fractions: an age of 29.9 seconds counts as 29 and is still served.
  if (cached_ && std::chrono::duration_cast<std::chrono::seconds>(now - cached_->second) <
                     kPlannerStatsMaxAge) {
    return cached_->first;
  }
  auto stats = compute();
  if (!stats) {
    log_warn("Failed to compute collection statistics: " + stats.error().message() +
                 ". Returning defaults.",
             {{"error", stats.error().message()}});
    return CollectionStats{};
  }
  // The clock is read again so that the age counts from the end of the scan, however long it took.
  cached_.emplace(*stats, clock_());
  return std::move(*stats);
}

void PlannerStatsCache::clear() {
  std::scoped_lock lock(mutex_);
  cached_.reset();
}

void after_points_written(PlannerStatsCache& cache, std::atomic<std::uint64_t>& write_version) {
  cache.clear();
  write_version.fetch_add(1);
}

}  // namespace helvodb
