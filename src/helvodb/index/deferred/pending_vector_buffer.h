#pragma once
// Vectors a collection has accepted but not yet linked into its graph, in arrival order, with
// the state its owner sets (idle, buffering, draining). Searches scan them exactly; a delete
// removes every entry of its id.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "helvodb/core/options.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb/storage/bitmap.h"

namespace helvodb {

enum class BufferState : std::uint8_t { idle = 0, buffering = 1, draining = 2 };

struct PendingEntry {
  std::uint64_t id = 0;
  std::vector<float> vector;
};

// Higher scores are better for Cosine, DotProduct and Jaccard.
bool higher_score_is_better(DistanceMetric metric);
// Stable sort, best first under the total order of f32, then cut to k.
void sort_best_first(std::vector<ScoredPoint>& hits, DistanceMetric metric, std::size_t k);

class PendingVectorBuffer {
 public:
  // At most k (id, score) pairs, best first; nothing unless buffering or draining.
  std::vector<ScoredPoint> search(std::span<const float> query, std::size_t k,
                                  DistanceMetric metric) const;
  // The same over the entries whose ids `allowed` holds (ids of 2^32 and above never are).
  std::vector<ScoredPoint> search(std::span<const float> query, std::size_t k,
                                  DistanceMetric metric, const Bitmap* allowed) const;
  // Appends entries in order and starts buffering.
  void append(std::vector<PendingEntry> entries);
  // Copies of the entries, in arrival order, the buffer left as it is: a linker inserts them
  // into the graph first and only then drops them with `remove`, so that a search meanwhile
  // finds each point in one place or the other.
  std::vector<PendingEntry> entries() const;
  // Removes every entry of `id` (of any of `ids`), keeping the order of the rest: one pass over
  // the entries for the whole batch.
  void remove(std::uint64_t id);
  void remove(std::span<const std::uint64_t> ids);
  // Every entry, in arrival order, for a flush: the state reads draining until the buffer is
  // empty, then idle.
  std::vector<PendingEntry> take_all();

  BufferState state() const { return static_cast<BufferState>(state_.load()); }
  void set_state(BufferState s) { state_.store(static_cast<std::uint8_t>(s)); }
  // Idle to buffering, left alone in any other state.
  void start_buffering() {
    std::uint8_t idle = 0;
    state_.compare_exchange_strong(idle, 1);
  }
  std::size_t len() const;

 private:
  friend class DeferredIndexer;
  mutable std::shared_mutex lock_;
  std::vector<PendingEntry> entries_;
  std::atomic<std::uint8_t> state_{0};
};

}  // namespace helvodb
