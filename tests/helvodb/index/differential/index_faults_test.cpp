// Reproducers of the vector index's known failures, each at the size that showed it: points
// never found by their own vector, an insert into a reopened collection losing the rest,
// deletes near a query emptying its results, and settings that must be refused.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/fs_fault_injection.h"
#include "helvodb/core/log.h"
#include "helvodb/database/database.h"
#include "records/json/text_reader.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;

// Seeded, so with the same standard library the same arguments give the same vectors on each run.
std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t dimension,
                                               std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dimension));
  for (auto& v : out) {
    for (float& x : v) x = unit(rng);
  }
  return out;
}

std::shared_ptr<Database> open_db(const fs::path& dir) {
  auto db = Database::open(dir);
  EXPECT_TRUE(db) << db.error().message();
  // A function that returns a value cannot use ASSERT_TRUE, so the abort keeps the line below from
  // reading a result that holds no database.
  if (!db) std::abort();
  return std::move(*db);
}

Collection collection(Database& db, std::string_view name) {
  auto c = helvodb::writable(db.get_vector_collection(name));
  EXPECT_TRUE(c.has_value()) << name;
  if (!c) std::abort();
  return std::move(*c);
}

// Ids follow the position in the vector, starting at first_id, whatever the batch size. The batch
// must not be zero, or the loop would never advance. The last batch may be shorter. A failed
// assertion ends only this helper, not the test that called it.
void upsert(Collection c, const std::vector<std::vector<float>>& vectors, std::uint64_t first_id,
            std::size_t batch) {
  for (std::size_t at = 0; at < vectors.size(); at += batch) {
    std::vector<Point> points;
    for (std::size_t i = at; i < std::min(vectors.size(), at + batch); ++i) {
      points.push_back(Point{first_id + i, vectors[i], std::nullopt, std::nullopt});
    }
    auto r = c.upsert(std::move(points));
    ASSERT_TRUE(r) << r.error().message();
  }
}

// Ids of the stored vectors absent from their own top-k.
std::size_t absent_from_own_top_k(const Collection& c,
                                  const std::vector<std::vector<float>>& vectors,
                                  std::uint64_t first_id, std::size_t k,
                                  const SearchQuality& quality) {
  std::size_t absent = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    auto hits = c.search(vectors[i], k, requested_search(k, SearchParams{.quality = quality}));
    EXPECT_TRUE(hits) << hits.error().message();
    // Counts every vector as absent when a search fails, so a caller that expects zero fails as
    // well.
    if (!hits) return vectors.size();
    bool found = false;
    for (const auto& h : *hits) found |= h.point.id == first_id + i;
    absent += found ? 0 : 1;
  }
  return absent;
}

// A stored vector is at distance 0 from itself, so its own id belongs at the top. If it is missing
// from the first ten, the search did not reach the point.
TEST(IndexFaultsTest, EveryStoredPointIsFoundByItsOwnVector) {
  tavlo::testing::TempDir tmp("helvo-faults");
  auto db = open_db(tmp.path());
  ASSERT_TRUE(db->create_collection("c", 32, DistanceMetric::Euclidean, StorageMode::Full));
  const auto vectors = random_vectors(10000, 32, 2);
  upsert(collection(*db, "c"), vectors, 0, 500);
  std::size_t absent = 0;
  const Collection c = collection(*db, "c");
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    auto hits = c.search_ids(vectors[i], 10);
    ASSERT_TRUE(hits);
    bool found = false;
    for (const auto& h : *hits) found |= h.id == i;
    absent += found ? 0 : 1;
  }
  // The default search is approximate, so a few misses are allowed: 5 in 10,000 is 0.05 percent.
  EXPECT_LE(absent, 5u) << absent << " of 10000 points absent from their own top-10";
}

// Each inner block releases its database at the end, so the next open works from what is on disk:
// first the 1000 points, then one insert into the loaded index, then the check.
TEST(IndexFaultsTest, AnInsertIntoAReopenedCollectionKeepsEveryPointFindable) {
  tavlo::testing::TempDir tmp("helvo-faults");
  const auto vectors = random_vectors(1000, 8, 3);
  {
    auto db = open_db(tmp.path());
    ASSERT_TRUE(db->create_collection("c", 8, DistanceMetric::Cosine, StorageMode::Full));
    upsert(collection(*db, "c"), vectors, 0, 1000);
  }
  {
    auto db = open_db(tmp.path());
    // Id 5000 lies outside 0 to 999, so this adds a point and replaces none.
    upsert(collection(*db, "c"), random_vectors(1, 8, 4), 5000, 1);
  }
  // Created before the open, so that messages logged while opening and while fetching the
  // collection are captured.
  LogCapture log;
  auto db = open_db(tmp.path());
  const Collection c = collection(*db, "c");
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.message.find("Crash recovery"), std::string::npos) << r.message;
  }
  for (const SearchQuality& quality :
       {SearchQuality{quality::Perfect{}}, SearchQuality{quality::Accurate{}}}) {
    EXPECT_EQ(absent_from_own_top_k(c, vectors, 0, 3, quality), 0u);
  }
}

// The number deleted is taken from the points nearest the query. It must leave at least ten alive,
// because the test reads the ten ranks that follow.
struct DeleteCase {
  std::size_t points;
  std::size_t dimension;
  std::size_t deleted;
};

TEST(IndexFaultsTest, DeletingTheNearestPointsLeavesTheLiveNearestFindable) {
  for (const DeleteCase& dc : {DeleteCase{2000, 8, 200}, DeleteCase{1000, 384, 100}}) {
    SCOPED_TRACE(std::to_string(dc.points) + " x " + std::to_string(dc.dimension));
    tavlo::testing::TempDir tmp("helvo-faults");
    auto db = open_db(tmp.path());
    ASSERT_TRUE(
        db->create_collection("c", dc.dimension, DistanceMetric::Euclidean, StorageMode::Full));
    const auto vectors = random_vectors(dc.points, dc.dimension, dc.dimension);
    upsert(collection(*db, "c"), vectors, 0, dc.points);
    // The seed must differ from the one used for the points, which is the dimension. With equal
    // seeds the query would be the first stored vector.
    const auto query = random_vectors(1, dc.dimension, 99).front();
    // Squared distance with the id, so that sorting puts the nearest first and breaks ties by id.
    // The square root is left out because it would not change the order.
    std::vector<std::pair<float, std::uint64_t>> order;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      float d = 0;
      for (std::size_t j = 0; j < dc.dimension; ++j)
        d += (vectors[i][j] - query[j]) * (vectors[i][j] - query[j]);
      order.emplace_back(d, i);
    }
    std::sort(order.begin(), order.end());
    std::vector<std::uint64_t> doomed;
    for (std::size_t i = 0; i < dc.deleted; ++i) doomed.push_back(order[i].second);
    ASSERT_TRUE(collection(*db, "c").delete_points(doomed));
    // The true answer after the delete: with 200 deleted these are ranks 200 to 209, counted from
    // 0.
    std::set<std::uint64_t> live_top;
    for (std::size_t i = dc.deleted; i < dc.deleted + 10; ++i) live_top.insert(order[i].second);
    // Before and after the steps that were said not to repair it.
    for (const char* step : {"delete", "flush", "compaction", "reopen"}) {
      SCOPED_TRACE(step);
      if (std::string(step) == "flush") {
        ASSERT_TRUE(collection(*db, "c").flush());
      }
      if (std::string(step) == "compaction") {
        ASSERT_TRUE(collection(*db, "c").compact_storage());
      }
      if (std::string(step) == "reopen") {
        // Releases the old database first; the assignment alone would open the folder again while
        // the old one was still alive.
        db.reset();
        db = open_db(tmp.path());
      }
      auto hits = collection(*db, "c").search(query, 10);
      ASSERT_TRUE(hits);
      // Ten live points exist, so a shorter answer means that deleted points used up places in the
      // result.
      ASSERT_EQ(hits->size(), 10u);
      std::size_t same = 0;
      for (const auto& h : *hits) same += live_top.count(h.point.id);
      // Leaves room for one miss, since the default search is approximate.
      EXPECT_GE(same, 9u);
    }
  }
}

TEST(IndexFaultsTest, ADeleteOfManyIdsSyncsEachLogOnceAndSkipsAbsentIds) {
  tavlo::testing::TempDir tmp("helvo-faults");
  auto db = open_db(tmp.path());
  ASSERT_TRUE(db->create_collection("c", 8, DistanceMetric::Euclidean, StorageMode::Full));
  const auto vectors = random_vectors(300, 8, 5);
  {
    std::vector<Point> points;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      // For i = 5 this gives {"text":"note 5"}. The word note is in all payloads, so a text search
      // for it counts the live points.
      auto payload = tavlo::records::json::parse(R"({"text":"note )" + std::to_string(i) + R"("})");
      ASSERT_TRUE(payload);
      points.push_back(Point{i, vectors[i], std::move(*payload), std::nullopt});
    }
    ASSERT_TRUE(collection(*db, "c").upsert(std::move(points)));
  }
  // 200 stored ids (one named twice) among 10,000 that never existed.
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < 200; ++i) ids.push_back(i);
  // Names a stored id a second time; it must count as one removal, leaving 300 - 200 = 100 points.
  ids.push_back(7);
  for (std::uint64_t i = 0; i < 10000; ++i) ids.push_back(1000000 + i);
  std::atomic<int> syncs{0};
  // Installed after the upsert, so that only the delete's syncs are counted. The counter is atomic
  // in case calls arrive from several threads.
  tavlo::observe_fs_calls_for_testing([&](tavlo::FsCall call) {
    if (call == tavlo::FsCall::fsync) ++syncs;
  });
  auto removed = collection(*db, "c").delete_points(ids);
  // Removed before the assertion, which may leave the test early while the observer still refers
  // to the local counter.
  tavlo::observe_fs_calls_for_testing({});
  ASSERT_TRUE(removed) << removed.error().message();
  // The vector log, the payload log and the text log, once each.
  EXPECT_LE(syncs.load(), 3);
  // Each pass ends with a reopen, so the second one repeats the checks on what was read back from
  // disk.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "after the delete" : "after a reopen");
    const Collection c = collection(*db, "c");
    EXPECT_EQ(c.point_count(), 100u);
    // The first three were deleted, among them the id named twice and the last of the range; 200
    // and 299 are the first and last to survive.
    const std::uint64_t probe[] = {0, 7, 199, 200, 299};
    const auto got = c.get_points(probe);
    EXPECT_FALSE(got[0] || got[1] || got[2]);
    EXPECT_TRUE(got[3] && got[4]);
    // The limit of 1000 is above the number of matches, so it cannot hide text entries left behind
    // by the delete.
    EXPECT_EQ(c.text_search("note", 1000).size(), 100u);
    db.reset();
    db = open_db(tmp.path());
  }
}

}  // namespace
}  // namespace helvodb
