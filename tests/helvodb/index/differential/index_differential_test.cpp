// The vector index as a user meets it, through a Database, against brute force over the points
// the run wrote: seeded sequences of upserts, re-upserts, deletes, flushes, reopens, compactions,
// full flushes and crashes (the folder as a kill would leave it, opened as a copy) on random and
// on clustered data. After every step exact search equals brute force, default search keeps
// recall@10 of at least 0.95, every live point is found by its own vector, each other search
// entry (quality levels, filtered walks, batches, fused queries, NEAR in HelvoQL) answers as
// brute force does, and no open after a clean close re-indexes anything. After a crash the
// open leaves the points the saved index lacked unlinked, in the pending buffer, and the checks
// run while they wait there.
//
// HELVODB_DIFF_SEED=<n> replays one seed; HELVODB_DIFF_STEPS=<n> lengthens the runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/database/database.h"
#include "records/json/text_reader.h"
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
    auto indexed = collection().create_index("g");
    EXPECT_TRUE(indexed) << indexed.error().message();
  }

  void open() {
    db_.reset();
    auto db = Database::open(dir_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  Collection collection() {
    auto c = helvodb::writable(db_->get_vector_collection(kName));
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
      p.payload = tavlo::records::json::parse(R"({"g":)" + std::to_string(p.id % 3) + "}").value();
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
  // The folder as a kill after an acknowledged flush leaves it (the stores durable, the vector
  // index as last saved), opened as a copy: the open must find every point the saved index
  // lacks, and leaves them waiting in the pending buffer. Answers how many wait.
  std::size_t crash_reopen() {
    flush(false);
    const fs::path copy = dir_.string() + "-crash" + std::to_string(++crashes_);
    fs::copy(dir_, copy, fs::copy_options::recursive);
    db_.reset();
    dir_ = copy;
    open();
    return collection().pending_buffer->len();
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
      auto exact =
          c.search(q, kK, requested_search(kK, SearchParams{.quality = quality::Perfect{}}));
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
    check_other_entries(c);
  }

  // The live ids of the group `g`, for the filtered entries.
  Reference group(std::uint64_t g) const {
    Reference out;
    for (const auto& [id, v] : ref_) {
      if (id % 3 == g) out.emplace(id, v);
    }
    return out;
  }

  // Recall@10 of each entry against brute force over the points it may answer; an exact entry
  // (Perfect quality, the exact filtered walk) must match it whole.
  void check_other_entries(const Collection& c) {
    const Reference only = group(1);
    const Filter filter{Condition::compare(Condition::Kind::Eq, "g", JsonValue(std::int64_t{1}))};
    const std::optional<Bitmap> allowed = c.find_indexed_candidates(filter.condition);
    ASSERT_TRUE(allowed.has_value());
    std::map<std::string, std::pair<std::size_t, std::size_t>> recall;  // found, wanted
    std::vector<float> probe;
    auto score = [&](const std::string& entry, const std::vector<Neighbour>& truth,
                     const std::vector<std::uint64_t>& got, bool exact) {
      std::set<std::uint64_t> ids(got.begin(), got.end());
      ASSERT_EQ(ids.size(), got.size()) << entry << ": a point answered twice";
      for (std::uint64_t id : got) ASSERT_TRUE(ref_.contains(id)) << entry << ": deleted " << id;
      std::size_t found = 0;
      for (const auto& t : truth) found += ids.count(t.id);
      if (exact && !truth.empty()) {
        // Up to the order of (nearly) equal distances: every answer within the true k-th.
        ASSERT_EQ(got.size(), truth.size()) << entry;
        const float bound = truth.back().distance;
        for (std::uint64_t id : got) {
          ASSERT_LE(reference_distance(spec_.metric, probe, ref_.at(id)),
                    bound + 1e-3f * (1.0f + std::fabs(bound)))
              << entry << " is not exact: " << id;
        }
      }
      recall[entry].first += found;
      recall[entry].second += truth.size();
    };
    auto row_ids = [](const std::vector<SearchResult>& rows) {
      std::vector<std::uint64_t> out;
      for (const auto& r : rows) out.push_back(r.point.id);
      return out;
    };
    for (int i = 0; i < 6; ++i) {
      const auto q = gen_.next();
      probe = q;
      const auto truth = brute_force(ref_, spec_.metric, q, kK);
      const auto truth_group = brute_force(only, spec_.metric, q, kK);
      for (const bool rerank : {true, false}) {
        SearchParams params;
        params.rerank = rerank;
        params.ef_search = 64;
        auto hits = c.search(q, kK, requested_search(kK, params));
        ASSERT_TRUE(hits) << hits.error().message();
        score(rerank ? "reranked" : "ef 64", truth, row_ids(*hits), false);
      }
      for (const FilteredWalk walk : {FilteredWalk::Overfetch, FilteredWalk::AllowedCandidates,
                                      FilteredWalk::ExactScore, FilteredWalk::AllowedGraph}) {
        auto hits =
            c.search(q, kK, filtered_search(filter, 100, walk, &*allowed, kK, SearchParams{}));
        ASSERT_TRUE(hits) << hits.error().message();
        for (const auto& r : *hits) ASSERT_EQ(r.point.id % 3, 1u) << "filtered walk";
        score("filtered walk " + std::to_string(static_cast<int>(walk)), truth_group,
              row_ids(*hits), walk == FilteredWalk::ExactScore);
      }
      auto batch = c.batch_search({q}, kK, {std::nullopt});
      ASSERT_TRUE(batch) << batch.error().message();
      score("batch", truth, row_ids(batch->front()), false);
      auto fused = c.multi_query_search({q}, kK, fusion::Rrf{60}, nullptr);
      ASSERT_TRUE(fused) << fused.error().message();
      score("multi-query", truth, row_ids(*fused), false);
      std::string literal;
      for (float x : q) {
        char number[32];
        std::snprintf(number, sizeof number, "%.7f", x);
        literal += (literal.empty() ? "" : ", ") + std::string(number);
      }
      auto parsed = db_->parse_statement("SELECT * FROM docs WHERE vector NEAR [" + literal +
                                         "] LIMIT " + std::to_string(kK));
      ASSERT_TRUE(parsed);
      auto near = db_->execute_query(*parsed, {});
      ASSERT_TRUE(near) << near.error().message();
      score("NEAR", truth, row_ids(*near), false);
    }
    for (const auto& [entry, counts] : recall) {
      const double r = double(counts.first) / double(std::max<std::size_t>(counts.second, 1));
      EXPECT_GE(r, 0.9) << entry << " recall@10 " << r;
    }
  }

  const Reference& reference() const { return ref_; }
  const fs::path& dir() const { return dir_; }

 private:
  RunSpec spec_;
  Generator gen_;
  fs::path dir_;
  std::shared_ptr<Database> db_;
  Reference ref_;
  std::uint64_t next_id_ = 1;
  int crashes_ = 0;
};

TEST_P(IndexDifferentialTest, MatchesBruteForceThroughWritesReopensAndCompactions) {
  const RunSpec spec = GetParam();
  const std::uint64_t seed = env_or("HELVODB_DIFF_SEED", 7300 + spec.dimension);
  const std::uint64_t steps = env_or("HELVODB_DIFF_STEPS", 14);
  std::printf("index differential %s: seed %llu (HELVODB_DIFF_SEED=%llu replays it)\n", spec.name,
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  tavlo::testing::TempDir tmp("helvo-diff");
  // The checks after a crash must meet the points still pending: the link waits for the first
  // write instead of running on its own thread.
  Collection::set_pending_link_in_background(false);
  struct Restore {
    ~Restore() { Collection::set_pending_link_in_background(true); }
  } restore;
  Scenario run(spec, seed, tmp.path() / "db");
  std::mt19937_64 pick(seed ^ 0x9e3779b97f4a7c15ULL);
  // The first batch goes through the parallel path, later ones through both paths.
  run.upsert(1500, false);
  run.check("initial batch");
  for (std::uint64_t s = 0; s < steps; ++s) {
    const int op = static_cast<int>(pick() % 9);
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
      case 7:
        step += "full flush and reopen";
        run.flush(true);
        run.reopen();
        break;
      default:
        step += "crash, " + std::to_string(run.crash_reopen()) + " pending";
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
  if (HasFatalFailure()) return;
  // A crash after new points, re-upserts and deletes: the new points wait, and every entry finds
  // them; writes then link them first, and a second crash finds nothing lost.
  run.upsert(60, false);
  run.upsert(20, true);
  run.remove(10);
  EXPECT_GT(run.crash_reopen(), 0u) << "the new points should wait in the pending buffer";
  run.check("crash with new points pending");
  if (HasFatalFailure()) return;
  run.remove(12);
  run.upsert(15, true);
  run.upsert(15, false);
  run.check("writes after the crash");
  if (HasFatalFailure()) return;
  run.crash_reopen();
  run.check("a second crash");
  if (HasFatalFailure()) return;
  run.reopen();
  run.check("clean reopen after the crashes");
}

// The link on its own thread: the open returns with the points pending, the thread links them
// while searches run, a clean close then saves them (the next open finds nothing to repair), and
// a collection dropped without a close leaves them to be found again.
TEST(PendingLinkTest, LinksOnItsOwnThreadAndTheCloseSavesIt) {
  tavlo::testing::TempDir tmp("helvo-link");
  const RunSpec spec{"ClusteredEuclidean", true, DistanceMetric::Euclidean, 16};
  Scenario run(spec, 7401, tmp.path() / "db");
  run.upsert(1200, false);
  run.reopen();
  run.upsert(100, false);
  const std::size_t pending = run.crash_reopen();
  std::printf("pending link: %zu of 100 points pending when the open returned\n", pending);
  run.check("while the link runs");
  if (HasFatalFailure()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run.collection().pending_buffer->len() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(run.collection().pending_buffer->len(), 0u) << "the link never finished";
  run.check("after the link");
  if (HasFatalFailure()) return;
  run.reopen();  // fails on any repair message: the close saved the linked points
  run.check("clean reopen");
  if (HasFatalFailure()) return;

  // A collection opened on its own and dropped at once stops its link; nothing is lost.
  run.upsert(50, false);
  (void)run.crash_reopen();
  const fs::path folder = run.dir().string() + "-alone";
  fs::copy(run.dir(), folder, fs::copy_options::recursive);
  (void)Collection::open(folder / kName);
  auto alone = Collection::open(folder / kName);
  ASSERT_TRUE(alone) << alone.error().message();
  std::size_t missing = 0;
  for (const auto& [id, v] : run.reference()) {
    auto hits = alone->search_ids(v, 1);
    ASSERT_TRUE(hits);
    missing += !hits->empty() && hits->front().id == id ? 0 : 1;
  }
  EXPECT_EQ(missing, 0u) << "points lost after a dropped link";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, IndexDifferentialTest,
    testing::Values(RunSpec{"RandomEuclidean", false, DistanceMetric::Euclidean, 12},
                    RunSpec{"ClusteredEuclidean", true, DistanceMetric::Euclidean, 16},
                    RunSpec{"ClusteredCosine", true, DistanceMetric::Cosine, 24}),
    [](const testing::TestParamInfo<RunSpec>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace helvodb
