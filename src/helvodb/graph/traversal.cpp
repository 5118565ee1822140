#include "helvodb/graph/traversal.h"

#include <algorithm>

namespace helvodb {
namespace {

constexpr std::uint64_t kCsrPendingThreshold = 64;

}  // namespace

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

std::vector<TraversalResult> csr_bfs(const CsrSnapshot& snapshot, std::uint64_t start,
                                     const TraversalConfig& config) {
  std::vector<TraversalResult> rows;
  if (!snapshot.node_index.contains(start)) return rows;
  // Labels to follow as label ids of this snapshot; a label the snapshot lacks matches nothing.
  const bool filtered = !config.rel_types.empty();
  std::vector<std::uint8_t> follow(snapshot.label_names.size(), 0);
  for (const std::string& label : config.rel_types) {
    auto it = snapshot.label_index.find(label);
    if (it != snapshot.label_index.end()) follow[it->second] = 1;
  }
  // One map serves as the visited set and the parents: every node but the start is entered when
  // first reached.
  ParentMap parents;
  std::deque<std::pair<std::uint64_t, std::uint32_t>> queue{{start, 0}};
  std::uint32_t check = 1024;
  while (!queue.empty()) {
    const auto [node, d] = queue.front();
    queue.pop_front();
    if (rows.size() >= config.limit) break;
    if (config.deadline) {
      if (check >= 1023) {
        check = 0;
        if (std::chrono::steady_clock::now() >= *config.deadline) break;
      } else {
        ++check;
      }
    }
    const std::uint32_t* row = snapshot.node_index.find(node);
    if (row == nullptr || d + 1 > config.max_depth) continue;
    const std::uint64_t begin = snapshot.offsets[*row];
    const std::uint64_t end = snapshot.offsets[*row + 1];
    for (std::uint64_t k = begin; k < end && rows.size() < config.limit; ++k) {
      if (filtered) {
        const std::uint32_t label = snapshot.label_ids[k];
        if (label >= follow.size() || follow[label] == 0) continue;
      }
      const std::uint64_t t = snapshot.targets[k];
      if (t == start || !parents.try_emplace(t, ParentLink{node, snapshot.edge_ids[k]}).second) {
        continue;
      }
      if (d + 1 >= config.min_depth) {
        rows.push_back(TraversalResult{reconstruct_path(parents, t, start), t, d + 1});
      }
      if (d + 1 < config.max_depth) queue.emplace_back(t, d + 1);
    }
  }
  return rows;
}

std::vector<TraversalResult> traverse_bfs(ConcurrentEdgeStore& store, std::uint64_t start,
                                          const TraversalConfig& config) {
  const bool dirty = store.dirty();
  if (!dirty || store.pending_mutations() >= kCsrPendingThreshold) {
    store.refresh_csr_if_dirty();
    auto snapshot = store.csr_snapshot();
    if (snapshot->row_count() > 0) return csr_bfs(*snapshot, start, config);
  }
  BfsIterator::Settings settings;
  settings.rel_types = config.rel_types;
  settings.max_depth = config.max_depth;
  settings.deadline = config.deadline;
  BfsIterator it(store, start, std::move(settings));
  std::vector<TraversalResult> rows;
  while (rows.size() < config.limit) {
    auto row = it.next();
    if (!row) break;
    if (row->depth >= config.min_depth) rows.push_back(std::move(*row));
  }
  return rows;
}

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
  if (visited_.size() >= settings_.visited_cap) {
    tracking_ = false;
    visited_.clear();
  }
  return true;
}

std::optional<TraversalResult> BfsIterator::next() {
  if (settings_.limit && produced_ >= *settings_.limit) return std::nullopt;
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
      ready_.push_back(TraversalResult{path, edge.target, depth});
      if (depth < settings_.max_depth) queue_.push_back(Entry{edge.target, depth, std::move(path)});
    }
  }
  TraversalResult row = std::move(ready_.front());
  ready_.pop_front();
  ++produced_;
  return row;
}

std::vector<ParallelTraversalRow> traverse_from_node(std::uint64_t limit, std::uint32_t max_depth,
                                                     std::uint64_t start,
                                                     const ConcurrentEdgeStore& store,
                                                     const std::vector<std::string>& rel_types,
                                                     bool depth_first) {
  struct Entry {
    std::vector<std::uint64_t> path;
    std::uint64_t node;
    std::uint32_t depth;
  };
  std::unordered_set<std::uint64_t> visited{start};
  std::vector<ParallelTraversalRow> rows{ParallelTraversalRow{{}, std::nullopt, start, start, 0}};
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
      rows.push_back(ParallelTraversalRow{path, std::nullopt, start, edge.target, entry.depth + 1});
      frontier.push_back(Entry{std::move(path), edge.target, entry.depth + 1});
    }
  }
  return rows;
}

}  // namespace helvodb
