/*
 * Holds entries that wait to be linked into the graph, scores them exactly for searches and hands
 * them out for a flush. A shared mutex guards the entries, while the state is an atomic that
 * search reads before locking, so append and take_all change the state in an order that keeps
 * waiting entries visible. An id may occur more than once, since append does not look for an older
 * entry.
 */
#include "helvodb/index/deferred/pending_vector_buffer.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <unordered_set>

#include "helvodb/index/simd/distance.h"
#include "helvodb/index/total_order.h"

namespace helvodb {
bool higher_score_is_better(DistanceMetric metric) {
  return metric == DistanceMetric::Cosine || metric == DistanceMetric::DotProduct ||
         metric == DistanceMetric::Jaccard;
}

void sort_best_first(std::vector<ScoredPoint>& hits, DistanceMetric metric, std::size_t k) {
  const bool higher = higher_score_is_better(metric);
  // Total order keys give NaN a fixed place, where comparing raw floats would break the ordering
  // std::stable_sort requires. Equal scores keep their arrival order.
  std::stable_sort(hits.begin(), hits.end(), [higher](const ScoredPoint& a, const ScoredPoint& b) {
    const auto ka = total_order_key(a.score), kb = total_order_key(b.score);
    return higher ? ka > kb : ka < kb;
  });
  if (hits.size() > k) hits.resize(k);
}

std::vector<ScoredPoint> PendingVectorBuffer::search(std::span<const float> query, std::size_t k,
                                                     DistanceMetric metric) const {
  return search(query, k, metric, nullptr);
}

std::vector<ScoredPoint> PendingVectorBuffer::search(std::span<const float> query, std::size_t k,
                                                     DistanceMetric metric,
                                                     const Bitmap* allowed) const {
  const BufferState s = state();
  if (s != BufferState::buffering && s != BufferState::draining) return {};
  std::vector<ScoredPoint> hits;
  {
    std::shared_lock lock(lock_);
    if (entries_.empty()) return {};
    hits.reserve(entries_.size());
    for (const PendingEntry& e : entries_) {
      // The bitmap takes 32-bit ids, so the range is tested before the cast: 2^32 + 5 would
      // otherwise be looked up as 5.
      if (allowed != nullptr &&
          (e.id > 0xFFFFFFFFULL || !allowed->contains(static_cast<std::uint32_t>(e.id)))) {
        continue;
      }
      hits.push_back({e.id, simd_distance(metric, query, e.vector)});
    }
  }
  sort_best_first(hits, metric, k);
  return hits;
}

void PendingVectorBuffer::append(std::vector<PendingEntry> entries) {
  if (entries.empty()) return;
  std::unique_lock lock(lock_);
  for (PendingEntry& e : entries) entries_.push_back(std::move(e));
  // If a take_all is waiting for this lock, the state already reads draining and stays so; the
  // entries just added then leave with that flush.
  start_buffering();
}

std::vector<PendingEntry> PendingVectorBuffer::entries() const {
  std::shared_lock lock(lock_);
  return entries_;
}

void PendingVectorBuffer::remove(std::uint64_t id) {
  const std::uint64_t one[] = {id};
  remove(one);
}

void PendingVectorBuffer::remove(std::span<const std::uint64_t> ids) {
  if (ids.empty()) return;
  std::unique_lock lock(lock_);
  if (entries_.empty()) return;
  const std::unordered_set<std::uint64_t> gone(ids.begin(), ids.end());
  std::erase_if(entries_, [&](const PendingEntry& e) { return gone.contains(e.id); });
}

std::vector<PendingEntry> PendingVectorBuffer::take_all() {
  set_state(BufferState::draining);
  std::vector<PendingEntry> out;
  std::unique_lock lock(lock_);
  out.swap(entries_);
  // Set before the lock is released: an append slipping in between the swap and this store would
  // have its entries left in an idle buffer, which searches skip.
  set_state(BufferState::idle);
  return out;
}

std::size_t PendingVectorBuffer::len() const {
  std::shared_lock lock(lock_);
  return entries_.size();
}

}  // namespace helvodb
