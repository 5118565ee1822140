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

// keep(whole op) -> bool filters before cutting; f(Op, Lamport) -> VimoResult<> sees the rest.
template <class Keep, class F>
VimoResult<> walk_change_ops(const CausalChangeItem& item, Keep&& keep, F&& f) {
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
    Op op = (from == 0 && to == whole.atom_len()) ? whole : whole.slice(from, to);
    if (op.counter > 0) version.extend_to(change.id.peer, op.counter);
    const Lamport lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
    if (auto done = f(std::move(op), lamport); !done) return done;
  }
  return {};
}

}  // namespace vimo
