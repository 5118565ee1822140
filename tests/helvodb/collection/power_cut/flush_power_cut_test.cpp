// A power cut at every write and sync point of FLUSH (two flushes, the first saving the vector
// index, with an edge and a point written between them): every reopen has every acknowledged
// point, payload, edge, edge property and sparse vector, and an index that agrees with the
// vector store.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "collection_test_support.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::edges_of;
using testing::point_payload;
using testing::point_vector;
using testing::put_points;
using testing::vector_config;

// Disk states written out per cut point.
constexpr int kStates = 2;

Collection must_create(const fs::path& dir) {
  HnswParams small = HnswParams::automatic(4);
  small.max_elements = 256;
  auto c = Collection::create(dir, vector_config("c", 4), small);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

// What one run does inside the power cut: two flushes (the first saving the vector index too)
// with an edge and a point written between them.
struct Acknowledged {
  bool edge = false;
  bool point = false;
};

void flush_script(Collection& c, tavlo::testing::PowerCut& cut, Acknowledged& ack) {
  c.index_changes->store(10001);
  if (cut.crashed() || !c.flush()) return;
  if (cut.crashed()) return;
  ack.edge = c.graph->add_edge(new_graph_edge(10, 5, 6, "LATE").value()).has_value();
  if (cut.crashed()) return;
  const auto v = point_vector(31, 4);
  ack.point = c.vector_storage->get()->store(31, v).has_value() &&
              c.payload_storage->get()->store(31, point_payload(31)).has_value() &&
              c.index->get()->insert(31, v).has_value();
  if (cut.crashed()) return;
  (void)c.flush();
}

TEST(CollectionFlushPowerCutTest, EveryWriteAndSyncPointOfFlush) {
  LogCapture quiet;
  tavlo::testing::TempDir dir;
  // The state before the flushes, made once and copied for every cut.
  const fs::path seed = dir / "seed";
  {
    Collection c = must_create(seed);
    put_points(c, 1, 30, true);
    for (std::uint64_t id = 1; id <= 3; ++id) {
      GraphEdge e = new_graph_edge(id, id, id + 1, "KNOWS").value();
      e.properties.set("w", JsonValue(static_cast<double>(id) / 2));
      ASSERT_TRUE(c.graph->add_edge(e).has_value());
    }
    auto sparse = std::make_unique<SparseIndex>();
    auto wal = sparse_wal_path(c.path, "tags");
    ASSERT_TRUE(wal.has_value());
    ASSERT_TRUE(
        sparse->upsert_logged(*wal, {{7, sparse_vector_from_index_map({{4, 1.0F}})}}).has_value());
    c.sparse_indexes->write([&](auto& map) { map.emplace("tags", std::move(sparse)); });
  }
  auto fresh_copy = [&](const fs::path& to) {
    fs::create_directories(to);
    fs::copy(seed, to, fs::copy_options::recursive);
  };

  int total = 0;
  {
    const fs::path data = dir / "count";
    fresh_copy(data);
    auto c = Collection::open(data);
    ASSERT_TRUE(c.has_value());
    tavlo::testing::PowerCut count(data);
    Acknowledged ack;
    flush_script(*c, count, ack);
    ASSERT_TRUE(ack.edge && ack.point);
    total = count.calls();
  }
  ASSERT_GT(total, 20);
  std::printf("flush script: %d write and sync points\n", total);
  std::mt19937 random(5252);
  for (int cut_at = 1; cut_at <= total; ++cut_at) {
    const fs::path data = dir / ("run-" + std::to_string(cut_at));
    fresh_copy(data);
    Acknowledged ack;
    std::vector<fs::path> outs;
    {
      auto c = Collection::open(data);
      ASSERT_TRUE(c.has_value());
      tavlo::testing::PowerCut cut(data, cut_at);
      flush_script(*c, cut, ack);
      for (int v = 0; v < kStates; ++v) {
        outs.push_back(dir / ("after-" + std::to_string(cut_at) + "-" + std::to_string(v)));
        fs::create_directory(outs.back());
        cut.materialize(outs.back(), random);
      }
    }
    for (const fs::path& out : outs) {
      auto reopened = Collection::open(out);
      ASSERT_TRUE(reopened.has_value()) << "cut " << cut_at << ": " << reopened.error().message();
      const Collection& r = *reopened;
      const std::uint64_t last = ack.point ? 31 : 30;
      for (std::uint64_t id = 1; id <= last; ++id) {
        auto payload = r.payload_storage->get()->retrieve(id);
        ASSERT_TRUE(payload.has_value() && payload->has_value())
            << "cut " << cut_at << " id " << id;
        EXPECT_EQ(**payload, point_payload(id)) << "cut " << cut_at;
        EXPECT_TRUE(r.index->get()->contains(id)) << "cut " << cut_at << " id " << id;
      }
      EXPECT_EQ(r.index->get()->len(), r.vector_storage->get()->len()) << "cut " << cut_at;
      const auto edges = edges_of(r);
      for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(edges.contains(id)) << "cut " << cut_at;
      if (ack.edge) {
        EXPECT_TRUE(edges.contains(10)) << "cut " << cut_at;
      }
      EXPECT_LE(edges.size(), 4u);
      const double half = 0.5;
      const JsonValue w(half);
      EXPECT_EQ(r.graph->edge_properties().lookup_range("KNOWS", "w", &w, &w),
                std::vector<std::uint64_t>{1})
          << "cut " << cut_at;
      r.sparse_indexes->read([&](const auto& map) {
        ASSERT_TRUE(map.contains("tags")) << "cut " << cut_at;
        EXPECT_EQ(map.at("tags")->postings(4).size(), 1u) << "cut " << cut_at;
      });
      if (::testing::Test::HasFailure()) return;
    }
    fs::remove_all(data);
    for (const fs::path& out : outs) fs::remove_all(out);
  }
}

}  // namespace
}  // namespace helvodb
