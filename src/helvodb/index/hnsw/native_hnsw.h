#pragma once
// The hierarchical navigable small-world graph over a row matrix. Node i is row i. Each layer
// holds one slot per node (a reader-writer lock over that node's neighbour list); a node has a
// slot on every layer whatever its own level. Lock order, outermost first: vectors, layers, one
// node slot; the graph never holds two slot locks at once. Inserts and searches run concurrently.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/index/hnsw/contiguous_vectors.h"
#include "helvodb/index/hnsw/rw_lock.h"
#include "helvodb/index/simd/distance.h"

namespace helvodb {

inline constexpr std::size_t kNoNode = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kMaxLevel = 15;

struct ScoredNode {
  std::size_t node;
  float distance;
};

// Batches below this size are inserted one by one; from it up, rows are appended at once and
// linked in waves.
inline constexpr std::size_t kMinWaveBatch = 100;
inline constexpr std::size_t kMaxWaveSize = 5000;

// The search widths of a batch's linking by position in the batch: the first tenth gets the full
// ef_construction, the middle a cheaper width, the last tenth three quarters of it. Batches that
// link fewer than 1000 nodes use the full width throughout.
struct InsertSchedule {
  std::size_t ef_first;
  std::size_t ef_middle;
  std::size_t ef_last;
  std::size_t first_end;
  std::size_t middle_end;

  static InsertSchedule for_batch(std::size_t linked, std::size_t max_connections,
                                  std::size_t ef_construction);
  std::size_t ef_at(std::size_t position) const;
};

// Nodes per wave when a batch links `linked` nodes: at least 1000, a fiftieth of the batch, at
// most 5000.
std::size_t wave_base_size(std::size_t linked);

class NativeHnsw {
 public:
  NativeHnsw(DistanceEngine engine, std::size_t max_connections, std::size_t ef_construction,
             std::size_t max_elements, std::optional<ContiguousVectors> vectors, float alpha);
  NativeHnsw(const NativeHnsw&) = delete;
  NativeHnsw& operator=(const NativeHnsw&) = delete;

  // Stores the row, draws its level and links it; answers the node index.
  HelvoResult<std::size_t> insert(std::span<const float> vector);
  void link_node(std::size_t node, std::span<const float> vector, std::size_t level,
                 std::size_t entry, std::size_t ef, std::size_t patience);
  // Inserts many rows, answering their node indices in order. Under kMinWaveBatch rows, one by
  // one (stopping at the first error; earlier rows stay). Otherwise every row is checked and
  // appended first (a failure changes nothing), levels are drawn in order, all layers are sized
  // for the batch, and the nodes are linked in waves on the index's arena; every node of a wave
  // descends from the entry point as it was when the wave began.
  HelvoResult<std::vector<std::size_t>> parallel_insert(
      std::span<const std::span<const float>> vectors);

  // Best-first search of one layer; ascending by distance, at most ef (or top_k) entries.
  std::vector<ScoredNode> search_layer(std::span<const float> query,
                                       std::span<const std::size_t> entries, std::size_t ef,
                                       std::size_t layer, std::size_t patience,
                                       std::optional<std::size_t> top_k) const;
  std::size_t greedy_search_layer(std::size_t entry, std::size_t layer,
                                  std::span<const float> query) const;
  // Query-time top-k: at most min(k, ef) nodes, ascending by graph distance.
  std::vector<ScoredNode> search(std::span<const float> query, std::size_t k, std::size_t ef) const;

  std::size_t draw_level();
  // The level for a uniform draw u in (0, 1].
  static std::size_t level_for(double u, double level_multiplier);

  std::size_t count() const { return count_.load(std::memory_order_acquire); }
  std::size_t entry_point() const { return entry_point_.load(std::memory_order_acquire); }
  std::size_t max_layer() const { return max_layer_.load(std::memory_order_acquire); }
  std::size_t max_connections() const { return max_connections_; }
  std::size_t max_connections_0() const { return max_connections_0_; }
  std::size_t ef_construction() const { return ef_construction_; }
  std::size_t search_patience() const { return search_patience_; }
  // Every layer has a slot for each node index below this.
  std::size_t preallocated_nodes() const {
    return preallocated_nodes_.load(std::memory_order_acquire);
  }
  double level_multiplier() const { return level_multiplier_; }
  const DistanceEngine& engine() const { return engine_; }
  std::size_t dimension() const { return engine_.dimension; }
  std::size_t layer_count() const;
  // A copy of node's list on a layer (empty without a slot).
  std::vector<std::size_t> neighbors(std::size_t node, std::size_t layer) const;
  // Rows in use, and a copy of them back to back.
  std::size_t stored_rows() const;
  std::vector<float> copy_vectors() const;
  // The row of node under the vectors read lock.
  std::vector<float> copy_row(std::size_t node) const;
  // Calls fn with the row matrix (nullptr when there is none) under the vectors read lock.
  template <class Fn>
  decltype(auto) with_vectors(Fn&& fn) const {
    std::shared_lock lock(vectors_lock_);
    return fn(vectors_ ? &*vectors_ : static_cast<const ContiguousVectors*>(nullptr));
  }
  void set_rng_state_for_testing(std::uint64_t state) { rng_state_.store(state); }

 private:
  struct Slot {
    mutable std::shared_mutex lock;
    std::vector<std::size_t> list;
  };
  using Layer = std::deque<Slot>;

  float distance_rows(const ContiguousVectors& v, std::size_t a, std::size_t b) const {
    return engine_.distance_unchecked(v.row_data(a), v.row_data(b));
  }
  void grow_layers(std::size_t node, std::size_t level);
  // Makes `node` the entry point when its level is above the top layer.
  void raise_entry(std::size_t node, std::size_t level);
  std::vector<std::size_t> select_neighbors(const std::vector<ScoredNode>& candidates,
                                            std::size_t limit) const;
  void add_back_link(const ContiguousVectors& v, Slot& slot, std::size_t owner, std::size_t node,
                     std::size_t limit) const;

  mutable WriterFirstSharedMutex layers_lock_;
  std::vector<Layer> layers_;
  mutable WriterFirstSharedMutex vectors_lock_;
  std::optional<ContiguousVectors> vectors_;
  std::atomic<std::size_t> entry_point_{kNoNode};
  std::atomic<std::size_t> max_layer_{0};
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> rng_state_{0x5deece66d1a4b5b5};
  std::size_t max_connections_;
  std::size_t max_connections_0_;
  std::size_t ef_construction_;
  double level_multiplier_;
  std::size_t search_patience_;
  std::atomic<std::size_t> preallocated_nodes_{0};
  DistanceEngine engine_;
  float alpha_;
};

}  // namespace helvodb
