#pragma once
// Read-optimised copies of a graph's outgoing adjacency.
//
// CsrSnapshot: an immutable compressed-sparse-row image of one EdgeStore: rows are the source
// nodes in ascending id order, each row's edges (target, id, interned label) contiguous in
// three arrays, labels numbered in order of first appearance.
//
// ClusteredIndex: per source node the set of its distinct targets, one contiguous run inside a
// single flat array, with a free list for the holes that moved runs leave; more than 30 % holes
// compacts it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/core/id_hash_map.h"
#include "helvodb/storage/graph_sidecars.h"

namespace helvodb {

struct CsrSnapshot {
  static constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;

  std::vector<std::uint64_t> nodes;       // row r belongs to nodes[r], ascending
  IdHashMap<std::uint32_t> node_index;    // node id -> row
  std::vector<std::uint64_t> offsets{0};  // rows + 1 entries
  std::vector<std::uint64_t> targets;
  std::vector<std::uint64_t> edge_ids;
  std::vector<std::uint32_t> label_ids;
  // The row of each edge's target (kNoRow when the target has no outgoing edges), so a walk
  // goes from edge to row without a lookup.
  std::vector<std::uint32_t> target_rows;
  std::vector<std::string> label_names;
  std::unordered_map<std::string, std::uint32_t> label_index;

  // The outgoing adjacency of `store`: every node with an `outgoing` list (even an empty one) is
  // a row; ids without an edge are skipped.
  static CsrSnapshot from_edge_store(const EdgeStore& store);

  std::size_t row_count() const { return nodes.size(); }
  std::span<const std::uint64_t> neighbors(std::uint64_t node) const;
  std::span<const std::uint64_t> edge_ids_of(std::uint64_t node) const;
  // The node's row as [begin, end) into targets, edge_ids and label_ids; empty without a row.
  std::pair<std::uint64_t, std::uint64_t> out_range(std::uint64_t node) const {
    return row_range(node).value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
  }
  // The label of the row's k-th edge; nothing past the row or without a row.
  std::optional<std::string_view> edge_label(std::uint64_t node, std::size_t k) const;

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> row_range(std::uint64_t node) const;
};

class ClusteredIndex {
 public:
  struct Run {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
  };
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool operator==(const Range&) const = default;
  };

  ClusteredIndex() = default;
  // Room for `entries` runs and data slots.
  explicit ClusteredIndex(std::size_t entries);

  // Adds `target` to the node's run unless it is there.
  void insert(std::uint64_t node, std::uint64_t target);
  // Returns [start, start + length) of data to the free list (sorted, touching ranges merged).
  void release_range(std::uint64_t start, std::uint64_t length);
  // Rewrites data without holes.
  void compact();

  // The node's distinct targets (empty without a run).
  std::span<const std::uint64_t> targets(std::uint64_t node) const;
  std::uint64_t degree(std::uint64_t node) const;

  const std::vector<std::uint64_t>& data() const { return data_; }
  const std::vector<Range>& free_ranges() const { return free_; }
  std::uint64_t wasted() const { return wasted_; }

 private:
  // The first free slot of a range starting exactly at `at`, taken; false when there is none.
  bool take_slot_at(std::uint64_t at);
  // A free range of at least `n` slots, its first `n` taken; nothing when there is none.
  std::optional<std::uint64_t> take_range(std::uint64_t n);
  void remove_free_entry(std::size_t i);
  void lower_wasted(std::uint64_t n) { wasted_ = wasted_ > n ? wasted_ - n : 0; }
  void compact_if_wasteful();

  std::vector<std::uint64_t> data_;
  std::vector<Range> free_;
  std::unordered_map<std::uint64_t, Run> runs_;
  std::uint64_t wasted_ = 0;
};

}  // namespace helvodb
