#pragma once
// Which nodes can be reached from a node, over edges of given labels and within a depth.
//
// traverse_bfs walks the CSR snapshot when it is usable (the store is clean, or 64 or more
// mutations are pending so a rebuild pays off) and otherwise the live shards through
// BfsIterator; both report each reached node once, at the depth and with the path of its first
// discovery, in breadth-first discovery order. The start node is never a row.
// traverse_from_node is the per-source walk of the parallel traversal, breadth- or depth-first;
// rows shallower than its min_depth are neither reported nor counted against its limit.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "helvodb/core/id_hash_map.h"
#include "helvodb/core/traversal.h"
#include "helvodb/graph/concurrent_edge_store.h"
#include "helvodb/graph/csr_snapshot.h"

namespace helvodb {

struct TraversalConfig {
  std::vector<std::string> rel_types;  // labels that may be followed; empty: all
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::uint64_t> limit;  // rows at most; none: no cap
  std::uint32_t min_depth = 0;         // rows shallower than this are not reported
  std::uint32_t max_depth = 0;
  std::size_t max_visited = kTraversalVisitedCap;  // distinct nodes remembered

  std::uint64_t row_limit() const { return limit.value_or(UINT64_MAX); }
};

// Counters of a graph's depth-first traversals, updated atomically: runs, rows returned, time
// spent, and a latency histogram by whole milliseconds (0; 1-4; 5-9; 10-49; 50-99; 100-499;
// 500-999; 1000-4999; 5000-9999; 10000 and more).
struct TraversalStats {
  std::atomic<std::uint64_t> traversals{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> total_nanos{0};
  std::atomic<std::uint64_t> timings{0};
  std::array<std::atomic<std::uint64_t>, 10> latency_buckets{};

  void record(std::uint64_t rows_returned, std::chrono::nanoseconds elapsed);
  static std::size_t bucket_of(std::uint64_t millis);
};

struct ParallelTraversalRow {
  std::vector<std::uint64_t> path;
  std::optional<float> score;
  std::uint64_t start_id = 0;
  std::uint64_t target_id = 0;
  std::uint32_t depth = 0;
  bool operator==(const ParallelTraversalRow&) const = default;
};

// The rows of several traversals without repeats (same start, target and path; the first one
// stays), best score first (absent scores last) then shallowest first, at most `limit`.
std::vector<ParallelTraversalRow> merge_traversal_results(std::vector<ParallelTraversalRow> rows,
                                                          std::uint64_t limit);

// A reached node -> (the node it was reached from, the edge followed).
struct ParentLink {
  std::uint64_t node = 0;
  std::uint64_t edge = 0;
};
using ParentMap = IdHashMap<ParentLink>;

// The edge ids from `start` to `reached`; the part found when the chain breaks.
std::vector<std::uint64_t> reconstruct_path(const ParentMap& parents, std::uint64_t reached,
                                            std::uint64_t start);
std::vector<std::uint64_t> reconstruct_path_backward(const ParentMap& parents, std::uint64_t start,
                                                     std::uint64_t reached);

std::vector<TraversalResult> csr_bfs(const CsrSnapshot& snapshot, std::uint64_t start,
                                     const TraversalConfig& config);
std::vector<TraversalResult> traverse_bfs(ConcurrentEdgeStore& store, std::uint64_t start,
                                          const TraversalConfig& config);

// Breadth-first rows over the live store, one at a time: nodes expanded through get_outgoing in
// adjacency order, rows up to `max_depth` (nodes at it are not expanded), the clock read once
// every 1024 expansions, visits tracked until `visited_cap` nodes (then the set is dropped and
// no longer kept), at most `limit` rows when given.
class BfsIterator {
 public:
  struct Settings {
    std::vector<std::string> rel_types;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<std::uint64_t> limit;
    std::uint32_t max_depth = 0;
    std::size_t visited_cap = 100000;
  };
  BfsIterator(const ConcurrentEdgeStore& store, std::uint64_t start, Settings settings);
  std::optional<TraversalResult> next();

 private:
  struct Entry {
    std::uint64_t node;
    std::uint32_t depth;
    std::vector<std::uint64_t> path;
  };
  bool follows(const std::string& label) const;
  // Marks `node` visited; false when it was already.
  bool visit(std::uint64_t node);

  const ConcurrentEdgeStore& store_;
  Settings settings_;
  std::unordered_set<std::string> rel_set_;
  std::deque<Entry> queue_;
  std::deque<TraversalResult> ready_;
  std::unordered_set<std::uint64_t> visited_;
  bool tracking_ = true;
  std::uint64_t expanded_ = 0;
  std::uint64_t produced_ = 0;
  bool ended_ = false;
};

std::vector<ParallelTraversalRow> traverse_from_node(std::uint64_t limit, std::uint32_t max_depth,
                                                     std::uint64_t start,
                                                     const ConcurrentEdgeStore& store,
                                                     const std::vector<std::string>& rel_types,
                                                     bool depth_first, std::uint32_t min_depth = 0);

}  // namespace helvodb
