#include "domain/version_retention.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tavlo::domain {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
// A round UTC day boundary (2023-11-14T00:00:00Z), so hour and day buckets are easy to place.
constexpr std::int64_t kMidnight = 1'699'920'000'000;
constexpr std::int64_t kNow = kMidnight + 12 * kHour;

RevisionRef rev(std::string id, std::int64_t at, bool is_protected = false) {
  return RevisionRef{std::move(id), at, is_protected, false, std::nullopt};
}

// A manifest ends with a fresh newest entry so the entries under test are never "the newest".
std::vector<RevisionRef> with_newest(std::vector<RevisionRef> older) {
  older.push_back(rev("newest", kNow));
  return older;
}

TEST(VersionRetention, EmptyManifestKeepsNothing) {
  EXPECT_TRUE(select_retained_versions({}, kNow).empty());
}

TEST(VersionRetention, TheNewestIsKeptHoweverOld) {
  std::vector<RevisionRef> one{rev("a", kNow - 3000 * kDay)};
  EXPECT_EQ(select_retained_versions(one, kNow), (std::unordered_set<std::string>{"a"}));
}

TEST(VersionRetention, AgeBoundaries) {
  struct Case {
    const char* name;
    std::int64_t age;
    bool is_protected;
    bool kept;
  };
  const Case cases[] = {
      {"just under 48 hours is recent", 172'800'000 - 1, false, true},
      // Exactly 48 hours is not recent but still has an hourly bucket of its own.
      {"exactly 48 hours keeps its bucket", 172'800'000, false, true},
      {"just under a year keeps its weekly bucket", 31'536'000'000 - 1, false, true},
      {"a year old is dropped", 31'536'000'000, false, false},
      {"older than a year is dropped", 40'000'000'000, false, false},
      {"a protected old version is kept", 40'000'000'000, true, true},
      {"a version from the future is recent", -5 * kDay, false, true},
  };
  for (const Case& c : cases) {
    auto kept =
        select_retained_versions(with_newest({rev("x", kNow - c.age, c.is_protected)}), kNow);
    EXPECT_EQ(kept.contains("x"), c.kept) << c.name;
    EXPECT_TRUE(kept.contains("newest")) << c.name;
  }
}

TEST(VersionRetention, RecentCapFallsBackToTheHourBucket) {
  // 250 versions within one clock hour that began less than an hour ago; the last is the newest.
  const std::int64_t hour_start = kNow - 30 * kMinute;
  std::vector<RevisionRef> entries;
  for (int i = 0; i < 250; ++i) entries.push_back(rev(std::to_string(i), hour_start + i * 1000));
  auto kept = select_retained_versions(entries, hour_start + 250 * 1000);
  EXPECT_EQ(kept.size(), 201u);
  for (int i = 50; i < 250; ++i) EXPECT_TRUE(kept.contains(std::to_string(i))) << i;
  EXPECT_TRUE(kept.contains("49"));  // the newest of the older ones claims the hour
  for (int i = 0; i < 49; ++i) EXPECT_FALSE(kept.contains(std::to_string(i))) << i;
}

TEST(VersionRetention, HourlyBucketKeepsTheNewerOfTwo) {
  const std::int64_t three_days_ago_hour = kMidnight - 3 * kDay + 5 * kHour;
  auto older = rev("older", three_days_ago_hour + 5 * kMinute);
  auto newer = rev("newer", three_days_ago_hour + 15 * kMinute);
  auto kept = select_retained_versions(with_newest({older, newer}), kNow);
  EXPECT_TRUE(kept.contains("newer"));
  EXPECT_FALSE(kept.contains("older"));

  // A protected version takes no bucket, so the older one claims it.
  newer.is_protected = true;
  kept = select_retained_versions(with_newest({older, newer}), kNow);
  EXPECT_TRUE(kept.contains("newer"));
  EXPECT_TRUE(kept.contains("older"));

  // Neighbouring hours are separate buckets.
  auto next_hour = rev("next-hour", three_days_ago_hour + kHour + kMinute);
  kept = select_retained_versions(with_newest({older, next_hour}), kNow);
  EXPECT_EQ(kept.size(), 3u);
}

TEST(VersionRetention, DailyAndWeeklyBuckets) {
  // 20 days old, two hours apart, same UTC day: one daily bucket.
  const std::int64_t day = kMidnight - 20 * kDay;
  auto kept = select_retained_versions(
      with_newest({rev("d-early", day + 1 * kHour), rev("d-late", day + 3 * kHour)}),
      day + 3 * kHour + 20 * kDay);
  EXPECT_TRUE(kept.contains("d-late"));
  EXPECT_FALSE(kept.contains("d-early"));

  // Across midnight UTC they are two days.
  kept = select_retained_versions(
      with_newest({rev("before", day - kHour), rev("after", day + kHour)}), kNow);
  EXPECT_TRUE(kept.contains("before"));
  EXPECT_TRUE(kept.contains("after"));

  // 200 days old, in one epoch week (weeks start on Thursday 00:00 UTC; kMidnight is a Tuesday).
  const std::int64_t week_start = (kMidnight - 200 * kDay) / 604'800'000 * 604'800'000;
  kept = select_retained_versions(
      with_newest({rev("w1", week_start + kDay), rev("w2", week_start + 5 * kDay)}), kNow);
  EXPECT_TRUE(kept.contains("w2"));
  EXPECT_FALSE(kept.contains("w1"));
}

TEST(VersionRetention, DuplicateIdentitiesAppearOnce) {
  auto kept = select_retained_versions(
      std::vector<RevisionRef>{rev("same", kNow - kMinute), rev("same", kNow)}, kNow);
  EXPECT_EQ(kept, (std::unordered_set<std::string>{"same"}));
}

TEST(VersionRetention, ExtremeTimesSaturateInsteadOfOverflowing) {
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  auto kept = select_retained_versions(
      std::vector<RevisionRef>{rev("ancient", lo), rev("future", hi), rev("now", kNow)}, kNow);
  EXPECT_FALSE(kept.contains("ancient"));
  EXPECT_TRUE(kept.contains("future"));  // negative age: recent
  kept = select_retained_versions(std::vector<RevisionRef>{rev("a", kNow), rev("b", kNow)}, lo);
  EXPECT_TRUE(kept.contains("a"));  // age saturates at the minimum: recent
}

struct CloseCase {
  const char* name;
  RevisionRef newest;
  RevisionRef next;
  bool close;
};

TEST(VersionRetention, VersionsRecordedCloseTogether) {
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  const RevisionRef base = rev("a", kNow);
  auto plain = [](std::int64_t at) { return rev("b", at); };
  auto flagged = [](std::int64_t at, bool is_protected, bool boundary) {
    return RevisionRef{"b", at, is_protected, boundary, std::nullopt};
  };
  const CloseCase cases[] = {
      {"same instant", base, plain(kNow), true},
      {"4999 ms later", base, plain(kNow + 4'999), true},
      {"5000 ms later", base, plain(kNow + 5'000), false},
      {"one ms earlier", base, plain(kNow - 1), false},
      {"next protected", base, flagged(kNow + 1, true, false), false},
      {"next boundary", base, flagged(kNow + 1, false, true), false},
      {"newest protected", rev("a", kNow, true), plain(kNow + 1), false},
      {"newest boundary", RevisionRef{"a", kNow, false, true, std::nullopt}, plain(kNow + 1),
       false},
      {"gap saturates high", rev("a", lo), plain(hi), false},
      {"gap saturates low", rev("a", hi), plain(lo), false},
  };
  for (const CloseCase& c : cases) {
    EXPECT_EQ(versions_recorded_close_together(c.newest, c.next), c.close) << c.name;
  }
}

}  // namespace
}  // namespace tavlo::domain
