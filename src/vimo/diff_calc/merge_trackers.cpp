#include "vimo/diff_calc/merge_trackers.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "vimo/diff_calc/op_walk.h"
#include "vimo/oplog/oplog.h"

namespace vimo {

namespace {

// The containers of the ops in the spans `to` has beyond `from`, when all are texts of a known
// depth; nothing otherwise.
std::optional<std::vector<ContainerIdx>> new_text_containers(OpLog& oplog,
                                                             const VersionVector& from,
                                                             const VersionVector& to) {
  std::vector<ContainerIdx> out;
  for (const IdSpan& span : VersionVector::spans_above(to, from)) {
    for (const BlockChangeRef& ref : oplog.change_store().iter_changes_in_span(span)) {
      for (const Op& op : ref.change().ops) {
        if (op.ctr_end() <= span.counter.start || op.counter >= span.counter.end) continue;
        if (std::ranges::find(out, op.container) != out.end()) continue;
        if (op.container.get_type().kind() != ContainerKind::text ||
            oplog.arena().get_depth(op.container) == 0) {
          return std::nullopt;
        }
        out.push_back(op.container);
      }
    }
  }
  return out;
}

// The walk the full pass of an import planned as `plan` feeds its trackers: from the meet (or
// from the empty version) up to both versions.
CausalChangeIter planned_walk(OpLog& oplog, const CausalPlan& plan) {
  return CausalChangeIter(oplog,
                          DagCausalIter(oplog.dag(), plan.start,
                                        VersionVector::diff_spans(plan.lca_vv, plan.merged).second),
                          plan.lca_vv, plan.merged);
}

// Parses the blocks the full pass of an import planned as `plan` parses after its plan, where it
// replays the whole history, in its order: its walk from the meet, then the replay from the
// empty version. Lookups of parsed blocks parse nothing, so the pass, if it runs after, parses
// nothing more.
void parse_as_full_pass(OpLog& oplog, const CausalPlan& plan, const VersionVector& from_vv,
                        const VersionVector& to_vv) {
  CausalChangeIter walk = planned_walk(oplog, plan);
  if (!(plan.lca_vv == from_vv)) {
    for (const IdSpan& span : VersionVector::spans_above(from_vv, to_vv)) {
      (void)oplog.change_store().iter_changes_in_span(span);
    }
    for (const IdSpan& span : VersionVector::spans_above(to_vv, from_vv)) {
      (void)oplog.change_store().iter_changes_in_span(span);
    }
  }
  while (walk.next()) {
  }
  // The replay's plan looks every change up first, peer by peer; a walk after it that finds
  // every block parsed parses nothing, so it is left out (it costs the whole history).
  const Frontiers merged_frontiers = oplog.vv_to_frontiers(plan.merged);
  CausalPlan whole_plan =
      oplog.plan_causal(VersionVector(), Frontiers(), plan.merged, merged_frontiers);
  if (oplog.change_store().all_parsed(plan.merged)) return;
  SpanMap target = VersionVector::diff_spans(whole_plan.lca_vv, whole_plan.merged).second;
  CausalChangeIter whole(oplog,
                         DagCausalIter(oplog.dag(), std::move(whole_plan.start), std::move(target)),
                         whole_plan.lca_vv, whole_plan.merged);
  while (whole.next()) {
  }
}

// Whether the full pass of an import planned as `plan` replays the trackers of `containers`
// from the empty version (TextCalculator::calculate): its walk does not start at `from`, or a
// change it feeds one of them was made without seeing `from` whole (after a fast forward, only
// one of the containers the skipped side touched counts). None when the containers differ.
std::optional<bool> full_pass_replays(OpLog& oplog, const CausalPlan& plan,
                                      const VersionVector& from_vv,
                                      const std::vector<ContainerIdx>& containers) {
  if (plan.lca_vv.empty() && plan.start_is_meet_or_empty) return false;
  if (!(plan.lca_vv == from_vv)) return true;
  std::vector<ContainerIdx> replayed;
  CausalChangeIter walk = planned_walk(oplog, plan);
  while (auto item = walk.next()) {
    if (vv_includes(*item->current_vv, from_vv)) continue;
    for (const Op& op : item->change.change().ops) {
      if (op.ctr_end() <= item->cnt || op.counter >= item->end) continue;
      const ContainerIdx idx = op.container;
      if (plan.concurrent_containers && !plan.concurrent_containers->contains(idx)) continue;
      if (std::ranges::find(replayed, idx) == replayed.end()) replayed.push_back(idx);
    }
  }
  if (replayed.empty()) return false;
  const bool all = std::ranges::all_of(containers, [&](ContainerIdx idx) {
    return std::ranges::find(replayed, idx) != replayed.end();
  });
  if (!all) return std::nullopt;
  return true;
}

}  // namespace

// A walk of the changes above `recorded` up to `to_vv`, cut and ordered as a walk of the whole
// history up to `to_vv` gives them, started from a node N that every op of `to_vv` lies below or
// above (N's version, N's own ops, the rest descending from N's last op) whose version and ops
// `recorded` holds. The whole walk hands N out once it has handed out all of N's history and
// nothing else: every other op descends from N. Then nothing unwalked is stacked (what was
// readied before is out), and every stretch above N waits on N's last op, so the stretches N
// readies are the roots of the part above N, stacked by ascending peer and counter, N's peer
// first; from there the whole walk walks that part as a walk of it alone does, started as after
// a node of N's peer. Each other peer's part above N starts a node, so both walks cut the same
// stretches, and the walk from N filtered at `recorded` hands out the same pieces with the same
// versions. N is looked for from the tops of `recorded` down in Lamport order, a bounded number
// of nodes, so this costs the history near `recorded`, not all of it. None when no N turns up,
// below a shallow start, or when a lookup meets the open transaction's node.
// Over a history not loaded whole the search loads stored blocks as it looks nodes up: it meets
// every op of `recorded` above N before N, and the caller loaded what lies above `recorded`, so
// the part the walk from N covers is loaded and cut as over the whole history loaded (an op left
// unloaded lies below N, and nothing below N depends on it or on what lies above). The merge's
// planning stored every block's texts in the arena in the whole walk's order first, so the order
// these loads come in stores no text elsewhere. Its candidates' versions are last_peer's
// (DagCausalIter::SplitVersions).
std::optional<CausalChangeIter> walk_from_split(OpLog& oplog, const VersionVector& recorded,
                                                const VersionVector& to_vv) {
  AppDag& dag = oplog.dag();
  if (!dag.shallow_since_vv().empty()) return std::nullopt;
  DagCausalIter::SplitVersions version(dag);
  if (const AppDagNodeRef& open = dag.pending_txn_node();
      open && open->ctr_end() > recorded.get(open->peer)) {
    return std::nullopt;
  }
  // N's version with its own ops, when `node` is such an N held by `recorded`.
  const auto split_at = [&](const AppDagNodeRef& node) -> std::optional<VersionVector> {
    const std::optional<ImVersionVector> known = version(node);
    if (!known) return std::nullopt;
    const ImVersionVector& below = *known;
    // The walk also orders each peer's ops: the node's version must hold its peer's earlier ones.
    if (below.get(node->peer) != node->cnt) return std::nullopt;
    const ID last{node->peer, node->ctr_last()};
    for (const auto& [peer, end] : to_vv.entries()) {
      if (peer == node->peer) continue;  // its peer's later ops follow it
      const Counter from = below.get(peer);
      if (from > recorded.get(peer)) return std::nullopt;
      if (from >= end) continue;
      const AppDagNodeRef next = dag.get(ID{peer, from});
      // An op above the node's last one has a higher lamport: checked before its version.
      if (!next || next->cnt != from || next == dag.pending_txn_node() ||
          next->lamport <= node->lamport_last()) {
        return std::nullopt;
      }
      const std::optional<ImVersionVector> above = version(next);
      if (!above || !above->includes_id(last)) return std::nullopt;
    }
    VersionVector start = below.to_vv();
    start.extend_to(node->peer, node->ctr_end());
    return start;
  };
  // N lies in `recorded`: its ancestors, from its tops down, are the candidates.
  std::vector<ID> tops;
  for (const auto& [peer, end] : recorded.entries()) {
    if (end > 0) tops.push_back(ID{peer, end - 1});
  }
  constexpr int kLookedAt = 4096;
  const std::optional<DagCausalIter::Split> split = DagCausalIter::search_split(
      dag, tops, recorded, kLookedAt, split_at, [&] { return version.declined(); });
  if (!split || version.declined()) return std::nullopt;
  const AppDagNodeRef& node = split->node;
  return CausalChangeIter(
      oplog,
      DagCausalIter(dag, Frontiers(ID{node->peer, node->ctr_last()}),
                    VersionVector::diff_spans(split->version, to_vv).second, node->peer),
      recorded, to_vv);
}

namespace {

// The whole walk goes depth first: an emitted stretch readies the stretches waiting on it, which
// go on top of the stack, its own peer's first, then by ascending peer and counter. Stretches at
// or below `recorded` never wait on those above it, so they come out in the order of a walk of
// them alone, and a stretch above it, once out, only readies stretches above it. Call a root a
// stretch above `recorded` whose dependencies, its peer's previous op counted, all lie at or
// below it. The walk from `recorded` starts with the roots on its stack and makes the same
// choices over the same stretches as the whole walk once that has handed out everything at or
// below `recorded` and readied every root at one step, or where the first stretch above that it
// hands out leaves nothing above waiting on an op at or below:
// - One root whose history holds every op at or below `recorded` that a stretch above depends
//   on: all of them are out before the root.
// - Every root saw `recorded` whole (its dependencies' version holds it): each then depends on
//   every frontier of `recorded` (the ops it holds that none of its other ops depends on), so all
//   roots are readied by the last of those the whole walk hands out, which is also the last op
//   at or below. That step stacks the roots by ascending peer and counter, the emitted frontier's
//   own peer first. With one frontier the walk from `recorded` starts as after that peer; with
//   more, the last one is found by walking the top of `recorded` (DagCausalIter::last_peer), or,
//   where that finds none, no root but the smallest may be of a frontier's peer.
// Each peer's part above `recorded` must start a DAG node: the whole walk hands out a run that
// crosses `recorded` whole, whose version is that of the run's start, where the short walk hands
// out the part above as a slice of its own. The walk's frontier is never read, so `recorded`
// needs no frontiers.
std::optional<CausalChangeIter> walk_above_by_roots(OpLog& oplog, const VersionVector& recorded,
                                                    const VersionVector& to_vv) {
  AppDag& dag = oplog.dag();
  struct Root {
    ID start;
    Frontiers deps;  // its peer's previous op counted
  };
  std::vector<Root> roots;
  std::vector<ID> lower_deps;
  for (const IdSpan& span : VersionVector::spans_above(to_vv, recorded)) {
    const PeerID peer = span.peer;
    const Counter end = span.counter.norm_end();
    for (Counter at = span.counter.min(); at < end;) {
      const AppDagNodeRef node = dag.get(ID{peer, at});
      if (!node || node->cnt != at || node == dag.pending_txn_node()) return std::nullopt;
      // Most nodes depend on one above `recorded`: their deps are read where they are, and
      // only a root's are copied, its peer's previous op counted.
      const ID previous{peer, at - 1};
      const bool add_previous = at > 0 && !node->deps.contains(previous);
      bool above = false;
      const auto classify_dep = [&](const ID& dep) {
        if (dep.counter >= recorded.get(dep.peer)) {
          above = true;
        } else {
          lower_deps.push_back(dep);
        }
      };
      node->deps.for_each(classify_dep);
      if (add_previous) classify_dep(previous);
      if (!above) {
        Frontiers deps = node->deps;
        if (add_previous) deps.push(previous);
        roots.push_back(Root{ID{peer, at}, std::move(deps)});
      }
      at = node->ctr_end();
    }
  }
  const auto walk = [&](std::optional<PeerID> after_peer) {
    return std::optional<CausalChangeIter>(
        oplog.iter_causal_from(recorded, Frontiers(), to_vv, after_peer));
  };
  if (roots.empty()) return walk(std::nullopt);
  std::vector<VersionVector> root_vvs;
  for (const Root& root : roots) {
    std::optional<VersionVector> vv = dag.frontiers_to_vv(root.deps);
    if (!vv) return std::nullopt;
    root_vvs.push_back(*std::move(vv));
  }
  if (roots.size() == 1 && std::ranges::all_of(lower_deps, [&](const ID& dep) {
        return root_vvs.front().includes_id(dep);
      })) {
    return walk(std::nullopt);
  }
  if (!std::ranges::all_of(root_vvs,
                           [&](const VersionVector& vv) { return vv_includes(vv, recorded); })) {
    return std::nullopt;
  }
  // The frontiers of `recorded`: the ops a root depends on that no other of them depends on.
  std::vector<ID> named;
  roots.front().deps.for_each([&](const ID& dep) { named.push_back(dep); });
  // Each one's history is built once, when first asked (so in the order the lookups it may load
  // come in when each is built afresh).
  std::vector<std::optional<VersionVector>> histories(named.size());
  std::vector<PeerID> frontier_peers;
  for (const ID& id : named) {
    bool below_another = false;
    for (std::size_t k = 0; k < named.size(); ++k) {
      if (named[k] == id) continue;
      if (!histories[k]) {
        histories[k] = dag.frontiers_to_vv(Frontiers(named[k]));
        if (!histories[k]) return std::nullopt;
      }
      below_another = below_another || histories[k]->includes_id(id);
    }
    if (!below_another) frontier_peers.push_back(id.peer);
  }
  if (frontier_peers.size() == 1) return walk(frontier_peers.front());
  const auto smallest = std::ranges::min_element(roots, [](const Root& a, const Root& b) {
    return a.start.peer != b.start.peer ? a.start.peer < b.start.peer
                                        : a.start.counter < b.start.counter;
  });
  for (auto root = roots.begin(); root != roots.end(); ++root) {
    if (root != smallest &&
        std::ranges::find(frontier_peers, root->start.peer) != frontier_peers.end()) {
      const std::optional<PeerID> last = DagCausalIter::last_peer(dag, recorded, named);
      if (!last) return std::nullopt;
      return walk(*last);
    }
  }
  return walk(std::nullopt);
}

}  // namespace

// Where the roots do not tell the whole walk's order, a node that splits the history may.
std::optional<CausalChangeIter> walk_above_in_whole_order(OpLog& oplog,
                                                          const VersionVector& recorded,
                                                          const VersionVector& to_vv) {
  if (std::optional<CausalChangeIter> walk = walk_above_by_roots(oplog, recorded, to_vv)) {
    return walk;
  }
  return walk_from_split(oplog, recorded, to_vv);
}

void MergeTrackers::clear() {
  texts_.clear();
  seen_below_.reset();
  base_ = VersionVector();
  recorded_ = VersionVector();
  recorded_frontiers_ = Frontiers();
}

bool MergeTrackers::start_over(OpLog& oplog, const VersionVector& from_vv,
                               const VersionVector& to_vv, bool lower) {
  std::optional<std::pair<VersionVector, VersionVector>> seen = std::move(seen_below_);
  clear();
  // Both versions hold the meet whole, so it is a version of its own; most merges need no lower
  // base. A first try that found it too high already knows the lower one.
  std::optional<VersionVector> base = VersionVector::intersection(from_vv, to_vv);
  if (lower) {
    base = seen && seen->first == *base ? std::move(seen->second)
                                        : oplog.seen_by_all(*std::move(base), to_vv);
  }
  if (!base) return false;
  // A lowered base must be a version of its own: the versions of its frontiers give it back.
  // Trackers started here walk from the empty version (iter_causal_above), so they need no
  // frontiers of it, whose search walks the DAG far down.
  if (lower && !oplog.dag().is_closed_version(*base)) return false;
  base_ = *base;
  recorded_ = *std::move(base);
  recorded_frontiers_ = Frontiers();
  return true;
}

namespace {

bool holds(const VersionVector& seen, const VersionVector& base) {
  return std::ranges::all_of(
      base.entries(), [&](const auto& entry) { return seen.get(entry.first) >= entry.second; });
}

}  // namespace

// A tracker for a container met for the first time, brought up to the recorded version from the
// base.
VimoResult<> MergeTrackers::start_tracker(OpLog& oplog, HistoryCache& cache, ContainerIdx idx) {
  KeptTextTracker kept;
  if (!base_.empty()) kept.tracker = std::make_unique<Tracker>(true);
  if (recorded_ != base_) {
    CausalChangeIter walk = oplog.iter_causal_above(base_, recorded_);
    while (auto item = walk.next()) {
      const PeerID peer = item->change.change().id.peer;
      bool first = true;
      TAVLO_TRY(walk_change_op_views(
          *item, [&](const Op& op) { return op.container == idx; },
          [&](const Op& op, Lamport lamport) -> VimoResult<> {
            const VersionVector* before =
                std::exchange(first, false) ? item->current_vv.get() : nullptr;
            return kept_text_feed(oplog, cache, kept, op, peer, lamport, before);
          }));
    }
  }
  texts_.emplace(idx, std::move(kept));
  return {};
}

// Feeds every tracker its container's ops from the recorded version up to `to_vv`; false, with
// the trackers half fed, when a change there did not see the base whole.
VimoResult<bool> MergeTrackers::catch_up(OpLog& oplog, HistoryCache& cache,
                                         const VersionVector& to_vv, bool fresh, bool lowered,
                                         std::optional<DagCausalIter>& whole) {
  // The full pass replays the whole history in the order of one walk of it; the changes above
  // the recorded version are fed in that order, which decides where checkouts cut the runs
  // they type. Between two kept imports the order of a walk from the recorded version differs
  // (a peer's run is fed whole before another's change that saw only its first part).
  // A lowered base already is the version every change above it saw whole.
  const bool first_walk = fresh && !whole && !lowered;
  // Kept trackers follow the walk from their recorded version where it hands the changes out as
  // the whole walk does (no walk of the history below); the blocks are all loaded by now.
  // Trackers just started at their base (a document loaded from its snapshot) follow the walk
  // from the base where it is known to hand the changes out in the whole walk's order: that walk
  // needs the blocks of the changes above the base loaded (the planning stored every block's
  // texts, so what loads when no longer reaches the arena), not the whole history. Only where
  // it is not known so are the whole walk's lookups made, and then its construction. That
  // walk's frontier is never read, so the base needs no frontiers.
  // The walk from a node that splits the history asks for all of it loaded.
  const auto walk_above = [&](const VersionVector& from) {
    std::optional<CausalChangeIter> walk = walk_above_in_whole_order(oplog, from, to_vv);
    if (!walk && !oplog.dag().unparsed_vv().empty()) {
      oplog.look_up_as_whole_history_walk(to_vv);
      walk = walk_above_in_whole_order(oplog, from, to_vv);
    }
    return walk;
  };
  std::optional<CausalChangeIter> short_walk;
  if (!fresh && !whole && !recorded_frontiers_.empty()) {
    oplog.look_up_above(recorded_, to_vv);
    short_walk = walk_above(recorded_);
  }
  if (!short_walk && !whole) {
    if (fresh) oplog.look_up_above(base_, to_vv);
    // One change above the base that did not see it whole would stop the feed part way and
    // start the trackers over at a lower base: found before any walk is built or fed, nothing is
    // done in vain.
    if (first_walk) {
      std::optional<VersionVector> seen = oplog.seen_by_all(base_, to_vv);
      if (seen && *seen != base_) {
        seen_below_.emplace(base_, *std::move(seen));
        return false;
      }
    }
    if (fresh) short_walk = walk_above(base_);
    if (!short_walk) {
      // Built over the whole history loaded, as when every block loaded before it.
      if (!oplog.dag().unparsed_vv().empty()) oplog.look_up_as_whole_history_walk(to_vv);
      whole.emplace(oplog.whole_history_walk(to_vv));
      ++whole_walks_;
    }
  }
  CausalChangeIter walk =
      short_walk ? *std::move(short_walk) : oplog.iter_causal_above(*whole, recorded_, to_vv);
  std::vector<ContainerIdx> fed;
  while (auto item = walk.next()) {
    if (!holds(*item->current_vv, base_)) return false;
    const PeerID peer = item->change.change().id.peer;
    fed.clear();
    TAVLO_TRY(walk_change_op_views(
        *item, [&](const Op& op) { return texts_.contains(op.container); },
        [&](const Op& op, Lamport lamport) -> VimoResult<> {
          // The first op of each container in a change checks its tracker out to the version
          // the author saw; the change's later ops follow it.
          const ContainerIdx idx = op.container;
          const bool first = std::ranges::find(fed, idx) == fed.end();
          if (first) fed.push_back(idx);
          return kept_text_feed(oplog, cache, texts_.at(idx), op, peer, lamport,
                                first ? item->current_vv.get() : nullptr);
        }));
  }
  return true;
}

std::optional<VimoResult<DiffPassResult>> MergeTrackers::import_pass(
    OpLog& oplog, HistoryCache& cache, const VersionVector& from_vv,
    const Frontiers& from_frontiers, const VersionVector& to_vv, const Frontiers& to_frontiers) {
  if (!enabled_) return std::nullopt;
  if (history_trimmed(oplog) || oplog.rollbacks() != rollbacks_seen_ ||
      !vv_includes(to_vv, recorded_)) {
    clear();
    rollbacks_seen_ = oplog.rollbacks();
    return std::nullopt;
  }
  // Into an empty document the full pass starts before any op and replays nothing twice; a
  // tracker kept from there would only hold memory for merges that may never come.
  if (from_vv.empty() || !vv_includes(to_vv, from_vv)) return std::nullopt;
  const bool fresh = texts_.empty();
  const std::optional<std::vector<ContainerIdx>> containers =
      new_text_containers(oplog, from_vv, to_vv);
  if (!containers || containers->empty()) return std::nullopt;
  // A linear walk builds its diffs from the ops alone, which costs no more. Only a single head
  // can end one. Trackers must be fed the order the full pass feeds, which depends on where it
  // starts, so every import plans as the full pass does (its first step, which also parses
  // blocks in its order).
  const CausalPlan plan = oplog.plan_causal(from_vv, from_frontiers, to_vv, to_frontiers);
  DiffMode mode = DiffMode::import;
  if (to_frontiers.len() < 2) {
    mode = plan.diff_mode;
    if (mode == DiffMode::linear) return std::nullopt;
  }
  // A full pass that replays from `from` itself (a fast forward, or new changes that all saw
  // `from` whole) keeps the tracker it starts there and feeds it in the order of a walk from
  // `from`, not of the whole history. Trackers fed another order would split a run typed across
  // a checked-out version where that pass keeps it whole. The full pass only replays the new
  // part there, so it costs no more; kept trackers catch up at a later import. Where it starts
  // at `from` but meets changes made without seeing it whole, it replays the whole history,
  // which kept trackers follow.
  if (fresh) {
    if (plan.lca_vv == from_vv) return std::nullopt;
  } else if (full_pass_replays(oplog, plan, from_vv, *containers) != true) {
    return std::nullopt;
  }
  // Otherwise the full pass replays the whole history (or, from the empty version, walks it
  // all), parsing every block held only as bytes on its way; trackers read less. A parse
  // appends the block's text to the arena, so the blocks are parsed first as that pass parses
  // them (see the header). Trackers started here too: a document that saved (its blocks held
  // as bytes again) and has no trackers, its earlier imports having taken the full pass, has
  // its DAG loaded already, so the walk that starts them parses nothing.
  if (!oplog.change_store().all_parsed(to_vv)) {
    parse_as_full_pass(oplog, plan, from_vv, to_vv);
  }

  // Without trackers (a document loaded from its snapshot) they start at the meet of the two
  // versions. A change that did not see their base whole (a branch forked before it) starts them
  // over at a base every change saw.
  if (fresh && !start_over(oplog, from_vv, to_vv, false)) return std::nullopt;

  bool no_base = false;
  std::optional<DagCausalIter> whole;
  auto done = catch_internal_faults([&]() -> VimoResult<DiffPassResult> {
    for (bool lowered = false;; lowered = true) {
      for (const ContainerIdx idx : *containers) {
        if (!texts_.contains(idx)) TAVLO_TRY(start_tracker(oplog, cache, idx));
      }
      if (TAVLO_TRY(catch_up(oplog, cache, to_vv, fresh || lowered, lowered, whole))) break;
      if (lowered || !start_over(oplog, from_vv, to_vv, true)) {
        no_base = true;
        return DiffPassResult{};
      }
    }
    recorded_ = to_vv;
    recorded_frontiers_ = to_frontiers;
    DiffPassResult out;
    out.mode = mode;
    for (const ContainerIdx idx : *containers) {
      RichtextRawDiff diff =
          TAVLO_TRY(kept_text_diff(idx, oplog, cache, texts_.at(idx), from_vv, to_vv));
      StateDiff state_diff(std::move(diff));
      if (is_empty_diff(state_diff)) continue;
      out.entries.push_back(
          ContainerDiffEntry{idx, false, std::move(state_diff), DiffMode::checkout});
    }
    return out;
  });
  if (!done || no_base) clear();
  if (no_base) return std::nullopt;
  return done;
}

}  // namespace vimo
