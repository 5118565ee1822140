#pragma once
// Thinning of a note's version history: recent versions are kept, older ones progressively
// fewer (hourly, daily, weekly buckets), nothing older than a year, except protected versions and
// the newest one, which are always kept.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>

#include "domain/revision_ref.h"

namespace tavlo::domain {

inline constexpr std::int64_t kRetentionRecentWindowMs = 172'800'000;  // 48 hours
inline constexpr std::size_t kRetentionRecentMaxCount = 200;
inline constexpr std::int64_t kRetentionHourlyBelowMs = 1'209'600'000;   // 14 days
inline constexpr std::int64_t kRetentionDailyBelowMs = 7'776'000'000;    // 90 days
inline constexpr std::int64_t kRetentionWeeklyBelowMs = 31'536'000'000;  // 365 days
inline constexpr std::int64_t kRetentionHourMs = 3'600'000;
inline constexpr std::int64_t kRetentionDayMs = 86'400'000;
inline constexpr std::int64_t kRetentionWeekMs = 604'800'000;
// Two plain saves closer than this are one step of the history.
inline constexpr std::int64_t kVersionCoalesceWindowMs = 5'000;

// The identities of the versions to keep. `entries` is the manifest, oldest first; `now_ms` is
// the current UTC time in milliseconds since the Unix epoch. Never fails.
std::unordered_set<std::string> select_retained_versions(std::span<const RevisionRef> entries,
                                                         std::int64_t now_ms);

// Whether `next` supersedes `newest` (the manifest's last entry) instead of following it: both
// are plain versions (neither protected nor a boundary) and `next` was recorded less than
// kVersionCoalesceWindowMs after `newest`. A `next` recorded earlier never supersedes, so a clock
// set back does not swallow the newest version.
bool versions_recorded_close_together(const RevisionRef& newest, const RevisionRef& next);

}  // namespace tavlo::domain
