#include "vimo/diff_calc/diff_calculator.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "vimo/core/fault.h"
#include "vimo/oplog/oplog.h"

namespace vimo {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The containers of the ops in the spans `a` has beyond `b`.
void containers_in_spans(OpLog& oplog, const VersionVector& a, const VersionVector& b,
                         std::unordered_set<ContainerIdx>& out) {
  for (const IdSpan& span : VersionVector::spans_above(a, b)) {
    for (const BlockChangeRef& ref : oplog.change_store().iter_changes_in_span(span)) {
      for (const Op& op : ref.change().ops) {
        if (op.ctr_end() > span.counter.start && op.counter < span.counter.end) {
          out.insert(op.container);
        }
      }
    }
  }
}

}  // namespace

DiffCalculator::Calculator DiffCalculator::calculator_for(ContainerIdx idx) {
  switch (idx.get_type().kind()) {
    case ContainerKind::map:
      return MapCalculator(idx);
    case ContainerKind::counter:
      return CounterCalculator();
    case ContainerKind::tree:
      return TreeCalculator(idx);
    case ContainerKind::text:
    case ContainerKind::list:
    case ContainerKind::movable_list:
      return UnbuiltCalculator();
    case ContainerKind::unknown:
      break;
  }
  return UnknownCalculator();
}

VimoResult<DiffPassResult> DiffCalculator::calc_diff(OpLog& oplog, HistoryCache& cache,
                                                     const VersionVector& from_vv,
                                                     const Frontiers& from_frontiers,
                                                     const VersionVector& to_vv,
                                                     const Frontiers& to_frontiers) {
  if (from_vv == to_vv) return DiffPassResult{};
  return catch_internal_faults([&]() -> VimoResult<DiffPassResult> {
    return pass(oplog, cache, from_vv, from_frontiers, to_vv, to_frontiers);
  });
}

DiffPassResult DiffCalculator::pass(OpLog& oplog, HistoryCache& cache, const VersionVector& from_vv,
                                    const Frontiers& from_frontiers, const VersionVector& to_vv,
                                    const Frontiers& to_frontiers) {
  CausalIterStart walk = oplog.iter_causal(from_vv, from_frontiers, to_vv, to_frontiers);
  const VersionVector& replay_base = walk.lca_vv;

  std::optional<std::unordered_set<ContainerIdx>> affected;
  if (!(replay_base == from_vv)) {
    affected.emplace();
    containers_in_spans(oplog, from_vv, to_vv, *affected);
    containers_in_spans(oplog, to_vv, from_vv, *affected);
  }

  DiffMode prepare_mode = walk.diff_mode;
  switch (retain_mode_) {
    case RetainMode::reusable:
      prepare_mode = DiffMode::checkout;
      break;
    case RetainMode::once:
      retain_mode_ = RetainMode::once_used;
      break;
    case RetainMode::once_used:
      internal_fault("DiffCalculator with retain_mode Once can only be used once");
  }

  SharedArena& arena = oplog.arena();
  std::vector<ContainerIdx> started;
  std::unordered_set<ContainerIdx> started_set;
  while (auto item = walk.changes.next()) {
    const Change& change = item->change.change();
    VersionVector& version = *item->current_vv;
    const auto first = std::ranges::partition_point(
        change.ops, [&](const Op& op) { return op.ctr_end() - 1 < item->cnt; });
    for (auto it = first; it != change.ops.end() && it->counter < item->end; ++it) {
      const Op& whole = *it;
      if (affected && !affected->contains(whole.container)) continue;
      if (whole.ctr_end() <= item->cnt) continue;
      const std::size_t from =
          whole.counter < item->cnt ? static_cast<std::size_t>(item->cnt - whole.counter) : 0;
      const std::size_t to =
          std::min(whole.atom_len(), static_cast<std::size_t>(item->end - whole.counter));
      Op op = (from == 0 && to == whole.atom_len()) ? whole : whole.slice(from, to);
      if (op.counter > 0) version.extend_to(change.id.peer, op.counter);

      const std::uint16_t depth = arena.get_depth(op.container);
      Entry& entry =
          calculators_.try_emplace(op.container, Entry{depth, calculator_for(op.container)})
              .first->second;
      entry.depth = depth;
      if (started_set.insert(op.container).second) {
        started.push_back(op.container);
        const bool diverged =
            walk.concurrent_containers && walk.concurrent_containers->contains(op.container);
        const DiffMode mode = diverged ? DiffMode::import : prepare_mode;
        std::visit(Overloaded{[&](MapCalculator& c) { c.prepare(mode); },
                              [&](TreeCalculator& c) { c.prepare(mode); }, [](auto&) {}},
                   entry.calculator);
      }
      // Ops both versions hold cannot change a map between them.
      if (std::holds_alternative<MapCalculator>(entry.calculator) &&
          from_vv.get(change.id.peer) >= op.ctr_end() &&
          to_vv.get(change.id.peer) >= op.ctr_end()) {
        continue;
      }
      const Lamport lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
      const ChangeOp fed{std::move(op), change.id.peer, lamport};
      std::visit(Overloaded{[&](MapCalculator& c) { c.feed_op(fed); },
                            [&](CounterCalculator& c) { c.feed_op(fed); },
                            [&](TreeCalculator& c) { c.feed_op(fed); }, [](UnknownCalculator&) {},
                            [](UnbuiltCalculator&) {
                              internal_fault("text and list diffs are not available yet");
                            }},
                 entry.calculator);
    }
  }

  // Containers created by a diff, with their reporter's depth plus 1.
  std::unordered_map<ContainerID, std::uint16_t> new_containers;
  std::unordered_map<ContainerIdx, ContainerDiffEntry> results;
  const DiffCalcVersionInfo info{from_vv, to_vv, from_frontiers, to_frontiers};

  std::vector<std::pair<std::uint16_t, ContainerIdx>> work;
  for (const ContainerIdx idx : started) work.emplace_back(calculators_.at(idx).depth, idx);
  while (!work.empty()) {
    std::ranges::stable_sort(work, {}, &std::pair<std::uint16_t, ContainerIdx>::first);
    std::vector<std::pair<std::uint16_t, ContainerIdx>> next;
    for (const auto& [depth, idx] : std::exchange(work, {})) {
      if (results.contains(idx)) continue;
      Entry& entry = calculators_.at(idx);
      if (entry.depth == 0) {
        const std::uint16_t known = arena.get_depth(idx);
        if (known != 0) {
          entry.depth = known;
          next.emplace_back(known, idx);
          continue;
        }
      }
      const auto id = arena.idx_to_id(idx);
      if (!id) internal_fault("a calculated container has no id");
      const bool recreate = new_containers.erase(*id) > 0;
      const std::uint16_t child_depth =
          entry.depth == 0 || entry.depth == 0xFFFF ? 0 : entry.depth + 1;
      const ReportNewContainer report = [&](const ContainerID& child) {
        new_containers.insert_or_assign(child, child_depth);
        arena.register_container(child);
      };
      auto calculated =
          std::visit(Overloaded{[&](MapCalculator& c) {
                                  auto out = c.calculate(cache, info, report);
                                  c.finish_round();
                                  return out;
                                },
                                [&](CounterCalculator& c) { return c.calculate(info); },
                                [&](TreeCalculator& c) {
                                  auto out = c.calculate(oplog, cache, info, report);
                                  c.finish_round();
                                  return out;
                                },
                                [](auto&) {
                                  return CalculatedDiff{UnknownDiff{}, DiffMode::checkout};
                                }},
                     entry.calculator);
      if (!is_empty_diff(calculated.first) || recreate) {
        results.insert_or_assign(
            idx, ContainerDiffEntry{idx, recreate, std::move(calculated.first), calculated.second});
      }
    }
    work = std::move(next);
  }

  for (const auto& [id, depth] : new_containers) {
    const ContainerIdx idx = arena.register_container(id);
    if (results.contains(idx)) continue;
    results.emplace(idx, ContainerDiffEntry{idx, true, std::nullopt, DiffMode::checkout});
  }

  DiffPassResult out;
  out.mode = walk.diff_mode;
  for (auto& [idx, entry] : results) out.entries.push_back(std::move(entry));
  return out;
}

}  // namespace vimo
