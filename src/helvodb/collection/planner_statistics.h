#pragma once
// The statistics the SELECT planner sees: a per-collection cache of the last scan, recomputed
// once it is 30 seconds old and dropped after every batch of point writes; and the bookkeeping a
// collection does after such a batch. The cache never reads the statistics file, and ANALYZE
// does not fill it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "helvodb/collection/column_store.h"
#include "helvodb/core/clock.h"
#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/filter/statistics.h"

namespace helvodb {

inline constexpr std::chrono::seconds kPlannerStatsMaxAge{30};

class PlannerStatsCache {
 public:
  using Compute = std::function<HelvoResult<CollectionStats>()>;

  explicit PlannerStatsCache(MonotonicClock clock = system_monotonic_clock())
      : clock_(std::move(clock)) {}

  // The cached statistics while fewer than 30 whole seconds old, else a new computation, run
  // under the cache's mutex so that concurrent requests wait for one scan. A failed scan is
  // logged and answered with empty statistics; the cache keeps what it held.
  CollectionStats stats_for_planner(const Compute& compute);
  // Drops the cached statistics; the next request computes afresh.
  void clear();

 private:
  MonotonicClock clock_;
  std::mutex mutex_;
  std::optional<std::pair<CollectionStats, std::chrono::steady_clock::time_point>> cached_;
};

// What a collection does after every batch of point writes: empties the planner cache and
// counts one more data change in `write_version`. (The column store is brought up to date by
// the writer itself, under the payload store's lock: CollectionColumns::upsert_points.)
void after_points_written(PlannerStatsCache& cache, std::atomic<std::uint64_t>& write_version);

}  // namespace helvodb
