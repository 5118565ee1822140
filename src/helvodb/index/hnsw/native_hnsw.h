#pragma once
// The hierarchical navigable small-world graph over a row matrix. Node i is row i. Each layer
// holds a slot (a reader-writer lock over a neighbour list) for each node that rises to it:
// layer 0 one for every node, an upper layer one for each of its own nodes only (see Layer).
// Layer 0, which every search walks, keeps its lists apart in one block per node at a fixed
// stride (see Level0 below); its slots keep the writers' lock and counts. Lock order, outermost
// first: vectors, layers, one node slot; the graph never holds two slot locks at once. Inserts
// and searches run concurrently.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/index/hnsw/contiguous_vectors.h"
#include "helvodb/index/hnsw/rw_lock.h"
#include "helvodb/index/simd/distance.h"
#include "helvodb/index/small_vector.h"

namespace helvodb {

inline constexpr std::size_t kNoNode = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kMaxLevel = 15;
// Node indices fit the graph's 4-byte neighbour ids; an insert past this many rows fails.
inline constexpr std::size_t kMaxNodes = std::numeric_limits<std::uint32_t>::max();
// The error of an insert of `added` rows from node index `first` past kMaxNodes.
HelvoError too_many_nodes(std::size_t first, std::size_t added);

struct ScoredNode {
  std::size_t node;
  float distance;
};

// IEEE total order of a distance as a signed integer: the bit pattern with the low 31 bits
// inverted when the sign is set.
std::int32_t distance_order_key(float d);

// An entry of a layer search's candidate and answer heaps.
struct LayerEntry {
  std::int32_t key;  // distance_order_key(distance)
  float distance;
  std::size_t node;
};
// The answers held in `held` (the answer heap's array, reordered here): the top_k nearest when
// given, ascending by distance. Equal distances keep the order `held` has after the top_k
// selection, as a stable sort would, so a query's answers are the same on every run.
std::vector<ScoredNode> ordered_answers(std::span<LayerEntry> held,
                                        std::optional<std::size_t> top_k);

// Nodes a search walks through but never answers (their points were deleted or moved to a newer
// node): bit n % 64 of word n / 64. Nodes past its end are answered.
using NodeMask = std::span<const std::uint64_t>;
inline bool mask_has(NodeMask mask, std::size_t node) {
  const std::size_t word = node / 64;
  return word < mask.size() && ((mask[word] >> (node % 64)) & 1U) != 0;
}

// Batches below this size are inserted one by one; from it up, rows are appended at once and
// linked by the index's workers side by side.
inline constexpr std::size_t kMinParallelBatch = 100;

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
  // Inserts many rows, answering their node indices in order. Under kMinParallelBatch rows, one
  // by one (stopping at the first error; earlier rows stay). Otherwise every row is checked and
  // appended first (a failure changes nothing), levels are drawn in order, all layers are sized
  // for the batch, and the index's workers link the rows, each taking the next one in order when
  // it is done with its last. On one worker the rows are linked in order as one by one.
  HelvoResult<std::vector<std::size_t>> parallel_insert(
      std::span<const std::span<const float>> vectors);

  // Best-first search of one layer; ascending by distance, at most ef (or top_k) entries. Nodes
  // of `skip` are walked through but never answered: the search goes on until it holds ef
  // answerable nodes or the reachable ones run out.
  std::vector<ScoredNode> search_layer(std::span<const float> query,
                                       std::span<const std::size_t> entries, std::size_t ef,
                                       std::size_t layer, std::size_t patience,
                                       std::optional<std::size_t> top_k, NodeMask skip = {}) const;
  std::size_t greedy_search_layer(std::size_t entry, std::size_t layer,
                                  std::span<const float> query) const;
  // Query-time top-k: at most min(k, ef) nodes, ascending by graph distance, none of `skip`.
  std::vector<ScoredNode> search(std::span<const float> query, std::size_t k, std::size_t ef,
                                 NodeMask skip = {}) const;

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
  // Keeps layer 0's lists in their slots, as a graph whose max_connections_0 no block holds
  // does; for a graph nothing was inserted into yet.
  void keep_level0_in_slots_for_testing() {
    if (level0_.nodes == 0) level0_.on = false;
  }
  float alpha() const { return alpha_; }
  // Slots of a layer (0 past the last layer).
  std::size_t layer_size(std::size_t layer) const;
  bool has_vector_store() const;

  // Writes "{base}.vectors" (version 1: count, dimension, rows) and then "{base}.graph" (version
  // 2: parameters, entry point, max layer, count, alpha, then every slot of every layer) in
  // `dir`, each written whole through an 8 KiB buffer to a temporary beside it (with `sync`
  // fsynced) and then installed over the file (atomic_write_file's install, frame_log.h). The
  // rows and the layers are read under their own locks, never both at once.
  IoResult<void> dump_graph(const std::filesystem::path& dir, std::string_view base,
                            bool sync) const;
  // dump_graph's two files, written to the paths given.
  IoResult<void> write_graph_files(const std::filesystem::path& vectors_path,
                                   const std::filesystem::path& graph_path, bool sync) const;
  // Reads the pair back, checking every count, index and parameter before it sizes memory or is
  // trusted; the row store may take up to max(alloc_ceiling, its payload) bytes for this load
  // alone. `dimension` is the index's, which the vector file must match.
  static IoResult<std::unique_ptr<NativeHnsw>> load_graph(const std::filesystem::path& dir,
                                                          std::string_view base,
                                                          DistanceMetric metric,
                                                          std::size_t dimension,
                                                          std::uint64_t alloc_ceiling);

  // Node indices in breadth-first order over layer 0 from the entry point, then every index not
  // reached, ascending.
  std::vector<std::size_t> breadth_first_order() const;
  // Moves node order[i] to index i everywhere: rows, every layer's slots and the indices in the
  // lists, the entry point. The caller holds the graph exclusively.
  HelvoResult<void> renumber(std::span<const std::size_t> order,
                             std::span<const std::size_t> new_index);

 private:
  // Lists hold 4-byte node indices, as the graph file does: half the memory and cache lines of
  // word-sized ones. Node indices therefore stay below kMaxNodes.
  using NodeId = std::uint32_t;
  struct Slot {
    mutable SlotLock lock;
    // Lists of this layer that name the node; kept so that pruning never takes a node's last
    // way in (on layer 0 a node without one is found by no search).
    std::atomic<std::uint32_t> in_links{0};
    // The nearest neighbour the node chose when it was linked; that neighbour keeps its link
    // back, so a node of a tight cluster is not left reachable only from other clusters.
    std::atomic<std::uint32_t> first_choice{std::numeric_limits<std::uint32_t>::max()};
    // The list, held apart and only while it is not empty: most slots of the upper layers (and
    // every one of a layer 0 in blocks) stay empty, and a vector in place costs 24 bytes each.
    std::unique_ptr<std::vector<NodeId>> held;
    std::span<const NodeId> list() const {
      return held ? std::span<const NodeId>(*held) : std::span<const NodeId>();
    }
    void set_list(std::span<const NodeId> fresh) {
      if (fresh.empty()) {
        held.reset();
        return;
      }
      if (!held) held = std::make_unique<std::vector<NodeId>>();
      held->assign(fresh.begin(), fresh.end());
    }
  };
  // One layer's slots over node indices [0, size()). Layer 0 keeps one for every node. An upper
  // layer keeps them only for the nodes that rise to it (about one in M per layer up), found
  // through a map; any other node reads as the empty slot the layer keeps for them, whose list
  // no writer sets. Slots are added (and the map changed) only under the layers lock held
  // exclusively; a slot once added stays where it is.
  class Layer {
   public:
    explicit Layer(bool dense) : dense_(dense) {
      if (!dense_) absent_ = std::make_unique<Slot>();
    }
    bool dense() const { return dense_; }
    std::size_t size() const { return size_; }
    // Covers node indices below n (never shrinks).
    void resize(std::size_t n) {
      if (n <= size_) return;
      if (dense_) slots_.resize(n);
      size_ = n;
    }
    bool has(std::size_t node) const {
      return node < size_ && (dense_ || positions_.contains(static_cast<NodeId>(node)));
    }
    // Gives node (below size()) a slot of its own on a sparse layer.
    Slot& add(std::size_t node) {
      if (dense_) return slots_[node];
      auto [it, fresh] =
          positions_.try_emplace(static_cast<NodeId>(node), static_cast<NodeId>(slots_.size()));
      if (fresh) {
        slots_.emplace_back();
        nodes_.push_back(static_cast<NodeId>(node));
      }
      return slots_[it->second];
    }
    Slot& operator[](std::size_t node) {
      if (dense_) return slots_[node];
      const auto it = positions_.find(static_cast<NodeId>(node));
      return it == positions_.end() ? *absent_ : slots_[it->second];
    }
    const Slot& operator[](std::size_t node) const {
      if (dense_) return slots_[node];
      const auto it = positions_.find(static_cast<NodeId>(node));
      return it == positions_.end() ? *absent_ : slots_[it->second];
    }
    // fn(node, slot) for every node with a slot of its own, in the order they were added.
    template <class Fn>
    void for_each_slot(Fn&& fn) {
      if (dense_) {
        for (std::size_t node = 0; node < slots_.size(); ++node) fn(node, slots_[node]);
        return;
      }
      for (std::size_t i = 0; i < nodes_.size(); ++i) fn(std::size_t{nodes_[i]}, slots_[i]);
    }
    // Empties the layer to cover `n` nodes and no slot of its own on a sparse layer.
    void reset(std::size_t n) {
      slots_.clear();
      positions_.clear();
      nodes_.clear();
      size_ = 0;
      resize(n);
    }

   private:
    bool dense_;
    std::size_t size_ = 0;
    std::deque<Slot> slots_;
    // Sparse layers: node -> index into slots_, and slots_'s nodes in order.
    std::unordered_map<NodeId, NodeId> positions_;
    std::vector<NodeId> nodes_;
    std::unique_ptr<Slot> absent_;
  };
  static Layer make_layer(std::size_t l) { return Layer(l == 0); }
  // Gives every node a list of a sparse layer names, and the entry point up to its top layer,
  // a slot of its own (after a load or a renumbering, whose files and lists do not say which
  // nodes rose to a layer without links there).
  void add_named_slots(std::size_t l);
  // Gives node a slot of its own on layer l (above 0) if it has none; takes the layers lock,
  // exclusively only when the slot is added.
  void add_slot(std::size_t l, std::size_t node);
  // Layer 0's lists: node n's block is words [n * stride, (n + 1) * stride): a sequence number
  // (odd while a writer is inside), the length, then up to `capacity` ids. A hop of a search is
  // one block read, whose address follows from the node alone, so the next block can be asked
  // for before it is needed; readers take no lock and write nothing, they read again when the
  // sequence moved. Writers hold the node's layer-0 slot lock. Blocks are added (and the array
  // moved) only under the layers lock held exclusively.
  struct FreeWords {
    void operator()(std::atomic<std::uint32_t>* p) const;
  };
  struct Level0 {
    // Asked for in huge pages (advise_huge_pages): every hop of a search reads a block at random.
    std::unique_ptr<std::atomic<std::uint32_t>[], FreeWords> words;
    std::size_t nodes = 0;     // blocks allocated
    std::size_t capacity = 0;  // ids per block
    bool on = false;           // off: layer 0 keeps its lists in its slots like the others
    std::size_t stride() const { return capacity + 2; }
    std::atomic<std::uint32_t>* block(std::size_t node) const {
      return words.get() + node * stride();
    }
  };
  // Blocks hold at most this many ids each (a stride of about 2 KiB); a graph with a larger
  // max_connections_0 keeps layer 0 in its slots.
  static constexpr std::size_t kMaxBlockIds = 512;
  bool in_blocks(std::size_t layer) const { return layer == 0 && level0_.on; }
  using LinkList = SmallVector<NodeId, 64>;
  // Node's list on a layer into out. From a block without any lock (the read repeats while a
  // writer is inside); from a slot with the slot's lock held by the caller.
  void read_list(std::size_t layer, std::size_t node, LinkList& out) const;
  // The same for a caller that holds no slot lock: a slot's is taken shared for the read.
  void read_list_unlocked(std::size_t layer, std::size_t node, LinkList& out) const;
  // Replaces node's list on a layer (the slot's lock held exclusively), with no in-link counts.
  void store_list(std::size_t layer, std::size_t node, std::span<const NodeId> list);
  // Blocks for nodes below `nodes` (the layers lock held exclusively); unless `exact`, grows by
  // at least half, so that one-by-one inserts copy the blocks a bounded number of times. Nodes
  // without a block have an empty list on layer 0.
  void cover_level0(std::size_t nodes, bool exact);
  struct Loaded;
  explicit NativeHnsw(Loaded&& loaded);

  // For Cosine the rows' kept sums of squares finish one dot product, as for queries.
  float distance_rows(const ContiguousVectors& v, std::size_t a, std::size_t b) const {
    if (engine_.metric != DistanceMetric::Cosine) {
      return engine_.distance_unchecked(v.row_data(a), v.row_data(b));
    }
    const float dot =
        engine_.dot_fn(v.row_data(a), engine_.dimension, v.row_data(b), engine_.dimension);
    return 1.0f - cosine_from_parts(dot, v.squared_norm(a), v.squared_norm(b));
  }
  void grow_layers(std::size_t node, std::size_t level);
  // Links one row of a parallel batch (its row stored, its slots sized) and counts it.
  void link_batch_row(std::size_t node, std::span<const float> vector, std::size_t level);
  // Gives every node of [first, end) that no list on layer 0 names a link from the neighbour it
  // chose first (pruning beside concurrent links can take a node's last way in).
  void relink_orphans(std::size_t first, std::size_t end);
  // Counts every slot's in-links from the lists (after a load or a renumbering).
  void recount_in_links();
  // Replaces a slot's list (its lock held), moving the in-link counts of what left and came.
  void replace_list(std::size_t layer, std::size_t node, std::span<const std::size_t> fresh);
  // Makes `node` the entry point when its level is above the top layer.
  void raise_entry(std::size_t node, std::size_t level);
  std::vector<std::size_t> select_neighbors(const std::vector<ScoredNode>& candidates,
                                            std::size_t limit) const;
  // Walks candidates (ascending by distance to their common owner) and keeps each one no kept
  // node lies closer to than alpha times its distance to the owner, up to limit.
  std::vector<std::size_t> diverse_subset(const ContiguousVectors& v,
                                          const std::vector<ScoredNode>& candidates,
                                          std::size_t limit) const;
  // Adds node to owner's list on a layer; a full list is chosen again (see the definition).
  void add_back_link(const ContiguousVectors& v, std::size_t layer, std::size_t owner,
                     std::size_t node, std::size_t limit);

  mutable WriterFirstSharedMutex layers_lock_;
  std::vector<Layer> layers_;
  Level0 level0_;
  mutable WriterFirstSharedMutex vectors_lock_;
  std::optional<ContiguousVectors> vectors_;
  // Held by a batch row whose level is above the top layer while it is linked.
  std::mutex raise_lock_;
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
