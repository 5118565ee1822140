/*
 * Thins out a version history, keeping recent versions densely and older ones ever more sparsely,
 * and tells whether two versions lie close in time. The selection depends on entries being ordered
 * oldest first.
 */
#include "domain/version_retention.h"

#include <set>
#include <utility>

#include "domain/saturating.h"

namespace tavlo::domain {

namespace {

enum class BucketSize { hour, day, week };

}  // namespace

std::unordered_set<std::string> select_retained_versions(std::span<const RevisionRef> entries,
                                                         std::int64_t now_ms) {
  std::unordered_set<std::string> kept;
  // The size is part of the key because hour 5 and day 5 are different buckets.
  std::set<std::pair<BucketSize, std::int64_t>> claimed;
  std::size_t recent_count = 0;
  // Walking from newest to oldest lets the newest candidate claim each bucket. Empty input yields
  // an empty set.
  for (std::size_t i = entries.size(); i-- > 0;) {
    const RevisionRef& entry = entries[i];
    const std::int64_t age = saturating_sub(now_ms, entry.recorded_at);
    std::pair<BucketSize, std::int64_t> bucket;
    if (age < kRetentionHourlyBelowMs) {
      // Buckets are aligned to the epoch, not to now_ms, so an entry keeps its bucket number as it
      // ages within one size.
      bucket = {BucketSize::hour, entry.recorded_at / kRetentionHourMs};
    } else if (age < kRetentionDailyBelowMs) {
      bucket = {BucketSize::day, entry.recorded_at / kRetentionDayMs};
    } else {
      bucket = {BucketSize::week, entry.recorded_at / kRetentionWeekMs};
    }
    const bool newest = i + 1 == entries.size();
    const bool recent = age < kRetentionRecentWindowMs && recent_count < kRetentionRecentMaxCount;
    if (newest || entry.is_protected || recent) {
      kept.insert(entry.revision);  // kept outright: its bucket stays free for an older entry
    } else if (age < kRetentionWeeklyBelowMs && claimed.insert(bucket).second) {
      kept.insert(entry.revision);
    }
    // Protected entries and the newest one use up the recent allowance too.
    if (recent) ++recent_count;
  }
  return kept;
}

bool versions_recorded_close_together(const RevisionRef& newest, const RevisionRef& next) {
  if (newest.is_protected || newest.boundary || next.is_protected || next.boundary) return false;
  // A negative gap reads as a huge unsigned one: never close.
  const auto gap = static_cast<std::uint64_t>(saturating_sub(next.recorded_at, newest.recorded_at));
  return gap < static_cast<std::uint64_t>(kVersionCoalesceWindowMs);
}

}  // namespace tavlo::domain
