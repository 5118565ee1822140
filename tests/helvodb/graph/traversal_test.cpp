// Breadth-first traversal over the snapshot and over the live store (both must answer the same
// rows), path reconstruction, and the per-source walk of the parallel traversal.

#include "helvodb/graph/traversal.h"

#include <gtest/gtest.h>

#include "graph_test_support.h"

namespace helvodb {
namespace {

using testing::edge;
using Ids = std::vector<std::uint64_t>;

std::unique_ptr<ConcurrentEdgeStore> graph(const std::vector<GraphEdge>& edges) {
  auto s = std::move(*ConcurrentEdgeStore::with_shards(4));
  for (const GraphEdge& e : edges) EXPECT_TRUE(s->add_edge(e).has_value());
  return s;
}

TraversalConfig config(std::uint32_t max_depth, std::uint64_t limit = 100,
                       std::uint32_t min_depth = 1, std::vector<std::string> rel = {}) {
  TraversalConfig c;
  c.max_depth = max_depth;
  c.limit = limit;
  c.min_depth = min_depth;
  c.rel_types = std::move(rel);
  return c;
}

// The rows of the snapshot walk and of the live walk (a store kept dirty with few pending
// mutations walks the shards).
std::pair<std::vector<TraversalResult>, std::vector<TraversalResult>> both(
    const std::vector<GraphEdge>& edges, std::uint64_t start, const TraversalConfig& c) {
  auto s = graph(edges);
  s->rebuild_csr_snapshot();
  auto from_csr = traverse_bfs(*s, start, c);
  auto live = graph(edges);  // 0 < pending < 64: the live path
  EXPECT_TRUE(live->dirty());
  auto from_live = traverse_bfs(*live, start, c);
  return {from_csr, from_live};
}

struct Case {
  const char* name;
  std::vector<GraphEdge> edges;
  std::uint64_t start;
  TraversalConfig config;
  std::vector<TraversalResult> rows;
};

TEST(TraversalTest, Cases) {
  const std::vector<GraphEdge> chain = {edge(10, 1, 2), edge(20, 2, 3), edge(30, 3, 4)};
  const std::vector<GraphEdge> typed = {edge(1, 1, 2, "KNOWS"), edge(2, 1, 3, "LIKES"),
                                        edge(3, 3, 4, "KNOWS")};
  const std::vector<GraphEdge> fan = {edge(1, 1, 5), edge(2, 1, 6), edge(3, 1, 7)};
  const std::vector<Case> cases = {
      {"chain, depth 2", chain, 1, config(2), {{{10}, 2, 1}, {{10, 20}, 3, 2}}},
      {"chain, min depth 2", chain, 1, config(2, 100, 2), {{{10, 20}, 3, 2}}},
      {"cycle", {edge(1, 1, 2), edge(2, 2, 1)}, 1, config(50), {{{1}, 2, 1}}},
      {"relation types", typed, 1, config(5, 100, 1, {"KNOWS"}), {{{1}, 2, 1}}},
      {"limit 1", fan, 1, config(3, 1), {{{1}, 5, 1}}},
      {"no outgoing edges", fan, 5, config(3), {}},
      {"parallel edges", {edge(7, 1, 2), edge(8, 1, 2)}, 1, config(3), {{{7}, 2, 1}}},
      {"breadth first order",
       {edge(1, 1, 2), edge(2, 2, 4), edge(3, 1, 3), edge(4, 3, 5)},
       1,
       config(3),
       {{{1}, 2, 1}, {{3}, 3, 1}, {{1, 2}, 4, 2}, {{3, 4}, 5, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [csr, live] = both(c.edges, c.start, c.config);
    EXPECT_EQ(csr, c.rows);
    EXPECT_EQ(live, c.rows);
  }
}

TEST(TraversalTest, DeadlineInThePastAndPathBreaks) {
  auto s = graph({edge(1, 1, 2), edge(2, 2, 3)});
  s->rebuild_csr_snapshot();
  TraversalConfig c = config(5);
  c.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(csr_bfs(*s->csr_snapshot(), 1, c).empty());
  EXPECT_TRUE(traverse_bfs(*s, 1, c).empty());

  ParentMap parents;
  parents.try_emplace(3, ParentLink{2, 20});
  parents.try_emplace(2, ParentLink{1, 10});
  EXPECT_EQ(reconstruct_path(parents, 3, 1), (Ids{10, 20}));
  EXPECT_EQ(reconstruct_path_backward(parents, 1, 3), (Ids{10, 20}));
  EXPECT_EQ(reconstruct_path(parents, 3, 3), Ids{});
  EXPECT_EQ(reconstruct_path(parents, 3, 9), (Ids{10, 20}));  // the chain breaks at 1
}

TEST(TraversalTest, ManyPendingMutationsUseAFreshSnapshot) {
  std::vector<GraphEdge> edges;
  for (std::uint64_t i = 1; i <= 70; ++i) edges.push_back(edge(i, i, i + 1));
  auto s = graph(edges);
  EXPECT_GE(s->pending_mutations(), 64u);
  auto rows = traverse_bfs(*s, 1, config(100));
  EXPECT_FALSE(s->dirty());  // the walk refreshed the snapshot first
  ASSERT_EQ(rows.size(), 70u);
  EXPECT_EQ(rows.back().target_id, 71u);
  EXPECT_EQ(rows.back().path.size(), 70u);
}

TEST(TraversalTest, LiveIteratorStopsTrackingAtItsCap) {
  auto s = graph({edge(1, 1, 2), edge(2, 2, 1)});
  BfsIterator::Settings settings;
  settings.max_depth = 4;
  settings.visited_cap = 2;  // after two visits the set is dropped: the cycle is walked again
  BfsIterator it(*s, 1, settings);
  std::vector<std::uint64_t> targets;
  while (auto row = it.next()) targets.push_back(row->target_id);
  EXPECT_EQ(targets, (Ids{2, 1, 2, 1}));
}

TEST(TraversalTest, PerSourceWalk) {
  // Start 1 with children A=2 and B=3 in that order; A has child C=4.
  auto s = graph({edge(1, 1, 2), edge(2, 1, 3), edge(3, 2, 4)});
  auto targets = [](const std::vector<ParallelTraversalRow>& rows) {
    Ids out;
    for (const auto& r : rows) out.push_back(r.target_id);
    return out;
  };
  EXPECT_EQ(targets(traverse_from_node(100, 5, 1, *s, {}, true)), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(targets(traverse_from_node(100, 5, 1, *s, {}, false)), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(targets(traverse_from_node(100, 0, 1, *s, {}, false)), (Ids{1}));
  EXPECT_EQ(targets(traverse_from_node(1, 5, 1, *s, {}, false)), (Ids{1}));
  auto rows = traverse_from_node(100, 5, 1, *s, {"L"}, false);
  EXPECT_EQ(rows[3], (ParallelTraversalRow{{1, 3}, std::nullopt, 1, 4, 2}));
  EXPECT_EQ(targets(traverse_from_node(100, 5, 1, *s, {"X"}, false)), (Ids{1}));

  // Depth first: B (pushed last) is expanded before A, so D=5 under B comes before C.
  auto deep = graph({edge(1, 1, 2), edge(2, 1, 3), edge(3, 2, 4), edge(4, 3, 5)});
  EXPECT_EQ(targets(traverse_from_node(100, 5, 1, *deep, {}, true)), (Ids{1, 2, 3, 5, 4}));
  EXPECT_EQ(targets(traverse_from_node(100, 5, 1, *deep, {}, false)), (Ids{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace helvodb
