// Point reads with expiry, scrolling in id order, deletion with everything derived from the
// deleted points (edges included), and secondary index creation, removal and listing through the
// collection.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/fs_fault_injection.h"
#include "helvodb/core/log.h"
#include "points_fixture.h"
#include "storage_helpers.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;
using point_testing::assemble_collection;
using point_testing::ids_of;
using point_testing::json;
using point_testing::point;
using Ids = std::vector<std::uint64_t>;

constexpr std::uint64_t kNow = 1700000000;

class PointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  }
  Ids page_ids(const Collection::ScrollPage& page) {
    Ids out;
    for (const auto& p : page.points) out.push_back(p.id);
    return out;
  }

  tavlo::testing::TempDir dir;
  Collection c = assemble_collection(dir.path(), point_testing::point_config(2));
};

TEST_F(PointsTest, ExpiryHidesOnlyNonNegativeIntegerTimesAtOrBeforeNow) {
  struct Case {
    std::string expires;
    bool visible;
  };
  const Case cases[] = {
      {std::to_string(kNow), false},
      {std::to_string(kNow - 100), false},
      {std::to_string(kNow + 1), true},
      {"-5", true},
      {"1.5", true},
      {"\"0\"", true},
      {"null", true},
      {"0", false},
  };
  std::vector<Point> batch;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    batch.push_back(
        point(i, {1, static_cast<float>(i)}, R"({"_helvo_expires_at":)" + cases[i].expires + "}"));
  }
  batch.push_back(point(100, {0, 0}));  // no payload
  ASSERT_TRUE(c.upsert(batch).has_value());
  Ids all, visible;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    all.push_back(i);
    if (cases[i].visible) visible.push_back(i);
  }
  all.push_back(100);
  visible.push_back(100);
  EXPECT_EQ(ids_of(c.fetch_points(all)), all);
  const auto got = c.get_points(all);
  EXPECT_EQ(got.size(), all.size()) << "one slot per requested id";
  EXPECT_EQ(ids_of(got), visible);
  auto page = c.scroll(100, std::nullopt, nullptr);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page_ids(*page), visible);
  // One second later the point that expires at now + 1 is gone too.
  c.wall_clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 1));
  };
  EXPECT_EQ(ids_of(c.get_points(Ids{2})), Ids{});
}

TEST_F(PointsTest, ScrollPagesInIdOrderUntilAnEmptyPage) {
  auto zero = c.scroll(0, std::nullopt, nullptr);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(),
            "[HELVO-009] Configuration error: batch_size must be greater than 0");

  ASSERT_TRUE(c.upsert({point(3, {3, 0}), point(1, {1, 0}), point(2, {2, 0})}).has_value());
  auto first = c.scroll(2, std::nullopt, nullptr);
  EXPECT_EQ(page_ids(*first), (Ids{1, 2}));
  EXPECT_EQ(first->next_cursor, 2u);
  EXPECT_EQ(first->points[0].vector, (std::vector<float>{1, 0}));
  auto second = c.scroll(2, first->next_cursor, nullptr);
  EXPECT_EQ(page_ids(*second), Ids{3});
  EXPECT_EQ(second->next_cursor, 3u);
  auto third = c.scroll(2, second->next_cursor, nullptr);
  EXPECT_TRUE(third->points.empty());
  EXPECT_EQ(third->next_cursor, std::nullopt);

  // A cursor between ids starts at the next one.
  ASSERT_TRUE(c.upsert({point(10, {1, 1}), point(20, {2, 2})}).has_value());
  EXPECT_EQ(page_ids(*c.scroll(5, 15, nullptr)), Ids{20});
}

TEST_F(PointsTest, ScrollWithAFilterSkipsPointsWithoutPayloadOrMatch) {
  std::vector<Point> batch;
  for (std::uint64_t id = 1; id <= 9; ++id) {
    const std::string payload = R"({"n":)" + std::to_string(id) + "}";
    batch.push_back(id % 3 == 0 ? point(id, {1, 1}) : point(id, {1, 1}, payload));
  }
  batch.push_back(point(11, {1, 1}, R"({"n":11,"_helvo_expires_at":1})"));
  ASSERT_TRUE(c.upsert(batch).has_value());
  const auto filter =
      Filter::from_json_text(R"({"condition":{"type":"gte","field":"n","value":2}})");
  ASSERT_TRUE(filter.has_value()) << filter.error();
  auto page = c.scroll(3, std::nullopt, &*filter);
  EXPECT_EQ(page_ids(*page), (Ids{2, 4, 5})) << "skipped points do not use up the page";
  page = c.scroll(3, page->next_cursor, &*filter);
  EXPECT_EQ(page_ids(*page), (Ids{7, 8}));
  page = c.scroll(3, page->next_cursor, &*filter);
  EXPECT_TRUE(page->points.empty());
}

TEST_F(PointsTest, DeleteRemovesThePointFromEveryStructure) {
  ASSERT_TRUE(c.create_index("k").has_value());
  Point p = point(1, {1, 0}, R"({"k":"a","t":"walnut","_labels":["Tree"]})");
  p.sparse_vectors = NamedSparseVectors{{"", SparseVector{{4}, {1.0f}}}};
  ASSERT_TRUE(c.upsert({p, point(2, {0, 1}, R"({"k":"a"})")}).has_value());
  const auto version = c.write_version->load();
  ASSERT_TRUE(c.delete_points(Ids{1}).has_value());
  EXPECT_EQ(ids_of(c.fetch_points(Ids{1, 2})), Ids{2});
  EXPECT_EQ(c.point_count(), 1u);
  EXPECT_EQ(c.secondary_indexes->find("k")->ids(SecondaryIndexKey(std::string("a"))), Ids{2});
  EXPECT_TRUE(c.bm25->get()->search("walnut", 5).empty());
  c.label_index->read(
      [](const LabelIndex& l) { EXPECT_FALSE(l.nodes_with_all_labels({"Tree"}).has_value()); });
  c.sparse_indexes->read([](const auto& map) {
    EXPECT_TRUE(sparse_search(*map.at(""), SparseVector{{4}, {1.0f}}, 5).empty());
  });
  for (const auto& hit : c.index->get()->search(std::vector<float>{1, 0}, 5)) {
    EXPECT_NE(hit.id, 1u);
  }
  EXPECT_EQ(c.write_version->load(), version + 1);

  // An id that does not exist writes nothing to any log, and still counts as a change.
  const auto log_before = fs::file_size(dir / "bm25.wal");
  ASSERT_TRUE(c.delete_points(Ids{12345}).has_value());
  EXPECT_EQ(fs::file_size(dir / "bm25.wal"), log_before);
  EXPECT_EQ(c.write_version->load(), version + 2);
  EXPECT_EQ(c.point_count(), 1u);
}

// A node stored without a vector is a stored id of its own (the payload store's alone): a
// request that names it among absent ids removes it and its label entries.
TEST_F(PointsTest, DeletingANodeWithoutAVectorRemovesItsPayload) {
  ASSERT_TRUE(c.upsert({point(1, {1, 0}, R"({"t":"alder"})")}).has_value());
  ASSERT_TRUE(c.upsert_graph_node(7, json(R"({"t":"birch","_labels":["Tree"]})")).has_value());
  ASSERT_EQ(c.sorted_point_ids(), (Ids{1, 7}));
  ASSERT_TRUE(c.delete_points(Ids{99, 7, 7, 12345}).has_value());
  EXPECT_EQ(c.sorted_point_ids(), Ids{1});
  EXPECT_EQ(ids_of(c.fetch_points(Ids{1, 7})), Ids{1});
  c.label_index->read(
      [](const LabelIndex& l) { EXPECT_FALSE(l.nodes_with_all_labels({"Tree"}).has_value()); });
}

TEST_F(PointsTest, DeletingANodeCascadesToItsEdgesThroughTheEdgeLog) {
  ASSERT_TRUE(c.upsert({point(1, {1, 0}), point(2, {0, 1}), point(3, {1, 1})}).has_value());
  ASSERT_TRUE(c.graph->add_edge(*new_graph_edge(100, 1, 2, "LINKS")).has_value());
  const auto log_size = [&] {
    return fs::exists(dir / "edges.wal") ? fs::file_size(dir / "edges.wal") : 0;
  };
  const auto before = log_size();
  const auto version = c.write_version->load();
  ASSERT_TRUE(c.delete_points(Ids{3}).has_value());
  EXPECT_EQ(log_size(), before) << "a node without edges logs nothing";
  EXPECT_EQ(c.write_version->load(), version + 1);
  ASSERT_TRUE(c.delete_points(Ids{2}).has_value());
  EXPECT_EQ(log_size(), before + 17) << "one op-3 record: length, CRC, op, id";
  const std::string log = testing::read_bytes(dir / "edges.wal");
  EXPECT_EQ(static_cast<int>(log[before + 8]), 3);
  EXPECT_EQ(c.graph->edges().edge_count(), 0u);
  EXPECT_EQ(c.write_version->load(), version + 3) << "the cascade counts once more";
}

TEST_F(PointsTest, SparseSearchByIndexNameSkipsExpiredPoints) {
  for (std::string_view name : {"", "abc"}) {
    auto missing = c.sparse_search(SparseVector{{1}, {1.0f}}, 3, name);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "[HELVO-009] Configuration error: Sparse index '" +
                                             std::string(name.empty() ? "<default>" : name) +
                                             "' not found");
  }
  std::vector<Point> batch;
  for (std::uint64_t id = 1; id <= 4; ++id) {
    Point p = id == 2 ? point(id, {1, 1}, R"({"_helvo_expires_at":5})") : point(id, {1, 1});
    p.sparse_vectors = NamedSparseVectors{{"", SparseVector{{7}, {static_cast<float>(id)}}}};
    batch.push_back(std::move(p));
  }
  ASSERT_TRUE(c.upsert(batch).has_value());
  auto hits = c.sparse_search(SparseVector{{7}, {1.0f}}, 2, "");
  ASSERT_TRUE(hits.has_value());
  Ids ids;
  for (const auto& h : *hits) ids.push_back(h.point.id);
  EXPECT_EQ(ids, (Ids{4, 3}));
  hits = c.sparse_search(SparseVector{{7}, {1.0f}}, 4, "");
  ids.clear();
  for (const auto& h : *hits) ids.push_back(h.point.id);
  EXPECT_EQ(ids, (Ids{4, 3, 1})) << "the expired point 2 is left out";
}

// One durable write per deletion: the vector log's sync commits it, the payload and text
// records beside it are written out unsynced (the open makes them whole from the vector log).
// Nodes without a vector have no vector log entry: their payloads' removal is synced itself.
TEST(DeleteSyncTest, ADeletionSyncsOneLog) {
  struct Case {
    const char* name;
    bool metadata_only;
    std::uint64_t points;  // ids 1..points, with a vector (unless metadata-only) and a payload
    bool node;             // a payload-only node 9000 too, named by the request
    int syncs;
  };
  const Case cases[] = {
      {"a few points", false, 5, false, 1},
      {"many points (the overlapped removal)", false, 400, false, 1},
      {"points and a node", false, 5, true, 2},
      {"a node alone", false, 0, true, 1},
      {"metadata-only points", true, 400, false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tavlo::testing::TempDir dir;
    Collection c =
        assemble_collection(dir.path(), k.metadata_only ? point_testing::metadata_config()
                                                        : point_testing::point_config(2));
    std::vector<Point> batch;
    for (std::uint64_t id = 1; id <= k.points; ++id) {
      std::vector<float> v;
      if (!k.metadata_only) v = {static_cast<float>(id), 1};
      batch.push_back(point(id, v, R"({"t":"word)" + std::to_string(id) + R"("})"));
    }
    if (!batch.empty()) ASSERT_TRUE(c.upsert(batch).has_value());
    if (k.node) ASSERT_TRUE(c.upsert_graph_node(9000, json(R"({"t":"node"})")).has_value());
    Ids ids;
    for (std::uint64_t id = 1; id <= k.points; ++id) ids.push_back(id);
    if (k.node) ids.push_back(9000);
    ids.push_back(123456);  // never stored
    const auto text_log = fs::exists(dir / "bm25.wal") ? fs::file_size(dir / "bm25.wal") : 0;
    std::atomic<int> syncs{0};
    tavlo::observe_fs_calls_for_testing([&](tavlo::FsCall call) {
      if (call == tavlo::FsCall::fsync || call == tavlo::FsCall::fsync_dir) ++syncs;
    });
    ASSERT_TRUE(c.delete_points(ids).has_value());
    tavlo::observe_fs_calls_for_testing({});
    EXPECT_EQ(syncs.load(), k.syncs);
    EXPECT_TRUE(c.sorted_point_ids().empty());
    EXPECT_EQ(c.point_count(), 0u);
    if (k.points > 0) {
      EXPECT_TRUE(c.bm25->get()->search("word1", 5).empty());
      EXPECT_GT(fs::file_size(dir / "bm25.wal"), text_log) << "the removal frames are written";
    }
  }
}

// A request of many pieces (the probe's parallel ordering, whose settled pieces the vector log
// takes as they come, in several writes): stored points and nodes without a vector named once
// or twice, in the same piece or in different ones (some just before and after a boundary of the
// probe's pieces of 32,768 ids), among absent ids. The deletion removes exactly the named
// points, and the vector log takes one delete entry per named point with a vector, in the order
// of first mention. HELVODB_PROBE_SEED=<n> replays one seed.
TEST(DeleteProbeTest, ALargeRequestLogsEachNamedPointOnceInRequestOrder) {
  const char* replay = std::getenv("HELVODB_PROBE_SEED");
  const std::vector<std::uint64_t> seeds =
      replay != nullptr ? std::vector<std::uint64_t>{std::stoull(replay)}
                        : std::vector<std::uint64_t>{std::random_device{}(), 1, 2};
  constexpr std::uint64_t kPoints = 9000, kNodes = 400;  // nodes: ids kPoints..
  constexpr std::size_t kPiece = 32768;
  for (const std::uint64_t seed : seeds) {
    std::cout << "delete probe seed " << seed << "\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    tavlo::testing::TempDir dir;
    Collection c = assemble_collection(dir.path(), point_testing::point_config(2));
    std::vector<Point> batch;
    for (std::uint64_t id = 0; id < kPoints; ++id) {
      batch.push_back(
          point(id, {static_cast<float>(id), 1}, R"({"t":"w)" + std::to_string(id) + R"("})"));
    }
    ASSERT_TRUE(c.upsert(batch).has_value());
    for (std::uint64_t id = kPoints; id < kPoints + kNodes; ++id) {
      ASSERT_TRUE(c.upsert_graph_node(id, json(R"({"t":"n"})")).has_value());
    }
    // About half the stored ids, a third of them named twice, spread over 160,000 places (more
    // than 16 per stored point: the log's entries are written as the probe settles them).
    Ids ids;
    for (std::uint64_t i = 0; i < 160000; ++i) ids.push_back(5000000 + i);
    for (std::uint64_t id = 0; id < kPoints + kNodes; ++id) {
      if (rng() % 2 != 0) continue;
      const std::size_t at = rng() % ids.size();
      ids[at] = id;
      if (rng() % 3 == 0) {
        // A second mention: close after the first (mostly in the same piece of the probe) or
        // anywhere.
        ids[rng() % 2 == 0 ? rng() % ids.size()
                           : std::min<std::size_t>(ids.size() - 1, at + 1 + rng() % 64)] = id;
      }
    }
    // Ids named on both sides of a boundary between pieces.
    for (std::size_t boundary = kPiece; boundary < ids.size(); boundary += kPiece) {
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint64_t id = rng() % (kPoints + kNodes);
        ids[boundary - 1 - rng() % 8] = id;
        ids[boundary + rng() % 8] = id;
      }
    }
    // Placing may have overwritten a mention: what is named is what the request holds.
    std::set<std::uint64_t> named;
    Ids logged;  // first mentions of points with a vector
    std::set<std::uint64_t> seen;
    for (std::uint64_t id : ids) {
      if (id >= kPoints + kNodes || !seen.insert(id).second) continue;
      named.insert(id);
      if (id < kPoints) logged.push_back(id);
    }
    const auto log_before = fs::file_size(dir.path() / "vectors.wal");
    ASSERT_TRUE(c.delete_points(ids).has_value());
    Ids left;
    for (std::uint64_t id = 0; id < kPoints + kNodes; ++id) {
      if (!named.contains(id)) left.push_back(id);
    }
    EXPECT_EQ(c.sorted_point_ids(), left);
    const std::string log = testing::read_bytes(dir.path() / "vectors.wal");
    ASSERT_EQ(log.size(), log_before + logged.size() * 13);
    Ids in_log;
    for (std::size_t at = log_before; at < log.size(); at += 13) {
      EXPECT_EQ(static_cast<std::uint8_t>(log[at]), 0x02);
      std::uint64_t id = 0;
      for (int b = 7; b >= 0; --b) id = id << 8 | static_cast<std::uint8_t>(log[at + 1 + b]);
      in_log.push_back(id);
    }
    EXPECT_EQ(in_log, logged);
  }
}

TEST(MetadataPointsTest, ReadsAndDeletesWithoutVectors) {
  tavlo::testing::TempDir dir;
  Collection c = assemble_collection(dir.path(), point_testing::metadata_config());
  ASSERT_TRUE(
      c.upsert({point(1, {}, R"({"t":"one"})"), point(2, {}, R"({"t":"two"})")}).has_value());
  EXPECT_EQ(ids_of(c.get_points(Ids{2, 1, 3})), (Ids{2, 1}));
  auto page = c.scroll(10, std::nullopt, nullptr);
  ASSERT_EQ(page->points.size(), 2u);
  EXPECT_TRUE(page->points[0].vector.empty());
  ASSERT_TRUE(c.delete_points(Ids{1}).has_value());
  EXPECT_EQ(c.point_count(), 1u);
  EXPECT_TRUE(c.bm25->get()->search("one", 5).empty());
}

TEST_F(PointsTest, CreateDropAndListIndexes) {
  ASSERT_TRUE(
      c.upsert({point(1, {1, 0}, R"({"category":"a"})"), point(2, {1, 0}, R"({"category":"b"})"),
                point(3, {1, 0}, R"({"category":"c"})"), point(4, {1, 0}, R"({"category":"a"})")})
          .has_value());
  ASSERT_TRUE(c.create_index("category").has_value());
  EXPECT_EQ(load_config(dir.path())->indexed_fields, std::vector<std::string>{"category"});
  const auto rows = c.list_indexes();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], (IndexInfo{"secondary", "category", "hash", 3, 0}));

  // A second creation rebuilds and says so, without saving the configuration again.
  fs::remove(dir / "config.json");
  LogCapture capture;
  ASSERT_TRUE(c.create_index("category").has_value());
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  EXPECT_EQ(capture.count(LogLevel::debug,
                          "create_index: backfilled existing index (bulk insert recovery)"),
            1u);
  ASSERT_TRUE(c.save_config().has_value());

  EXPECT_FALSE(c.drop_index("nothing"));
  // A save that fails is only a warning; the index is gone all the same.
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::create, 1, ENOSPC);
  EXPECT_TRUE(c.drop_index("category"));
  EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
  EXPECT_EQ(capture.count(LogLevel::warn,
                          "drop_secondary_index: failed to persist index removal to config.json; "
                          "the next flush will re-persist it"),
            1u);
  EXPECT_EQ(c.secondary_indexes->find("category"), nullptr);
  EXPECT_TRUE(c.config().indexed_fields.empty());
  EXPECT_FALSE(c.drop_index("category"));
}

}  // namespace
}  // namespace helvodb
