#pragma once
// Deferred indexing: upserted vectors wait in a buffer until it holds `merge_threshold` entries
// and are then linked into the graph in one parallel batch; searches meanwhile scan the buffer
// exactly and merge its hits with the graph's. A deleted point leaves the buffer and joins the
// excluded ids, which the buffer search filters on until the buffer is next taken.
//
// AsyncIndexBuilder keeps a pending list that flush_sync drains into the graph; concurrent
// flushes do not wait for each other: a second one answers 0.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "helvodb/index/deferred/pending_vector_buffer.h"
#include "helvodb/index/hnsw/hnsw_index.h"

namespace helvodb {

struct DeferredIndexerConfig {
  bool enabled = false;
  std::uint64_t merge_threshold = 10000;
  std::uint64_t max_buffer_age_ms = 5000;
};

class DeferredIndexer {
 public:
  explicit DeferredIndexer(const DeferredIndexerConfig& config)
      : enabled_(config.enabled),
        merge_threshold_(config.merge_threshold),
        max_buffer_age_ms_(config.max_buffer_age_ms),
        buffer_(std::make_shared<PendingVectorBuffer>()) {}

  // Appends a batch (owned copies), replacing buffered entries of the same ids; answers the
  // buffer's length afterwards.
  std::size_t append(std::span<const BatchEntry> batch);
  // One merge at a time: held from a merge's copy of the buffer until its drop_linked.
  std::unique_lock<std::mutex> lock_merges() { return std::unique_lock(drain_mutex_); }
  // Drops the entries a merge copied from the buffer once they are in the graph (an entry
  // since replaced by a newer vector of its id stays) and forgets the excluded ids; the
  // indexer then reads `after`, or buffering while entries are left. A merge copies rather
  // than takes, so that a search meanwhile finds each point in the buffer or in the graph.
  void drop_linked(std::span<const PendingEntry> linked, BufferState after);
  // Every entry, dropped, the indexer left idle.
  std::vector<PendingEntry> take_all();
  // At most k buffered hits, excluded ids dropped, best first.
  std::vector<ScoredPoint> search(std::span<const float> query, std::size_t k,
                                  DistanceMetric metric) const;
  // The delete path: the points' buffered entries go and their ids are excluded.
  void remove_point(std::uint64_t id);
  void remove_points(std::span<const std::uint64_t> ids);

  bool enabled() const { return enabled_; }
  std::uint64_t merge_threshold() const { return merge_threshold_; }
  std::uint64_t max_buffer_age_ms() const { return max_buffer_age_ms_; }
  const std::shared_ptr<PendingVectorBuffer>& buffer() const { return buffer_; }
  std::size_t excluded_count() const;

 private:
  bool enabled_;
  std::uint64_t merge_threshold_;
  std::uint64_t max_buffer_age_ms_;
  mutable std::shared_mutex excluded_lock_;
  std::unordered_set<std::uint64_t> excluded_;
  std::shared_ptr<PendingVectorBuffer> buffer_;
  std::mutex drain_mutex_;
};

// Whether a point still has a readable vector in the collection's storage.
using StoredVectorCheck = std::function<bool(std::uint64_t id)>;

// The buffering branch of a collection's index_batch: buffers the batch and merges when the
// buffer reaches the threshold. Answers the batch length. With `linked`, a merge leaves its
// entries buffered and hands them there for the caller to drop_linked (the caller holds
// lock_merges() until then); without, the merge drops them itself.
std::size_t index_batch_deferred(DeferredIndexer& indexer, HnswIndex& index,
                                 std::span<const BatchEntry> batch, const StoredVectorCheck& stored,
                                 std::vector<PendingEntry>* linked = nullptr);
// Index hits with the buffer's hits merged in (a buffered point replaces its indexed self).
std::vector<ScoredPoint> merge_deferred_results(std::vector<ScoredPoint> index_hits,
                                                const DeferredIndexer& indexer,
                                                std::span<const float> query, std::size_t k,
                                                DistanceMetric metric);
// The same merge with a collection's pending buffer (nothing to merge unless it is buffering or
// draining); with `allowed`, only the buffered points it holds take part, as in a search walked
// inside those ids.
std::vector<ScoredPoint> merge_pending_hits(std::vector<ScoredPoint> results,
                                            const PendingVectorBuffer& buffer,
                                            std::span<const float> query, std::size_t k,
                                            DistanceMetric metric, const Bitmap* allowed = nullptr);

struct AsyncIndexBuilderConfig {
  std::uint64_t merge_threshold = 1000;
  std::uint64_t segment_count = 4;
};

class AsyncIndexBuilder {
 public:
  explicit AsyncIndexBuilder(const AsyncIndexBuilderConfig& config) : config_(config) {}

  void push(std::uint64_t id, std::vector<float> vector);
  std::size_t pending() const;
  // Drains the pending list into the index; 0 when empty or when another flush runs.
  std::size_t flush_sync(HnswIndex& index);
  const AsyncIndexBuilderConfig& config() const { return config_; }

 private:
  AsyncIndexBuilderConfig config_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::shared_mutex lock_;
  std::vector<PendingEntry> pending_;
};

}  // namespace helvodb
