#pragma once
// The edges of one collection directory: the concurrent edge store, the edge property index and
// the writers of "edges.wal", with "edge_store.bin" as the checkpoint.
//
// One log mutex orders everything that touches the log: an edge writer holds it from its append
// until the store and the property index are updated (so log order is store order), and a save
// holds it from copying the store until "edges.wal" has been emptied, so no acknowledged change
// falls between the copy and the truncation. Every operation answers only after its frames are
// synced; a failed append cuts the log back and leaves the store unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/graph_edge.h"
#include "helvodb/graph/concurrent_edge_store.h"
#include "helvodb/graph/property_index.h"

namespace helvodb {

// "edge_store.bin": every edge once, compact encoding, replaced whole through a synced temporary.
HelvoResult<void> save_edge_store(const std::filesystem::path& dir,
                                  const ConcurrentEdgeStore& store);
// The store of "edge_store.bin", sized to its edges; an absent file gives an empty store of 256
// shards. A file that cannot be read or decoded fails (HELVO-011, or HELVO-008 "edge_store.bin:
// {}") instead of starting empty: the next save would replace the only copy of every edge.
HelvoResult<std::unique_ptr<ConcurrentEdgeStore>> load_edge_store(const std::filesystem::path& dir);

class GraphStore {
 public:
  // Loads "edge_store.bin", indexes the properties of its edges, then replays "edges.wal" into
  // both (an unreadable log fails the open).
  static HelvoResult<std::unique_ptr<GraphStore>> open(const std::filesystem::path& dir);

  ConcurrentEdgeStore& edges() { return *edges_; }
  const ConcurrentEdgeStore& edges() const { return *edges_; }
  OrderedPropertyIndex& edge_properties() { return edge_properties_; }

  // Logs the add frame, then stores the edge and indexes its properties. A known id fails with
  // HELVO-019 before anything is logged.
  HelvoResult<void> add_edge(GraphEdge edge);
  // One sync for the whole batch; answers how many edges were new. Only the edges the batch
  // inserted enter the property index (a repeated id keeps its first edge's entries). An empty
  // batch touches nothing.
  HelvoResult<std::uint64_t> add_edges_batch(std::vector<GraphEdge> edges);
  // False for an unknown id (nothing logged); a failed append is the error and the edge stays.
  HelvoResult<bool> delete_edge(std::uint64_t id);
  // The cascade of a deleted point: logs op 3 when the node has edges, then removes them.
  HelvoResult<void> remove_node_edges(std::uint64_t node);
  // Writes "edge_store.bin", empties "edges.wal" and rebuilds the snapshot. A store without
  // edges and without a file writes nothing.
  HelvoResult<void> save();

 private:
  GraphStore(std::filesystem::path dir, std::unique_ptr<ConcurrentEdgeStore> edges)
      : dir_(std::move(dir)), edges_(std::move(edges)) {}
  std::filesystem::path log_path() const { return dir_ / "edges.wal"; }

  std::filesystem::path dir_;
  std::unique_ptr<ConcurrentEdgeStore> edges_;
  OrderedPropertyIndex edge_properties_;
  std::mutex log_lock_;
};

}  // namespace helvodb
