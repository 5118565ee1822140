// The planner's statistics cache on a controlled clock, and the bookkeeping after a batch of
// point writes: cache emptied, column store brought up to date or discarded, write version.

#include "helvodb/collection/planner_statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "helvodb/core/log.h"
#include "records/json/text_reader.h"

namespace helvodb {
namespace {

using namespace std::chrono_literals;

// The returned function captures this, so the FakeClock must outlive the cache and stay where it
// is; each test therefore declares it before the cache.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  MonotonicClock clock() {
    return [this] { return now; };
  }
};

// A computation that stamps each result with its number.
struct Scans {
  // Incremented before it is stamped, so the first scan yields 1. The stamp in a result tells
  // which scan produced it, and an unchanged stamp means a cached answer.
  int count = 0;
  PlannerStatsCache::Compute compute() {
    return [this]() -> HelvoResult<CollectionStats> {
      CollectionStats s;
      s.last_analyzed_epoch_ms = static_cast<std::uint64_t>(++count);
      return s;
    };
  }
};

TEST(PlannerStatsCacheTest, RecomputesAfterThirtySecondsOrWhenCleared) {
  FakeClock time;
  PlannerStatsCache cache(time.clock());
  Scans scans;
  struct Step {
    std::chrono::milliseconds advance;
    bool clear_first;
    std::uint64_t expected_scan;
  };
  // Age runs from the latest scan, not from the start. Scan 1 happens at 0 s and is still served
  // at 29.999 s; at 30 s scan 2 replaces it. The clear at 31 s forces scan 3, which at 60 s is
  // only 29 s old and still answers.
  const std::vector<Step> steps = {
      {0ms, false, 1}, {10s, false, 1}, {19'999ms, false, 1},  // 29.999 s: still cached
      {1ms, false, 2},                                         // 30 s: a new scan
      {1s, true, 3},                                           // a write batch
      {29s, false, 3},
  };
  for (const Step& step : steps) {
    time.now += step.advance;
    // Clearing comes after the advance and before the request, so in that step only the clear can
    // explain a new scan: the cached result is just 1 s old.
    if (step.clear_first) cache.clear();
    EXPECT_EQ(cache.stats_for_planner(scans.compute()).last_analyzed_epoch_ms, step.expected_scan);
  }
  EXPECT_EQ(scans.count, 3);
}

TEST(PlannerStatsCacheTest, AFailedScanAnswersEmptyStatisticsAndKeepsTheCache) {
  FakeClock time;
  PlannerStatsCache cache(time.clock());
  Scans scans;
  EXPECT_EQ(cache.stats_for_planner(scans.compute()).last_analyzed_epoch_ms, 1u);
  // Past the 30 s limit, so the next request has to call the failing computation instead of
  // answering from the cache.
  time.now += 31s;
  LogCapture log;
  const PlannerStatsCache::Compute failing = [] {
    return HelvoResult<CollectionStats>(helvo_fail(HelvoError::internal("disk gone")));
  };
  // The answer is a default CollectionStats, not the older result stamped 1, and the caller sees
  // no error; the single warning is the only trace of the failure.
  EXPECT_EQ(cache.stats_for_planner(failing), CollectionStats{});
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, LogLevel::warn);
  EXPECT_EQ(log.records()[0].message,
            "Failed to compute collection statistics: [HELVO-013] Internal error: disk gone. "
            "Returning defaults.");
  // Still stale: the next request scans again.
  EXPECT_EQ(cache.stats_for_planner(scans.compute()).last_analyzed_epoch_ms, 2u);
}

// This cache runs on its default clock. A thread that starts only after the scan has ended still
// finds a fresh result, so the count of one does not depend on how the threads are scheduled.
TEST(PlannerStatsCacheTest, ConcurrentRequestsWaitForOneScan) {
  PlannerStatsCache cache;
  std::atomic<int> scans = 0;
  const PlannerStatsCache::Compute slow = [&scans]() -> HelvoResult<CollectionStats> {
    ++scans;
    // Holds the first scan open long enough for the other threads to arrive while it runs; without
    // sharing, they would start scans of their own.
    std::this_thread::sleep_for(50ms);
    return CollectionStats{};
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back([&] { (void)cache.stats_for_planner(slow); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(scans.load(), 1);
}

JsonValue json(std::string_view text) { return *tavlo::records::json::parse(text); }

// The clock never moves, so the second scan can only come from the emptied cache. The version
// rises by one per call, hence 2 after two batches.
TEST(AfterPointsWrittenTest, EmptiesTheCacheAndCountsTheChange) {
  FakeClock time;
  PlannerStatsCache cache(time.clock());
  Scans scans;
  std::atomic<std::uint64_t> write_version = 0;
  (void)cache.stats_for_planner(scans.compute());
  after_points_written(cache, write_version);
  after_points_written(cache, write_version);
  EXPECT_EQ(write_version.load(), 2u);
  EXPECT_EQ(cache.stats_for_planner(scans.compute()).last_analyzed_epoch_ms, 2u);
}

TEST(CollectionColumnsTest, WrittenPointsUpdateAPresentStoreOnly) {
  CollectionColumns columns;
  const JsonValue a =
      json(R"({"kind": "note", "n": 1, "x": 1.5, "ok": true, "a.b": "skip", "o": {}})");
  const JsonValue b = json(R"({"kind": "page"})");

  columns.upsert_points({{1, &a}});
  EXPECT_FALSE(columns.present());  // absent stays absent

  // An empty store counts as present, and from here on writes reach it.
  columns.replace(ColumnStore{});
  columns.upsert_points({{1, &a}, {2, &b}, {3, nullptr}});
  // A replacement appends a row and retires the old one: slots 0 to 2 hold points 1, 2 and 3, and
  // point 2 moves to slot 3. That leaves four slots, three of them live.
  columns.upsert_points({{2, &a}});  // 2 replaced
  columns.read([](const std::optional<ColumnStore>& store) {
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->live_rows(), 3u);
    EXPECT_EQ(store->row_count(), 4u);
    EXPECT_EQ(store->column("kind")->type(), ColumnType(ColumnKind::String));
    EXPECT_EQ(store->column("n")->type(), ColumnType(ColumnKind::Int));
    EXPECT_EQ(store->column("x")->type(), ColumnType(ColumnKind::Float));
    EXPECT_EQ(store->column("ok")->type(), ColumnType(ColumnKind::Bool));
    // A key containing a dot and a value that is an object get no column.
    EXPECT_EQ(store->column("a.b"), nullptr);
    EXPECT_EQ(store->column("o"), nullptr);
    const auto row2 = store->row_of_point(2);
    ASSERT_TRUE(row2.has_value());
    EXPECT_EQ(store->get_value(*row2, "kind"), JsonValue("note"));
    EXPECT_EQ(store->get_value(*row2, "n"), JsonValue(1));
    EXPECT_EQ(store->get_value(1, "kind"), std::nullopt);  // the old row of 2
    // A null payload still takes a live row, only without values.
    EXPECT_EQ(store->get_value(*store->row_of_point(3), "kind"), std::nullopt);
  });
  // Point 2 matches through its new value "note"; its retired "page" row adds no second hit, and
  // point 3 has no kind to match.
  const auto found = columns.lookup_point_ids(Condition::in("kind", {"note", "page"}));
  EXPECT_EQ(found.outcome, CollectionColumns::Lookup::points);
  EXPECT_EQ(found.point_ids, (std::vector<std::uint64_t>{1, 2}));
}

TEST(AfterPointsWrittenTest, ASparseStoreIsDiscarded) {
  struct Case {
    std::uint64_t live;
    bool kept;
  };
  // The boundary is half of the slots: 2499 live of 5000 is discarded, exactly 2500 is kept.
  for (const Case c : {Case{2499, false}, Case{2500, true}}) {
    CollectionColumns columns;
    ColumnStore store;
    const ColumnStore::Row row = {{"n", ColumnValue::of_float(1)}};
    // 4999 row slots, `live` of them live; the write below replaces a point and makes 5000.
    for (std::uint64_t id = 0; id < c.live; ++id) ASSERT_TRUE(store.upsert_by_id(id, row));
    // Each round leaves one dead slot. The offset keeps these ids clear of the live ones, which
    // start at 0; with 2499 live, 2500 rounds bring the total to 4999.
    for (std::uint64_t k = c.live; k < 4999; ++k) {
      ASSERT_TRUE(store.upsert_by_id(1'000'000 + k, row));
      store.delete_by_id(1'000'000 + k);
    }
    columns.replace(std::move(store));
    const JsonValue payload = json(R"({"n": 2})");
    // Point 0 is already live, so the write adds a slot without changing the live count, and the
    // store is measured at 5000 slots.
    columns.upsert_points({{0, &payload}});
    columns.read([&](const std::optional<ColumnStore>& s) {
      if (s) {
        EXPECT_EQ(s->row_count(), 5000u);
        EXPECT_EQ(s->live_rows(), c.live);
      }
    });
    EXPECT_EQ(columns.present(), c.kept) << c.live;
  }
}

}  // namespace
}  // namespace helvodb
