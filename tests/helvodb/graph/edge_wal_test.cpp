// "edges.wal" and "edge_store.bin": golden frames, the replay rules frame by frame, the writers
// of GraphStore with their rollback, the checkpoint, and damaged files.

#include "helvodb/graph/edge_wal.h"

#include <gtest/gtest.h>

#include "base/fs_fault_injection.h"
#include "graph_test_support.h"
#include "helvodb/core/log.h"
#include "helvodb/graph/graph_store.h"
#include "records/json/text_reader.h"
#include "storage_helpers.h"
#include "support/hostile_input.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using helvodb::testing::hex;
using helvodb::testing::read_bytes;
using helvodb::testing::write_bytes_to;
using testing::edge;
using testing::ids_of;
using Ids = std::vector<std::uint64_t>;

GraphEdge rich_edge(std::uint64_t id) {
  auto props = tavlo::records::json::parse(
      R"({"n":null,"yes":true,"no":false,"neg":-42,"big":18446744073709551615,"f":-2.5e-3,)"
      R"("t":"h\u00e9 \"q\"","a":[1,"x",[null],{"k":1.5}],"o":{"deep":{"deeper":[true]}},"e":{}})");
  EXPECT_TRUE(props.has_value());
  return GraphEdge{id, 10, 20, "RICH", props->as_object()};
}

std::string add_frame(const GraphEdge& e) { return *edge_wal_add_frame(e); }

// A record of the current form around `body`, and a frame of the earlier one.
std::string record(std::string_view body) {
  std::string out;
  append_log_record(out, body);
  return out;
}
std::string earlier_frame(std::string_view body) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(body.size() >> (8 * i)));
  return out + std::string(body);
}
std::string body_of(const std::string& rec) { return rec.substr(kLogRecordOverhead); }

TEST(EdgeWalTest, GoldenFrames) {
  // Length 9, CRC-32 of the length and the body, op 2, id 5.
  EXPECT_EQ(hex(edge_wal_id_frame(kEdgeWalRemoveEdge, 5)),
            "09 00 00 00 88 6A F7 EE 02 05 00 00 00 00 00 00 00");
  const std::string json = R"({"id":1,"source":10,"target":20,"label":"KNOWS","properties":{}})";
  EXPECT_EQ(json.size(), 64u);
  EXPECT_EQ(add_frame(edge(1, 10, 20, "KNOWS")), record(std::string("\x01", 1) + json));

  tavlo::testing::TempDir dir;
  ASSERT_TRUE(
      append_edge_wal_remove(dir / "edges.wal", kEdgeWalRemoveNodeEdges, 0x0102).has_value());
  EXPECT_EQ(hex(read_bytes(dir / "edges.wal")),
            "48 56 4C 47 01 00 00 00 09 00 00 00 66 7C 3E 55 03 02 01 00 00 00 00 00 00");

  const GraphEdge rich = rich_edge(7);
  auto back = parse_edge_json(edge_json(rich));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, rich);
}

TEST(EdgeWalTest, ParsesOnlyTheEdgeForm) {
  EXPECT_TRUE(parse_edge_json(R"({"label":"x","properties":{},"target":2,"source":1,"id":3} )"));
  struct Case {
    const char* text;
    const char* error_part;
  };
  for (Case c : {Case{R"({"id":1,"source":1,"target":2,"label":"x","properties":{}},)", "trailing"},
                 {R"({"id":-1,"source":1,"target":2,"label":"x","properties":{}})", "`id`"},
                 {R"({"id":1,"source":1,"label":"x","properties":{}})", "missing field `target`"},
                 {R"({"id":1,"source":1,"target":2,"label":7,"properties":{}})", "`label`"},
                 {R"({"id":1,"source":1,"target":2,"label":"x","properties":[]})", "`properties`"},
                 {R"([1,2])", "GraphEdge"}}) {
    auto e = parse_edge_json(c.text);
    ASSERT_FALSE(e.has_value()) << c.text;
    EXPECT_NE(e.error().find(c.error_part), std::string::npos) << e.error();
  }
}

struct ReplayCase {
  const char* name;
  std::string bytes;
  Ids edges_after;  // ids in the store after replay over edges 1 (1->2) and 2 (2->3)
  std::vector<std::string> warnings;
};

TEST(EdgeWalTest, ReplayRules) {
  const std::string h = log_header(false);
  const std::string add3 = add_frame(edge(3, 3, 4));
  const std::string add4 = add_frame(edge(4, 4, 5));
  const std::string add5 = add_frame(edge(5, 5, 6));
  const std::string rm1 = edge_wal_id_frame(kEdgeWalRemoveEdge, 1);
  const std::string rm_node4 = edge_wal_id_frame(kEdgeWalRemoveNodeEdges, 4);
  const std::string bad_add = record(std::string("\x01", 1) + R"({"id":9},)" + "  ");
  const std::string short_id = record(std::string("\x02\1\0\0\0", 5));
  const std::string op7 = edge_wal_id_frame(7, 1);
  std::string flipped4 = add4;
  flipped4[20] ^= 0x20;
  const std::string at_first = std::to_string(kLogHeaderBytes);
  std::vector<ReplayCase> cases = {
      {"empty", "", {1, 2}, {}},
      {"header alone", h, {1, 2}, {}},
      {"adds and removes", h + add3 + rm1 + rm_node4, {2}, {}},
      {"existing edge", h + add_frame(edge(1, 1, 2)), {1, 2}, {}},
      {"stray bytes",
       h + add3 + "\x01\x02",
       {1, 2, 3},
       {"edges.wal: 2 bytes after the last whole record at offset " +
        std::to_string(h.size() + add3.size())}},
      {"a damaged record hides nothing after it",
       h + add3 + flipped4 + add5,
       {1, 2, 3, 5},
       {"edges.wal: damaged bytes skipped at offset " + std::to_string(h.size() + add3.size())}},
      {"length past the end",
       h + add3 + add4.substr(0, add4.size() - 1),
       {1, 2, 3},
       {"edges.wal: " + std::to_string(add4.size() - 1) + " bytes after the last whole record"}},
      {"op 7", h + op7 + add3, {1, 2, 3}, {"edges.wal: unknown op 0x07 at offset " + at_first}},
      {"malformed id",
       h + short_id + add3,
       {1, 2, 3},
       {"Edge WAL malformed id entry at offset " + at_first}},
      {"undecodable add",
       h + bad_add + add3,
       {1, 2, 3},
       {"edges.wal: undecodable add entry at offset " + at_first + ": "}},
      {"earlier form",
       earlier_frame(body_of(add3)) + earlier_frame(body_of(rm1)) +
           earlier_frame(body_of(rm_node4)),
       {2},
       {}},
      {"earlier form, zero length",
       earlier_frame(body_of(add3)) + std::string(4, '\0') + earlier_frame(body_of(add4)),
       {1, 2, 3},
       {"edges.wal: " + std::to_string(4 + add4.size() - kLogRecordOverhead + 4) +
        " bytes after the last whole record"}},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EdgeStore saved;
    ASSERT_TRUE(saved.add_edge(edge(1, 1, 2)).has_value());
    ASSERT_TRUE(saved.add_edge(edge(2, 2, 3)).has_value());
    auto store = ConcurrentEdgeStore::from_edges(saved);
    replay_edge_wal_bytes(c.bytes, *store, nullptr);
    Ids ids = ids_of(store->all_edges());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.edges_after);
    std::vector<std::string> warnings;
    for (const LogRecord& r : log.records()) {
      if (r.level == LogLevel::warn) warnings.push_back(r.message);
    }
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].substr(0, c.warnings[i].size()), c.warnings[i]);
    }
    EXPECT_FALSE(store->dirty());  // replay ends with a rebuilt snapshot
  }
}

TEST(GraphStoreTest, WritersCheckpointAndReopen) {
  LogCapture quiet;
  tavlo::testing::TempDir dir;
  {
    auto g = GraphStore::open(dir.path());
    ASSERT_TRUE(g.has_value());
    GraphStore& graph = **g;
    EXPECT_EQ(graph.add_edges_batch({}).value(), 0u);
    EXPECT_FALSE(fs::exists(dir / "edges.wal"));
    ASSERT_TRUE(graph.add_edge(rich_edge(1)).has_value());
    const auto logged_one = fs::file_size(dir / "edges.wal");
    auto dup = graph.add_edge(edge(1, 5, 6));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message(), "[HELVO-019] Edge with ID '1' already exists");
    EXPECT_EQ(fs::file_size(dir / "edges.wal"), logged_one);  // refused before it was logged
    // The repeated id 1 is skipped and so are its properties: the index keeps edge 1's own.
    GraphEdge impostor = edge(1, 0, 0, "RICH");
    impostor.properties.set("neg", JsonValue(std::int64_t{999}));
    EXPECT_EQ(graph.add_edges_batch({edge(2, 20, 30), impostor, edge(3, 30, 10)}).value(), 2u);
    EXPECT_FALSE(graph.delete_edge(99).value());
    const auto size_before = fs::file_size(dir / "edges.wal");
    EXPECT_TRUE(graph.delete_edge(3).value());
    EXPECT_EQ(fs::file_size(dir / "edges.wal"), size_before + kLogRecordOverhead + 9);
    const JsonValue big(std::int64_t{999});
    EXPECT_EQ(graph.edge_properties().lookup_range("RICH", "neg", &big, &big), Ids{});
    EXPECT_EQ(graph.edge_properties().lookup_range("RICH", "neg", nullptr, nullptr), Ids{1});
  }
  {
    // Replay alone gives the same store.
    auto g = GraphStore::open(dir.path());
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ((*g)->edges().get_edge(1), rich_edge(1));
    EXPECT_EQ((*g)->edges().edge_count(), 2u);
    // The impostor's frame replays as a skipped duplicate and indexes nothing.
    EXPECT_EQ((*g)->edge_properties().lookup_range("RICH", "neg", nullptr, nullptr), Ids{1});
    ASSERT_TRUE((*g)->save().has_value());
    EXPECT_EQ(fs::file_size(dir / "edges.wal"), kLogHeaderBytes);
    ASSERT_TRUE((*g)->remove_node_edges(30).has_value());  // edge 2 goes; logged after the save
  }
  {
    // The checkpoint holds every property kind byte for byte; the log adds what came after.
    auto g = GraphStore::open(dir.path());
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ((*g)->edges().get_edge(1), rich_edge(1));
    EXPECT_EQ(ids_of((*g)->edges().all_edges()), Ids{1});
    auto decoded = decode_edge_store(read_bytes(dir / "edge_store.bin"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->edges.at(1), rich_edge(1));
  }
}

TEST(GraphStoreTest, SaveWithoutEdgesOrFileWritesNothing) {
  tavlo::testing::TempDir dir;
  auto g = GraphStore::open(dir.path());
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE((*g)->save().has_value());
  EXPECT_FALSE(fs::exists(dir / "edge_store.bin"));
}

// A failed sync cuts the log back: the store is unchanged, and the frame neither comes back at
// the next open nor swallows the frame appended after it.
TEST(GraphStoreTest, FailedAppendIsCutBack) {
  LogCapture quiet;
  tavlo::testing::TempDir dir;
  auto g = GraphStore::open(dir.path());
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE((*g)->add_edge(edge(1, 1, 2)).has_value());
  const auto length = fs::file_size(dir / "edges.wal");
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::fsync, 1, EIO);
  auto failed = (*g)->add_edges_batch({edge(2, 2, 3), edge(3, 3, 4)});
  tavlo::clear_fs_fault_for_testing();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "[HELVO-007] Index error: Edge WAL fsync: " + IoError::from_errno(EIO).message);
  EXPECT_EQ(fs::file_size(dir / "edges.wal"), length);
  EXPECT_FALSE((*g)->edges().contains_edge(2));
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::fsync, 1, EIO);
  auto refused = (*g)->delete_edge(1);
  tavlo::clear_fs_fault_for_testing();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "[HELVO-007] Index error: Edge WAL fsync: " + IoError::from_errno(EIO).message);
  EXPECT_TRUE((*g)->edges().contains_edge(1));
  ASSERT_TRUE((*g)->add_edge(edge(4, 4, 5)).has_value());
  auto reopened = GraphStore::open(dir.path());
  ASSERT_TRUE(reopened.has_value());
  Ids ids = ids_of((*reopened)->edges().all_edges());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Ids{1, 4}));
}

TEST(GraphStoreTest, DamagedFiles) {
  LogCapture log;
  tavlo::testing::TempDir dir;
  // An undecodable checkpoint fails the open and stays as it was: starting empty would let the
  // next save replace the only copy of every edge.
  write_bytes_to(dir / "edge_store.bin", "\x05garbage");
  write_bytes_to(dir / "edges.wal", log_header(false) + add_frame(edge(8, 1, 2)));
  auto damaged = GraphStore::open(dir.path());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().message().starts_with(
      "[HELVO-008] Index corrupted: " + (dir / "edge_store.bin").string() + ": "))
      << damaged.error().message();
  EXPECT_EQ(read_bytes(dir / "edge_store.bin"), "\x05garbage");

  fs::remove(dir / "edge_store.bin");
  auto from_log = GraphStore::open(dir.path());
  ASSERT_TRUE(from_log.has_value());
  EXPECT_EQ((*from_log)->edges().num_shards(), 256u);
  EXPECT_EQ(ids_of((*from_log)->edges().all_edges()), Ids{8});
  from_log->reset();

  // A log emptied after a save says so: without the checkpoint it continues, the open fails
  // naming the missing file rather than answer "no edges".
  write_bytes_to(dir / "edges.wal", log_header(true) + add_frame(edge(9, 1, 2)));
  auto lost = GraphStore::open(dir.path());
  ASSERT_FALSE(lost.has_value());
  EXPECT_NE(lost.error().message().find((dir / "edge_store.bin").string()), std::string::npos)
      << lost.error().message();

  fs::remove(dir / "edges.wal");
  fs::create_directory(dir / "edges.wal");  // exists but cannot be read as a file
  auto unreadable = GraphStore::open(dir.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with("[HELVO-007] Index error: Edge WAL read: "));
}

// The checkpoint's edge properties are indexed at open, and a logged add of an edge the
// checkpoint already holds is not indexed a second time.
TEST(GraphStoreTest, ReopenIndexesCheckpointPropertiesOnce) {
  LogCapture quiet;
  tavlo::testing::TempDir dir;
  {
    auto g = GraphStore::open(dir.path());
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE((*g)->add_edge(rich_edge(1)).has_value());
    ASSERT_TRUE((*g)->save().has_value());
  }
  // A crash between the checkpoint's rename and the log's truncation leaves the add logged too.
  write_bytes_to(dir / "edges.wal", log_header(true) + add_frame(rich_edge(1)));
  auto g = GraphStore::open(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->edges().edge_count(), 1u);
  EXPECT_EQ((*g)->edge_properties().lookup_range("RICH", "neg", nullptr, nullptr), Ids{1});
}

// Every cut, flip and random edit of a valid "edge_store.bin" and "edges.wal" decodes or fails
// cleanly.
TEST(GraphStoreTest, HostileDecoders) {
  LogCapture quiet;
  EdgeStore saved;
  ASSERT_TRUE(saved.add_edge(rich_edge(1)).has_value());
  ASSERT_TRUE(saved.add_edge(edge(2, 20, 10, "BACK")).has_value());
  const std::string bin = encode_edge_store(saved);
  auto decode = [](std::string_view bytes) {
    auto d = decode_edge_store(bytes);
    if (d) (void)ConcurrentEdgeStore::from_edges(*d);
  };
  tavlo::testing::for_each_truncation(bin, decode);
  tavlo::testing::for_each_byte_flip(bin, {0x01, 0x80, 0xFF},
                                     [&](std::string_view b, std::size_t) { decode(b); });
  const std::string wal = log_header(false) + add_frame(rich_edge(3)) + edge_wal_id_frame(2, 1) +
                          edge_wal_id_frame(3, 20) + add_frame(edge(4, 1, 1));
  auto replay = [](std::string_view bytes) {
    auto store = ConcurrentEdgeStore::with_shards(3);
    OrderedPropertyIndex props;
    replay_edge_wal_bytes(bytes, **store, &props);
    testing::expect_invariants(**store);
  };
  tavlo::testing::for_each_truncation(wal, replay);
  tavlo::testing::for_each_byte_flip(wal, {0x01, 0x80, 0xFF},
                                     [&](std::string_view b, std::size_t) { replay(b); });
}

}  // namespace
}  // namespace helvodb
