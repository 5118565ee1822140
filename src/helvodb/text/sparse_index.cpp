/*
 * Keeps, for each term, the points that carry it with their weights, and finds the best k points
 * for a query by dot product. Inserts go to the active segment; once it is full, freeze_locked
 * moves its lists to the end of segments_, so that vector runs from oldest to newest and readers
 * can tell which weight is newest. The searches work on list copies returned by postings and hold
 * no index lock while scoring. sparse_search chooses between summing every posting and a walk that
 * skips hopeless points; both collect their results in a TopKHeap.
 */
#include "helvodb/text/sparse_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

namespace helvodb {
namespace {

// A key whose signed order is the IEEE 754 total order of the float.
std::int32_t total_order_key(float f) {
  // Negative floats grow in magnitude as their bits grow, so all bits but the sign are flipped for
  // them. -1.0 (0xBF800000) becomes 0xC07FFFFF and -2.0 (0xC0000000) becomes 0xBFFFFFFF, which is
  // the smaller signed integer, as wanted.
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Whether `a` comes before `b` in result order.
bool better(const SparseScoredPoint& a, const SparseScoredPoint& b) {
  // Comparing integer keys keeps this a strict ordering even when a score is NaN; comparing the
  // floats directly would break the contract of std::sort and the heap functions.
  const auto ka = total_order_key(a.score);
  const auto kb = total_order_key(b.score);
  return ka != kb ? ka > kb : a.point_id > b.point_id;
}

// The larger of `current` and |w|, ignoring NaN.
float raise_max(float current, float w) {
  // A NaN fails the comparison below, so `current` stays.
  const float a = std::fabs(w);
  return a > current ? a : current;
}

float list_max(const PostingList& list) {
  float m = 0.0f;
  for (const auto& p : list) m = raise_max(m, p.weight);
  return m;
}

// Needs a list ascending by point id. The result is the first posting whose id is not below `id`,
// so callers must check for the end and for equality; insert also uses it as the place for a new
// posting. The template serves const and mutable lists alike.
template <class List>
auto find_point(List& list, std::uint64_t id) {
  return std::lower_bound(list.begin(), list.end(), id,
                          [](const Posting& p, std::uint64_t v) { return p.point_id < v; });
}

bool holds(const PostingList& list, std::uint64_t id) {
  auto it = find_point(list, id);
  return it != list.end() && it->point_id == id;
}

// Entries without a partner in the other array are ignored, so a loop up to this count stays
// inside both.
std::size_t pair_count(const SparseVector& v) {
  return std::min(v.indices.size(), v.values.size());
}

}  // namespace

void sort_unique_postings(PostingList& list) {
  // Stability lets the caller choose which duplicate survives: if point 7 was appended with weight
  // 2.0 and then with 1.0, the 2.0 stays first in its run and is kept.
  std::stable_sort(list.begin(), list.end(),
                   [](const Posting& a, const Posting& b) { return a.point_id < b.point_id; });
  list.erase(
      std::unique(list.begin(), list.end(),
                  [](const Posting& a, const Posting& b) { return a.point_id == b.point_id; }),
      list.end());
}

SparseVector sparse_vector_from_index_map(std::vector<std::pair<std::uint32_t, float>> pairs) {
  SparseVector out;
  if (pairs.empty()) return out;
  // Float sums depend on their order, so the stable sort makes equal terms add up in input order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.indices.reserve(pairs.size());
  out.values.reserve(pairs.size());
  // Each round consumes one run of equal terms, from i up to j. For (5, 1.0), (2, 3.0), (5, -1.0)
  // the result is term 2 with 3.0 alone, as the run of term 5 sums to zero.
  for (std::size_t i = 0; i < pairs.size();) {
    const std::uint32_t term = pairs[i].first;
    float sum = pairs[i].second;
    std::size_t j = i + 1;
    for (; j < pairs.size() && pairs[j].first == term; ++j) sum += pairs[j].second;
    if (sum != 0.0f) {
      out.indices.push_back(term);
      out.values.push_back(sum);
    }
    i = j;
  }
  return out;
}

SparseIndex::SparseIndex(std::unordered_map<std::uint32_t, std::pair<PostingList, float>> postings,
                         std::uint64_t doc_count)
    : doc_count_(doc_count) {
  // The lists must already be ascending by point id, since remove searches them by bisection and
  // postings merges them in that order.
  segments_.push_back(Frozen{std::move(postings), {}});
}

void SparseIndex::insert(std::uint64_t point_id, const SparseVector& vector) {
  std::unique_lock guard(active_lock_);
  const bool is_new = active_.point_ids.insert(point_id).second;
  const std::size_t n = pair_count(vector);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t term = vector.indices[i];
    const float w = vector.values[i];
    auto& list = active_.postings[term];
    auto it = find_point(list, point_id);
    if (it != list.end() && it->point_id == point_id) {
      // A term repeated within one vector also lands here, so its last value wins.
      it->weight = w;
    } else {
      list.insert(it, Posting{point_id, w});
    }
    // The maximum is only raised here. Overwriting a weight of 5.0 with 1.0 leaves it at 5.0,
    // which is still a valid upper bound.
    float& m = active_.max_weights[term];
    m = raise_max(m, w);
  }
  if (is_new) {
    active_.insert_count += 1;
    doc_count_.fetch_add(1, std::memory_order_acq_rel);
  }
  // The counter grows with new ids, not with calls, so rewriting the same points does not bring a
  // freeze closer. remove does not lower it.
  if (active_.insert_count >= kSparseFreezePoints) freeze_locked();
}

// The caller must hold active_lock_ exclusively. The segments lock is taken only for the final
// append, after the new segment is built, so it blocks readers of the frozen segments briefly.
void SparseIndex::freeze_locked() {
  Frozen frozen;
  for (auto& [term, list] : active_.postings) {
    auto m = active_.max_weights.find(term);
    frozen.postings.emplace(
        term, std::pair{std::move(list), m == active_.max_weights.end() ? 0.0f : m->second});
  }
  active_ = Active{};
  std::unique_lock guard(segments_lock_);
  // Appending keeps segments_ in age order; putting the segment elsewhere would let old weights
  // win over newer ones in the merges.
  segments_.push_back(std::move(frozen));
}

void SparseIndex::remove(std::uint64_t point_id) {
  std::unique_lock guard(active_lock_);
  active_.point_ids.erase(point_id);
  bool found = false;
  // Emptied terms are noted and erased after the loop, because erasing from the map during the
  // walk would invalidate the loop's iterator.
  std::vector<std::uint32_t> emptied;
  // No map leads from a point to its terms, so every list of the segment is searched and the cost
  // grows with the number of terms.
  for (auto& [term, list] : active_.postings) {
    auto it = find_point(list, point_id);
    if (it == list.end() || it->point_id != point_id) continue;
    list.erase(it);
    found = true;
    if (list.empty()) {
      emptied.push_back(term);
    } else {
      // The removed weight may have been the maximum, so it is computed again from what is left.
      active_.max_weights[term] = list_max(list);
    }
  }
  for (auto term : emptied) {
    active_.postings.erase(term);
    active_.max_weights.erase(term);
  }
  std::unique_lock segments_guard(segments_lock_);
  for (auto& segment : segments_) {
    // A segment that already hides the point does not set `found`, so removing the same id twice
    // lowers the count once.
    if (segment.tombstones.contains(point_id)) continue;
    for (const auto& [term, entry] : segment.postings) {
      if (holds(entry.first, point_id)) {
        // A tombstone covers the point in this segment only. If the point is inserted again, its
        // new postings lie in another segment and stay visible.
        segment.tombstones.insert(point_id);
        found = true;
        break;
      }
    }
  }
  if (found) doc_count_.fetch_sub(1, std::memory_order_acq_rel);
}

PostingList SparseIndex::postings(std::uint32_t term) const {
  // Filled from the oldest segment to the newest with the active one last; the merge below depends
  // on this order.
  std::vector<PostingList> lists;
  {
    std::shared_lock guard(segments_lock_);
    for (const auto& segment : segments_) {
      auto it = segment.postings.find(term);
      if (it == segment.postings.end() || it->second.first.empty()) continue;
      PostingList copy;
      copy.reserve(it->second.first.size());
      for (const auto& p : it->second.first) {
        if (!segment.tombstones.contains(p.point_id)) copy.push_back(p);
      }
      if (!copy.empty()) lists.push_back(std::move(copy));
    }
  }
  {
    std::shared_lock guard(active_lock_);
    auto it = active_.postings.find(term);
    if (it != active_.postings.end() && !it->second.empty()) lists.push_back(it->second);
  }
  if (lists.empty()) return {};
  if (lists.size() == 1) return std::move(lists[0]);
  PostingList out;
  std::vector<std::size_t> cursor(lists.size(), 0);
  // Each round takes the smallest id under the cursors and moves every list standing on it. Old
  // postings (3, 1.0), (7, 2.0) and newer (7, 5.0) give (3, 1.0), (7, 5.0).
  for (;;) {
    bool any = false;
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (cursor[i] == lists[i].size()) continue;
      const auto id = lists[i][cursor[i]].point_id;
      // `any` marks whether `next` is set, as 0 may be a real point id.
      if (!any || id < next) next = id;
      any = true;
    }
    if (!any) break;
    float weight = 0.0f;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (cursor[i] < lists[i].size() && lists[i][cursor[i]].point_id == next) {
        weight = lists[i][cursor[i]].weight;  // later lists are newer
        ++cursor[i];
      }
    }
    out.push_back({next, weight});
  }
  return out;
}

std::uint64_t SparseIndex::doc_frequency(std::uint32_t term) const {
  std::uint64_t total = 0;
  {
    std::shared_lock guard(segments_lock_);
    // A point held for this term by two segments counts twice here, while postings lists it once.
    for (const auto& segment : segments_) {
      auto it = segment.postings.find(term);
      if (it == segment.postings.end()) continue;
      if (segment.tombstones.empty()) {
        total += it->second.first.size();
      } else {
        for (const auto& p : it->second.first)
          total += segment.tombstones.contains(p.point_id) ? 0 : 1;
      }
    }
  }
  std::shared_lock guard(active_lock_);
  auto it = active_.postings.find(term);
  if (it != active_.postings.end()) total += it->second.size();
  return total;
}

float SparseIndex::max_weight(std::uint32_t term) const {
  float m = 0.0f;
  {
    std::shared_lock guard(segments_lock_);
    // Tombstones are not consulted, so a removed point's weight can keep the bound high. That
    // costs sparse_search_pruned extra work but drops no result.
    for (const auto& segment : segments_) {
      auto it = segment.postings.find(term);
      if (it != segment.postings.end() && it->second.second > m) m = it->second.second;
    }
  }
  std::shared_lock guard(active_lock_);
  auto it = active_.max_weights.find(term);
  if (it != active_.max_weights.end() && it->second > m) m = it->second;
  return m;
}

std::unordered_map<std::uint32_t, std::pair<PostingList, float>> SparseIndex::merged_postings()
    const {
  std::unordered_map<std::uint32_t, PostingList> lists;
  {
    std::shared_lock guard(active_lock_);
    // The active lists go in first and the segments follow from newest to oldest, because
    // sort_unique_postings keeps the first posting of each id.
    for (const auto& [term, list] : active_.postings) lists[term] = list;
  }
  {
    std::shared_lock guard(segments_lock_);
    for (auto s = segments_.rbegin(); s != segments_.rend(); ++s) {
      for (const auto& [term, entry] : s->postings) {
        auto& out = lists[term];
        for (const auto& p : entry.first) {
          if (!s->tombstones.contains(p.point_id)) out.push_back(p);
        }
      }
    }
  }
  std::unordered_map<std::uint32_t, std::pair<PostingList, float>> merged;
  for (auto& [term, list] : lists) {
    sort_unique_postings(list);
    // A term whose postings are all tombstoned still got an entry above and is dropped here.
    if (list.empty()) continue;
    const float m = list_max(list);
    merged.emplace(term, std::pair{std::move(list), m});
  }
  return merged;
}

std::size_t SparseIndex::frozen_segment_count() const {
  std::shared_lock guard(segments_lock_);
  return segments_.size();
}

std::size_t SparseIndex::active_point_count() const {
  std::shared_lock guard(active_lock_);
  return active_.point_ids.size();
}

void TopKHeap::push(std::uint64_t point_id, float score) {
  // Without this return, a heap of size zero would reach front() on an empty vector below.
  if (k_ == 0) return;
  if (heap_.size() < k_) {
    heap_.push_back({point_id, score});
    // The standard heap puts the greatest element in front; with `better` in the place of
    // less-than, that is the worst entry, the next to be replaced.
    std::push_heap(heap_.begin(), heap_.end(), better);
    return;
  }
  if (!(score > heap_.front().score)) return;
  // pop_heap moves the worst entry to the back, where the new one overwrites it.
  std::pop_heap(heap_.begin(), heap_.end(), better);
  heap_.back() = {point_id, score};
  std::push_heap(heap_.begin(), heap_.end(), better);
}

std::vector<SparseScoredPoint> TopKHeap::into_sorted() && {
  std::sort(heap_.begin(), heap_.end(), better);
  return std::move(heap_);
}

std::vector<SparseScoredPoint> sparse_search_dense_accumulator(const SparseIndex& index,
                                                               const SparseVector& query,
                                                               std::size_t k) {
  const std::size_t n = pair_count(query);
  std::vector<std::pair<float, PostingList>> terms;
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    PostingList list = index.postings(query.indices[i]);
    if (list.empty()) continue;
    // Lists ascend by id, so the last posting has the largest.
    largest = std::max(largest, list.back().point_id);
    terms.emplace_back(query.values[i], std::move(list));
  }
  if (terms.empty() || k == 0) return {};
  const std::uint64_t docs = index.doc_count();
  // Saturates instead of wrapping around for huge counts.
  const std::uint64_t four_docs = docs > UINT64_MAX / 4 ? UINT64_MAX : docs * 4;
  TopKHeap heap(k);
  // Arrays indexed by point id are used only when ids are small and dense enough. With 100
  // documents, a largest id of 399 gives arrays of 400 entries, and 400 selects the hash map.
  if (largest > 1000000 || (docs > 0 && largest >= four_docs)) {
    std::unordered_map<std::uint64_t, float> scores;
    for (const auto& [w, list] : terms) {
      for (const auto& p : list) scores[p.point_id] += w * p.weight;
    }
    for (const auto& [id, s] : scores) heap.push(id, s);
  } else {
    std::vector<float> scores(largest + 1, 0.0f);
    std::vector<char> seen(largest + 1, 0);
    std::vector<std::uint64_t> touched;
    for (const auto& [w, list] : terms) {
      for (const auto& p : list) {
        // A separate mark, not the running score, so a score that returns to 0.0 is listed once.
        if (!seen[p.point_id]) {
          seen[p.point_id] = 1;
          touched.push_back(p.point_id);
        }
        scores[p.point_id] += w * p.weight;
      }
    }
    for (auto id : touched) heap.push(id, scores[id]);
  }
  return std::move(heap).into_sorted();
}

std::vector<SparseScoredPoint> sparse_search_pruned(const SparseIndex& index,
                                                    const SparseVector& query, std::size_t k) {
  struct Cursor {
    PostingList list;
    float weight = 0.0f;
    float bound = 0.0f;
    std::size_t pos = 0;
  };
  std::vector<Cursor> cursors;
  const std::size_t n = pair_count(query);
  for (std::size_t i = 0; i < n; ++i) {
    PostingList list = index.postings(query.indices[i]);
    if (list.empty()) continue;
    const float w = query.values[i];
    // The most this term can add to a score, whichever point it is.
    const float bound = std::fabs(w) * index.max_weight(query.indices[i]);
    cursors.push_back({std::move(list), w, bound, 0});
  }
  if (cursors.empty() || k == 0) return {};
  // Ascending bounds let the weakest terms be set aside first as the worst kept score rises.
  std::stable_sort(cursors.begin(), cursors.end(), [](const Cursor& a, const Cursor& b) {
    return total_order_key(a.bound) < total_order_key(b.bound);
  });
  std::vector<float> prefix(cursors.size());
  float running = 0.0f;
  for (std::size_t i = 0; i < cursors.size(); ++i) prefix[i] = running += cursors[i].bound;
  // Finds the first list at which the summed bounds reach theta. Bounds 1, 2 and 5 give prefixes
  // 1, 3 and 8; with theta 4 the result is 2, since a point found only in the first two lists
  // scores at most 3.
  auto essential_start = [&](float theta) {
    std::size_t i = 0;
    while (i < prefix.size() && !(prefix[i] >= theta)) ++i;
    return i;
  };
  TopKHeap heap(k);
  std::size_t h = essential_start(0.0f);
  while (h < cursors.size()) {
    bool any = false;
    std::uint64_t d = 0;
    // Only lists from h on propose candidates. Their cursors all move past d, so each point is
    // scored once.
    for (std::size_t i = h; i < cursors.size(); ++i) {
      const Cursor& c = cursors[i];
      if (c.pos == c.list.size()) continue;
      const auto id = c.list[c.pos].point_id;
      if (!any || id < d) d = id;
      any = true;
    }
    if (!any) break;
    float s = 0.0f;
    for (std::size_t i = h; i < cursors.size(); ++i) {
      Cursor& c = cursors[i];
      if (c.pos < c.list.size() && c.list[c.pos].point_id == d) {
        s += c.weight * c.list[c.pos].weight;
        ++c.pos;
      }
    }
    // Lists below h no longer advance their cursors, so they are searched whole for d.
    for (std::size_t i = 0; i < h; ++i) {
      const Cursor& c = cursors[i];
      auto it = find_point(c.list, d);
      if (it != c.list.end() && it->point_id == d) s += c.weight * it->weight;
    }
    heap.push(d, s);
    // Until the heap is full any score may enter, so nothing is skipped. Afterwards the worst
    // score never falls, so h never moves back to a list with a stale cursor; once h passes the
    // last list, the walk ends.
    if (heap.size() == k) h = essential_start(heap.worst().score);
  }
  return std::move(heap).into_sorted();
}

std::vector<SparseScoredPoint> sparse_search(const SparseIndex& index, const SparseVector& query,
                                             std::size_t k) {
  const std::uint64_t docs = index.doc_count();
  if (k == 0 || query.indices.empty() || docs == 0) return {};
  bool negative = false;
  for (float v : query.values) negative = negative || v < 0.0f;
  if (negative || docs <= 100000) return sparse_search_dense_accumulator(index, query, k);
  std::uint64_t postings = 0;
  for (auto term : query.indices) postings += index.doc_frequency(term);
  // The limit is an average of 30 percent of the documents per query term: two terms over 200000
  // documents allow about 120000 postings before every posting is summed instead.
  const float limit = static_cast<float>(query.indices.size()) * (static_cast<float>(docs) * 0.3f);
  if (static_cast<float>(postings) > limit) return sparse_search_dense_accumulator(index, query, k);
  return sparse_search_pruned(index, query, k);
}

}  // namespace helvodb
