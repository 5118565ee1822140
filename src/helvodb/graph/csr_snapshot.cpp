/*
 * Flattens outgoing adjacency into arrays in two ways. The snapshot is built once from an edge
 * store: parallel arrays are filled row by row, and each read goes from node id to row to a slice
 * of those arrays. The clustered index grows instead: an insert extends the node's run where it
 * lies or moves it, and moved runs leave holes that later inserts fill. Its data, run map, free
 * list and waste count describe the same slots, so they have to change together. Spans handed out
 * by either type view its arrays directly, and an insert into the index can invalidate them.
 */
#include "helvodb/graph/csr_snapshot.h"

#include <algorithm>

namespace helvodb {

CsrSnapshot CsrSnapshot::from_edge_store(const EdgeStore& store) {
  CsrSnapshot s;
  s.nodes.reserve(store.outgoing.size());
  // `outgoing` is ordered by node id already.
  for (const auto& [node, ids] : store.outgoing) s.nodes.push_back(node);
  s.node_index.reserve(s.nodes.size());
  // An upper bound for the reserves: it also counts ids that the fill loop skips because the store
  // has no edge for them.
  std::size_t total = 0;
  for (const auto& [node, ids] : store.outgoing) total += ids.size();
  s.targets.reserve(total);
  s.edge_ids.reserve(total);
  s.label_ids.reserve(total);
  // The member starts out as {0} so that a default snapshot is well formed; left in place, that
  // entry would shift every row by one.
  s.offsets.clear();
  s.offsets.reserve(s.nodes.size() + 1);
  s.label_index.reserve(28);
  std::uint32_t row = 0;
  for (const auto& [node, ids] : store.outgoing) {
    s.node_index.try_emplace(node, row++);
    // Each row records where it begins, before its edges go in. Rows with 2, 0 and 3 edges give
    // offsets 0, 2, 2 and, with the closing entry, 5.
    s.offsets.push_back(s.targets.size());
    for (std::uint64_t id : ids) {
      const GraphEdge* edge = store.find(id);
      if (edge == nullptr) continue;
      s.targets.push_back(edge->target);
      s.edge_ids.push_back(id);
      // The number offered is the next free index of label_names, and it is used up only if the
      // label is new. Labels A, B, A therefore get ids 0, 1, 0.
      auto [it, inserted] =
          s.label_index.try_emplace(edge->label, static_cast<std::uint32_t>(s.label_names.size()));
      if (inserted) s.label_names.push_back(edge->label);
      s.label_ids.push_back(it->second);
    }
  }
  // Closes the last row: row_range reads offsets[row + 1] for it too.
  s.offsets.push_back(s.targets.size());
  s.target_rows.reserve(s.targets.size());
  // Needs a pass of its own, because an edge may point to a node whose row number is assigned
  // later in the loop above.
  for (std::uint64_t t : s.targets) {
    const std::uint32_t* r = s.node_index.find(t);
    s.target_rows.push_back(r == nullptr ? kNoRow : *r);
  }
  return s;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> CsrSnapshot::row_range(
    std::uint64_t node) const {
  const std::uint32_t* row = node_index.find(node);
  if (row == nullptr) return std::nullopt;
  return std::pair(offsets[*row], offsets[*row + 1]);
}

std::span<const std::uint64_t> CsrSnapshot::neighbors(std::uint64_t node) const {
  auto range = row_range(node);
  if (!range) return {};
  return std::span(targets).subspan(range->first, range->second - range->first);
}

std::span<const std::uint64_t> CsrSnapshot::edge_ids_of(std::uint64_t node) const {
  auto range = row_range(node);
  if (!range) return {};
  return std::span(edge_ids).subspan(range->first, range->second - range->first);
}

std::optional<std::string_view> CsrSnapshot::edge_label(std::uint64_t node, std::size_t k) const {
  auto range = row_range(node);
  // Tests k against the row's own length; a larger k would land in the next row's edges.
  if (!range || k >= range->second - range->first) return std::nullopt;
  const std::uint32_t label = label_ids[range->first + k];
  if (label >= label_names.size()) return std::nullopt;
  return std::string_view(label_names[label]);
}

ClusteredIndex::ClusteredIndex(std::size_t entries) {
  runs_.reserve(entries);
  data_.reserve(entries);
}

void ClusteredIndex::remove_free_entry(std::size_t i) {
  // Fills the gap with the last entry, which costs no shifting but breaks the order by start;
  // release_range restores it.
  free_[i] = free_.back();
  free_.pop_back();
}

// Lets a run grow without moving: only a hole that begins right where the run ends will do, and it
// gives up its first slot. Range {6, 3} asked at 6 becomes {7, 2}.
bool ClusteredIndex::take_slot_at(std::uint64_t at) {
  for (std::size_t i = 0; i < free_.size(); ++i) {
    if (free_[i].start != at || free_[i].length == 0) continue;
    if (free_[i].length == 1) {
      remove_free_entry(i);
    } else {
      free_[i] = Range{free_[i].start + 1, free_[i].length - 1};
    }
    lower_wasted(1);
    return true;
  }
  return false;
}

// First fit in list order. The rest of a larger range stays free: asking {2, 4} for 3 slots
// answers 2 and leaves {5, 1}.
std::optional<std::uint64_t> ClusteredIndex::take_range(std::uint64_t n) {
  for (std::size_t i = 0; i < free_.size(); ++i) {
    if (free_[i].length < n) continue;
    const std::uint64_t start = free_[i].start;
    if (free_[i].length == n) {
      remove_free_entry(i);
    } else {
      free_[i] = Range{start + n, free_[i].length - n};
    }
    lower_wasted(n);
    return start;
  }
  return std::nullopt;
}

void ClusteredIndex::insert(std::uint64_t node, std::uint64_t target) {
  auto it = runs_.find(node);
  if (it != runs_.end()) {
    const Run run = it->second;
    const auto begin = data_.begin() + static_cast<std::ptrdiff_t>(run.start);
    if (std::find(begin, begin + static_cast<std::ptrdiff_t>(run.length), target) !=
        begin + static_cast<std::ptrdiff_t>(run.length)) {
      return;
    }
    const std::uint64_t end = run.start + run.length;
    // The run ends the array, so appending keeps it contiguous.
    if (end == data_.size()) {
      data_.push_back(target);
      it->second.length += 1;
    } else if (take_slot_at(end)) {
      data_[end] = target;
      it->second.length += 1;
    } else {
      // The targets are copied out first because the new place may overlap the old one and the
      // resize may invalidate `begin`.
      std::vector<std::uint64_t> copy(begin, begin + static_cast<std::ptrdiff_t>(run.length));
      // Released before the search, so the run's own slots can join a hole in front of it. A run
      // {4, 2} beside the hole {2, 2} makes {2, 4}; the 3 slots needed then start at 2, and {5, 1}
      // stays free.
      release_range(run.start, run.length);
      const std::uint64_t need = run.length + 1;
      std::uint64_t start = 0;
      if (auto taken = take_range(need)) {
        start = *taken;
      } else {
        start = data_.size();
        data_.resize(data_.size() + need);
      }
      std::copy(copy.begin(), copy.end(), data_.begin() + static_cast<std::ptrdiff_t>(start));
      data_[start + run.length] = target;
      it->second = Run{start, need};
    }
  } else {
    std::uint64_t slot = 0;
    if (auto taken = take_range(1)) {
      slot = *taken;
      data_[slot] = target;
    } else {
      slot = data_.size();
      data_.push_back(target);
    }
    runs_.emplace(node, Run{slot, 1});
  }
  compact_if_wasteful();
}

void ClusteredIndex::compact_if_wasteful() {
  // The first test avoids dividing by zero. The limit itself does not trigger: 3 wasted slots of
  // 10 stay, 4 of 10 are compacted.
  if (!data_.empty() && static_cast<double>(wasted_) / static_cast<double>(data_.size()) > 0.3) {
    compact();
  }
}

void ClusteredIndex::release_range(std::uint64_t start, std::uint64_t length) {
  free_.push_back(Range{start, length});
  wasted_ += length;
  // Sorted by start. The list is sorted but for the entries that removals moved from its end,
  // so an insertion sort does this in about one pass.
  for (std::size_t i = 1; i < free_.size(); ++i) {
    const Range r = free_[i];
    std::size_t j = i;
    for (; j > 0 && free_[j - 1].start > r.start; --j) free_[j] = free_[j - 1];
    free_[j] = r;
  }
  // Touching neighbours merged, in place.
  std::size_t out = 0;
  for (std::size_t i = 0; i < free_.size(); ++i) {
    // Merging matters for take_range, which looks at one entry at a time: {0, 2} and {2, 3} could
    // not serve a request for 4 slots, {0, 5} can.
    if (out > 0 && free_[out - 1].start + free_[out - 1].length == free_[i].start) {
      free_[out - 1].length += free_[i].length;
    } else {
      free_[out++] = free_[i];
    }
  }
  free_.resize(out);
}

void ClusteredIndex::compact() {
  if (wasted_ == 0) return;
  // Holds the content of every run while the array is cleared and refilled. Runs are laid out
  // again in the map's iteration order, not by node id or earlier position.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> copied;
  copied.reserve(runs_.size());
  for (const auto& [node, run] : runs_) {
    const auto begin = data_.begin() + static_cast<std::ptrdiff_t>(run.start);
    copied.emplace_back(
        node, std::vector<std::uint64_t>(begin, begin + static_cast<std::ptrdiff_t>(run.length)));
  }
  data_.clear();
  runs_.clear();
  free_.clear();
  wasted_ = 0;
  for (auto& [node, content] : copied) {
    // The run is recorded before its content is appended, while data_.size() is still its start.
    runs_.emplace(node, Run{data_.size(), content.size()});
    data_.insert(data_.end(), content.begin(), content.end());
  }
}

std::span<const std::uint64_t> ClusteredIndex::targets(std::uint64_t node) const {
  auto it = runs_.find(node);
  if (it == runs_.end()) return {};
  return std::span(data_).subspan(it->second.start, it->second.length);
}

std::uint64_t ClusteredIndex::degree(std::uint64_t node) const {
  auto it = runs_.find(node);
  return it == runs_.end() ? 0 : it->second.length;
}

}  // namespace helvodb
