// A power cut at every write and sync point of the edge log's appends and the "edge_store.bin"
// checkpoint with its log truncation: reopening must give every acknowledged change, the
// interrupted one old or new.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "graph_test_support.h"
#include "helvodb/core/log.h"
#include "helvodb/graph/graph_store.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::edge;

// Runs one script of edge changes both against a real GraphStore and against a plain EdgeStore
// that serves as the model. A first pass without a cut counts the calls at which a cut can fall;
// the script is then repeated once for each of them. After every cut, the reopened store must
// equal one of the models collected in `allowed`. `run` and `apply` therefore have to give each
// step the same meaning.
struct Step {
  enum Kind { add, batch, remove, cascade, save } kind;
  std::vector<GraphEdge> edges;  // add, batch
  std::uint64_t id = 0;          // remove: edge id; cascade: node id
};

// True means the store acknowledged the step. Removing an edge that isn't there also gives false,
// just like an error, so the script may only remove edges that exist at that point.
bool run(GraphStore& g, const Step& s) {
  switch (s.kind) {
    case Step::add:
      return g.add_edge(s.edges[0]).has_value();
    case Step::batch:
      return g.add_edges_batch(s.edges).has_value();
    case Step::remove:
      return g.delete_edge(s.id).value_or(false);
    case Step::cascade:
      return g.remove_node_edges(s.id).has_value();
    case Step::save:
      return g.save().has_value();
  }
  return false;
}

// A save leaves the model as it is, because a checkpoint must not change which edges a reopened
// store shows.
void apply(EdgeStore& model, const Step& s) {
  switch (s.kind) {
    case Step::add:
    case Step::batch:
      for (const GraphEdge& e : s.edges) (void)model.add_edge(e);
      break;
    case Step::remove:
      model.remove_edge(s.id);
      break;
    case Step::cascade:
      model.remove_node_edges(s.id);
      break;
    case Step::save:
      break;
  }
}

std::map<std::uint64_t, GraphEdge> edges_of(const ConcurrentEdgeStore& store) {
  std::map<std::uint64_t, GraphEdge> out;
  for (GraphEdge& e : store.all_edges()) out.emplace(e.id, std::move(e));
  return out;
}

TEST(GraphPowerCutTest, LogAppendsAndCheckpoints) {
  LogCapture quiet;
  GraphEdge weighted = edge(4, 3, 1, "W");
  weighted.properties.set("w", JsonValue(-1.5));
  // The edges go {1}, {1,2,3}, then {2,3} after the remove and {2,3,4} with `weighted`. Edges 2, 3
  // and 4 all touch node 3, so the cascade empties the store. Id 1 then returns with other
  // endpoints, which would expose a leftover of the first edge 1.
  const std::vector<Step> steps = {
      {Step::add, {edge(1, 1, 2)}},
      {Step::batch, {edge(2, 2, 3), edge(3, 3, 4)}},
      {Step::save},
      {Step::remove, {}, 1},
      {Step::add, {weighted}},
      {Step::save},
      {Step::cascade, {}, 3},
      {Step::add, {edge(1, 5, 6, "AGAIN")}},
      {Step::save},
      {Step::remove, {}, 1},
  };
  int total = 0;
  {
    tavlo::testing::TempDir dir;
    auto g = GraphStore::open(dir.path());
    ASSERT_TRUE(g.has_value());
    // Created after the open, here and in the loop below, so that call numbers match between the
    // two passes.
    tavlo::testing::PowerCut count(dir.path());
    for (const Step& s : steps) ASSERT_TRUE(run(**g, s));
    total = count.calls();
  }
  // With a total of 0 the loop below would not run and the test would pass without checking
  // anything.
  ASSERT_GT(total, 0);
  std::mt19937 random(4646);
  for (int cut_at = 1; cut_at <= total; ++cut_at) {
    tavlo::testing::TempDir dir;
    const fs::path data = dir / "c";
    fs::create_directory(data);
    auto g = GraphStore::open(data);
    ASSERT_TRUE(g.has_value());
    EdgeStore committed;
    // What the disk may show: the acknowledged steps, plus the interrupted step whole or, for a
    // batch, any prefix of its frames (each frame replays on its own).
    std::vector<EdgeStore> allowed;
    std::vector<fs::path> outs;
    {
      tavlo::testing::PowerCut cut(data, cut_at);
      for (const Step& s : steps) {
        const bool ok = !cut.crashed() && run(**g, s);
        if (!ok) {
          // If the batch is cut while `committed` holds {1}, this adds {1,2} and {1,2,3}.
          for (std::size_t n = 1; n <= s.edges.size(); ++n) {
            Step part = s;
            part.edges.resize(n);
            allowed.push_back(committed);
            apply(allowed.back(), part);
          }
          if (s.edges.empty()) {
            allowed.push_back(committed);
            apply(allowed.back(), s);
          }
          break;
        }
        apply(committed, s);
      }
      // Covers the interrupted step being lost altogether.
      allowed.push_back(committed);
      for (int v = 0; v < 3; ++v) {
        outs.push_back(dir / ("after-" + std::to_string(v)));
        fs::create_directory(outs.back());
        cut.materialize(outs.back(), random);
      }
    }
    for (const fs::path& out : outs) {
      auto reopened = GraphStore::open(out);
      ASSERT_TRUE(reopened.has_value()) << "cut " << cut_at << ": " << reopened.error().message();
      const auto got = edges_of((*reopened)->edges());
      EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(),
                              [&](const EdgeStore& m) { return m.edges == got; }))
          << "cut " << cut_at;
      testing::expect_invariants((*reopened)->edges());
      // An ASSERT inside expect_invariants leaves only that helper, so the test has to stop itself
      // here.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace helvodb
