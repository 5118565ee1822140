/*
 * Computes the diffs of all containers touched between two versions. It first walks the changes in
 * causal order from a common base, feeding each op to its container's calculator, which is created
 * on first use and prepared once per pass. It then asks the calculators for their diffs, parents
 * before children, because a parent's diff may report that a child has to be recreated. Depths
 * from the shared arena set that order, so parent links are filled in during both phases.
 */
#include "vimo/diff_calc/diff_calculator.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <vector>

#include "vimo/core/fault.h"
#include "vimo/diff_calc/op_walk.h"
#include "vimo/oplog/oplog.h"

namespace vimo {

namespace {

// Merges several lambdas into one visitor. A lambda naming the exact calculator type wins over a
// generic auto& one, which takes the types not listed.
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
        // A change can reach beyond the span, so each op is tested for overlap with half-open
        // ranges. For a span 10..20, an op covering 8..11 counts and one starting at 20 does not.
        if (op.ctr_end() > span.counter.start && op.counter < span.counter.end) {
          out.insert(op.container);
        }
      }
    }
  }
}

// Gives `child` the parent `parent` when the arena knows none. A container's parent never
// changes (one op creates it), but a document loaded from a snapshot learns parents only from
// the stored states: a container created by an op after a shallow start, or one dead at the
// stored version, has none there, and without a depth its diffs would be dropped as those of a
// container deleted before the start.
void adopt_child(SharedArena& arena, const ContainerID& child, ContainerIdx parent) {
  // The lock covers the registration, the check and the write, so no other holder of the tables
  // can set a parent in between.
  auto tables = arena.lock_tables();
  const ContainerIdx idx = SharedArena::get_or_register(*tables, child);
  if (!tables->parents.contains(idx)) SharedArena::set_parent(*tables, idx, parent);
}

// The containers `op` creates get its container as their parent.
void adopt_children_of(SharedArena& arena, const Op& op) {
  // Collected first because adopt_child locks the arena tables itself; this way the lock is not
  // requested from inside the arena's own callback.
  std::vector<ContainerID> children;
  arena.for_each_child_container(op.content,
                                 [&](const ContainerID& child) { children.push_back(child); });
  for (const ContainerID& child : children) adopt_child(arena, child, op.container);
}

}  // namespace

DiffCalculator::Calculator DiffCalculator::calculator_for(ContainerIdx idx) {
  switch (idx.get_type().kind()) {
    case ContainerKind::map:
      return MapCalculator(idx);
    case ContainerKind::counter:
      // The counter takes no index: its diff comes from its own increments and the two versions,
      // with no lookup by container.
      return CounterCalculator();
    case ContainerKind::tree:
      return TreeCalculator(idx);
    case ContainerKind::text:
      return TextCalculator();
    case ContainerKind::list:
      return ListCalculator();
    case ContainerKind::movable_list:
      return MovableListCalculator();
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
  // Returns before the retain mode is looked at, so comparing equal versions does not use up a
  // calculator meant for one pass.
  if (from_vv == to_vv) return DiffPassResult{};
  return catch_internal_faults([&]() -> VimoResult<DiffPassResult> {
    return pass(oplog, cache, from_vv, from_frontiers, to_vv, to_frontiers);
  });
}

VimoResult<DiffPassResult> DiffCalculator::pass(OpLog& oplog, HistoryCache& cache,
                                                const VersionVector& from_vv,
                                                const Frontiers& from_frontiers,
                                                const VersionVector& to_vv,
                                                const Frontiers& to_frontiers) {
  CausalIterStart walk = oplog.iter_causal(from_vv, from_frontiers, to_vv, to_frontiers);
  const VersionVector& replay_base = walk.lca_vv;
  // The replay starts before any op (and was not raised to a shallow root).
  const bool critical = walk.start_is_meet_or_empty && replay_base.empty();
  const bool trimmed = history_trimmed(oplog);

  // Without a value there is no filter. When the replay begins somewhere other than the start
  // version, the walk also meets ops that both versions share; a container with no op in either
  // difference cannot change and is skipped. An affected container still gets its shared ops,
  // since its calculator needs them to rebuild its state.
  std::optional<std::unordered_set<ContainerIdx>> affected;
  if (!(replay_base == from_vv)) {
    affected.emplace();
    containers_in_spans(oplog, from_vv, to_vv, *affected);
    containers_in_spans(oplog, to_vv, from_vv, *affected);
  }

  DiffMode prepare_mode = walk.diff_mode;
  switch (retain_mode_) {
    case RetainMode::reusable:
      // A reusable calculator ignores the walk's mode here, though containers in the concurrent
      // set are still prepared for import below.
      prepare_mode = DiffMode::checkout;
      break;
    case RetainMode::once:
      // Marked before the walk starts, so a pass that fails later has used up the calculator as
      // well.
      retain_mode_ = RetainMode::once_used;
      break;
    case RetainMode::once_used:
      internal_fault("DiffCalculator with retain_mode Once can only be used once");
  }

  SharedArena& arena = oplog.arena();
  // Keeps the order of first appearance, while the set beside it answers the membership test.
  std::vector<ContainerIdx> started;
  std::unordered_set<ContainerIdx> started_set;
  const auto& diverged = walk.concurrent_containers;
  while (auto item = walk.changes.next()) {
    const Change& change = item->change.change();
    const PeerID peer = change.id.peer;
    const VersionVector& version = *item->current_vv;
    // Containers already fed an op of this change: later ops follow without a checkout.
    std::unordered_set<ContainerIdx> first_in_change;
    auto walked = walk_change_ops(
        *item,
        [&](const Op& whole) {
          // Runs before the filter, so children created by skipped ops get a parent too. The depth
          // lookup below depends on these links.
          adopt_children_of(arena, whole);
          return !affected || affected->contains(whole.container);
        },
        [&](Op&& op, Lamport lamport) -> VimoResult<> {
          const ContainerIdx container = op.container;
          const std::uint16_t depth = arena.get_depth(container);
          // An entry from an earlier pass is kept with its calculator. Its depth is refreshed,
          // since the arena may have learned the parent in the meantime; 0 stands for a depth not
          // yet known.
          Entry& entry =
              calculators_.try_emplace(container, Entry{depth, calculator_for(container)})
                  .first->second;
          entry.depth = depth;
          if (started_set.insert(container).second) {
            started.push_back(container);
            // Containers in the concurrent set are prepared for import, whatever mode the rest of
            // the pass uses.
            const DiffMode mode =
                diverged && diverged->contains(container) ? DiffMode::import : prepare_mode;
            TAVLO_TRY(std::visit(
                Overloaded{
                    [&](MapCalculator& c) -> VimoResult<> {
                      c.prepare(mode);
                      return {};
                    },
                    [&](TreeCalculator& c) -> VimoResult<> {
                      c.prepare(mode);
                      return {};
                    },
                    [&](ListCalculator& c) { return c.prepare_diff_tracker(replay_base, trimmed); },
                    [&](TextCalculator& c) { return c.prepare(replay_base, mode, trimmed); },
                    [&](MovableListCalculator& c) { return c.prepare(replay_base, mode, trimmed); },
                    [](auto&) -> VimoResult<> { return {}; }},
                entry.calculator));
          }
          // An author who had not seen the whole start version: concurrent with it.
          if (!vv_includes(version, from_vv) && (!diverged || diverged->contains(container))) {
            // If the walk supplies a concurrent set, containers outside it are spared this mark;
            // without a set the version test alone decides.
            std::visit(
                Overloaded{[](ListCalculator& c) { c.mark_concurrent(); },
                           [](TextCalculator& c) { c.mark_concurrent(); },
                           [](MovableListCalculator& c) { c.mark_concurrent(); }, [](auto&) {}},
                entry.calculator);
          }
          // Ops both versions hold cannot change a map between them.
          if (std::holds_alternative<MapCalculator>(entry.calculator) &&
              from_vv.get(peer) >= op.ctr_end() && to_vv.get(peer) >= op.ctr_end()) {
            // With counters 4..6, a start at 6 and a target at 9, the op is skipped; with the
            // start at 5 it is fed. The calculator was prepared above, so an early return here
            // leaves it ready with no keys recorded.
            return {};
          }
          const VersionVector* before =
              first_in_change.insert(container).second ? &version : nullptr;
          // The op is moved from here on, so its container index was copied and its end counter
          // compared beforehand.
          const ChangeOp fed{std::move(op), peer, lamport};
          return std::visit(
              Overloaded{
                  [&](MapCalculator& c) -> VimoResult<> {
                    c.feed_op(fed);
                    return {};
                  },
                  [&](CounterCalculator& c) -> VimoResult<> {
                    c.feed_op(fed);
                    return {};
                  },
                  [&](TreeCalculator& c) -> VimoResult<> {
                    c.feed_op(fed);
                    return {};
                  },
                  [&](ListCalculator& c) { return c.feed_op(fed, before); },
                  [&](TextCalculator& c) { return c.feed_op(oplog, cache, fed, before); },
                  [&](MovableListCalculator& c) { return c.feed_op(oplog, cache, fed, before); },
                  [](UnknownCalculator&) -> VimoResult<> { return {}; }},
              entry.calculator);
        });
    if (!walked) return std::unexpected(walked.error());
  }

  // Containers created by a diff, with their reporter's depth plus 1.
  std::unordered_map<ContainerID, std::uint16_t> new_containers;
  std::unordered_map<ContainerIdx, ContainerDiffEntry> results;
  const DiffCalcVersionInfo info{from_vv,      to_vv,        from_frontiers,
                                 to_frontiers, &replay_base, critical};

  std::vector<std::pair<std::uint16_t, ContainerIdx>> work;
  // Uses the depth noted at the container's last op, which may still be 0.
  for (const ContainerIdx idx : started) work.emplace_back(calculators_.at(idx).depth, idx);
  while (!work.empty()) {
    // Shallow containers go first, so a parent's report arrives before its child is calculated.
    // The stable sort keeps first-op order among equals. Depth 0 sorts to the front, but the
    // checks below put those containers off.
    std::ranges::stable_sort(work, {}, &std::pair<std::uint16_t, ContainerIdx>::first);
    std::vector<std::pair<std::uint16_t, ContainerIdx>> next;
    // A container of unknown depth waits while others remain: a parent may still report it
    // (and so give it a depth and bring it back).
    const bool any_known = std::ranges::any_of(work, [&](const auto& item) {
      return calculators_.at(item.second).depth != 0 || arena.get_depth(item.second) != 0;
    });
    for (const auto& [depth, idx] : std::exchange(work, {})) {
      if (results.contains(idx)) continue;
      Entry& entry = calculators_.at(idx);
      if (entry.depth == 0) {
        const std::uint16_t known = arena.get_depth(idx);
        if (known != 0) {
          // The depth became known after the walk, for instance through a parent's report. The
          // container is queued again so that it takes its proper place in the next round's order.
          entry.depth = known;
          next.emplace_back(known, idx);
          continue;
        }
        // This cannot loop forever: while any depth is known, a round either calculates a
        // container or gives one its depth. Once none is known, the rest are calculated with depth
        // 0.
        if (any_known) {
          next.emplace_back(0, idx);
          continue;
        }
      }
      const auto id = arena.idx_to_id(idx);
      if (!id) internal_fault("a calculated container has no id");
      // True when an already calculated container reported this one. Erasing it leaves in the map
      // the children that still need an entry after the loop.
      const bool recreate = new_containers.erase(*id) > 0;
      // 0 passes on an unknown depth. It is also used at 0xFFFF, because one more would not fit in
      // 16 bits.
      const std::uint16_t child_depth =
          entry.depth == 0 || entry.depth == 0xFFFF ? 0 : entry.depth + 1;
      const ReportNewContainer report = [&](const ContainerID& child) {
        new_containers.insert_or_assign(child, child_depth);
        // Setting the parent gives the arena a way to work out the child's depth, which lets a
        // waiting child be scheduled in the next round.
        adopt_child(arena, child, idx);
      };
      auto calculated = TAVLO_TRY(std::visit(
          Overloaded{
              [&](MapCalculator& c) -> VimoResult<CalculatedDiff> {
                // The diff is taken before finish_round, which resets the mode and drops collected
                // data.
                auto out = c.calculate(cache, info, report);
                c.finish_round();
                return out;
              },
              [&](CounterCalculator& c) -> VimoResult<CalculatedDiff> { return c.calculate(info); },
              [&](TreeCalculator& c) -> VimoResult<CalculatedDiff> {
                auto out = c.calculate(oplog, cache, info, report);
                c.finish_round();
                return out;
              },
              [&](ListCalculator& c) { return c.calculate(idx, oplog, cache, info, report); },
              [&](TextCalculator& c) {
                auto out = c.calculate(idx, oplog, cache, info);
                c.finish_round();
                return out;
              },
              [&](MovableListCalculator& c) {
                return c.calculate(idx, oplog, cache, info, report);
              },
              [](UnknownCalculator&) -> VimoResult<CalculatedDiff> {
                return CalculatedDiff{UnknownDiff{}, DiffMode::checkout};
              }},
          entry.calculator));
      // A recreated container is kept even with an empty diff, since the entry itself carries the
      // recreate flag. An unknown container's diff counts as empty, so it appears only when
      // recreated.
      if (!is_empty_diff(calculated.first) || recreate) {
        results.insert_or_assign(
            idx, ContainerDiffEntry{idx, recreate, std::move(calculated.first), calculated.second});
      }
    }
    work = std::move(next);
  }

  // What is left was reported but not claimed by a later calculation, such as a child with no op
  // in this walk. It gets an entry marked as recreated and without a diff.
  for (const auto& [id, depth] : new_containers) {
    const ContainerIdx idx = arena.register_container(id);
    if (results.contains(idx)) continue;
    results.emplace(idx, ContainerDiffEntry{idx, true, std::nullopt, DiffMode::checkout});
  }

  DiffPassResult out;
  // This is the mode of the walk as a whole; each entry carries its own, which can differ, for
  // example when a reusable calculator was prepared for checkout.
  out.mode = walk.diff_mode;
  // Entries come out in hash map order, not by depth.
  for (auto& [idx, entry] : results) out.entries.push_back(std::move(entry));
  return out;
}

}  // namespace vimo
