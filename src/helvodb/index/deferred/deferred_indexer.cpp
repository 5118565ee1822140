/*
 * Keeps new vectors in a buffer until there are enough to insert into the HNSW index in one batch,
 * and meanwhile makes them searchable by scoring the buffer and merging its hits with the index's.
 * index_batch_deferred drives the cycle: append, copy the buffer once the threshold is reached,
 * link the copy, then drop what was linked. AsyncIndexBuilder is a simpler queue that reaches the
 * index only through flush_sync.
 */
#include "helvodb/index/deferred/deferred_indexer.h"

#include <limits>
#include <string>
#include <unordered_map>

#include "helvodb/core/log.h"

namespace helvodb {

std::size_t DeferredIndexer::append(std::span<const BatchEntry> batch) {
  buffer_->start_buffering();
  PendingVectorBuffer& b = *buffer_;
  if (!batch.empty()) {
    // The vectors are copied before the lock is taken, so searches and other writers wait only for
    // the erase and the moves.
    std::vector<PendingEntry> owned;
    owned.reserve(batch.size());
    std::unordered_set<std::uint64_t> ids;
    for (const BatchEntry& e : batch) {
      owned.push_back({e.id, {e.vector.begin(), e.vector.end()}});
      ids.insert(e.id);
    }
    std::unique_lock lock(b.lock_);
    // An id already buffered gives way to its newer vector.
    std::erase_if(b.entries_, [&ids](const PendingEntry& e) { return ids.contains(e.id); });
    for (PendingEntry& e : owned) b.entries_.push_back(std::move(e));
    // Repeated under the lock because a drop_linked that ran since the first call may have set the
    // state to idle.
    b.start_buffering();
  }
  return b.len();
}

void DeferredIndexer::drop_linked(std::span<const PendingEntry> linked, BufferState after) {
  std::unordered_map<std::uint64_t, const std::vector<float>*> copied;
  for (const PendingEntry& e : linked) copied[e.id] = &e.vector;
  {
    std::unique_lock lock(buffer_->lock_);
    std::erase_if(buffer_->entries_, [&copied](const PendingEntry& e) {
      const auto it = copied.find(e.id);
      // The vector must match as well as the id. If id 7 was copied as {1, 0} and appended again
      // as {0, 1} during the merge, the new entry stays for the next merge and the state remains
      // buffering.
      return it != copied.end() && *it->second == e.vector;
    });
    buffer_->set_state(buffer_->entries_.empty() ? after : BufferState::buffering);
  }
  // Taken only after the buffer's lock is released, so this function does not hold the two
  // together.
  std::unique_lock lock(excluded_lock_);
  excluded_.clear();
}

std::vector<PendingEntry> DeferredIndexer::take_all() {
  // The guard must live to the end of the function: copy and drop form one step towards other
  // holders of the merge lock. Entries appended in between stay buffered, as only copied ones are
  // dropped.
  auto merging = lock_merges();
  std::vector<PendingEntry> out = buffer_->entries();
  drop_linked(out, BufferState::idle);
  return out;
}

void DeferredIndexer::remove_point(std::uint64_t id) {
  const std::uint64_t one[] = {id};
  remove_points(one);
}

void DeferredIndexer::remove_points(std::span<const std::uint64_t> ids) {
  buffer_->remove(ids);
  std::unique_lock lock(excluded_lock_);
  excluded_.insert(ids.begin(), ids.end());
}

std::size_t DeferredIndexer::excluded_count() const {
  std::shared_lock lock(excluded_lock_);
  return excluded_.size();
}

std::vector<ScoredPoint> DeferredIndexer::search(std::span<const float> query, std::size_t k,
                                                 DistanceMetric metric) const {
  std::vector<ScoredPoint> hits;
  {
    std::shared_lock lock(excluded_lock_);
    // Asks for as many extra hits as there are excluded ids, so filtering cannot use up the k
    // wanted: with k 10 and 3 excluded, 13 are requested and at least 10 of them survive. The
    // shared lock spans both steps so that the set counted is the set filtered.
    std::size_t limit = k;
    if (__builtin_add_overflow(k, excluded_.size(), &limit)) {
      limit = std::numeric_limits<std::size_t>::max();
    }
    hits = buffer_->search(query, limit, metric);
    if (!excluded_.empty()) {
      std::erase_if(hits, [this](const ScoredPoint& h) { return excluded_.contains(h.id); });
    }
  }
  sort_best_first(hits, metric, k);
  return hits;
}

std::size_t index_batch_deferred(DeferredIndexer& indexer, HnswIndex& index,
                                 std::span<const BatchEntry> batch, const StoredVectorCheck& stored,
                                 std::vector<PendingEntry>* linked) {
  // Below the threshold the batch is only buffered. The result is the size of the batch in either
  // case, not the number of vectors linked.
  if (indexer.append(batch) < indexer.merge_threshold()) return batch.size();
  std::vector<PendingEntry> entries = indexer.buffer()->entries();
  std::vector<BatchEntry> kept;
  kept.reserve(entries.size());
  for (const PendingEntry& e : entries) {
    // A point may have left the store since it was buffered; linking it would bring it back into
    // the index.
    if (stored(e.id)) kept.push_back({e.id, e.vector});
  }
  if (!kept.empty()) {
    const std::size_t inserted = index.insert_batch_parallel(kept);
    if (inserted < kept.size()) {
      log_warn("deferred merge: inserted " + std::to_string(inserted) + "/" +
               std::to_string(kept.size()) + " vectors");
    }
  }
  // With `linked` the entries stay buffered and the caller must pass them to drop_linked.
  // Otherwise they are dropped only now, after the insert, so they remain searchable throughout.
  if (linked != nullptr) {
    *linked = std::move(entries);
  } else {
    indexer.drop_linked(entries, BufferState::buffering);
  }
  return batch.size();
}

namespace {

// A buffered point is the newer copy: its hit replaces the index's hit of the same id.
std::vector<ScoredPoint> merge_buffered_hits(std::vector<ScoredPoint> index_hits,
                                             const std::vector<ScoredPoint>& buffered,
                                             std::size_t k, DistanceMetric metric) {
  // Returned as they came, neither sorted nor cut to k, so the index hits must arrive in final
  // order.
  if (buffered.empty()) return index_hits;
  std::unordered_set<std::uint64_t> ids;
  for (const ScoredPoint& h : buffered) ids.insert(h.id);
  std::erase_if(index_hits, [&ids](const ScoredPoint& h) { return ids.contains(h.id); });
  index_hits.insert(index_hits.end(), buffered.begin(), buffered.end());
  sort_best_first(index_hits, metric, k);
  return index_hits;
}

}  // namespace

std::vector<ScoredPoint> merge_deferred_results(std::vector<ScoredPoint> index_hits,
                                                const DeferredIndexer& indexer,
                                                std::span<const float> query, std::size_t k,
                                                DistanceMetric metric) {
  return merge_buffered_hits(std::move(index_hits), indexer.search(query, k, metric), k, metric);
}

std::vector<ScoredPoint> merge_pending_hits(std::vector<ScoredPoint> results,
                                            const PendingVectorBuffer& buffer,
                                            std::span<const float> query, std::size_t k,
                                            DistanceMetric metric, const Bitmap* allowed) {
  return merge_buffered_hits(std::move(results), buffer.search(query, k, metric, allowed), k,
                             metric);
}

void AsyncIndexBuilder::push(std::uint64_t id, std::vector<float> vector) {
  std::unique_lock lock(lock_);
  // Unlike DeferredIndexer::append, this does not replace an earlier entry of the same id.
  pending_.push_back({id, std::move(vector)});
}

std::size_t AsyncIndexBuilder::pending() const {
  std::shared_lock lock(lock_);
  return pending_.size();
}

std::size_t AsyncIndexBuilder::flush_sync(HnswIndex& index) {
  // A second caller gets 0 at once instead of waiting; an empty queue also gives 0. Each return
  // after this point must clear the flag, or later flushes would do nothing.
  if (busy_->exchange(true)) return 0;
  std::vector<PendingEntry> taken;
  {
    std::unique_lock lock(lock_);
    // Swapping keeps the lock short, so pushes go on during the insert and wait for the next
    // flush.
    taken.swap(pending_);
  }
  if (taken.empty()) {
    busy_->store(false);
    return 0;
  }
  std::vector<BatchEntry> batch;
  batch.reserve(taken.size());
  for (const PendingEntry& e : taken) batch.push_back({e.id, e.vector});
  const std::size_t inserted = index.insert_batch_parallel(batch);
  busy_->store(false);
  log_debug("AsyncIndexBuilder::flush_sync: indexed " + std::to_string(inserted) + "/" +
            std::to_string(taken.size()) + " vectors");
  return inserted;
}

}  // namespace helvodb
