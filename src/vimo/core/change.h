#pragma once
// Change: one committed run of one peer's operations. Its ops occupy consecutive counters from
// id.counter and consecutive lamports from `lamport`; `deps` is the version it was made on.
// A change can be cut to a sub-range of its atoms (Change::slice) and a later change of the same
// peer can join an earlier one (Change::can_merge_right), which is how the change store keeps
// runs of local edits together.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vimo/core/fault.h"
#include "vimo/core/ids.h"
#include "vimo/core/op.h"
#include "vimo/core/version.h"

namespace vimo {

struct Change {
  ID id;
  Lamport lamport = 0;
  Frontiers deps;
  std::int64_t timestamp = 0;  // seconds since 1970-01-01 UTC; 0 when none was recorded
  std::shared_ptr<const std::string> commit_msg;  // copies share the text
  std::vector<Op> ops;

  // The last op's end counter minus id.counter; 0 for a change without ops. A last op that ends
  // before id.counter is an internal fault.
  std::size_t atom_len() const {
    if (ops.empty()) return 0;
    const std::int64_t len = std::int64_t{ops.back().ctr_end()} - id.counter;
    check_invariant(len >= 0, "counter is not continuous");
    return static_cast<std::size_t>(len);
  }
  // One past the last counter: the last op's end (id.counter without ops), checked as atom_len
  // checks it. Inline, as the causal walk and the version scans ask every change they pass.
  Counter ctr_end() const {
    if (ops.empty()) return id.counter;
    const Counter end = ops.back().ctr_end();
    check_invariant(end >= id.counter, "counter is not continuous");
    return end;
  }
  // (peer, last counter); a change without ops is an internal fault.
  ID id_last() const;
  // Lamport of the last atom (wrapping like every lamport sum of a change).
  Lamport lamport_last() const;
  // Lamport one past the last atom.
  Lamport lamport_end() const;
  IdSpan id_span() const;

  // The atoms [from, to) as a change of their own: its id, lamport and deps are those of its
  // first atom. from >= to or to past the change is an internal fault.
  Change slice(std::size_t from, std::size_t to) const;

  // Whether `next` may be appended to `prev` as one change: same peer, next starts where prev
  // ends, next depends only on one id of that peer, next is at most `interval` seconds later,
  // and both have the same message.
  static bool can_merge_right(const Change& prev, const Change& next, std::int64_t interval);

  friend bool operator==(const Change& a, const Change& b);
};

// What pre-commit subscribers see of a change.
struct ChangeMeta {
  ID id;
  Lamport lamport = 0;
  std::int64_t timestamp = 0;
  std::shared_ptr<const std::string> commit_msg;
  Frontiers deps;
  std::size_t len = 0;

  static ChangeMeta from_change(const Change& change);
};

// An op of a change restricted to a counter window.
struct RangedOp {
  Op op;  // the whole op
  PeerID peer = 0;
  std::int64_t timestamp = 0;
  std::size_t start = 0;  // atoms of the op inside the window, relative to its first atom
  std::size_t end = 0;
  Lamport lamport = 0;  // of the op's first atom
};

// Every op of `changes` (in order) that has atoms in the counter window [lo, hi), as a RangedOp.
void ops_in_counter_range(std::span<const Change* const> changes, Counter lo, Counter hi,
                          const std::function<void(const RangedOp&)>& visit);

// The movable-list history: moves and list sets ordered by element, then op.
struct MovableListHistoryEntry {
  IdLp elem_id;
  IdLp op_id;
  Counter counter = 0;
  friend auto operator<=>(const MovableListHistoryEntry& a, const MovableListHistoryEntry& b) {
    if (auto c = a.elem_id.lamport <=> b.elem_id.lamport; c != 0) return c;
    if (auto c = a.elem_id.peer <=> b.elem_id.peer; c != 0) return c;
    if (auto c = a.op_id.lamport <=> b.op_id.lamport; c != 0) return c;
    return a.op_id.peer <=> b.op_id.peer;
  }
  friend bool operator==(const MovableListHistoryEntry& a, const MovableListHistoryEntry& b) {
    return (a <=> b) == 0;
  }
};
struct MovableListHistory {
  std::vector<MovableListHistoryEntry> moves;  // sorted, no two equal
  std::vector<MovableListHistoryEntry> sets;
};
// Adds a Move or Set op to the history; other list kinds are ignored, other contents are an
// internal fault.
void record_movable_list_op(MovableListHistory& history, const RangedOp& op);

}  // namespace vimo
