// The vector index as a user meets it, through a Database, against brute force over the points
// the run wrote: seeded sequences of upserts, re-upserts, deletes, flushes, reopens, compactions
// and full flushes on random and on clustered data. After every step exact search equals brute
// force, default search keeps recall@10 of at least 0.95, every live point is found by its own
// vector, and no open after a clean close re-indexes anything.
//
// HELVODB_DIFF_SEED=<n> replays one seed; HELVODB_DIFF_STEPS=<n> lengthens the runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/database/database.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// The points a run wrote, as the user sees them: id to vector.
using Reference = std::map<std::uint64_t, std::vector<float>>;

float reference_distance(DistanceMetric metric, const std::vector<float>& a,
                         const std::vector<float>& b) {
  double dot = 0, aa = 0, bb = 0, l2 = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
    l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  }
  if (metric == DistanceMetric::Cosine) return float(1.0 - dot / std::sqrt(aa * bb));
  return float(l2);
}

struct Neighbour {
  std::uint64_t id;
  float distance;
};

std::vector<Neighbour> brute_force(const Reference& ref, DistanceMetric metric,
                                   const std::vector<float>& q, std::size_t k) {
  std::vector<Neighbour> all;
  all.reserve(ref.size());
  for (const auto& [id, v] : ref) all.push_back({id, reference_distance(metric, q, v)});
  const std::size_t n = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(n), all.end(),
                    [](const Neighbour& a, const Neighbour& b) {
                      return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
                    });
  all.resize(n);
  return all;
}

// Random vectors, or a mixture of tight clusters whose members sit far closer to each other than
// to other clusters: the shape that isolates parts of a graph.
class Generator {
 public:
  Generator(std::uint64_t seed, std::size_t dimension, bool clustered)
      : rng_(seed), dimension_(dimension), clustered_(clustered) {
    std::normal_distribution<float> unit(0.0f, 1.0f);
    for (int c = 0; c < 24; ++c) {
      std::vector<float> centre(dimension);
      for (float& x : centre) x = 10.0f * unit(rng_);
      centres_.push_back(std::move(centre));
    }
  }
  std::vector<float> next() {
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> v(dimension_);
    if (!clustered_) {
      for (float& x : v) x = unit(rng_);
      return v;
    }
    const auto& c = centres_[rng_() % centres_.size()];
    for (std::size_t d = 0; d < dimension_; ++d) v[d] = c[d] + 0.3f * unit(rng_);
    return v;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::size_t dimension_;
  bool clustered_;
  std::vector<std::vector<float>> centres_;
};

struct RunSpec {
  const char* name;
  bool clustered;
  DistanceMetric metric;
  std::size_t dimension;
};

class IndexDifferentialTest : public testing::TestWithParam<RunSpec> {};

constexpr std::string_view kName = "docs";
constexpr std::size_t kK = 10;

class Scenario {
 public:
  Scenario(const RunSpec& spec, std::uint64_t seed, const fs::path& dir)
      : spec_(spec), gen_(seed, spec.dimension, spec.clustered), dir_(dir) {
    open();
    config_file::HnswParams params;
    params.max_connections = 12;
    params.ef_construction = 100;
    params.max_elements = 1000;
    auto created = db_->create_collection_with_params(kName, spec.dimension, spec.metric,
                                                      StorageMode::Full, params, std::nullopt);
    EXPECT_TRUE(created) << created.error().message();
  }

  void open() {
    db_.reset();
    auto db = Database::open(dir_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  Collection collection() {
    auto c = db_->get_vector_collection(kName);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  void upsert(std::size_t n, bool reuse) {
    std::vector<Point> points;
    std::vector<std::uint64_t> live;
    for (const auto& [id, v] : ref_) live.push_back(id);
    for (std::size_t i = 0; i < n; ++i) {
      Point p;
      p.id = reuse && !live.empty() ? live[gen_.rng()() % live.size()] : next_id_++;
      p.vector = gen_.next();
      ref_[p.id] = p.vector;
      points.push_back(std::move(p));
    }
    auto r = collection().upsert(std::move(points));
    ASSERT_TRUE(r) << r.error().message();
  }

  // Some random ids, and the nearest ones around a random query (the shape that used to empty
  // the results), plus ids that never existed.
  void remove(std::size_t n) {
    std::vector<std::uint64_t> ids;
    const auto q = gen_.next();
    for (const auto& nb : brute_force(ref_, spec_.metric, q, n / 2)) ids.push_back(nb.id);
    std::vector<std::uint64_t> live;
    for (const auto& [id, v] : ref_) live.push_back(id);
    for (std::size_t i = 0; i < n / 2 && !live.empty(); ++i)
      ids.push_back(live[gen_.rng()() % live.size()]);
    ids.push_back(next_id_ + 1000000);
    for (std::uint64_t id : ids) ref_.erase(id);
    auto r = collection().delete_points(ids);
    ASSERT_TRUE(r) << r.error().message();
  }

  void flush(bool full) {
    auto r = full ? collection().flush_full() : collection().flush();
    ASSERT_TRUE(r) << r.error().message();
  }
  void compact() {
    auto r = collection().compact_storage();
    ASSERT_TRUE(r) << r.error().message();
  }
  // A clean close and a new Database on the same folder: nothing may be re-indexed.
  void reopen() {
    LogCapture log;
    open();
    (void)collection();
    for (const auto& r : log.records()) {
      EXPECT_EQ(r.message.find("Crash recovery"), std::string::npos)
          << "re-indexed after a clean close: " << r.message;
      EXPECT_EQ(r.message.find("falling back to full rebuild"), std::string::npos) << r.message;
    }
  }

  void check(const std::string& step) {
    SCOPED_TRACE(step);
    Collection c = collection();
    ASSERT_EQ(c.point_count(), ref_.size());
    if (ref_.empty()) return;
    // Exact search equals brute force, up to the order of equal distances.
    for (int i = 0; i < 10; ++i) {
      const auto q = gen_.next();
      const auto truth = brute_force(ref_, spec_.metric, q, kK);
      auto exact = c.search_with_quality(q, kK, quality::Perfect{});
      ASSERT_TRUE(exact) << exact.error().message();
      ASSERT_EQ(exact->size(), truth.size());
      std::set<std::uint64_t> seen;
      for (std::size_t r = 0; r < truth.size(); ++r) {
        const std::uint64_t id = (*exact)[r].point.id;
        ASSERT_TRUE(ref_.contains(id)) << "deleted point " << id << " returned";
        ASSERT_TRUE(seen.insert(id).second) << "point " << id << " returned twice";
        const float d = reference_distance(spec_.metric, q, ref_.at(id));
        ASSERT_NEAR(d, truth[r].distance, 1e-3f * (1.0f + std::fabs(truth[r].distance)))
            << "rank " << r;
      }
    }
    // Default search: recall@10 against brute force.
    std::size_t found = 0, wanted = 0;
    for (int i = 0; i < 40; ++i) {
      const auto q = gen_.next();
      const auto truth = brute_force(ref_, spec_.metric, q, kK);
      auto hits = c.search(q, kK);
      ASSERT_TRUE(hits) << hits.error().message();
      ASSERT_EQ(hits->size(), truth.size()) << "fewer answers than live points allow";
      std::set<std::uint64_t> ids;
      for (const auto& h : *hits) ids.insert(h.point.id);
      for (const auto& t : truth) found += ids.count(t.id);
      wanted += truth.size();
    }
    const double recall = double(found) / double(wanted);
    EXPECT_GE(recall, 0.95) << "recall@10 " << recall;
    // Every live point is found by its own vector.
    std::size_t missing = 0;
    for (const auto& [id, v] : ref_) {
      auto hits = c.search_ids(v, kK);
      ASSERT_TRUE(hits);
      bool hit = false;
      for (const auto& h : *hits) hit |= h.id == id;
      missing += hit ? 0 : 1;
    }
    EXPECT_EQ(missing, 0u) << missing << " of " << ref_.size()
                           << " points absent from their own top-10";
  }

  const Reference& reference() const { return ref_; }

 private:
  RunSpec spec_;
  Generator gen_;
  fs::path dir_;
  std::shared_ptr<Database> db_;
  Reference ref_;
  std::uint64_t next_id_ = 1;
};

TEST_P(IndexDifferentialTest, MatchesBruteForceThroughWritesReopensAndCompactions) {
  const RunSpec spec = GetParam();
  const std::uint64_t seed = env_or("HELVODB_DIFF_SEED", 7300 + spec.dimension);
  const std::uint64_t steps = env_or("HELVODB_DIFF_STEPS", 14);
  std::printf("index differential %s: seed %llu (HELVODB_DIFF_SEED=%llu replays it)\n", spec.name,
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  tavlo::testing::TempDir tmp("helvo-diff");
  Scenario run(spec, seed, tmp.path());
  std::mt19937_64 pick(seed ^ 0x9e3779b97f4a7c15ULL);
  // The first batch goes through the parallel path, later ones through both paths.
  run.upsert(1500, false);
  run.check("initial batch");
  for (std::uint64_t s = 0; s < steps; ++s) {
    const int op = static_cast<int>(pick() % 8);
    std::string step = "step " + std::to_string(s) + ": ";
    switch (op) {
      case 0:
        step += "small upsert";
        run.upsert(1 + pick() % 40, false);
        break;
      case 1:
        step += "parallel upsert";
        run.upsert(100 + pick() % 400, false);
        break;
      case 2:
        step += "re-upsert";
        run.upsert(1 + pick() % 150, true);
        break;
      case 3:
        step += "delete";
        run.remove(2 + pick() % 200);
        break;
      case 4:
        step += "flush";
        run.flush(false);
        break;
      case 5:
        step += "reopen";
        run.reopen();
        break;
      case 6:
        step += "compaction";
        run.compact();
        break;
      default:
        step += "full flush and reopen";
        run.flush(true);
        run.reopen();
        break;
    }
    if (HasFatalFailure()) return;
    run.check(step + " (" + std::to_string(run.reference().size()) + " live)");
    if (HasFatalFailure()) return;
  }
  // Whatever the sequence did, a closing reopen and one insert keep every point findable.
  run.reopen();
  run.upsert(1, false);
  run.reopen();
  run.check("reopen, one insert, reopen");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, IndexDifferentialTest,
    testing::Values(RunSpec{"RandomEuclidean", false, DistanceMetric::Euclidean, 12},
                    RunSpec{"ClusteredEuclidean", true, DistanceMetric::Euclidean, 16},
                    RunSpec{"ClusteredCosine", true, DistanceMetric::Cosine, 24}),
    [](const testing::TestParamInfo<RunSpec>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace helvodb
