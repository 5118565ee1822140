// A power cut at every write and sync point of FLUSH (two flushes, the first saving the vector
// index, with an edge and a point written between them, a writer thread upserting and adding
// edges throughout): every reopen has every acknowledged point, payload, edge, edge property and
// sparse vector, and an index that agrees with the vector store. With the writer the points
// differ from run to run; each run is cut at its own n-th call.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>
#include <thread>

#include "collection_test_support.h"
#include "storage_helpers.h"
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

// Disk states written out per cut point (each from the run's one random stream).
constexpr int kStates = 1;

Collection must_create(const fs::path& dir) {
  HnswParams small = HnswParams::automatic(4);
  small.max_elements = 256;
  auto c = Collection::create(dir, vector_config("c", 4), small);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

// What one run does inside the power cut: two flushes (the first saving the vector index too)
// with an upsert and an edge between them, while a writer thread upserts points and adds edges.
constexpr std::uint64_t kWriterPoints = 3;

struct Acknowledged {
  bool edge = false;
  bool point = false;
  std::array<bool, kWriterPoints> writer_points{};
  std::array<bool, kWriterPoints> writer_edges{};
};

Point point_of(std::uint64_t id) { return Point{id, point_vector(id, 4), point_payload(id), {}}; }

void flush_script(Collection& c, tavlo::testing::PowerCut& cut, Acknowledged& ack) {
  std::thread writer([&] {
    for (std::uint64_t i = 0; i < kWriterPoints && !cut.crashed(); ++i) {
      const std::uint64_t id = 100 + i;
      ack.writer_points[i] = c.upsert({point_of(id)}).has_value();
      if (!ack.writer_points[i]) return;
      ack.writer_edges[i] = c.add_edge(new_graph_edge(id, id, 1, "W").value()).has_value();
      if (!ack.writer_edges[i]) return;
    }
  });
  c.index_changes->store(10001);
  if (!cut.crashed() && c.flush()) {
    ack.edge = !cut.crashed() && c.add_edge(new_graph_edge(10, 5, 6, "LATE").value()).has_value();
    ack.point = ack.edge && !cut.crashed() && c.upsert({point_of(31)}).has_value();
    if (ack.point && !cut.crashed()) (void)c.flush();
  }
  writer.join();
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
  // The seed's files with their holes kept: the vector file is mostly a hole, and writing it out
  // whole for every cut would dominate the run.
  auto fresh_copy = [&](const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(seed)) {
      const std::string bytes = testing::read_bytes(e.path());
      const int fd =
          ::open((to / e.path().filename()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      ASSERT_GE(fd, 0);
      constexpr std::size_t kPage = 4096;
      for (std::size_t at = 0; at < bytes.size(); at += kPage) {
        const std::size_t n = std::min(kPage, bytes.size() - at);
        const std::string_view page(bytes.data() + at, n);
        if (page.find_first_not_of('\0') == std::string_view::npos) continue;
        ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)),
                  static_cast<ssize_t>(n));
      }
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
      ::close(fd);
    }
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
    ASSERT_TRUE(ack.edge && ack.point && ack.writer_edges.back());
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
      // Points the saved index lacked may wait to be linked; the index is checked once they are.
      reopened->link_pending_vectors();
      const Collection& r = *reopened;
      std::vector<std::uint64_t> expected_points;
      for (std::uint64_t id = 1; id <= 30; ++id) expected_points.push_back(id);
      if (ack.point) expected_points.push_back(31);
      for (std::uint64_t i = 0; i < kWriterPoints; ++i) {
        if (ack.writer_points[i]) expected_points.push_back(100 + i);
      }
      for (const std::uint64_t id : expected_points) {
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
      for (std::uint64_t i = 0; i < kWriterPoints; ++i) {
        if (ack.writer_edges[i]) {
          EXPECT_TRUE(edges.contains(100 + i)) << "cut " << cut_at;
        }
      }
      EXPECT_LE(edges.size(), 4u + kWriterPoints);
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
