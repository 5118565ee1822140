#pragma once
// The ops of one item of a causal walk: the change's ops within the item's counter range, cut to
// it, each handed over with the lamport of its first atom after the item's version vector was
// extended to the op's own counter (the version its author had seen just before it).

#include <algorithm>
#include <cstddef>

#include "vimo/core/change.h"
#include "vimo/core/errors.h"
#include "vimo/oplog/oplog.h"

namespace vimo {

// keep(whole op) -> bool filters before cutting; f(const Op&, Lamport) -> VimoResult<> sees the
// rest: an op the item holds whole is handed over as it is in the change, only a cut one is made
// anew.
template <class Keep, class F>
VimoResult<> walk_change_op_views(const CausalChangeItem& item, Keep&& keep, F&& f) {
  const Change& change = item.change.change();
  VersionVector& version = *item.current_vv;
  const auto first = std::ranges::partition_point(
      change.ops, [&](const Op& op) { return op.ctr_end() - 1 < item.cnt; });
  for (auto it = first; it != change.ops.end() && it->counter < item.end; ++it) {
    const Op& whole = *it;
    if (!keep(whole)) continue;
    if (whole.ctr_end() <= item.cnt) continue;
    const std::size_t from =
        whole.counter < item.cnt ? static_cast<std::size_t>(item.cnt - whole.counter) : 0;
    const std::size_t to =
        std::min(whole.atom_len(), static_cast<std::size_t>(item.end - whole.counter));
    const auto hand = [&](const Op& op) {
      if (op.counter > 0) version.extend_to(change.id.peer, op.counter);
      return f(op, change.lamport + static_cast<Lamport>(op.counter - change.id.counter));
    };
    if (from == 0 && to == whole.atom_len()) {
      if (auto done = hand(whole); !done) return done;
    } else {
      const Op cut = whole.slice(from, to);
      if (auto done = hand(cut); !done) return done;
    }
  }
  return {};
}

// The same with f(Op&&, Lamport): each op handed over is a copy of its own.
template <class Keep, class F>
VimoResult<> walk_change_ops(const CausalChangeItem& item, Keep&& keep, F&& f) {
  return walk_change_op_views(item, keep,
                              [&](const Op& op, Lamport lamport) { return f(Op(op), lamport); });
}

}  // namespace vimo
