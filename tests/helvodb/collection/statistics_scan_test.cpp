// The sampling scan: the two samples over the payload log, histograms of numbers and of texts
// by their sorted places, index sizes, timestamps and calibrated cost factors; and the ordered
// listing of every point id.

#include "helvodb/collection/statistics_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "records/json/text_reader.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

JsonValue json(std::string_view text) { return *tavlo::records::json::parse(text); }

struct Store {
  // Declared before the storage, because the storage is opened in this directory and members are
  // destroyed in reverse order: the storage closes before the directory is removed.
  tavlo::testing::TempDir dir{"helvo-scan"};
  std::unique_ptr<LogPayloadStorage> payloads = *LogPayloadStorage::open(dir.path());

  // Stores all items as one batch. A failing ASSERT leaves this helper only, and the calling test
  // goes on.
  void put(const std::vector<std::pair<std::uint64_t, std::string>>& items) {
    std::vector<std::pair<std::uint64_t, JsonValue>> batch;
    for (const auto& [id, text] : items) batch.emplace_back(id, json(text));
    ASSERT_TRUE(payloads->store_batch(batch).has_value());
  }

  // Sets the point count, the payloads and the clock; the two index counters are left unset for
  // tests to fill in. The payload pointer is borrowed, so the Store has to outlive the sources.
  StatisticsSources sources(std::uint64_t points = 0) const {
    StatisticsSources s;
    s.point_count = [points] { return points; };
    s.payloads = payloads.get();
    // A fixed time of 1,234,567 ms after the epoch lets a test compare last_analyzed_epoch_ms
    // exactly.
    s.wall_clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567));
    };
    return s;
  }
};

// A failed scan is recorded without ending the test, which then continues with empty statistics.
CollectionStats scan(const StatisticsSources& sources) {
  auto stats = compute_collection_stats(sources);
  EXPECT_TRUE(stats.has_value());
  return stats ? *stats : CollectionStats{};
}

TEST(StatisticsScanTest, EmptyStoreStillCountsConfiguredPointsAndTheVectorIndex) {
  Store store;
  StatisticsSources sources = store.sources(42);
  const CollectionStats s = scan(sources);
  // The 42 comes from the point_count source although no payload is stored: rows are counted by
  // points, not by payloads.
  EXPECT_EQ(s.total_points, 42u);
  EXPECT_EQ(s.row_count, 42u);
  EXPECT_EQ(s.deleted_count, 0u);
  EXPECT_EQ(s.total_size_bytes, 0u);
  EXPECT_EQ(s.avg_row_size_bytes, 0u);
  EXPECT_TRUE(s.field_stats.empty());
  EXPECT_TRUE(s.column_stats.empty());
  ASSERT_EQ(s.index_stats.size(), 1u);
  // The vector index is listed with 0 entries even though no source for its count is set.
  EXPECT_EQ(s.index_stats.at("hnsw_primary"), (IndexStats{"hnsw_primary", "HNSW", 0, 0, 0}));
  EXPECT_EQ(s.last_analyzed_epoch_ms, 1234567u);
  ASSERT_TRUE(s.calibrated_cost_factors.has_value());

  // The text index is listed once it holds a document.
  sources.vector_index_entries = [] { return std::uint64_t{7}; };
  sources.text_index_documents = [] { return std::uint64_t{0}; };
  // A text index reporting zero documents is left out, just like one with no source at all,
  // whereas the vector index is always listed in these scans.
  EXPECT_FALSE(scan(sources).index_stats.contains("bm25_text"));
  sources.text_index_documents = [] { return std::uint64_t{3}; };
  const CollectionStats with_text = scan(sources);
  EXPECT_EQ(with_text.index_stats.at("hnsw_primary").entry_count, 7u);
  EXPECT_EQ(with_text.index_stats.at("bm25_text"), (IndexStats{"bm25_text", "BM25", 3, 0, 0}));
}

TEST(StatisticsScanTest, FirstSampleCountsNullsDistinctTextsAndSizes) {
  Store store;
  const std::vector<std::pair<std::uint64_t, std::string>> items = {
      {1, R"({"n": 1, "k": null, "only_null": null, "s": "1"})"},
      {2, R"({"n": 1.0, "k": "x", "only_null": null, "s": 1})"},
      {3, R"({"n": 1, "k": null, "tags": ["a", "b"]})"},
      {4, R"([1, 2, 3])"},
      {5, R"("just text")"},
  };
  store.put(items);
  std::uint64_t size = 0;
  // Measured on the serialised form of the parsed value, since the literals contain spaces that
  // the serialiser drops. All five payloads count, including the array and the bare text, which
  // have no fields to make columns from.
  for (const auto& [id, text] : items) size += json_value_text(json(text)).size();

  const CollectionStats s = scan(store.sources(10));
  EXPECT_EQ(s.total_size_bytes, size);
  EXPECT_EQ(s.payload_size_bytes, size);
  // The average divides by the 10 points reported, not by the 5 payloads stored, in whole numbers.
  EXPECT_EQ(s.avg_row_size_bytes, size / 10);

  struct Expect {
    const char* key;
    std::uint64_t nulls;
    std::uint64_t distinct;
  };
  // 1 and 1.0 differ, so do 1 and "1"; arrays count whole.
  for (const Expect& e :
       {Expect{"n", 0, 2}, Expect{"k", 2, 1}, Expect{"s", 0, 2}, Expect{"tags", 0, 1}}) {
    for (const auto* map : {&s.column_stats, &s.field_stats}) {
      ASSERT_TRUE(map->contains(e.key)) << e.key;
      const ColumnStats& c = map->at(e.key);
      EXPECT_EQ(c.name, e.key);
      EXPECT_EQ(c.null_count, e.nulls) << e.key;
      EXPECT_EQ(c.distinct_count, e.distinct) << e.key;
      EXPECT_EQ(c.distinct_values, e.distinct) << e.key;
      // The scan leaves the minimum unset and the average size at 0.
      EXPECT_EQ(c.min_value, std::nullopt);
      EXPECT_EQ(c.avg_size_bytes, 0u);
    }
  }
  EXPECT_FALSE(s.column_stats.contains("only_null"));  // its null count is lost
  EXPECT_FALSE(s.field_stats.contains("only_null"));
}

TEST(StatisticsScanTest, HistogramsOfNumbersAndOfTextPlaces) {
  Store store;
  store.put({{1, R"({"v": 1, "w": "b", "mixed": 5})"},
             {2, R"({"v": 1, "w": "a", "mixed": "zz", "flag": true})"},
             {3, R"({"v": 1, "w": "b", "mixed": "aa", "nested": {"x": 1}})"}});
  const CollectionStats s = scan(store.sources(3));

  const Histogram& v = *s.column_stats.at("v").histogram;
  ASSERT_EQ(v.buckets.size(), 1u);
  // Three equal values share one bucket with 1 distinct value. Its upper bound is the next double
  // above 1, which keeps 1 inside the half-open range.
  EXPECT_EQ(v.buckets[0], (HistogramBucket{1.0, next_up(1.0), 3, 1}));
  EXPECT_EQ(v.total_count, 3u);
  EXPECT_EQ(s.field_stats.at("v").histogram, s.column_stats.at("v").histogram);

  // b, a, b are the places 1, 0, 1.
  const Histogram& w = *s.column_stats.at("w").histogram;
  ASSERT_EQ(w.buckets.size(), 2u);
  EXPECT_EQ(w.buckets[0], (HistogramBucket{0.0, 1.0, 1, 1}));
  EXPECT_EQ(w.buckets[1], (HistogramBucket{1.0, next_up(1.0), 2, 1}));

  // Numbers first, then the texts' places: 5, then aa -> 0 and zz -> 1.
  const Histogram& mixed = *s.column_stats.at("mixed").histogram;
  EXPECT_EQ(mixed.total_count, 3u);
  // Places are counted among the texts alone, so the number 5 does not shift them. The values
  // become 5, 0 and 1, and after sorting the three buckets start at 0, 1 and 5.
  ASSERT_EQ(mixed.buckets.size(), 3u);
  EXPECT_EQ(mixed.buckets[0].lower_bound, 0.0);
  EXPECT_EQ(mixed.buckets[2].lower_bound, 5.0);

  // Booleans and objects give no histogram.
  EXPECT_FALSE(s.column_stats.at("flag").histogram.has_value());
  EXPECT_FALSE(s.column_stats.at("nested").histogram.has_value());

  // The factors are those calibrated from the statistics themselves.
  CollectionStats bare = s;
  // The factors are removed first, so the calibration is repeated from statistics that do not hold
  // its result yet.
  bare.calibrated_cost_factors.reset();
  EXPECT_EQ(s.calibrated_cost_factors, calibrate_cost_factors(bare));
}

TEST(StatisticsScanTest, SamplesStopAtTheirSizesInTheStoresOrder) {
  Store store;
  std::vector<std::pair<std::uint64_t, std::string>> items;
  // Enough payloads to reach both sample limits. Each "i" is unique, while "pad" takes only seven
  // values, of 0 to 6 letters.
  for (std::uint64_t i = 0; i < 10'050; ++i) {
    items.emplace_back(
        i, R"({"i": )" + std::to_string(i) + R"(, "pad": ")" + std::string(i % 7, 'x') + "\"}");
  }
  store.put(items);
  ASSERT_TRUE(store.payloads->remove(items[5].first).has_value());  // listed no more

  // Read after the removal, so this is the order and the set of ids that the scan meets; the loop
  // repeats the first sample by hand from it.
  const std::vector<std::uint64_t> listed = store.payloads->ids();
  std::uint64_t size = 0;
  std::set<std::string> pads;
  for (std::size_t k = 0; k < kStatsSizeSample; ++k) {
    const JsonValue payload = **store.payloads->retrieve(listed[k]);
    size += json_value_text(payload).size();
    pads.insert(json_value_text(*payload.find("pad")));
  }
  const CollectionStats s = scan(store.sources(10'049));
  EXPECT_EQ(s.total_size_bytes, size);
  // Since each "i" occurs once, the distinct count equals the number of payloads sampled, which
  // shows that the scan stopped exactly at its limit.
  EXPECT_EQ(s.column_stats.at("i").distinct_count, kStatsSizeSample);
  EXPECT_EQ(s.column_stats.at("pad").distinct_count, pads.size());
  const Histogram& h = *s.column_stats.at("i").histogram;
  EXPECT_EQ(h.total_count, kStatsHistogramSample);
  EXPECT_LE(h.buckets.size(), kStatsHistogramBuckets);
  // Fitting the values into a limited number of buckets must not drop any: the bucket counts add
  // up to the whole sample.
  std::uint64_t counted = 0;
  for (const HistogramBucket& b : h.buckets) counted += b.count;
  EXPECT_EQ(counted, kStatsHistogramSample);
}

TEST(StatisticsScanTest, SortedPointIdsJoinBothStores) {
  Store store;
  auto vectors = MmapStorage::open(store.dir.path(), 2);
  ASSERT_TRUE(vectors.has_value());
  const std::vector<float> v = {1.0F, 2.0F};
  // Stored out of order on purpose, so that the sorted result cannot come from insertion order.
  for (std::uint64_t id : {9, 1, 5}) ASSERT_TRUE((*vectors)->store(id, v).has_value());
  store.put({{5, "{}"}, {3, "{}"}, {12, "null"}});
  // Id 5 is in both stores and appears once. Id 12 is listed although its payload is null.
  EXPECT_EQ(sorted_point_ids(**vectors, *store.payloads),
            (std::vector<std::uint64_t>{1, 3, 5, 9, 12}));
}

}  // namespace
}  // namespace helvodb
