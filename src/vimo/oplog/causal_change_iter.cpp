// OpLog::iter_causal and the change-by-change walk it returns.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "vimo/core/fault.h"
#include "vimo/oplog/oplog.h"

namespace vimo {
namespace {

bool below_or_concurrent(const VersionVector& a, const VersionVector& b) {
  const auto order = a.partial_cmp(b);
  return !order || *order == VersionOrder::less;
}

// Per peer where `hi` is ahead of `lo`, the span [lo, hi).
std::vector<IdSpan> spans_between(const VersionVector& lo, const VersionVector& hi) {
  return VersionVector::spans_above(hi, lo);
}

// The containers that the ops between `lo` and `hi` touch.
std::set<ContainerIdx> containers_between(ChangeStore& store, const VersionVector& lo,
                                          const VersionVector& hi) {
  std::set<ContainerIdx> out;
  for (const IdSpan& span : spans_between(lo, hi)) {
    const Counter span_start = span.counter.min();
    const Counter span_end = span.counter.norm_end();
    for (const BlockChangeRef& ref : store.iter_changes_in_span(span)) {
      const Change& change = ref.change();
      const Counter from = std::max(change.id.counter, span_start);
      auto first = std::ranges::partition_point(
          change.ops, [&](const Op& op) { return op.ctr_end() - 1 < from; });
      std::optional<ContainerIdx> last_taken;
      for (auto op = first; op != change.ops.end() && op->counter < span_end; ++op) {
        if (last_taken == op->container) continue;
        last_taken = op->container;
        out.insert(op->container);
      }
    }
  }
  return out;
}

// What frontiers_to_vv gives `peer` for deps `ids` whose versions are `versions` (in its order),
// or, once that reaches `enough`, some end at least `enough`. Inlined: it runs for every peer of
// every change checked.
[[gnu::always_inline]] inline Counter deps_end(std::span<const ID> ids,
                                               std::span<const ImVersionVector> versions,
                                               PeerID peer, Counter enough) {
  Counter end = 0;
  for (std::size_t i = 0; i < ids.size() && end < enough; ++i) {
    if (ids[i].peer == peer) {
      const Counter at = ids[i].counter;
      end = std::max(end, at == std::numeric_limits<Counter>::max() ? at : at + 1);
    }
    end = std::max(end, versions[i].get(peer));
  }
  return end;
}

// Whether the version `change` depends on (its deps' versions and IDs, and its own peer's ops
// before it) holds `meet`; `missing` when a dep is not in the DAG. Looks up the deps and their
// versions as frontiers_to_vv does, in its order (a lookup may load a stored block), without
// building the version: a span's changes mostly hold `meet`, and building each one's version
// costs a table. The clamping is partial_cmp's. `ids` and `versions` are left holding the deps
// and their versions, for deps_ends.
enum class DepsHold : std::uint8_t { yes, no, missing };
DepsHold deps_hold(AppDag& dag, const Change& change, const VersionMap& meet, std::vector<ID>& ids,
                   std::vector<ImVersionVector>& versions) {
  // Filled in place, in the order Frontiers::ids gives: the room is kept from change to change.
  ids.clear();
  change.deps.for_each([&](const ID& id) { ids.push_back(id); });
  versions.clear();
  for (const ID& id : ids) {
    AppDagNodeRef node = dag.get(id);
    if (!node) return DepsHold::missing;
    versions.push_back(dag.node_vv(node));
  }
  for (const auto& [peer, end] : meet) {
    // The change's own peer is raised to `meet`'s end below it.
    if (end <= 0 || peer == change.id.peer) continue;
    if (deps_end(ids, versions, peer, end) < end) return DepsHold::no;
  }
  return DepsHold::yes;
}

// The table VersionVector::intersection_by(meet, end_of) builds (meet's entries kept in meet's
// order, inserted into an empty table, so the same buckets, growth and iteration order), with
// `lost` getting what spans_between(answer, meet) gives, in its order (meet's), from the same
// pass. `meet` is the caller's table until the first lowering; the later ones rebuild `owned`
// from its own nodes: a node taken out and put into a table goes where a new one with its key
// would, and the lowering runs for every change that did not see the meet whole.
template <class EndOf>
void lower_meet(const VersionMap& meet, VersionMap& owned, bool own_meet, EndOf&& end_of,
                std::vector<IdSpan>& lost) {
  VersionMap out;
  const auto keep = [&](PeerID peer, Counter end) -> Counter {
    const Counter mine = std::max<Counter>(end, 0);
    const Counter kept = std::min(mine, std::max<Counter>(end_of(peer, mine), 0));
    if (kept < mine) lost.push_back({peer, {kept, mine}});
    return kept;
  };
  if (!own_meet) {
    for (const auto& [peer, end] : meet) {
      if (const Counter kept = keep(peer, end); kept > 0) out.emplace(peer, kept);
    }
  } else {
    // Always the first node: taking it out leaves the rest in their order.
    while (!owned.empty()) {
      VersionMap::node_type node = owned.extract(owned.begin());
      if (const Counter kept = keep(node.key(), node.mapped()); kept > 0) {
        node.mapped() = kept;
        out.insert(std::move(node));
      }
    }
  }
  owned = std::move(out);
}

// The end of `peer` that the change's deps (`ids`, whose versions deps_hold gathered) give it,
// with its own peer raised to `own`: the version the lowering meets, known only by its ends.
auto deps_ends(std::span<const ID> ids, std::span<const ImVersionVector> versions, PeerID own_peer,
               Counter own) {
  return [=](PeerID peer, Counter mine) {
    const Counter deps = deps_end(ids, versions, peer, mine);
    return peer == own_peer ? std::max(deps, own) : deps;
  };
}

bool is_map_or_counter(ContainerIdx idx) {
  const ContainerType type = idx.get_type();
  return !type.is_unknown() && (type == ContainerType::map() || type == ContainerType::counter());
}

}  // namespace

CausalChangeIter::CausalChangeIter(OpLog& oplog, DagCausalIter dag_iter, VersionVector lca_vv,
                                   VersionVector merged_vv)
    : dag_iter_(std::move(dag_iter)),
      current_vv_(std::make_shared<VersionVector>()),
      oplog_(&oplog),
      lca_vv_(std::move(lca_vv)),
      merged_vv_(std::move(merged_vv)) {
  advance();
}

void CausalChangeIter::advance() {
  std::optional<DagCausalIter::Item> item;
  // Stretches at or below the start version are passed over (a walk of the whole history).
  do {
    item = dag_iter_.next();
    if (!item) {
      node_.reset();
      return;
    }
  } while (item->node->cnt + static_cast<Counter>(item->to) <= lca_vv_.get(item->node->peer));
  // Computing the whole node's version first lets the stretch copy it.
  oplog_->dag().node_vv(item->node);
  if (item->from == 0 && item->to == item->node->len) {
    node_ = std::move(item->node);
  } else {
    node_ = std::make_shared<AppDagNode>(item->node->slice(item->from, item->to));
  }
  cur_cnt_ = 0;
  vv_of_node_ = false;
}

std::optional<CausalChangeItem> CausalChangeIter::next() {
  if (!node_) return std::nullopt;
  const PeerID peer = node_->peer;
  // Written over in place: the item's table keeps its room from change to change. A later change
  // of the same node needs no copy: the node's version with its peer raised to an end below this
  // change's, which the extension below raises to what the copy would give.
  if (!vv_of_node_) {
    // advance() left the node's version in it (node_vv answers that one first).
    if (node_->vv) {
      node_->vv->copy_to(*current_vv_);
    } else {
      oplog_->dag().node_vv(node_).copy_to(*current_vv_);
    }
    vv_of_node_ = true;
  }
  const Counter cnt = std::max({node_->cnt, cur_cnt_, lca_vv_.get(peer)});
  const Counter node_end = std::min(node_->ctr_end(), merged_vv_.get(peer));
  // The store's blocks of one peer do not overlap and a walk writes none of them: a change of
  // the last block that holds `cnt` is the one the store would find. The next item mostly takes
  // the last change on or the one after it.
  std::optional<BlockChangeRef> found;
  Counter change_end = 0;
  if (last_.block && last_.block->peer == peer) {
    const std::vector<Change>& list = last_.block->change_list();
    if (list[last_.index].id.counter <= cnt && cnt < last_end_) {
      found = last_;
      change_end = last_end_;
    } else if (const std::size_t i = last_.index + 1;
               cnt >= last_end_ && i < list.size() && list[i].id.counter <= cnt) {
      const Counter end = list[i].ctr_end();
      if (cnt < end) {
        found = BlockChangeRef{last_.block, i};
        change_end = end;
      }
    }
  }
  if (!found) {
    found = oplog_->change_store().get_parsed_block(ID{peer, cnt});
    check_invariant(found.has_value(), "change of a dag node should be in the change store");
    change_end = found->change().ctr_end();
  }
  last_ = *found;
  last_end_ = change_end;
  const Change& change = found->change();
  if (change_end < node_end) {
    cur_cnt_ = change_end;
  } else {
    advance();
  }
  current_vv_->extend_to(peer, change.id.counter);
  return CausalChangeItem{*std::move(found), cnt, node_end, current_vv_};
}

namespace {

// The ops a walk that learns many versions at once may take: past that, the versions are
// asked one by one (the walk to the roots gives the rest at once).
constexpr std::size_t kManyVersionsBudget = 16384;
// The same for the walk that gives every node it takes its version.
constexpr std::size_t kEveryNodeBudget = 4096;

// The nodes holding the IDs of `frontiers` whose versions are not known yet, added to `nodes`.
void push_unversioned(AppDag& dag, const Frontiers& frontiers, std::vector<AppDagNodeRef>& nodes) {
  frontiers.for_each([&](const ID& id) {
    if (AppDagNodeRef node = dag.get(id); node && !node->vv) nodes.push_back(std::move(node));
  });
}

// The versions of the deps of every change in `spans` (`changes` gets each span's changes),
// learned in one walk down from the heads rather than one walk each: the changes above a base ask
// them all, near one another. Once the base was lowered, the next lowering mostly asks for nodes
// just below the last walk's: the walk then gives every node it takes its version, down to where
// the branches it meets merged.
void learn_deps_versions(AppDag& dag, ChangeStore& store, std::span<const IdSpan> spans,
                         std::vector<std::vector<BlockChangeRef>>& changes, bool lowered) {
  std::vector<AppDagNodeRef> nodes;
  for (const IdSpan& span : spans) {
    changes.push_back(store.iter_changes_in_span(span));
    for (const BlockChangeRef& ref : changes.back()) {
      push_unversioned(dag, ref.change().deps, nodes);
    }
  }
  if (nodes.empty()) return;
  if (lowered && dag.learn_versions_below_heads(nodes, kEveryNodeBudget, true)) return;
  if (nodes.size() > 1) (void)dag.learn_versions_below_heads(nodes, kManyVersionsBudget);
}

}  // namespace

namespace {

// The same entries in the same iteration order.
bool same_order(const VersionVector& a, const VersionVector& b) {
  return a.entries().size() == b.entries().size() && std::ranges::equal(a.entries(), b.entries());
}

}  // namespace

std::optional<VersionVector> OpLog::seen_by_all(VersionVector meet, const VersionVector& merged) {
  if (seen_memo_ && seen_memo_->rollbacks == rollbacks_ && same_order(seen_memo_->meet, meet) &&
      same_order(seen_memo_->merged, merged) && seen_memo_->dag_vv == dag_->vv()) {
    // Not lowered, the answer is `meet` itself (its table as the caller built it).
    if (seen_memo_->answer && *seen_memo_->answer == meet) return meet;
    return seen_memo_->answer;
  }
  SeenByAllMemo memo{meet, merged, dag_->vv(), rollbacks_, std::nullopt};
  memo.answer = seen_by_all_uncached(std::move(meet), merged);
  seen_memo_ = std::move(memo);
  return seen_memo_->answer;
}

std::optional<VersionVector> OpLog::seen_by_all_uncached(VersionVector meet,
                                                         const VersionVector& merged) {
  std::vector<IdSpan> work = spans_between(meet, merged);
  std::vector<ID> ids;
  std::vector<ImVersionVector> versions;
  // work[0, learned) had their changes' deps' versions learned; work_changes holds their
  // changes, span by span.
  std::size_t learned = 0;
  std::vector<std::vector<BlockChangeRef>> work_changes;
  bool lowered = false;
  // Once lowered, the meet is `owned` (the caller's table stays as given until then).
  VersionMap owned;
  const auto table = [&]() -> const VersionMap& { return lowered ? owned : meet.entries(); };
  const auto end_at = [&](PeerID peer) {
    const VersionMap& now = table();
    const auto found = now.find(peer);
    return found == now.end() ? 0 : found->second;
  };
  const bool whole_history = dag_->shallow_since_vv().empty() && dag_->shallow_root_deps().empty();
  while (!work.empty()) {
    if (work.size() > learned) {
      learn_deps_versions(*dag_, change_store_, std::span<const IdSpan>(work).subspan(learned),
                          work_changes, lowered);
      learned = work.size();
    }
    work.pop_back();
    const std::vector<BlockChangeRef> span_changes = std::move(work_changes.back());
    work_changes.pop_back();
    learned = std::min(learned, work.size());
    // A change right after one checked before it in this span, depending on its peer's op just
    // before it, saw everything that one depended on. That one's version held `meet` once
    // checked (or `meet` was lowered to it), and `meet` only falls: the later one holds it too.
    // Over a shallow history a dep may lie before its start (no answer then), so each change
    // is checked there. So is one whose deps' versions are not all known yet: its check
    // computes them then, as a later one would (their walks may load blocks).
    const Change* checked = nullptr;
    const auto deps_versioned = [&](const Change& change) {
      bool known = true;
      change.deps.for_each([&](const ID& id) {
        if (!known) return;
        const AppDagNodeRef node = dag_->get(id);
        known = node && node->vv.has_value();
      });
      return known;
    };
    for (const BlockChangeRef& ref : span_changes) {
      const Change& change = ref.change();
      const bool from_shallow_root = change.deps == dag_->shallow_root_deps();
      const Change* before = std::exchange(checked, &change);
      if (before != nullptr && whole_history && !from_shallow_root && change.id.counter > 0 &&
          change.deps.contains(ID{change.id.peer, change.id.counter - 1}) &&
          before->id.peer == change.id.peer && before->ctr_end() == change.id.counter &&
          deps_versioned(change)) {
        continue;
      }
      const Counter own = std::max(end_at(change.id.peer), change.id.counter);
      if (!from_shallow_root) {
        const DepsHold holds = deps_hold(*dag_, change, table(), ids, versions);
        if (holds == DepsHold::missing) return std::nullopt;
        if (holds == DepsHold::yes) continue;
        // Some peer of `meet` is beyond the deps' version, which is then below or concurrent.
        // The spans it loses go on the work list in the order spans_between gives them.
        lower_meet(table(), owned, lowered, deps_ends(ids, versions, change.id.peer, own), work);
      } else {
        std::optional<VersionVector> deps_vv = dag_->frontiers_to_vv(change.deps);
        if (!deps_vv) return std::nullopt;
        if (own > 0) deps_vv->extend_to(change.id.peer, own);
        // Only the changes at the history's start come here: a copy of the table (the same
        // table) to compare with is cheap. VersionVector::intersection gives what lower_meet
        // gives by the ends of `deps_vv`.
        if (!below_or_concurrent(*deps_vv, VersionVector(table()))) continue;
        lower_meet(
            table(), owned, lowered, [&](PeerID peer, Counter) { return deps_vv->get(peer); },
            work);
      }
      lowered = true;
      if (owned.empty()) return VersionVector(std::move(owned));
    }
  }
  if (lowered) return VersionVector(std::move(owned));
  return meet;
}

CausalPlan OpLog::plan_causal(const VersionVector& from_vv, const Frontiers& from_frontiers,
                              const VersionVector& to_vv, const Frontiers& to_frontiers) {
  VersionVector merged = from_vv;
  merged.merge(to_vv);
  store_texts_as_whole_history_walk(merged);
  const bool to_greater = to_vv.partial_cmp(from_vv) == VersionOrder::greater;
  const VersionVector shallow_vv = dag_->shallow_since_vv().to_vv();

  std::optional<std::set<ContainerIdx>> concurrent;
  Frontiers start;
  std::optional<VersionVector> start_vv;  // when known without the versions of `start`
  DiffMode mode = DiffMode::checkout;
  bool meet_or_empty = false;

  // Fast forward: `to` adds changes that fork inside `from`, and both sides touch only maps and
  // counters in common; the replay can then start at `from` itself.
  auto fast_forward = [&]() -> std::optional<std::set<ContainerIdx>> {
    // The versions of the forks' deps, in the order found: only their ends count below (the
    // intersection follows `meet`'s order), so each is computed once.
    std::vector<VersionVector> forks;
    std::vector<Frontiers> inside_deps;  // of the changes that fork inside `from`
    for (const IdSpan& span : spans_between(from_vv, to_vv)) {
      const Counter span_start = span.counter.min();
      for (const BlockChangeRef& ref : change_store_.iter_changes_in_span(span)) {
        const Change& change = ref.change();
        Frontiers deps;
        if (change.id.counter >= span_start) {
          deps = change.deps;
          if (change.id.counter > 0) {
            const ID previous{span.peer, change.id.counter - 1};
            if (!deps.contains(previous)) deps.push(previous);
          }
        } else {
          deps = Frontiers(ID{span.peer, span_start - 1});
        }
        if (deps == from_frontiers) continue;
        const std::vector<ID> dep_ids = deps.ids();
        const bool inside = std::ranges::all_of(
            dep_ids, [&](const ID& id) { return id.counter >= 0 && from_vv.includes_id(id); });
        if (inside) inside_deps.push_back(std::move(deps));
      }
    }
    // Their versions at once: one walk down from the heads rather than one each (or the walk to
    // the roots, for one far below them).
    std::vector<AppDagNodeRef> nodes;
    for (const Frontiers& deps : inside_deps) push_unversioned(*dag_, deps, nodes);
    if (!nodes.empty()) (void)dag_->learn_versions_below_heads(nodes, kManyVersionsBudget);
    for (const Frontiers& deps : inside_deps) {
      std::optional<VersionVector> deps_vv = dag_->frontiers_to_vv(deps);
      if (!deps_vv) return std::nullopt;
      if (below_or_concurrent(*deps_vv, from_vv)) forks.push_back(*std::move(deps_vv));
    }
    if (forks.empty()) return std::nullopt;
    VersionVector meet = from_vv;
    for (const VersionVector& fork_vv : forks) meet = VersionVector::intersection(meet, fork_vv);
    if (below_or_concurrent(meet, shallow_vv)) return std::nullopt;
    std::set<ContainerIdx> old_side = containers_between(change_store_, meet, from_vv);
    if (old_side.empty()) return old_side;
    const std::set<ContainerIdx> new_side = containers_between(change_store_, from_vv, to_vv);
    for (const ContainerIdx idx : old_side) {
      if (new_side.contains(idx) && !is_map_or_counter(idx)) return std::nullopt;
    }
    return old_side;
  };

  // Once every change sits in a block whose texts are in the arena (which the store above gives a
  // freshly loaded history), the meet searches' loads store nothing and may be left to later
  // walks. A DAG loaded whole makes no loads: the blocks are not looked over for it.
  const MeetWalk meet_walk = !dag_->unparsed_vv().empty() && change_store_.all_parsed(dag_->vv())
                                 ? MeetWalk::until_known_quiet_loads
                                 : MeetWalk::until_known;
  // The start by the version-vector meet, checked against the DAG.
  auto meet_start = [&]() {
    auto exact = [&] {
      start = find_common_ancestor_exact(*dag_, from_frontiers, to_frontiers, meet_walk);
      meet_or_empty = false;
    };
    VersionVector meet = VersionVector::intersection(from_vv, to_vv);
    if (meet.empty()) return;
    std::optional<VersionVector> lowered = seen_by_all(std::move(meet), merged);
    if (!lowered) return exact();
    meet = *std::move(lowered);
    if (meet.empty()) return;
    Frontiers frontiers = dag_->vv_to_frontiers(meet);
    std::optional<VersionVector> shallow_start =
        dag_->frontiers_to_vv(dag_->shallow_since_frontiers());
    check_invariant(shallow_start.has_value(), "shallow start should be in dag");
    // The frontiers of a version give it back exactly when it is a version of its own, which
    // the part above it tells (their versions would cost the history below it).
    if (below_or_concurrent(meet, *shallow_start) || !dag_->is_closed_version(meet)) {
      return exact();
    }
    start = std::move(frontiers);
    start_vv = std::move(meet);
    meet_or_empty = true;
  };

  bool started = false;
  if (to_greater) {
    if (auto containers = fast_forward()) {
      start = from_frontiers;
      mode = DiffMode::import_greater_updates;
      concurrent = std::move(containers);
      started = true;
    }
  }
  if (!started) {
    auto [ancestor, found_mode] =
        find_common_ancestor(*dag_, from_frontiers, to_frontiers, meet_walk);
    mode = found_mode == DiffMode::checkout && to_greater ? DiffMode::import : found_mode;
    if (ancestor) {
      start = *std::move(ancestor);
    } else {
      meet_start();
    }
  }

  if (!start_vv) {
    // A start found far below the heads would take the walk to the roots (which loads the whole
    // history); the walk down from the heads to it passes the part above it, which the replay
    // from it walks anyway.
    std::vector<AppDagNodeRef> nodes;
    push_unversioned(*dag_, start, nodes);
    if (!nodes.empty()) (void)dag_->learn_versions_below_heads(nodes, kManyVersionsBudget);
    start_vv = dag_->frontiers_to_vv(start);
  }
  check_invariant(start_vv.has_value(), "start of a causal walk should be in dag");
  VersionVector lca_vv = *std::move(start_vv);
  if (lca_vv.empty()) meet_or_empty = true;
  if (below_or_concurrent(lca_vv, shallow_vv)) {
    start = dag_->shallow_since_frontiers();
    lca_vv = dag_->frontiers_to_vv(start).value_or(shallow_vv);
    meet_or_empty = false;
  }
  return CausalPlan{
      std::move(concurrent), std::move(start), std::move(lca_vv), std::move(merged), mode,
      meet_or_empty};
}

CausalIterStart OpLog::iter_causal(const VersionVector& from_vv, const Frontiers& from_frontiers,
                                   const VersionVector& to_vv, const Frontiers& to_frontiers) {
  CausalPlan plan = plan_causal(from_vv, from_frontiers, to_vv, to_frontiers);
  SpanMap target = VersionVector::diff_spans(plan.lca_vv, plan.merged).second;
  DagCausalIter dag_iter(*dag_, std::move(plan.start), std::move(target));
  CausalChangeIter changes(*this, std::move(dag_iter), plan.lca_vv, std::move(plan.merged));
  return CausalIterStart{std::move(plan.concurrent_containers), std::move(plan.lca_vv),
                         plan.diff_mode, plan.start_is_meet_or_empty, std::move(changes)};
}

CausalChangeIter OpLog::iter_causal_from(const VersionVector& start_vv,
                                         const Frontiers& start_frontiers,
                                         const VersionVector& to_vv,
                                         std::optional<PeerID> after_peer) {
  SpanMap target = VersionVector::diff_spans(start_vv, to_vv).second;
  DagCausalIter dag_iter(*dag_, start_frontiers, std::move(target), after_peer);
  return CausalChangeIter(*this, std::move(dag_iter), start_vv, to_vv);
}

DagCausalIter OpLog::whole_history_walk(const VersionVector& to_vv) {
  SpanMap target = VersionVector::diff_spans(VersionVector(), to_vv).second;
  return DagCausalIter(*dag_, Frontiers(), std::move(target));
}

void OpLog::look_up_as_whole_history_walk(const VersionVector& to_vv) {
  DagCausalIter::look_up_all(*dag_, VersionVector::diff_spans(VersionVector(), to_vv).second);
}

void OpLog::store_texts_as_whole_history_walk(const VersionVector& to_vv) {
  // Below a shallow start the walk's lookups load blocks in another way (see look_up_all).
  if (!dag_->shallow_since_vv().empty()) return;
  const VersionVector unparsed = dag_->unparsed_vv();
  if (unparsed.empty()) return;
  // look_up_all's first lookup of each peer loads all its stored blocks, newest first, the
  // peers in the reverse of the target's iteration.
  const SpanMap target = VersionVector::diff_spans(VersionVector(), to_vv).second;
  std::vector<PeerID> peers;
  for (const auto& [peer, span] : target) {
    if (span.content_len() > 0) peers.push_back(peer);
  }
  bool every_block = true;
  for (auto peer = peers.rbegin(); peer != peers.rend(); ++peer) {
    every_block =
        change_store_.store_arena_entries_below(*peer, unparsed.get(*peer)) && every_block;
  }
  if (every_block && std::ranges::all_of(unparsed.entries(), [&](const auto& entry) {
        return entry.second <= 0 || std::ranges::find(peers, entry.first) != peers.end();
      })) {
    change_store_.note_every_block_has_entries();
  }
}

void OpLog::look_up_above(const VersionVector& base, const VersionVector& to_vv) {
  if (!dag_->shallow_since_vv().empty()) return look_up_as_whole_history_walk(to_vv);
  dag_->load_above(base, to_vv);
}

CausalChangeIter OpLog::iter_causal_above(const VersionVector& above, const VersionVector& to_vv) {
  return iter_causal_above(whole_history_walk(to_vv), above, to_vv);
}

CausalChangeIter OpLog::iter_causal_above(DagCausalIter whole, const VersionVector& above,
                                          const VersionVector& to_vv) {
  return CausalChangeIter(*this, std::move(whole), above, to_vv);
}

}  // namespace vimo
