/*
 * Walks the edge graph outward from a start node, collects the edge path to each node reached, and
 * merges and measures the results. traverse_bfs chooses between csr_bfs, which runs over a compact
 * snapshot, and BfsIterator, which reads the live edge store one node at a time.
 * traverse_from_node is a separate walk that can also go depth first, and its row type is the one
 * merge_traversal_results removes repeats from and ranks. The walks mark a node when it is first
 * reached, not when it is expanded, so the first path found is the one reported.
 */
#include "helvodb/graph/traversal.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "base/little_endian.h"

namespace helvodb {
namespace {

constexpr std::uint64_t kCsrPendingThreshold = 64;

}  // namespace

// Follows parent links back from `reached` and reverses the edges: with 1 -10-> 2 -11-> 3 it
// collects 11, 10 and returns 10, 11. If the chain ends before `start`, the edges found so far are
// returned. The links must not form a loop that misses `start`, or the walk would not end.
std::vector<std::uint64_t> reconstruct_path(const ParentMap& parents, std::uint64_t reached,
                                            std::uint64_t start) {
  std::vector<std::uint64_t> path;
  if (reached == start || parents.empty()) return path;
  std::uint64_t cur = reached;
  while (const ParentLink* link = parents.find(cur)) {
    path.push_back(link->edge);
    cur = link->node;
    if (cur == start) break;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<std::uint64_t> reconstruct_path_backward(const ParentMap& parents, std::uint64_t start,
                                                     std::uint64_t reached) {
  return reconstruct_path(parents, reached, start);
}

// Returns nothing when `start` has no row in the snapshot. The start node itself is never a row,
// even with a min_depth of 0.
std::vector<TraversalResult> csr_bfs(const CsrSnapshot& snapshot, std::uint64_t start,
                                     const TraversalConfig& config) {
  std::vector<TraversalResult> rows;
  const std::uint32_t* start_row = snapshot.node_index.find(start);
  if (start_row == nullptr) return rows;
  // Labels to follow as label ids of this snapshot; a label the snapshot lacks matches nothing.
  const bool filtered = !config.rel_types.empty();
  std::vector<std::uint8_t> follow(snapshot.label_names.size(), 0);
  // If none of the wanted labels is known, `follow` stays all zero and no edge passes, which
  // differs from an empty rel_types, where every edge does.
  for (const std::string& label : config.rel_types) {
    auto it = snapshot.label_index.find(label);
    if (it != snapshot.label_index.end()) follow[it->second] = 1;
  }
  // Visited nodes: those with a row by a per-thread stamp per row (a new stamp each walk, so
  // nothing is cleared), the others (which are never expanded) in a hash set.
  thread_local std::vector<std::uint32_t> stamps;
  thread_local std::uint32_t stamp = 0;
  if (stamps.size() < snapshot.row_count()) stamps.resize(snapshot.row_count(), 0);
  // Zero marks rows never visited, so the stamp must not be zero. When the counter wraps, old
  // stamps could match new ones, hence the one full clearing.
  if (++stamp == 0) {
    std::fill(stamps.begin(), stamps.end(), 0);
    stamp = 1;
  }
  IdHashMap<std::uint8_t> seen_leaves;
  stamps[*start_row] = stamp;
  // A reached node's path is its parent's path and one edge, built when it is first reached;
  // paths of nodes above min_depth are kept aside, the others are their rows' paths.
  struct Entry {
    std::uint32_t row;
    std::uint32_t depth;
    std::uint32_t path;  // index into rows, or into hidden when `in_rows` is false
    bool in_rows;
  };
  std::vector<std::vector<std::uint64_t>> hidden;
  std::vector<Entry> queue{{*start_row, 0, 0, false}};
  hidden.emplace_back();
  // Starting above the threshold makes the first entry read the clock, so a deadline already past
  // yields no rows. After that it is read once every 1024 entries.
  std::uint32_t check = 1024;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    // A copy, because the push_back below may move the queue's storage.
    const Entry entry = queue[head];
    if (rows.size() >= config.row_limit()) break;
    if (config.deadline) {
      if (check >= 1023) {
        check = 0;
        if (std::chrono::steady_clock::now() >= *config.deadline) break;
      } else {
        ++check;
      }
    }
    const std::uint32_t d = entry.depth;
    // Takes effect only for the start node with a max_depth of 0; deeper entries are queued only
    // when they may still be expanded.
    if (d + 1 > config.max_depth) continue;
    const std::uint64_t end = snapshot.offsets[entry.row + 1];
    for (std::uint64_t k = snapshot.offsets[entry.row]; k < end && rows.size() < config.row_limit();
         ++k) {
      if (filtered) {
        const std::uint32_t label = snapshot.label_ids[k];
        if (label >= follow.size() || follow[label] == 0) continue;
      }
      const std::uint64_t t = snapshot.targets[k];
      const std::uint32_t t_row = snapshot.target_rows[k];
      if (t_row != CsrSnapshot::kNoRow) {
        if (stamps[t_row] == stamp) continue;
        stamps[t_row] = stamp;
      } else if (t == start || !seen_leaves.try_emplace(t, 1).second) {
        continue;
      }
      // This reference points into `rows` or `hidden`, and both may reallocate when pushed to, so
      // the path is copied out before either grows.
      const std::vector<std::uint64_t>& parent_path =
          entry.in_rows ? rows[entry.path].path : hidden[entry.path];
      std::vector<std::uint64_t> path;
      path.reserve(parent_path.size() + 1);
      path.assign(parent_path.begin(), parent_path.end());
      path.push_back(snapshot.edge_ids[k]);
      // With a min_depth of 2, a node at depth 1 keeps its path in `hidden` so that its children
      // can extend it, while a node at depth 2 becomes a row.
      Entry next{t_row, d + 1, 0, d + 1 >= config.min_depth};
      if (next.in_rows) {
        next.path = static_cast<std::uint32_t>(rows.size());
        rows.push_back(TraversalResult{std::move(path), t, d + 1});
      } else {
        next.path = static_cast<std::uint32_t>(hidden.size());
        hidden.push_back(std::move(path));
      }
      // Nodes at max_depth and nodes without a row have nothing further to follow, so they are
      // reported but not queued.
      if (d + 1 < config.max_depth && t_row != CsrSnapshot::kNoRow) queue.push_back(next);
    }
  }
  return rows;
}

std::vector<TraversalResult> traverse_bfs(ConcurrentEdgeStore& store, std::uint64_t start,
                                          const TraversalConfig& config) {
  const bool dirty = store.dirty();
  // With 1 to 63 pending changes a rebuild is not thought worth its cost, and the walk reads the
  // live store instead. From 64 on, the snapshot is refreshed first. A snapshot without rows also
  // falls through to the live store.
  if (!dirty || store.pending_mutations() >= kCsrPendingThreshold) {
    store.refresh_csr_if_dirty();
    auto snapshot = store.csr_snapshot();
    if (snapshot->row_count() > 0) return csr_bfs(*snapshot, start, config);
  }
  BfsIterator::Settings settings;
  settings.rel_types = config.rel_types;
  settings.max_depth = config.max_depth;
  settings.deadline = config.deadline;
  settings.visited_cap = config.max_visited;
  // No limit is passed on, because next() counts every row it hands out, including those below
  // min_depth that are dropped here. The loop counts only the rows kept.
  BfsIterator it(store, start, std::move(settings));
  std::vector<TraversalResult> rows;
  while (rows.size() < config.row_limit()) {
    auto row = it.next();
    if (!row) break;
    if (row->depth >= config.min_depth) rows.push_back(std::move(*row));
  }
  return rows;
}

// rel_set_ is filled from settings_, as the parameter has been moved from by then, so settings_
// has to be declared before rel_set_. The start is marked visited so that a cycle does not report
// it while tracking lasts.
BfsIterator::BfsIterator(const ConcurrentEdgeStore& store, std::uint64_t start, Settings settings)
    : store_(store),
      settings_(std::move(settings)),
      rel_set_(settings_.rel_types.begin(), settings_.rel_types.end()) {
  visit(start);
  queue_.push_back(Entry{start, 0, {}});
}

bool BfsIterator::follows(const std::string& label) const {
  return rel_set_.empty() || rel_set_.contains(label);
}

bool BfsIterator::visit(std::uint64_t node) {
  if (!tracking_) return true;
  if (!visited_.insert(node).second) return false;
  // At the cap the set is given up to bound memory, and from then on every node counts as new.
  // With a cap of 3, the start and two targets fill it, and later rows may repeat nodes;
  // max_depth, the limit and the deadline still hold the walk back.
  if (visited_.size() >= settings_.visited_cap) {
    tracking_ = false;
    visited_.clear();
  }
  return true;
}

std::optional<TraversalResult> BfsIterator::next() {
  if (settings_.limit && produced_ >= *settings_.limit) return std::nullopt;
  // Expands one queued node at a time until a row is ready, so a caller that stops early does not
  // pay for the rest. The deadline is looked at only when no row is waiting, so rows already found
  // are still handed out.
  while (ready_.empty()) {
    if (ended_ || queue_.empty()) return std::nullopt;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    if (settings_.deadline && expanded_ % 1024 == 0 &&
        std::chrono::steady_clock::now() >= *settings_.deadline) {
      ended_ = true;
      return std::nullopt;
    }
    ++expanded_;
    for (const GraphEdge& edge : store_.get_outgoing(entry.node)) {
      if (!follows(edge.label) || !visit(edge.target)) continue;
      std::vector<std::uint64_t> path = entry.path;
      path.push_back(edge.id);
      const std::uint32_t depth = entry.depth + 1;
      // The row takes a copy of the path first, as the next line may move the original into the
      // queue.
      ready_.push_back(TraversalResult{path, edge.target, depth});
      if (depth < settings_.max_depth) queue_.push_back(Entry{edge.target, depth, std::move(path)});
    }
  }
  TraversalResult row = std::move(ready_.front());
  ready_.pop_front();
  ++produced_;
  return row;
}

// One deque serves both orders: taking from the back goes depth first and expands the last edge's
// target first, taking from the front goes breadth first. Depth first, the reported depth need not
// be the shortest: with 1->2, 1->3, 3->4, 4->5 and 2->5, node 5 is reached through 4 at depth 3.
std::vector<ParallelTraversalRow> traverse_from_node(std::uint64_t limit, std::uint32_t max_depth,
                                                     std::uint64_t start,
                                                     const ConcurrentEdgeStore& store,
                                                     const std::vector<std::string>& rel_types,
                                                     bool depth_first, std::uint32_t min_depth) {
  struct Entry {
    std::vector<std::uint64_t> path;
    std::uint64_t node;
    std::uint32_t depth;
  };
  std::unordered_set<std::uint64_t> visited{start};
  std::vector<ParallelTraversalRow> rows;
  if (min_depth == 0) rows.push_back(ParallelTraversalRow{{}, std::nullopt, start, start, 0});
  std::deque<Entry> frontier{Entry{{}, start, 0}};
  while (!frontier.empty()) {
    Entry entry;
    if (depth_first) {
      entry = std::move(frontier.back());
      frontier.pop_back();
    } else {
      entry = std::move(frontier.front());
      frontier.pop_front();
    }
    // Once the row limit is reached, the entries left are popped without being expanded until the
    // frontier is empty.
    if (entry.depth >= max_depth || rows.size() >= limit) continue;
    for (const GraphEdge& edge : store.get_outgoing(entry.node)) {
      if (rows.size() >= limit) break;
      if (!rel_types.empty() &&
          std::find(rel_types.begin(), rel_types.end(), edge.label) == rel_types.end()) {
        continue;
      }
      if (!visited.insert(edge.target).second) continue;
      std::vector<std::uint64_t> path = entry.path;
      path.push_back(edge.id);
      // A node above min_depth yields no row but still joins the frontier, since deeper rows are
      // reached through it.
      if (entry.depth + 1 >= min_depth) {
        rows.push_back(
            ParallelTraversalRow{path, std::nullopt, start, edge.target, entry.depth + 1});
      }
      frontier.push_back(Entry{std::move(path), edge.target, entry.depth + 1});
    }
  }
  return rows;
}

}  // namespace helvodb

namespace helvodb {
namespace {

// Ascending in the IEEE 754 total order of f32.
std::int32_t total_order_key_of(float f) {
  // The arithmetic shift gives all ones for a negative float and zero otherwise; halved as
  // unsigned, that flips all bits but the sign of negatives, so that larger magnitudes sort lower.
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

// Each bound belongs to the bucket above it: 0 ms gives 0, 1 ms gives 1, 7 ms gives 2, and 10000
// ms or more gives 9. Nine bounds make ten buckets, so latency_buckets needs ten places.
std::size_t TraversalStats::bucket_of(std::uint64_t ms) {
  static constexpr std::uint64_t kUpper[] = {1, 5, 10, 50, 100, 500, 1000, 5000, 10000};
  std::size_t b = 0;
  while (b < std::size(kUpper) && ms >= kUpper[b]) ++b;
  return b;
}

// Safe to call from several threads at once, but the counters are updated one by one, so a reader
// may see a traversal counted before its rows or time.
void TraversalStats::record(std::uint64_t rows_returned, std::chrono::nanoseconds elapsed) {
  const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  traversals.fetch_add(1, std::memory_order_relaxed);
  rows.fetch_add(rows_returned, std::memory_order_relaxed);
  std::uint64_t before = total_nanos.load(std::memory_order_relaxed);
  std::uint64_t after = 0;
  do {
    // The sum stops at the maximum instead of wrapping. A failed exchange reloads `before`, so the
    // sum is worked out again from the current total.
    after = before > UINT64_MAX - nanos ? UINT64_MAX : before + nanos;
  } while (!total_nanos.compare_exchange_weak(before, after, std::memory_order_relaxed));
  timings.fetch_add(1, std::memory_order_relaxed);
  // Whole milliseconds only: 999999 ns counts as 0 ms and falls in the first bucket.
  latency_buckets[bucket_of(nanos / 1000000)].fetch_add(1, std::memory_order_relaxed);
}

std::vector<ParallelTraversalRow> merge_traversal_results(std::vector<ParallelTraversalRow> rows,
                                                          std::uint64_t limit) {
  // Identity: a 64-bit hash of (start, target, path); colliding rows count as repeats.
  auto identity = [](const ParallelTraversalRow& r) {
    std::string bytes;
    bytes.reserve(16 + 8 * r.path.size());
    auto put = [&bytes](std::uint64_t v) { tavlo::le::append_u64(bytes, v); };
    put(r.start_id);
    put(r.target_id);
    for (std::uint64_t e : r.path) put(e);
    return std::hash<std::string>{}(bytes);
  };
  std::unordered_set<std::size_t> seen;
  std::vector<ParallelTraversalRow> kept;
  kept.reserve(rows.size());
  for (ParallelTraversalRow& r : rows) {
    // The first of several repeats stays, even if a later one has a higher score. The identity is
    // taken before the row is moved from.
    if (seen.insert(identity(r)).second) kept.push_back(std::move(r));
  }
  auto score_key = [](const ParallelTraversalRow& r) {
    return total_order_key_of(r.score.value_or(-std::numeric_limits<float>::infinity()));
  };
  // Highest score first, then the smaller depth, and input order for full ties. Rows without a
  // score rank as minus infinity: 0.9 at depth 3, no score at depth 1 and 0.9 at depth 1 come out
  // as 0.9 at 1, 0.9 at 3, no score.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const ParallelTraversalRow& a, const ParallelTraversalRow& b) {
                     const auto ka = score_key(a);
                     const auto kb = score_key(b);
                     return ka != kb ? ka > kb : a.depth < b.depth;
                   });
  // Cut only after sorting, so the rows dropped are the lowest ranked ones.
  if (kept.size() > limit) kept.resize(static_cast<std::size_t>(limit));
  return kept;
}

}  // namespace helvodb
