// Traversals of a graph collection: depth-first from one node, and breadth-first from many
// nodes at once with the rows merged.

#include <chrono>

#include "helvodb/collection/collection.h"
#include "helvodb/index/parallel.h"

namespace helvodb {
namespace {

// Caps of one depth-first traversal's memory.
constexpr std::size_t kDfsVisitedCap = 99999;
// Compared with "greater than", so the map can reach 100000 entries. Reaching this cap stops new
// pushes, while nodes already on the stack are still visited; the visited cap ends the whole walk.
constexpr std::size_t kDfsParentCap = 99999;
// From this many start nodes the per-node traversals run in parallel.
constexpr std::size_t kParallelStarts = 100;

}  // namespace

// Walks with an explicit stack and returns rows in visiting order. The start node is never a row,
// even on a cycle. A deadline or a cap ends the walk early with the rows found so far.
std::vector<TraversalResult> Collection::traverse_dfs(std::uint64_t start,
                                                      const TraversalConfig& config) const {
  const auto began = std::chrono::steady_clock::now();
  const std::unordered_set<std::string> labels(config.rel_types.begin(), config.rel_types.end());
  const std::uint64_t limit = config.row_limit();
  std::vector<TraversalResult> rows;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> stack{{start, 0}};
  std::unordered_set<std::uint64_t> visited;
  ParentMap parents;
  // Starting above the threshold makes the first pass read the clock; after that it is read once
  // every 1024 passes.
  std::uint32_t deadline_counter = 1024;
  const ConcurrentEdgeStore* edges = graph ? &graph->edges() : nullptr;
  while (rows.size() < limit && !stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (config.deadline) {
      if (deadline_counter >= 1023) {
        deadline_counter = 0;
        if (std::chrono::steady_clock::now() >= *config.deadline) break;
      } else {
        ++deadline_counter;
      }
    }
    if (visited.size() > kDfsVisitedCap) break;
    // Nodes are marked when popped, not when pushed, so one may lie on the stack several times;
    // later copies are dropped here.
    if (!visited.insert(node).second) continue;
    // Nodes above the minimum depth yield no row but are still expanded.
    if (depth > 0 && depth >= config.min_depth) {
      rows.push_back({reconstruct_path(parents, node, start), node, depth});
      if (rows.size() >= limit) break;
    }
    if (depth >= config.max_depth || edges == nullptr) continue;
    const std::vector<GraphEdge> out = edges->get_outgoing(node);
    // Pushing in reverse makes the first outgoing edge the first one popped.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      if (parents.size() > kDfsParentCap) break;
      if (!labels.empty() && !labels.contains(it->label)) continue;
      if (visited.contains(it->target)) continue;
      const ParentLink link{node, it->id};
      // The newest push is popped first, so its link must replace the older one. With edges S to
      // A, S to B and A to B, B is first linked to S, then pushed again from A and reached at
      // depth 2 through A.
      if (auto [slot, fresh] = parents.try_emplace(it->target, link); !fresh) *slot = link;
      stack.emplace_back(it->target, depth + 1);
    }
  }
  traversal_stats->record(rows.size(), std::chrono::steady_clock::now() - began);
  return rows;
}

std::vector<TraversalResult> Collection::traverse_parallel(std::span<const std::uint64_t> starts,
                                                           const TraversalConfig& config) const {
  if (!graph) return {};
  const ConcurrentEdgeStore& edges = graph->edges();
  const std::uint64_t limit = config.row_limit();
  // Each start has its own slot, so parallel runs need no lock, and joining the slots follows the
  // order of the starts whichever run ends first.
  std::vector<std::vector<ParallelTraversalRow>> per_start(starts.size());
  auto run = [&](std::size_t i) {
    per_start[i] = traverse_from_node(limit, config.max_depth, starts[i], edges, config.rel_types,
                                      false, config.min_depth);
  };
  if (starts.size() >= kParallelStarts) {
    index_parallel_for(starts.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) run(i);
    });
  } else {
    for (std::size_t i = 0; i < starts.size(); ++i) run(i);
  }
  std::vector<ParallelTraversalRow> all;
  for (auto& rows : per_start) {
    for (auto& r : rows) {
      // Rows shallower than min_depth go before any cut to the limit, so that they cannot take
      // the places of deeper rows.
      if (r.depth >= config.min_depth) all.push_back(std::move(r));
    }
  }
  std::vector<TraversalResult> out;
  for (ParallelTraversalRow& r : merge_traversal_results(std::move(all), limit))
    out.push_back({std::move(r.path), r.target_id, r.depth});
  return out;
}

}  // namespace helvodb
