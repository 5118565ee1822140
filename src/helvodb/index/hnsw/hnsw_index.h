#pragma once
// The vector index of one collection: the graph, the mapping between point ids and node indices,
// the metric and the dimension. Inserts and searches run concurrently; both hold the index lock
// in read mode.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/core/background_free.h"
#include "helvodb/core/error.h"
#include "helvodb/core/options.h"
#include "helvodb/index/hnsw/native_hnsw.h"
#include "helvodb/storage/bitmap.h"

namespace helvodb {

class RaBitQBackend;
class RaBitQIndex;

struct HnswParams {
  std::size_t max_connections = 24;
  std::size_t ef_construction = 300;
  std::size_t max_elements = 100000;
  float alpha = 1.2f;
  StorageMode storage_mode = StorageMode::Full;

  // The automatic values for a dimension: 24/300 up to 256 dimensions, 32/400 above.
  static HnswParams automatic(std::size_t dimension);
  // What a new index may be made with: M of at least 2 (M 1 has no level distribution, M 0 no
  // neighbours), an ef_construction of at least 1 and a finite alpha of at least 1.0.
  HelvoResult<void> validate() const;
  // The alpha check alone, which every index (also one of a stored collection) passes.
  HelvoResult<void> validate_alpha() const;
};

// Point id to node index and back. Never hands out an index twice: re-registering a known id
// gives it a fresh index, and the node under the old one is left unreachable.
class IdMappings {
 public:
  struct Registration {
    std::optional<std::size_t> previous;
    std::size_t index;
  };
  explicit IdMappings(std::size_t capacity);
  std::vector<Registration> register_batch(std::span<const std::uint64_t> ids);
  void assign(std::uint64_t id, std::size_t index);
  // Points id at `to`, dropping the reverse entry of `from` if it still names id.
  void move(std::uint64_t id, std::size_t from, std::size_t to);
  std::optional<std::size_t> get_index(std::uint64_t id) const;
  std::optional<std::uint64_t> get_id(std::size_t index) const;
  // The index the id named, when it was known.
  std::optional<std::size_t> remove(std::uint64_t id);
  // remove for each of `ids` in order; answers the indexes the known ones named. Both maps are
  // built again from the entries they keep when the batch takes most of them.
  std::vector<std::size_t> remove_batch(std::span<const std::uint64_t> ids);
  // remove_batch in two steps, so that its work can be done before the removal may take effect:
  // prepare_removal only reads (beside readers and writers: it holds the maps' lock shared) and
  // builds the maps to keep when the batch takes most of the entries; install_removal, given the
  // same ids, changes the maps under their lock and answers what remove_batch would answer then.
  // When the maps changed in between, install_removal drops what was built and removes the ids
  // one by one from the maps as they are. A removal never installed changes nothing.
  struct Removal {
    std::uint64_t changes = 0;  // the maps' change count that the preparation read
    bool rebuilt = false;       // the kept maps and the indexes below were built
    std::vector<std::size_t> indexes;
    std::unordered_map<std::uint64_t, std::size_t> kept_ids;
    std::unordered_map<std::size_t, std::uint64_t> kept_indexes;
  };
  Removal prepare_removal(std::span<const std::uint64_t> ids) const;
  std::vector<std::size_t> install_removal(std::span<const std::uint64_t> ids, Removal removal);
  std::size_t len() const;
  std::size_t next_index() const { return next_index_.load(); }

  using Map = std::unordered_map<std::uint64_t, std::uint64_t>;
  struct Snapshot {
    Map id_to_idx;
    Map idx_to_id;
    std::uint64_t next_index = 0;
  };
  // Both maps and the next index, copied under one lock so they agree.
  Snapshot snapshot() const;
  void replace(Snapshot snapshot);
  // New index of every node below new_index.size(); the reverse map becomes the exact inverse.
  void renumber(std::span<const std::size_t> new_index);

 private:
  // The reverse map's entries also by index, for the lookup every search answer makes: one load
  // instead of a hash probe into scattered nodes. The map stays the saved form (its bytes follow
  // its own order); the mirror is rebuilt from it after a replace or a renumbering.
  void mirror(std::size_t index, std::uint64_t id);
  void unmirror(std::size_t index);
  void mirror_all();

  mutable std::shared_mutex lock_;
  std::unordered_map<std::uint64_t, std::size_t> id_to_idx_;
  std::unordered_map<std::size_t, std::uint64_t> idx_to_id_;
  std::vector<std::uint64_t> ids_by_index_;
  std::vector<bool> has_id_;  // beside ids_by_index_: whether the index names an id
  std::atomic<std::size_t> next_index_{0};
  std::uint64_t changes_ = 0;  // under lock_: counts the changes to the maps
  BackgroundFree freed_maps_;  // the maps a batch removal built again
};

// The index's metadata record, "native_meta.bin".
struct NativeMeta {
  std::uint64_t dimension = 0;
  DistanceMetric metric = DistanceMetric::Cosine;
  bool keeps_vectors = false;
  std::uint8_t storage_mode = 0;  // 4 for the RaBitQ backend, otherwise 0 when written
  std::uint64_t generation = 0;
  bool operator==(const NativeMeta&) const = default;
};

std::string encode_native_meta(const NativeMeta& meta);
// The newest of the three stored forms that decodes; not-found when the file is missing.
IoResult<NativeMeta> read_native_meta(const std::filesystem::path& dir);
// The meta's generation + 1 (saturating), 1 without a meta file.
IoResult<std::uint64_t> next_native_generation(const std::filesystem::path& dir);
IoResult<void> write_native_generation(const std::filesystem::path& dir, std::uint64_t generation);
// Equal sizes, every id's index below `rows` and mapped back to that id.
IoResult<void> verify_id_mapping_bijection(const IdMappings::Map& id_to_idx,
                                           const IdMappings::Map& idx_to_id, std::uint64_t rows);

struct ScoredPoint {
  std::uint64_t id;
  float score;
};

// One row of a batch insert: the point id and its vector (borrowed for the call).
struct BatchEntry {
  std::uint64_t id;
  std::span<const float> vector;
};

// A vector index as the collection layer sees it.
class VectorIndex {
 public:
  virtual ~VectorIndex() = default;
  // The k nearest at Balanced quality. Never fails: a failure (a query of the wrong length) is
  // logged as an error and answers no neighbours.
  virtual std::vector<ScoredPoint> search(std::span<const float> query, std::size_t k) const = 0;
};

class HnswIndex : public VectorIndex {
 public:
  static HelvoResult<std::unique_ptr<HnswIndex>> create(std::size_t dimension,
                                                        DistanceMetric metric,
                                                        const HnswParams& params,
                                                        bool keeps_vectors);
  ~HnswIndex() override;

  // Stores the vector under id; a known id moves to the new node.
  HelvoResult<void> insert(std::uint64_t id, std::span<const float> vector);
  // Best first; the caller has checked the query's dimension.
  std::vector<ScoredPoint> search_with_ef(std::span<const float> query, std::size_t k,
                                          std::size_t ef) const;
  HelvoResult<std::vector<ScoredPoint>> search_with_quality(std::span<const float> query,
                                                            std::size_t k,
                                                            const SearchQuality& quality) const;
  // Exact search over the stored rows, ordered by the metric's orientation.
  std::vector<ScoredPoint> brute_force_search(std::span<const float> query, std::size_t k) const;
  // Forgets the id; its node stays in the graph as a way through, never as an answer.
  bool remove(std::uint64_t id);
  // remove for each of `ids`; answers how many were known.
  std::size_t remove_batch(std::span<const std::uint64_t> ids);
  // remove_batch in two steps, as IdMappings::prepare_removal and install_removal: the first
  // only reads, the second (with the same ids) takes effect.
  IdMappings::Removal prepare_removal(std::span<const std::uint64_t> ids) const {
    return mappings_.prepare_removal(ids);
  }
  std::size_t install_removal(std::span<const std::uint64_t> ids, IdMappings::Removal removal);
  // Encodes every stored row with the quantiser and installs both, ending the sampling of a
  // RaBitQ index. False when the index is not in the RaBitQ storage mode; an encoding error
  // leaves the index as it was.
  HelvoResult<bool> install_rabitq_quantizer(std::shared_ptr<const RaBitQIndex> quantizer);
  // The RaBitQ state, or null outside the RaBitQ storage mode.
  const RaBitQBackend* rabitq_backend() const { return rabitq_.get(); }

  // Saves the graph files and the sidecars under the next generation. The generation file is
  // written first and both graph files are durable before the mappings and the meta file.
  IoResult<void> save(const std::filesystem::path& dir) const;
  // Reads what save wrote; any error means the caller rebuilds from its vector storage. The row
  // store of this load may take max(alloc_ceiling, its file's payload) bytes.
  static IoResult<std::unique_ptr<HnswIndex>> load(const std::filesystem::path& dir,
                                                   StorageMode caller_mode,
                                                   std::uint64_t alloc_ceiling);
  static IoResult<std::unique_ptr<HnswIndex>> load(const std::filesystem::path& dir,
                                                   StorageMode caller_mode) {
    return load(dir, caller_mode, alloc_byte_limit());
  }
  static IoResult<void> save_sidecars(const std::filesystem::path& dir,
                                      const IdMappings::Snapshot& mappings, NativeMeta meta,
                                      std::uint64_t generation);
  static IoResult<IdMappings::Snapshot> load_sidecars(const std::filesystem::path& dir,
                                                      std::uint64_t dimension,
                                                      std::uint64_t meta_generation,
                                                      std::uint64_t rows);
  // Renumbers the nodes in breadth-first order of layer 0 from the entry point (1,000 nodes or
  // more), holding the index exclusively.
  HelvoResult<void> reorder_for_locality();
  // Registers the ids, inserts the rows (one by one under 100, else side by side on the index's
  // workers) and points every id at its node. Answers the batch length, or 0 when nothing was
  // inserted: a row of the wrong length refuses the whole batch before anything is registered; a
  // failed insert restores every id's earlier mapping. Failures are logged, never returned.
  std::size_t insert_batch_parallel(std::span<const BatchEntry> batch);

  std::vector<ScoredPoint> search(std::span<const float> query, std::size_t k) const override;
  // Exact when the index holds rows, else the graph at Accurate width.
  HelvoResult<std::vector<ScoredPoint>> search_perfect(std::span<const float> query,
                                                       std::size_t k) const;
  // c candidates from the graph at width ef, rescored exactly, best k.
  HelvoResult<std::vector<ScoredPoint>> search_reranked(std::span<const float> query, std::size_t k,
                                                        std::size_t candidates,
                                                        std::size_t ef) const;
  HelvoResult<std::vector<ScoredPoint>> search_with_rerank(std::span<const float> query,
                                                           std::size_t k, std::size_t candidates,
                                                           const SearchQuality& quality) const;
  // Exact scores of the candidates' stored rows, best first, at most k.
  std::vector<ScoredPoint> rerank_exact(std::span<const float> query,
                                        std::span<const ScoredPoint> candidates,
                                        std::size_t k) const;
  // One answer per query, in order; every query's length is checked before any search.
  HelvoResult<std::vector<std::vector<ScoredPoint>>> search_batch(
      std::span<const std::span<const float>> queries, std::size_t k,
      const SearchQuality& quality) const;
  // The k best among the points the bitmap admits (ids of 2^32 and above are always admitted),
  // with one wider retry when too few survive.
  HelvoResult<std::vector<ScoredPoint>> search_with_filter(std::span<const float> query,
                                                           std::size_t k,
                                                           const SearchQuality& quality,
                                                           const Bitmap& allowed) const;
  // `fetch` graph candidates at width max(ef, fetch), in graph order, those the bitmap refuses
  // dropped.
  std::vector<ScoredPoint> filtered_candidates(std::span<const float> query, std::size_t fetch,
                                               std::size_t ef, const Bitmap& allowed) const;
  // Exact scores of the candidate ids' rows, plus every row whose id does not fit in 32 bits,
  // best first, at most k.
  std::vector<ScoredPoint> score_candidates_exact(const Bitmap& candidates,
                                                  std::span<const float> query,
                                                  std::size_t k) const;
  // How many candidates a fixed-quality search reranks, or nothing when it does not.
  std::optional<std::size_t> rerank_candidate_count(const SearchQuality& quality, std::size_t k,
                                                    std::size_t ef) const;
  std::size_t stored_vector_count() const;

  std::size_t len() const { return mappings_.len(); }
  bool contains(std::uint64_t id) const { return mappings_.get_index(id).has_value(); }
  // The row the graph holds for `id`: nothing for an unknown id, an index that keeps no vectors
  // or a node without a row.
  std::optional<std::vector<float>> stored_vector(std::uint64_t id) const;
  bool keeps_vectors() const { return keeps_vectors_; }
  IdMappings::Snapshot mappings_snapshot() const { return mappings_.snapshot(); }
  std::size_t dimension() const { return dimension_; }
  DistanceMetric metric() const { return metric_; }
  const NativeHnsw& graph() const { return *graph_; }

  // Score of a graph distance for the metric: similarities for Cosine, DotProduct and Jaccard,
  // distances for Euclidean and Hamming.
  static float score_of(DistanceMetric metric, float distance);

 private:
  HnswIndex(std::size_t dimension, DistanceMetric metric, std::unique_ptr<NativeHnsw> graph,
            std::size_t capacity, bool keeps_vectors);
  HelvoResult<void> check_dimension(std::span<const float> vector) const;
  // A batch's rows into a RaBitQ index, in order; stops at the first error.
  HelvoResult<std::vector<std::size_t>> insert_rabitq_rows(
      std::span<const std::span<const float>> rows);
  // The backend's hits and their scores; the caller holds the index lock.
  std::vector<ScoredNode> backend_search(std::span<const float> query, std::size_t k,
                                         std::size_t ef) const;
  float backend_score(float value) const { return score_of(metric_, value); }
  // Whether small collections are searched exactly.
  bool searches_exactly(std::size_t n) const;
  // Nodes no id names any more (deleted, or replaced by a newer node of their id).
  void mark_dead(std::size_t node);
  void mark_live(std::size_t node);
  // Every stored row without an id is dead, every other live (after a load or a renumbering).
  void rebuild_dead_nodes();

  mutable std::shared_mutex index_lock_;
  std::unique_ptr<NativeHnsw> graph_;
  std::unique_ptr<RaBitQBackend> rabitq_;  // RaBitQ storage mode only
  IdMappings mappings_;
  // The graph's nodes that searches pass through but never answer, one bit each. Searches hold
  // the read side for their whole walk; marking takes the write side briefly.
  mutable std::shared_mutex dead_lock_;
  std::vector<std::uint64_t> dead_;
  std::size_t dimension_;
  DistanceMetric metric_;
  bool keeps_vectors_;
};

// The candidate-list width for a quality and a collection of n points.
std::size_t search_ef_for_quality(const SearchQuality& quality, std::size_t k, std::size_t n);

// The widths of an Adaptive or AutoTune search: the first search, and the second one its spread
// test may ask for (none when second <= first). Nothing for the fixed qualities.
struct AdaptiveWidths {
  std::size_t first;
  std::size_t second;
};
std::optional<AdaptiveWidths> adaptive_widths(const SearchQuality& quality, std::size_t k,
                                              std::size_t n, std::size_t dimension);
// Whether a first answer is kept: fewer than two hits, or first and last scores within twice
// the smaller of them.
bool spread_accepts(std::span<const ScoredPoint> hits);

// Sorts best first under the total order of f32 (NaN above +inf), stably, and keeps k.
void sort_by_orientation(std::vector<ScoredPoint>& hits, DistanceMetric metric, std::size_t k);

}  // namespace helvodb
