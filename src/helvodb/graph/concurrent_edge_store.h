#pragma once
// Every edge of one graph collection in memory, for many threads at once.
//
// Edges are split into N shards by node id (shard(node) = node mod N), each a reader-writer
// lock over one EdgeStore. An edge is placed in shard(source) with the source role (outgoing and
// label lists) and in shard(target) with the target role (incoming list); when both are the same
// shard there is one copy with both roles, otherwise two whole copies. Beside the shards an edge
// index (edge id -> source node) answers whether an id exists and where its edge lives.
//
// Lock order: the edge index, then shards in ascending index, then the clustered index. Every
// mutation takes the edge index write lock first and holds it until its shards are released, so
// mutations are serialised; readers of nodes take one shard read lock at a time. After a
// mutation (with its locks released) the clustered index is dropped, the pending counter grows
// and the dirty flag is set; the CSR snapshot is rebuilt lazily by readers that need it.
//
// The store does no I/O and no schema check: its callers log a change before they make it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/graph_edge.h"
#include "helvodb/graph/csr_snapshot.h"
#include "helvodb/storage/graph_sidecars.h"

namespace helvodb {

// One edge as a walk takes it: its id and its two ends.
struct AdjacentEdge {
  std::uint64_t id = 0;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
};

// An edge with a checked label: Unicode white space trimmed from both ends; empty after that is
// HELVO-021 "Edge label cannot be empty or whitespace-only". Properties start empty.
HelvoResult<GraphEdge> new_graph_edge(std::uint64_t id, std::uint64_t source, std::uint64_t target,
                                      std::string_view label);
// Replaces the edge's properties.
GraphEdge with_properties(GraphEdge edge, JsonObject properties);

class ConcurrentEdgeStore {
 public:
  static constexpr std::uint64_t kDefaultNumShards = 256;

  // N empty shards; 0 is "num_shards must be at least 1" (HELVO-009).
  static HelvoResult<std::unique_ptr<ConcurrentEdgeStore>> with_shards(std::uint64_t num_shards);
  // A store sized for `store`'s edges (about a thousand per shard, at most 512 shards) holding
  // every one of them, with its snapshot and clustered index built.
  static std::unique_ptr<ConcurrentEdgeStore> from_edges(const EdgeStore& store);
  // 1 below 2,000 edges, else the smallest power of two not below edges / 1000, at most 512.
  static std::uint64_t optimal_shards(std::uint64_t edge_count);

  ConcurrentEdgeStore(const ConcurrentEdgeStore&) = delete;
  ConcurrentEdgeStore& operator=(const ConcurrentEdgeStore&) = delete;

  // Mutations. A known id is EdgeExists (HELVO-019) and changes nothing.
  HelvoResult<void> add_edge(GraphEdge edge);
  // Inserts a batch under one edge index lock, skipping ids already known (also earlier in the
  // batch); answers how many were inserted. With `inserted`, entry i tells whether edges[i] was.
  std::uint64_t add_edges(std::vector<GraphEdge> edges, std::vector<bool>* inserted = nullptr);
  bool remove_edge(std::uint64_t id);
  // Removes every edge whose source or target is `node`.
  void remove_node_edges(std::uint64_t node);

  bool contains_edge(std::uint64_t id) const;
  std::optional<std::uint64_t> max_edge_id() const;

  // Queries: copies, in adjacency (insertion) order.
  std::vector<GraphEdge> get_outgoing(std::uint64_t node) const;
  std::vector<GraphEdge> get_incoming(std::uint64_t node) const;
  std::vector<GraphEdge> get_outgoing_by_label(std::uint64_t node, std::string_view label) const;
  std::vector<GraphEdge> get_incoming_by_label(std::uint64_t node, std::string_view label) const;
  // Shard 0's edges of the label first, then shard 1's, ...
  std::vector<GraphEdge> get_edges_by_label(std::string_view label) const;
  std::optional<GraphEdge> get_edge(std::uint64_t id) const;
  // Appends the node's outgoing (else incoming) edges that `keep` accepts, in adjacency order,
  // without copying them: `keep(const GraphEdge&)` runs under the node's shard read lock, so it
  // must not call back into the store.
  template <class Keep>
  void collect_adjacent(std::uint64_t node, bool outgoing, Keep&& keep,
                        std::vector<AdjacentEdge>& out) const {
    const Shard& shard = shards_[shard_of(node)];
    std::shared_lock read(shard.lock);
    const auto& lists = outgoing ? shard.store.outgoing : shard.store.incoming;
    const auto it = lists.find(node);
    if (it == lists.end()) return;
    for (const std::uint64_t id : it->second) {
      const GraphEdge* e = shard.store.find(id);
      if (e != nullptr && keep(*e)) out.push_back({e->id, e->source, e->target});
    }
  }
  // Every edge once, in the edge index's (unspecified) order.
  std::vector<GraphEdge> all_edges() const;
  std::uint64_t in_degree(std::uint64_t node) const;
  // Distinct targets while the clustered index exists, else outgoing edges.
  std::uint64_t out_degree(std::uint64_t node) const;
  std::uint64_t edge_count() const;
  // The number of edges the store holds, from the edge index (constant time; edge_count walks
  // every node's outgoing list).
  std::uint64_t edge_total() const;

  // The CSR snapshot: lock-free loads of an immutable image; rebuilt on demand.
  std::shared_ptr<const CsrSnapshot> csr_snapshot() const { return csr_.load(); }
  void refresh_csr_if_dirty();
  HelvoResult<void> build_csr_snapshot();
  // Rebuilds the clustered index and the snapshot with every mutation held off.
  void rebuild_csr_snapshot();
  bool dirty() const { return dirty_.load(); }
  std::uint64_t pending_mutations() const { return pending_.load(); }
  bool has_clustered_index() const;

  std::uint64_t num_shards() const { return num_shards_; }
  // The shard a node's edges live in.
  std::uint64_t shard_of(std::uint64_t node) const { return node % num_shards_; }
  // A copy of one shard's container (tests check placement with it).
  EdgeStore shard_copy(std::uint64_t shard) const;
  // Every edge once in one container (ids ascending, both roles): what "edge_store.bin" holds.
  EdgeStore to_edge_store() const;

 private:
  struct Shard {
    mutable std::shared_mutex lock;
    EdgeStore store;
  };

  explicit ConcurrentEdgeStore(std::uint64_t num_shards);
  // Places one edge; the caller holds the edge index write lock and enters the id on success.
  HelvoResult<void> place(GraphEdge edge);
  void epilogue(std::uint64_t mutations);
  template <class Pick>
  std::vector<GraphEdge> node_lookup(std::uint64_t node, Pick pick) const;

  std::uint64_t num_shards_;
  std::unique_ptr<Shard[]> shards_;
  mutable std::shared_mutex index_lock_;
  std::unordered_map<std::uint64_t, std::uint64_t> edge_index_;  // edge id -> source
  mutable std::shared_mutex clustered_lock_;
  std::optional<ClusteredIndex> clustered_;
  std::atomic<std::shared_ptr<const CsrSnapshot>> csr_;
  std::atomic<bool> dirty_{false};
  std::atomic<std::uint64_t> pending_{0};
};

}  // namespace helvodb
