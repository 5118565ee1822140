// The concurrent edge store: placement over shards, the mutations with their rollback and
// cascade, the queries and degrees, the shard container, the CSR snapshot and the clustered
// index, and many threads changing the store at once.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "graph_test_support.h"
#include "helvodb/core/log.h"
#include "helvodb/graph/concurrent_edge_store.h"

namespace helvodb {
namespace {

using testing::edge;
using testing::expect_invariants;
using testing::ids_of;
using Ids = std::vector<std::uint64_t>;

std::unique_ptr<ConcurrentEdgeStore> store_of(std::uint64_t shards) {
  auto s = ConcurrentEdgeStore::with_shards(shards);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(EdgeStoreShardTest, ContainerRolesLookupsAndRemovals) {
  EdgeStore s;
  ASSERT_TRUE(s.add_edge(edge(1, 10, 20, "a")).has_value());
  const EdgeStore before = s;
  auto dup = s.add_edge(edge(1, 30, 40, "b"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "[HELVO-019] Edge with ID '1' already exists");
  EXPECT_EQ(s, before);

  // Target role only: in `edges` and `incoming`, invisible to outgoing and label lookups.
  ASSERT_TRUE(s.add_edge(edge(2, 11, 20, "a"), false, true).has_value());
  EXPECT_TRUE(s.get_outgoing(11).empty());
  EXPECT_EQ(s.get_edges_by_label("a").size(), 1u);
  EXPECT_EQ(s.get_incoming(20).size(), 2u);

  // A listed id whose edge is gone is skipped by lookups and by the CSR build.
  s.outgoing[10].push_back(99);
  EXPECT_EQ(s.get_outgoing(10).size(), 1u);
  const CsrSnapshot csr = CsrSnapshot::from_edge_store(s);
  EXPECT_EQ(csr.offsets, (Ids{0, 1}));

  s.remove_edge_target_side(2);
  EXPECT_TRUE(s.get_incoming(20).size() == 1 && !s.edges.contains(2));
  s.remove_node_edges(10);
  EXPECT_TRUE(s.edges.empty());
  EXPECT_TRUE(s.get_edges_by_label("a").empty());
  EXPECT_TRUE(s.incoming.at(20).empty());  // emptied lists stay in their maps
}

TEST(CsrSnapshotTest, RowsLabelsAndLookups) {
  EXPECT_EQ(CsrSnapshot::from_edge_store({}).offsets, (Ids{0}));
  EdgeStore s;
  ASSERT_TRUE(s.add_edge(edge(5, 7, 1, "b")).has_value());
  ASSERT_TRUE(s.add_edge(edge(6, 3, 7, "a")).has_value());
  ASSERT_TRUE(s.add_edge(edge(4, 7, 1, "b")).has_value());  // parallel edge
  s.outgoing[9];                                            // a node with an empty list
  const CsrSnapshot csr = CsrSnapshot::from_edge_store(s);
  EXPECT_EQ(csr.nodes, (Ids{3, 7, 9}));
  EXPECT_EQ(csr.offsets, (Ids{0, 1, 3, 3}));
  // Rows by ascending node, so node 3's label "a" is seen first.
  EXPECT_EQ(csr.label_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Ids(csr.neighbors(7).begin(), csr.neighbors(7).end()), (Ids{1, 1}));
  EXPECT_EQ(Ids(csr.edge_ids_of(7).begin(), csr.edge_ids_of(7).end()), (Ids{5, 4}));
  EXPECT_EQ(csr.edge_label(3, 0), "a");
  EXPECT_EQ(csr.edge_label(3, 1), std::nullopt);
  EXPECT_TRUE(csr.neighbors(1).empty());  // only incoming edges: no row
  EXPECT_EQ(csr.edge_label(1, 0), std::nullopt);
}

TEST(ClusteredIndexTest, RunsMoveAndCompact) {
  ClusteredIndex c;
  for (std::uint64_t t : {1, 2, 3}) c.insert(100, t);
  c.insert(200, 9);
  c.insert(100, 2);  // already there: nothing changes
  EXPECT_EQ(c.data().size(), 4u);
  c.insert(100, 4);  // cannot grow in place, no free range of 4: moves, 3/8 wasted, compacts
  EXPECT_EQ(c.data().size(), 5u);
  EXPECT_EQ(c.wasted(), 0u);
  EXPECT_TRUE(c.free_ranges().empty());
  EXPECT_EQ(Ids(c.targets(100).begin(), c.targets(100).end()), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(Ids(c.targets(200).begin(), c.targets(200).end()), (Ids{9}));

  ClusteredIndex f;
  f.release_range(10, 2);
  f.release_range(4, 3);
  f.release_range(7, 3);
  EXPECT_EQ(f.free_ranges(), (std::vector<ClusteredIndex::Range>{{4, 8}}));
  EXPECT_EQ(f.wasted(), 8u);
}

TEST(ConcurrentEdgeStoreTest, ShardCountsAndLabels) {
  struct Case {
    std::uint64_t edges, shards;
  };
  for (Case c : {Case{0, 1},
                 {1999, 1},
                 {2000, 2},
                 {2999, 2},
                 {3000, 4},
                 {5000, 8},
                 {257000, 512},
                 {10000000, 512}}) {
    EXPECT_EQ(ConcurrentEdgeStore::optimal_shards(c.edges), c.shards) << c.edges;
  }
  EdgeStore two_thousand;
  for (std::uint64_t i = 0; i < 2000; ++i) ASSERT_TRUE(two_thousand.add_edge(edge(i, i, i + 1)));
  auto built = ConcurrentEdgeStore::from_edges(two_thousand);
  EXPECT_EQ(built->num_shards(), 2u);
  EXPECT_EQ(built->edge_count(), 2000u);
  EXPECT_FALSE(built->dirty());
  EXPECT_TRUE(built->has_clustered_index());
  EXPECT_EQ(ConcurrentEdgeStore::from_edges({})->num_shards(), 1u);

  auto zero = ConcurrentEdgeStore::with_shards(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(),
            "[HELVO-009] Configuration error: num_shards must be at least 1");

  for (const char* blank : {"", "   ", "\t \n", "\u3000\u00a0"}) {
    auto e = new_graph_edge(1, 2, 3, blank);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(),
              "[HELVO-021] Invalid edge label: Edge label cannot be empty or whitespace-only");
  }
  EXPECT_EQ(new_graph_edge(1, 2, 3, " \tKNOWS\u2003 ")->label, "KNOWS");
  EXPECT_EQ(new_graph_edge(1, 2, 3, "a b")->label, "a b");
  JsonObject props;
  props.set("w", JsonValue(2));
  EXPECT_EQ(with_properties(*new_graph_edge(1, 2, 3, "x"), props).properties, props);
}

TEST(ConcurrentEdgeStoreTest, PlacementMutationsAndQueries) {
  for (std::uint64_t shards : {1u, 4u}) {
    SCOPED_TRACE(shards);
    auto s = store_of(shards);
    // 1 and 5 share a shard of four; 1 and 2 do not.
    ASSERT_TRUE(s->add_edge(edge(1, 1, 2, "KNOWS")).has_value());
    ASSERT_TRUE(s->add_edge(edge(2, 1, 5, "KNOWS")).has_value());
    ASSERT_TRUE(s->add_edge(edge(3, 1, 1, "SELF")).has_value());
    ASSERT_TRUE(s->add_edge(edge(4, 1, 2, "KNOWS")).has_value());  // parallel to 1
    ASSERT_TRUE(s->add_edge(edge(5, 2, 3, "LIKES")).has_value());
    expect_invariants(*s);

    EXPECT_EQ(ids_of(s->get_outgoing(1)), (Ids{1, 2, 3, 4}));
    EXPECT_EQ(ids_of(s->get_incoming(1)), (Ids{3}));
    EXPECT_EQ(ids_of(s->get_incoming(2)), (Ids{1, 4}));
    EXPECT_EQ(ids_of(s->get_outgoing_by_label(1, "KNOWS")), (Ids{1, 2, 4}));
    EXPECT_EQ(ids_of(s->get_incoming_by_label(2, "KNOWS")), (Ids{1, 4}));
    EXPECT_TRUE(s->get_edges_by_label("knows").empty());
    EXPECT_TRUE(s->get_edges_by_label(" KNOWS").empty());
    EXPECT_EQ(s->get_edges_by_label("KNOWS").size(), 3u);
    EXPECT_EQ(s->get_outgoing(2)[0], s->get_incoming(3)[0]);
    EXPECT_EQ(s->in_degree(2), 2u);
    EXPECT_EQ(s->out_degree(1), 4u);  // no clustered index: edges
    s->rebuild_csr_snapshot();
    EXPECT_EQ(s->out_degree(1), 3u);  // clustered index: distinct targets
    EXPECT_EQ(s->out_degree(77), 0u);
    EXPECT_EQ(s->max_edge_id(), 5u);

    // A known id fails and leaves everything as it was, not even marked.
    auto dup = s->add_edge(edge(3, 8, 9, "X"));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message(), "[HELVO-019] Edge with ID '3' already exists");
    EXPECT_FALSE(s->dirty());
    EXPECT_TRUE(s->has_clustered_index());

    // A batch skips known ids and repeats inside itself; only-known batches mark nothing.
    EXPECT_EQ(s->add_edges({edge(5, 0, 0), edge(6, 3, 4), edge(6, 9, 9), edge(7, 4, 1)}), 2u);
    EXPECT_TRUE(s->dirty());
    EXPECT_EQ(s->pending_mutations(), 2u);
    EXPECT_FALSE(s->has_clustered_index());
    s->rebuild_csr_snapshot();
    EXPECT_EQ(s->add_edges({edge(6, 0, 0)}), 0u);
    EXPECT_FALSE(s->dirty());

    EXPECT_TRUE(s->remove_edge(5));
    EXPECT_FALSE(s->remove_edge(5));
    EXPECT_EQ(s->get_edge(5), std::nullopt);
    EXPECT_TRUE(s->get_incoming(3).empty());
    expect_invariants(*s);

    // The cascade: the self-loop once, edges both ways, other nodes untouched.
    s->remove_node_edges(1);
    EXPECT_TRUE(s->get_outgoing(1).empty());
    EXPECT_TRUE(s->get_incoming(1).empty());
    EXPECT_TRUE(s->get_incoming(2).empty());
    EXPECT_EQ(ids_of(s->all_edges()), (Ids{6}));
    EXPECT_FALSE(s->contains_edge(3));
    expect_invariants(*s);
    s->remove_node_edges(1234);  // no edges: the epilogue still runs
    EXPECT_TRUE(s->dirty());
    EXPECT_EQ(s->max_edge_id(), 6u);
    EXPECT_TRUE(s->remove_edge(6));
    EXPECT_EQ(s->max_edge_id(), std::nullopt);
  }
}

TEST(ConcurrentEdgeStoreTest, CsrRowsEqualLiveAdjacency) {
  std::mt19937_64 random(46);
  auto s = store_of(8);
  std::vector<GraphEdge> batch;
  for (std::uint64_t id = 1; id <= 3000; ++id) {
    batch.push_back(edge(id, random() % 300, random() % 300, random() % 2 ? "A" : "B"));
  }
  s->add_edges(batch);
  for (std::uint64_t id = 1; id <= 3000; id += 7) s->remove_edge(id);
  for (std::uint64_t node = 0; node < 300; node += 41) s->remove_node_edges(node);
  s->refresh_csr_if_dirty();
  EXPECT_FALSE(s->dirty());
  EXPECT_EQ(s->pending_mutations(), 0u);
  const auto csr = s->csr_snapshot();
  std::size_t rows_seen = 0;
  for (std::uint64_t node = 0; node < 300; ++node) {
    // A row lists the same edges as the live adjacency, in the merged container's order.
    std::vector<GraphEdge> live = s->get_outgoing(node);
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> want;
    for (const GraphEdge& e : live) want.emplace_back(e.id, e.target, e.label);
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> row;
    const auto ids = csr->edge_ids_of(node);
    const auto targets = csr->neighbors(node);
    ASSERT_EQ(ids.size(), targets.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
      row.emplace_back(ids[k], targets[k], std::string(csr->edge_label(node, k).value_or("?")));
    }
    std::sort(want.begin(), want.end());
    std::sort(row.begin(), row.end());
    ASSERT_EQ(row, want) << node;
    if (!live.empty()) ++rows_seen;
  }
  EXPECT_GT(rows_seen, 200u);
  EXPECT_EQ(csr->targets.size(), s->edge_count());
}

// Writers add, remove and cascade over shared nodes while readers query and refresh the
// snapshot; afterwards the placement invariants hold and the store holds exactly what the
// writers' own bookkeeping says.
TEST(ConcurrentEdgeStoreTest, ManyThreadsKeepInvariants) {
  LogCapture quiet;
  auto s = store_of(16);
  constexpr int kWriters = 4;
  constexpr std::uint64_t kNodes = 64;
  constexpr std::uint64_t kPerWriter = 1500;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 random(static_cast<std::uint64_t>(w) + 1);
      for (std::uint64_t i = 0; i < kPerWriter; ++i) {
        const std::uint64_t id = static_cast<std::uint64_t>(w) * kPerWriter + i + 1;
        const std::uint64_t a = random() % kNodes;
        const std::uint64_t b = random() % kNodes;
        switch (random() % 8) {
          case 0:
            s->remove_node_edges(a);
            break;
          case 1:
          case 2:
            s->remove_edge(id - random() % std::min<std::uint64_t>(id, 50));
            break;
          case 3:
            s->add_edges({edge(id, a, b), edge(id, b, a)});
            break;
          default:
            (void)s->add_edge(edge(id, a, b, random() % 2 ? "A" : "B"));
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      s->refresh_csr_if_dirty();
      for (std::uint64_t n = 0; n < kNodes; ++n) {
        for (const GraphEdge& e : s->get_outgoing(n)) EXPECT_EQ(e.source, n);
        for (const GraphEdge& e : s->get_incoming(n)) EXPECT_EQ(e.target, n);
      }
      (void)s->edge_count();
      (void)s->out_degree(3);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      s->rebuild_csr_snapshot();
      (void)s->all_edges();
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  stop = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  expect_invariants(*s);
  s->rebuild_csr_snapshot();
  EXPECT_EQ(s->csr_snapshot()->targets.size(), s->edge_count());
  std::uint64_t degree_sum = 0;
  for (std::uint64_t n = 0; n < kNodes; ++n) degree_sum += s->in_degree(n);
  EXPECT_EQ(degree_sum, s->edge_count());
}

TEST(ConcurrentEdgeStoreTest, RefreshKeepsLaterMutationsPending) {
  auto s = store_of(2);
  ASSERT_TRUE(s->add_edge(edge(1, 1, 2)).has_value());
  EXPECT_EQ(s->csr_snapshot()->row_count(), 0u);  // a new store's snapshot is empty
  s->refresh_csr_if_dirty();
  EXPECT_EQ(s->csr_snapshot()->row_count(), 1u);
  const auto held = s->csr_snapshot();
  ASSERT_TRUE(s->add_edge(edge(2, 3, 4)).has_value());
  s->refresh_csr_if_dirty();
  EXPECT_EQ(held->row_count(), 1u);  // a published snapshot never changes
  EXPECT_EQ(s->csr_snapshot()->row_count(), 2u);
}

}  // namespace
}  // namespace helvodb
