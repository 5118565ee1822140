#pragma once
// The vector index of one collection: the graph, the mapping between point ids and node indices,
// the metric and the dimension. Inserts and searches run concurrently; both hold the index lock
// in read mode.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/options.h"
#include "helvodb/index/hnsw/native_hnsw.h"

namespace helvodb {

struct HnswParams {
  std::size_t max_connections = 24;
  std::size_t ef_construction = 300;
  std::size_t max_elements = 100000;
  float alpha = 1.2f;
  StorageMode storage_mode = StorageMode::Full;

  // The automatic values for a dimension: 24/300 up to 256 dimensions, 32/400 above.
  static HnswParams automatic(std::size_t dimension);
  // Accepts a finite alpha of at least 1.0.
  HelvoResult<void> validate() const;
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
  bool remove(std::uint64_t id);
  std::size_t len() const;
  std::size_t next_index() const { return next_index_.load(); }

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::uint64_t, std::size_t> id_to_idx_;
  std::unordered_map<std::size_t, std::uint64_t> idx_to_id_;
  std::atomic<std::size_t> next_index_{0};
};

struct ScoredPoint {
  std::uint64_t id;
  float score;
};

class HnswIndex {
 public:
  static HelvoResult<std::unique_ptr<HnswIndex>> create(std::size_t dimension,
                                                        DistanceMetric metric,
                                                        const HnswParams& params,
                                                        bool keeps_vectors);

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
  bool remove(std::uint64_t id) { return mappings_.remove(id); }

  std::size_t len() const { return mappings_.len(); }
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

  mutable std::shared_mutex index_lock_;
  std::unique_ptr<NativeHnsw> graph_;
  IdMappings mappings_;
  std::size_t dimension_;
  DistanceMetric metric_;
  bool keeps_vectors_;
};

// The candidate-list width for a quality and a collection of n points (fixed qualities only).
std::optional<std::size_t> search_ef_for_quality(const SearchQuality& quality, std::size_t k,
                                                 std::size_t n);

}  // namespace helvodb
