// The HNSW index: parameters and their checks, the row matrix, the level draw, id mappings,
// insert and search against brute force on clustered data, and inserts racing searches.

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helvodb/index/hnsw/hnsw_index.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

TEST(HnswParamsTest, AutomaticValuesAndAlphaCheck) {
  const HnswParams small = HnswParams::automatic(256);
  EXPECT_EQ(small.max_connections, 24u);
  EXPECT_EQ(small.ef_construction, 300u);
  EXPECT_EQ(small.max_elements, 100000u);
  EXPECT_EQ(small.alpha, 1.2f);
  const HnswParams large = HnswParams::automatic(257);
  EXPECT_EQ(large.max_connections, 32u);
  EXPECT_EQ(large.ef_construction, 400u);

  struct Case {
    float alpha;
    const char* message;
  };
  const Case cases[] = {
      {0.9999f,
       "[HELVO-009] Configuration error: hnsw alpha must be finite and >= 1.0 (VAMANA range), "
       "got 0.9999"},
      {std::numeric_limits<float>::quiet_NaN(),
       "[HELVO-009] Configuration error: hnsw alpha must be finite and >= 1.0 (VAMANA range), "
       "got NaN"},
      {std::numeric_limits<float>::infinity(),
       "[HELVO-009] Configuration error: hnsw alpha must be finite and >= 1.0 (VAMANA range), "
       "got inf"},
  };
  for (const auto& c : cases) {
    HnswParams p;
    p.alpha = c.alpha;
    ASSERT_FALSE(p.validate());
    EXPECT_EQ(p.validate().error().message(), c.message);
  }
  HnswParams one;
  one.alpha = 1.0f;
  EXPECT_TRUE(one.validate());
}

TEST(HnswIndexTest, DimensionBounds) {
  auto too_wide = HnswIndex::create(65537, DistanceMetric::Cosine, HnswParams{}, true);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().message(),
            "[HELVO-032] Invalid dimension 65537: must be between 1 and 65536");
  HnswParams rabitq;
  rabitq.storage_mode = StorageMode::RaBitQ;
  auto zero_rabitq = HnswIndex::create(0, DistanceMetric::Cosine, rabitq, true);
  ASSERT_FALSE(zero_rabitq);
  EXPECT_EQ(zero_rabitq.error().message(),
            "[HELVO-032] Invalid dimension 0: must be between 1 and 65536");
  HnswParams few;
  few.max_elements = 16;
  auto zero_native = HnswIndex::create(0, DistanceMetric::Cosine, few, true);
  ASSERT_TRUE(zero_native);
  EXPECT_EQ((*zero_native)->graph().stored_rows(), 0u);
}

TEST(HnswIndexTest, AGraphLargerThanMemoryIsAnAllocationError) {
  // Without vectors only layer 0 and the id maps are sized by max_elements: SIZE_MAX is beyond
  // any vector's length, 2^40 slots beyond any allocator (the sanitizer's aborts instead of
  // throwing, so that case runs in plain builds only).
  std::vector<std::size_t> counts = {std::numeric_limits<std::size_t>::max()};
#if !defined(__SANITIZE_ADDRESS__)
  counts.push_back(std::size_t{1} << 40);
#endif
  for (const std::size_t count : counts) {
    HnswParams huge;
    huge.max_elements = count;
    auto refused = HnswIndex::create(0, DistanceMetric::Cosine, huge, true);
    ASSERT_FALSE(refused) << count;
    EXPECT_EQ(refused.error().message(), "[HELVO-033] Allocation failed: HNSW graph of " +
                                             std::to_string(count) +
                                             " elements does not fit in memory");
  }
}

TEST(ContiguousVectorsTest, GrowthZeroRowsAndErrors) {
  auto m = ContiguousVectors::create(8, 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->capacity(), 16u);
  ASSERT_TRUE(m->ensure_capacity(17));
  EXPECT_EQ(m->capacity(), 32u);
  ASSERT_TRUE(m->ensure_capacity(100));
  EXPECT_EQ(m->capacity(), 100u);
  const std::vector<float> row(8, 2.5f);
  ASSERT_TRUE(m->set(20, row));
  EXPECT_EQ(m->count(), 21u);
  for (std::size_t i = 0; i < 20; ++i) {
    for (float x : m->row(i)) EXPECT_EQ(x, 0.0f);
  }
  EXPECT_EQ(m->row(20)[7], 2.5f);
  auto wrong = m->set(21, std::vector<float>(7, 1.0f));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "[HELVO-004] Vector dimension mismatch: expected 8, got 7");

  const std::uint64_t saved = alloc_byte_limit();
  set_alloc_byte_limit(1000);
  auto big = ContiguousVectors::create(8, 100);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "[HELVO-033] Allocation failed: requested allocation of 3200 bytes exceeds ceiling of "
            "1000 bytes (raise via set_alloc_byte_limit if intentional)");
  auto small = ContiguousVectors::create(8, 16);
  ASSERT_TRUE(small);
  auto grown = small->ensure_capacity(40);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(),
            "[HELVO-033] Allocation failed: Failed to allocate 1280 bytes for ContiguousVectors "
            "resize");
  EXPECT_EQ(small->capacity(), 16u);
  set_alloc_byte_limit(saved);
}

// A batch written at once (copied in pieces on the workers) must leave the store exactly as the
// same rows written one by one: row bytes, kept sums of squares, zero rows skipped over, rows
// overwritten in place. A refused batch writes nothing.
TEST(ContiguousVectorsTest, BatchOfRowsMatchesRowByRow) {
  constexpr std::size_t kDim = 24;
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("BatchOfRowsMatchesRowByRow seed %u\n", seed);
  std::mt19937 rng(seed);
  std::normal_distribution<float> value(0.0f, 3.0f);
  auto make_rows = [&](std::size_t n) {
    std::vector<std::vector<float>> rows(n, std::vector<float>(kDim));
    for (auto& r : rows) {
      for (float& x : r) x = value(rng);
    }
    return rows;
  };
  // Then two batches: one past the end of the first (a gap of zero rows between), one that
  // overwrites rows of the first; each larger than a worker's piece.
  const auto first = make_rows(3000);
  const auto second = make_rows(2500);
  const std::size_t second_at = 3000 + 700;
  const auto third = make_rows(2000);
  const std::size_t third_at = 500;

  auto spans = [](const std::vector<std::vector<float>>& rows) {
    std::vector<std::span<const float>> out;
    for (const auto& r : rows) out.emplace_back(r);
    return out;
  };
  auto one = ContiguousVectors::create(kDim, 16);
  auto batch = ContiguousVectors::create(kDim, 16);
  ASSERT_TRUE(one);
  ASSERT_TRUE(batch);
  for (std::size_t i = 0; i < first.size(); ++i) ASSERT_TRUE(one->set(i, first[i]));
  for (std::size_t i = 0; i < second.size(); ++i) ASSERT_TRUE(one->set(second_at + i, second[i]));
  for (std::size_t i = 0; i < third.size(); ++i) ASSERT_TRUE(one->set(third_at + i, third[i]));
  ASSERT_TRUE(batch->set_rows(0, spans(first)));
  ASSERT_TRUE(batch->set_rows(second_at, spans(second)));
  ASSERT_TRUE(batch->set_rows(third_at, spans(third)));

  ASSERT_EQ(batch->count(), one->count());
  ASSERT_EQ(batch->count(), second_at + second.size());
  const auto a = one->all();
  const auto b = batch->all();
  ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
  for (std::size_t i = 0; i < batch->count(); ++i) {
    ASSERT_EQ(batch->squared_norm(i), one->squared_norm(i)) << "row " << i;
    ASSERT_EQ(batch->squared_norm(i), simd_dot(batch->row(i), batch->row(i))) << "row " << i;
  }
  // The gap the second batch skipped over stays zero.
  for (std::size_t i = first.size(); i < second_at; ++i) {
    ASSERT_EQ(batch->squared_norm(i), 0.0f) << "row " << i;
    for (float x : batch->row(i)) ASSERT_EQ(x, 0.0f) << "row " << i;
  }
  EXPECT_TRUE(std::equal(third[0].begin(), third[0].end(), batch->row(third_at).begin()));

  auto refused_rows = spans(make_rows(2000));
  const std::vector<float> short_row(kDim - 1, 1.0f);
  refused_rows[1999] = short_row;
  auto refused = batch->set_rows(batch->count(), refused_rows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "[HELVO-004] Vector dimension mismatch: expected 24, got 23");
  EXPECT_EQ(batch->count(), one->count());
}

TEST(LevelDrawTest, LevelsFromUniformDraws) {
  const double ml24 = 1.0 / std::log(24.0);
  EXPECT_EQ(NativeHnsw::level_for(0.5, ml24), 0u);
  EXPECT_EQ(NativeHnsw::level_for(0x1p-64, ml24), 13u);
  EXPECT_EQ(NativeHnsw::level_for(0x1p-30, 1.0 / std::log(2.0)), 15u);
  EXPECT_EQ(NativeHnsw::level_for(0.0, ml24), 15u);

  auto index = HnswIndex::create(4, DistanceMetric::Euclidean, HnswParams{}, true);
  ASSERT_TRUE(index);
  auto& graph = const_cast<NativeHnsw&>((*index)->graph());
  std::size_t above = 0;
  constexpr int kDraws = 48000;
  for (int i = 0; i < kDraws; ++i) above += graph.draw_level() > 0 ? 1 : 0;
  // The expected share above layer 0 is 1/M.
  EXPECT_NEAR(static_cast<double>(above) / kDraws, 1.0 / 24.0, 0.005);
}

TEST(IdMappingsTest, FreshBlocksAndReRegistration) {
  IdMappings m(16);
  const std::uint64_t first[] = {10, 11, 12};
  const auto a = m.register_batch(first);
  ASSERT_EQ(a.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(a[i].previous);
    EXPECT_EQ(a[i].index, i);
  }
  const std::uint64_t second[] = {13};
  EXPECT_EQ(m.register_batch(second)[0].index, 3u);
  const std::uint64_t again[] = {11};
  const auto r = m.register_batch(again)[0];
  EXPECT_EQ(r.previous, std::optional<std::size_t>(1));
  EXPECT_EQ(r.index, 4u);
  EXPECT_EQ(m.next_index(), 5u);
  EXPECT_EQ(m.get_id(1), std::nullopt);
  EXPECT_EQ(m.get_id(4), std::optional<std::uint64_t>(11));
  EXPECT_TRUE(m.remove(11));
  EXPECT_FALSE(m.remove(11));
  EXPECT_EQ(m.len(), 3u);
}

// The lookup by index answers what the saved reverse map holds, through every kind of change:
// batches with fresh and known ids, assignments, moves, removals, renumberings and replaces.
TEST(IdMappingsTest, IndexLookupFollowsTheReverseMap) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("IndexLookupFollowsTheReverseMap seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  IdMappings m(8);
  auto check = [&](int step) {
    const auto snapshot = m.snapshot();
    std::size_t top = snapshot.next_index + 4;
    for (const auto& [index, id] : snapshot.idx_to_id) top = std::max<std::size_t>(top, index + 4);
    for (std::size_t index = 0; index < top; ++index) {
      const auto it = snapshot.idx_to_id.find(index);
      const auto want =
          it == snapshot.idx_to_id.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
      ASSERT_EQ(m.get_id(index), want) << "step " << step << " index " << index;
    }
  };
  for (int step = 0; step < 400; ++step) {
    const std::uint64_t id = rng() % 60;
    switch (rng() % 6) {
      case 0:
      case 1: {
        std::vector<std::uint64_t> ids;
        for (std::size_t n = 1 + rng() % 6; n > 0; --n) ids.push_back(rng() % 60);
        m.register_batch(ids);
        break;
      }
      case 2:
        m.assign(id, rng() % (m.next_index() + 3));
        break;
      case 3:
        if (auto at = m.get_index(id)) m.move(id, *at, m.next_index() + rng() % 3);
        break;
      case 4:
        m.remove(id);
        break;
      default: {
        if (rng() % 2 == 0) {
          std::vector<std::size_t> order(m.next_index());
          for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
          std::shuffle(order.begin(), order.end(), rng);
          m.renumber(order);
        } else {
          m.replace(m.snapshot());
        }
      }
    }
    check(step);
  }
}

// A batch removal leaves the mappings exactly as removing its ids one after the other, and
// answers the indexes those removals answer, in the same order: twins driven by the same seeded
// changes (assignments among them, which can make two ids name one index), then batches from a
// few ids to more than the mappings hold, with repeated and unknown ids, spread or filling their
// range; also in two steps, with the maps changed between them, or never installed.
TEST(IdMappingsTest, BatchRemovalEqualsRemovalsOneByOne) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("BatchRemovalEqualsRemovalsOneByOne seed %llu\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int trial = 0; trial < 60; ++trial) {
    IdMappings batched(8), single(8);
    // Two trials large enough for the maps' walks to go side by side.
    const std::uint64_t span = trial == 1 || trial == 30 ? 20000 + rng() % 1000 : 20 + rng() % 400;
    std::vector<std::uint64_t> fresh;
    for (std::uint64_t id = 0; id < span; ++id) fresh.push_back(id);
    batched.register_batch(fresh);
    single.register_batch(fresh);
    for (std::size_t n = rng() % (trial % 3 == 0 ? 8 : 1); n > 0; --n) {
      const std::uint64_t id = rng() % span;
      const std::size_t index = rng() % (batched.next_index() + 2);
      batched.assign(id, index);
      single.assign(id, index);
    }
    std::vector<std::uint64_t> ids;
    const std::size_t draws = rng() % (2 * span);
    for (std::size_t n = 0; n < draws; ++n) ids.push_back(rng() % (span + 10));
    if (trial % 5 == 0) {
      for (std::uint64_t id = 0; id < span; ++id) ids.push_back(id);
    }
    // Some trials remove in two steps: prepared, then installed, with a change made to both
    // twins in between (the install must work from the maps as they are then), or dropped.
    const int steps = trial % 4;
    std::vector<std::size_t> got;
    if (steps == 0) {
      got = batched.remove_batch(ids);
    } else {
      IdMappings::Removal removal = batched.prepare_removal(ids);
      if (steps == 2) {
        // One of the ids moves to a fresh index and a new id comes in.
        const std::uint64_t changed[] = {ids.empty() ? 0 : ids[rng() % ids.size()], span + 7};
        batched.register_batch(changed);
        single.register_batch(changed);
      }
      if (steps != 3) got = batched.install_removal(ids, std::move(removal));
    }
    std::vector<std::size_t> want;
    if (steps != 3) {
      for (std::uint64_t id : ids) {
        if (auto index = single.remove(id)) want.push_back(*index);
      }
    }
    ASSERT_EQ(got, want) << "trial " << trial;
    const auto a = batched.snapshot();
    const auto b = single.snapshot();
    ASSERT_EQ(a.id_to_idx, b.id_to_idx) << "trial " << trial;
    ASSERT_EQ(a.idx_to_id, b.idx_to_id) << "trial " << trial;
    for (std::size_t index = 0; index < batched.next_index() + 3; ++index) {
      ASSERT_EQ(batched.get_id(index), single.get_id(index)) << "trial " << trial;
    }
    // The next registrations go on from the same place.
    const std::uint64_t more[] = {span + 50, 3};
    ASSERT_EQ(batched.register_batch(more)[1].index, single.register_batch(more)[1].index);
  }
}

TEST(SearchEfTest, QualityWidthsScaleWithTheCollection) {
  struct Case {
    SearchQuality quality;
    std::size_t k, n, ef;
  };
  const Case cases[] = {
      {quality::Balanced{}, 10, 40000, 320}, {quality::Balanced{}, 10, 20000, 226},
      {quality::Fast{}, 10, 20000, 135},     {quality::Balanced{}, 10, 10000, 160},
      {quality::Accurate{}, 40, 1000, 640},  {quality::Custom{50}, 80, 10, 80},
  };
  for (const auto& c : cases) EXPECT_EQ(search_ef_for_quality(c.quality, c.k, c.n), c.ef);
}

// A Gaussian mixture: 24 centres, points spread around them enough that clusters touch.
std::vector<std::vector<float>> clustered(std::size_t count, std::size_t dimension,
                                          std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> wide(0.0f, 1.0f);
  std::normal_distribution<float> tight(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(24, std::vector<float>(dimension));
  for (auto& c : centres) {
    for (auto& x : c) x = wide(rng);
  }
  std::vector<std::vector<float>> out(count, std::vector<float>(dimension));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& c = centres[i % centres.size()];
    for (std::size_t d = 0; d < dimension; ++d) out[i][d] = c[d] + tight(rng);
  }
  return out;
}

TEST(HnswSearchTest, RecallAgainstBruteForceAtBalanced) {
  constexpr std::size_t kDim = 32;
  // Queries are held out of the same mixture.
  auto base = clustered(2060, kDim, 1);
  const std::vector<std::vector<float>> queries(base.end() - 60, base.end());
  base.resize(2000);
  for (DistanceMetric metric :
       {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
    auto created = HnswIndex::create(kDim, metric, HnswParams::automatic(kDim), true);
    ASSERT_TRUE(created);
    HnswIndex& index = **created;
    for (std::size_t i = 0; i < base.size(); ++i) ASSERT_TRUE(index.insert(1000 + i, base[i]));
    std::size_t found = 0;
    for (const auto& q : queries) {
      const auto truth = index.brute_force_search(q, 10);
      auto got = index.search_with_quality(q, 10, quality::Balanced{});
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 10u);
      std::set<std::uint64_t> truth_ids;
      for (const auto& t : truth) truth_ids.insert(t.id);
      std::size_t here = 0;
      for (const auto& g : *got) here += truth_ids.count(g.id);
      found += here;
      // Scores agree with the exact kernel's value for the same point.
      const auto& best = got->front();
      const float exact = simd_distance(metric, q, base[best.id - 1000]);
      EXPECT_NEAR(best.score, exact, 1e-3f * std::max(1.0f, std::fabs(exact)));
    }
    const double recall = static_cast<double>(found) / (10.0 * queries.size());
    EXPECT_GE(recall, 0.95) << "metric " << static_cast<int>(metric);
  }
}

TEST(HnswSearchTest, EmptyGraphDuplicatesAndWrongLengths) {
  auto created = HnswIndex::create(3, DistanceMetric::Euclidean, HnswParams::automatic(3), true);
  ASSERT_TRUE(created);
  HnswIndex& index = **created;
  const std::vector<float> q = {1.0f, 2.0f, 3.0f};
  EXPECT_TRUE(index.search_with_ef(q, 10, 50).empty());
  ASSERT_TRUE(index.insert(7, q));
  EXPECT_EQ(index.graph().entry_point(), 0u);
  EXPECT_TRUE(index.graph().neighbors(0, 0).empty());
  ASSERT_TRUE(index.insert(8, q));
  const auto hits = index.search_with_ef(q, 2, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].score, 0.0f);
  EXPECT_EQ(hits[1].score, 0.0f);
  EXPECT_TRUE(index.search_with_ef(q, 0, 10).empty());

  auto wrong = index.insert(9, std::vector<float>{1.0f});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "[HELVO-004] Vector dimension mismatch: expected 3, got 1");
  EXPECT_EQ(index.graph().count(), 2u);
  EXPECT_EQ(index.len(), 2u);
}

TEST(HnswSearchTest, FailedInsertLeavesTheMappingsAsTheyWere) {
  HnswParams p = HnswParams::automatic(4);
  p.max_elements = 16;
  auto created = HnswIndex::create(4, DistanceMetric::Euclidean, p, true);
  ASSERT_TRUE(created);
  HnswIndex& index = **created;
  for (std::uint64_t id = 0; id < 16; ++id) {
    ASSERT_TRUE(index.insert(id, std::vector<float>(4, static_cast<float>(id))));
  }
  const std::uint64_t saved = alloc_byte_limit();
  set_alloc_byte_limit(64);
  auto fresh = index.insert(100, std::vector<float>(4, 1.0f));
  auto moved = index.insert(3, std::vector<float>(4, 9.0f));
  set_alloc_byte_limit(saved);
  ASSERT_FALSE(fresh);
  ASSERT_FALSE(moved);
  EXPECT_EQ(index.len(), 16u);
  EXPECT_EQ(index.brute_force_search(std::vector<float>(4, 3.0f), 1).front().id, 3u);
  const auto hits = index.search_with_ef(std::vector<float>(4, 100.0f), 16, 32);
  EXPECT_EQ(hits.size(), 16u);
}

TEST(HnswConcurrencyTest, InsertsRaceSearchesWithWellFormedAnswers) {
  constexpr std::size_t kDim = 16;
  constexpr std::size_t kPerThread = 400;
  const auto data = clustered(4 * kPerThread, kDim, 3);
  HnswParams p = HnswParams::automatic(kDim);
  p.max_elements = 64;  // force growth of the matrix and the layers while searches run
  auto created = HnswIndex::create(kDim, DistanceMetric::Cosine, p, true);
  ASSERT_TRUE(created);
  HnswIndex& index = **created;
  std::atomic<bool> inserting{true};
  std::atomic<std::size_t> bad{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        if (!index.insert(i, data[i])) bad.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> searchers;
  for (std::size_t t = 0; t < 4; ++t) {
    searchers.emplace_back([&, t] {
      std::size_t q = t;
      while (inserting.load()) {
        const auto hits = index.search_with_ef(data[q % data.size()], 10, 40);
        if (hits.size() > 10) bad.fetch_add(1);
        std::set<std::uint64_t> seen;
        for (std::size_t i = 0; i < hits.size(); ++i) {
          const auto& h = hits[i];
          if (h.id >= data.size() || !seen.insert(h.id).second) bad.fetch_add(1);
          if (!(h.score >= 0.0f && h.score <= 1.0f)) bad.fetch_add(1);
          if (i > 0 && hits[i - 1].score < h.score) bad.fetch_add(1);
        }
        q += 7;
      }
    });
  }
  for (auto& th : threads) th.join();
  inserting.store(false);
  for (auto& th : searchers) th.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(index.len(), data.size());
  EXPECT_EQ(index.graph().count(), data.size());
  // Every point is found by its own vector once the inserts are done.
  std::size_t self_found = 0;
  for (std::size_t i = 0; i < data.size(); i += 16) {
    const auto hits = index.search_with_ef(data[i], 5, 64);
    for (const auto& h : hits) self_found += (h.id == i) ? 1 : 0;
  }
  EXPECT_GE(self_found, data.size() / 16 * 95 / 100);
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where layer 0 keeps its lists (fixed blocks, or the slots of every other layer) is no part of
// the graph: built alike both ways, one by one and in a parallel batch, a graph dumps the same
// bytes and gives the same answers, also after a renumbering and after a load.
TEST(HnswLevel0Test, BlocksAndSlotsHoldTheSameGraph) {
  constexpr std::size_t kDim = 12;
  const auto data = clustered(1500, kDim, 5);
  std::vector<std::span<const float>> batch;
  for (std::size_t i = 300; i < data.size(); ++i) batch.emplace_back(data[i]);
  tavlo::testing::TempDir dir;
  for (const std::size_t m : {3, 16}) {
    SCOPED_TRACE("M " + std::to_string(m));
    auto build = [&](bool slots) {
      auto g = std::make_unique<NativeHnsw>(DistanceEngine::create(DistanceMetric::Euclidean, kDim),
                                            m, 60, 64, std::nullopt, 1.2f);
      if (slots) g->keep_level0_in_slots_for_testing();
      g->set_rng_state_for_testing(77);
      for (std::size_t i = 0; i < 300; ++i) EXPECT_TRUE(g->insert(data[i]));
      // One thread: the batch then links in one order on both sides.
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      EXPECT_TRUE(g->parallel_insert(batch));
      return g;
    };
    auto blocks = build(false);
    auto slots = build(true);
    // Compared whole without printing: the files run to tens of kilobytes.
    auto dumped = [&](const NativeHnsw& g, const std::string& name) {
      EXPECT_TRUE(g.dump_graph(dir.path(), name, false));
      return file_bytes(dir.path() / (name + ".vectors")) +
             file_bytes(dir.path() / (name + ".graph"));
    };
    auto same_answers = [&](const NativeHnsw& a, const NativeHnsw& b) {
      for (std::size_t q = 0; q < data.size(); q += 37) {
        const auto x = a.search(data[q], 10, 50);
        const auto y = b.search(data[q], 10, 50);
        ASSERT_EQ(x.size(), y.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
          EXPECT_EQ(x[i].node, y[i].node);
          EXPECT_EQ(x[i].distance, y[i].distance);
        }
      }
    };
    const std::string bytes = dumped(*blocks, "blocks");
    EXPECT_TRUE(dumped(*slots, "slots") == bytes);
    same_answers(*blocks, *slots);
    for (std::size_t node = 0; node < data.size(); node += 53) {
      EXPECT_EQ(blocks->neighbors(node, 0), slots->neighbors(node, 0));
    }

    const auto order = blocks->breadth_first_order();
    ASSERT_EQ(slots->breadth_first_order(), order);
    std::vector<std::size_t> new_index(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) new_index[order[i]] = i;
    ASSERT_TRUE(blocks->renumber(order, new_index));
    ASSERT_TRUE(slots->renumber(order, new_index));
    const std::string renumbered = dumped(*blocks, "blocks");
    EXPECT_FALSE(renumbered == bytes);
    EXPECT_TRUE(dumped(*slots, "slots") == renumbered);
    same_answers(*blocks, *slots);

    auto loaded = NativeHnsw::load_graph(dir.path(), "blocks", DistanceMetric::Euclidean, kDim,
                                         alloc_byte_limit());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(dumped(**loaded, "again") == renumbered);
    same_answers(**loaded, *blocks);
    // Both keep growing alike after the renumbering.
    for (std::size_t i = 0; i < 40; ++i) {
      EXPECT_TRUE(blocks->insert(data[i]));
      EXPECT_TRUE(slots->insert(data[i]));
    }
    EXPECT_TRUE(dumped(*slots, "slots") == dumped(*blocks, "blocks"));
  }
}

}  // namespace
}  // namespace helvodb
