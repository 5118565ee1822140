/*
 * Cuts a change down to some of its atoms, decides whether two changes may join, and picks out the
 * ops of a counter window. One offset from a change's first atom serves for both counter and
 * lamport, as the two advance together. The ranged ops that a window yields are also the form in
 * which the movable-list history takes its input.
 */
#include "vimo/core/change.h"

#include <algorithm>

#include "vimo/core/counter_math.h"
#include "vimo/core/fault.h"

namespace vimo {

namespace {

// Changes with this many ops find the first op of a slice by binary search.
constexpr std::size_t kBinarySearchOps = 8;

// Equality looks at elem_id and op_id only, so recording the same op twice keeps the first entry
// and its counter.
void insert_sorted(std::vector<MovableListHistoryEntry>& entries, MovableListHistoryEntry entry) {
  const auto at = std::lower_bound(entries.begin(), entries.end(), entry);
  if (at != entries.end() && *at == entry) return;
  entries.insert(at, entry);
}

}  // namespace

ID Change::id_last() const {
  check_invariant(!ops.empty(), "change has ops");
  return {id.peer, ctr_end() - 1};
}

Lamport Change::lamport_last() const {
  check_invariant(!ops.empty(), "change has ops");
  return lamport + static_cast<Lamport>(atom_len() - 1);
}

Lamport Change::lamport_end() const { return lamport + static_cast<Lamport>(atom_len()); }

IdSpan Change::id_span() const { return {id.peer, {id.counter, ctr_end()}}; }

Change Change::slice(std::size_t from, std::size_t to) const {
  check_invariant(from < to, "from < to");
  check_invariant(to <= atom_len(), "to <= self.atom_len()");
  const std::int64_t start = std::int64_t{id.counter} + static_cast<std::int64_t>(from);
  const std::int64_t end = std::int64_t{id.counter} + static_cast<std::int64_t>(to);

  // Both searches rely on ops being in counter order and stop at the first op that ends after
  // `start`.
  std::size_t first = 0;
  if (ops.size() >= kBinarySearchOps) {
    first = static_cast<std::size_t>(
        std::partition_point(ops.begin(), ops.end(),
                             [&](const Op& op) { return op.ctr_end() <= start; }) -
        ops.begin());
  } else {
    while (first < ops.size() && ops[first].ctr_end() <= start) ++first;
  }

  std::vector<Op> pieces;
  for (std::size_t i = first; i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (op.counter >= end) break;
    if (op.ctr_end() <= start) continue;
    const auto n = static_cast<std::int64_t>(op.atom_len());
    // For an op of 5 atoms at counter 10 and a wanted range of 12 to 14, lo is 2 and hi is 4.
    const std::int64_t lo = std::max<std::int64_t>(0, start - op.counter);
    const std::int64_t hi = std::min<std::int64_t>(n, end - op.counter);
    check_invariant(lo < hi, "the slice of an op is not empty");
    pieces.push_back(op.slice(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)));
  }
  check_invariant(
      !pieces.empty() && pieces.front().counter == start && pieces.back().ctr_end() == end,
      "sliced ops cover the range");

  Change out;
  out.id = {id.peer, saturating_add_i32(id.counter, static_cast<std::int64_t>(from))};
  out.lamport = lamport + static_cast<Lamport>(from);
  out.timestamp = timestamp;
  out.commit_msg = commit_msg;
  out.ops = std::move(pieces);
  // A cut past the first atom depends on the atom right before it: from = 2 in a change that
  // starts at counter 10 gives the single dep counter 11.
  if (from == 0) {
    out.deps = deps;
  } else {
    out.deps =
        Frontiers(ID{id.peer, saturating_add_i32(id.counter, static_cast<std::int64_t>(from) - 1)});
  }
  return out;
}

bool Change::can_merge_right(const Change& prev, const Change& next, std::int64_t interval) {
  if (prev.id.peer != next.id.peer) return false;
  if (std::int64_t{prev.id.counter} + static_cast<std::int64_t>(prev.atom_len()) !=
      next.id.counter) {
    return false;
  }
  const auto dep = next.deps.as_single();
  if (!dep || dep->peer != prev.id.peer) return false;
  // 128 bits hold the difference of any two 64-bit timestamps. A `next` stamped earlier than
  // `prev` gives a negative difference, which passes for an interval of 0 or more.
  if (static_cast<__int128>(next.timestamp) - prev.timestamp > interval) return false;
  // No message and an empty message count as different.
  if ((prev.commit_msg == nullptr) != (next.commit_msg == nullptr)) return false;
  return prev.commit_msg == nullptr || *prev.commit_msg == *next.commit_msg;
}

bool operator==(const Change& a, const Change& b) {
  const bool same_msg = a.commit_msg == b.commit_msg ||
                        (a.commit_msg && b.commit_msg && *a.commit_msg == *b.commit_msg);
  return a.id == b.id && a.lamport == b.lamport && a.deps == b.deps && a.timestamp == b.timestamp &&
         same_msg && a.ops == b.ops;
}

ChangeMeta ChangeMeta::from_change(const Change& change) {
  return {change.id,         change.lamport, change.timestamp,
          change.commit_msg, change.deps,    change.atom_len()};
}

void ops_in_counter_range(std::span<const Change* const> changes, Counter lo, Counter hi,
                          const std::function<void(const RangedOp&)>& visit) {
  for (const Change* change : changes) {
    for (const Op& op : change->ops) {
      const auto n = static_cast<std::int64_t>(op.atom_len());
      // An op outside the window has both bounds clamped to the same value, 0 or n, and is
      // skipped. With lo 12, hi 20 and 5 atoms at counter 10 the bounds are 2 and 5. lo must not
      // exceed hi.
      const std::int64_t start = std::clamp<std::int64_t>(std::int64_t{lo} - op.counter, 0, n);
      const std::int64_t end = std::clamp<std::int64_t>(std::int64_t{hi} - op.counter, 0, n);
      if (start == end) continue;
      // This reaches the whole op's first atom, not the window's; record_movable_list_op adds
      // r.start itself.
      const auto skip = static_cast<Lamport>(std::int64_t{op.counter} - change->id.counter);
      visit(RangedOp{op, change->id.peer, change->timestamp, static_cast<std::size_t>(start),
                     static_cast<std::size_t>(end), change->lamport + skip});
    }
  }
}

void record_movable_list_op(MovableListHistory& history, const RangedOp& r) {
  const OpContent content = r.op.content.slice(r.start, r.end);
  const ListOpContent* list = content.as_list();
  check_invariant(list != nullptr, "movable list op is list content");
  // The entry is keyed by the first atom in the window: an op at counter 13 and lamport 43 with
  // start 2 is recorded as 15 and 45.
  const Counter counter = checked_add<Counter>(r.op.counter, r.start, "op counter");
  const IdLp op_id{r.peer, r.lamport + static_cast<Lamport>(r.start)};
  if (const auto* move = std::get_if<list_op::Move>(&list->v)) {
    insert_sorted(history.moves, {move->elem_id, op_id, counter});
  } else if (const auto* set = std::get_if<list_op::Set>(&list->v)) {
    insert_sorted(history.sets, {set->elem_id, op_id, counter});
  }
}

}  // namespace vimo
