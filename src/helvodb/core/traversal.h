#pragma once
// What a graph traversal starts from: the breadth-first state over a collection's outgoing edges
// (`BfsTraversal`, stepped by the graph store), its settings, the rows it reports, and the
// engine's traversal request as the graph commands fill it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace helvodb {

// Visited nodes a traversal tracks before it stops deduplicating.
inline constexpr std::size_t kTraversalVisitedCap = 100000;

// One reached node: the edge ids from the start node to it, in walking order.
struct TraversalResult {
  std::vector<std::uint64_t> path;
  std::uint64_t target_id = 0;
  std::uint32_t depth = 0;  // at least 1
  bool operator==(const TraversalResult &) const = default;
};

struct BfsConfig {
  std::optional<std::size_t> limit;
  std::vector<std::string> relationship_types;  // empty: every label
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::size_t visited_cap = kTraversalVisitedCap;
  std::uint32_t max_depth = 0;
};

// The state of one breadth-first traversal. The start node is visited from the outset, so it is
// never reported while deduplication is on. The deadline counter starts at its threshold so that
// the first node taken reads the clock, and then every 1024th.
struct BfsTraversal {
  static constexpr std::uint32_t kDeadlineCheckEvery = 1024;

  BfsTraversal(std::uint64_t start_node, BfsConfig config);

  BfsConfig settings;
  std::deque<std::pair<std::uint64_t, std::uint32_t>> queue;  // (node, depth)
  std::deque<TraversalResult> pending;
  std::unordered_set<std::uint64_t> visited;
  // The settings' labels as a set, for one lookup per edge.
  std::unordered_set<std::string> relationship_types;
  // How each reached node was reached: node -> (parent node, edge id).
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> parents;
  std::uint64_t start;
  std::size_t yielded = 0;
  std::uint32_t deadline_counter = kDeadlineCheckEvery;
  bool deduplication_off = false;
};

// The engine's request for a collection traversal.
struct TraversalRequest {
  std::vector<std::string> relationship_types;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::size_t limit = 0;
  std::uint32_t min_depth = 1;
  std::uint32_t max_depth = 0;

  // The request with exactly these relationship types.
  TraversalRequest with_rel_types(std::vector<std::string> types) &&;
  TraversalRequest with_rel_types(std::vector<std::string> types) const &;
};

}  // namespace helvodb
