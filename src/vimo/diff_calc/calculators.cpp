/*
 * Turns the ops fed for a map, counter or tree container into a diff between two versions, and
 * tests whether a diff is empty. For maps and trees, prepare picks one of two ways: build the diff
 * from the fed ops themselves, or look the two versions up in history when calculate runs. The
 * counter has no modes; it keeps increments by op id and picks the ones it needs by version.
 */
#include "vimo/diff_calc/calculators.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vimo/core/fault.h"
#include "vimo/diff_calc/tree_diff.h"
#include "vimo/diff_calc/tree_move_state.h"

namespace vimo {

namespace {

// In these modes the fed ops already carry the answer, so the map skips the history lookup.
bool collects_values(DiffMode mode) {
  return mode == DiffMode::import_greater_updates || mode == DiffMode::linear;
}

// Does nothing for a removed key, which has no entry or an entry without a value.
void report_if_container(const std::optional<MapValue>& entry, const ReportNewContainer& report) {
  if (!entry || !entry->value) return;
  if (const ContainerID* child = entry->value->as_container()) report(*child);
}

// Sum of the increments in the spans `a` has beyond `b`, each in counter order.
double sum_spans(const std::map<ID, double>& increments, const VersionVector& a,
                 const VersionVector& b) {
  double sum = 0;
  for (const IdSpan& span : VersionVector::spans_above(a, b)) {
    // Spans are half-open: the bound at the end id is the first increment past the span. A span
    // 3..6 sums counters 3, 4 and 5. This relies on ids being ordered by peer, then counter.
    const auto first = increments.lower_bound(ID{span.peer, span.counter.start});
    const auto last = increments.lower_bound(ID{span.peer, span.counter.end});
    for (auto it = first; it != last; ++it) sum += it->second;
  }
  return sum;
}

}  // namespace

// ---- map ----

void MapCalculator::prepare(DiffMode mode) {
  changed_keys_.clear();
  mode_ = mode;
}

void MapCalculator::feed_op(const ChangeOp& op) {
  const auto* set = std::get_if<MapSet>(&op.op.content.v);
  if (!set) internal_fault("internal error: entered unreachable code");
  // The lookup creates an empty slot in the other modes too; that is how checkout and import
  // remember which keys to compare.
  auto& slot = changed_keys_[std::string(set->key.as_str())];
  // Concurrent writes arrive in causal order, not in the order they win: keep the greatest.
  if (collects_values(mode_) &&
      (!slot || lamport_peer_less(slot->lamp, slot->peer, op.lamport, op.peer))) {
    slot = MapValue{set->value, op.lamport, op.peer};
  }
}

CalculatedDiff MapCalculator::calculate(HistoryCache& cache, const DiffCalcVersionInfo& info,
                                        const ReportNewContainer& report) {
  MapDelta delta;
  if (collects_values(mode_)) {
    // Copied before the reset below, because the returned pair must name the mode the values were
    // collected in.
    const DiffMode mode = mode_;
    delta.updates = std::move(changed_keys_);
    changed_keys_.clear();
    mode_ = DiffMode::checkout;
    return {std::move(delta), mode};
  }
  cache.ensure_history();
  const auto keys = std::move(changed_keys_);
  changed_keys_.clear();
  for (const auto& [key, unused] : keys) {
    const auto from = cache.lookup_key(idx_, InternalString(key), info.from_vv);
    const auto to = cache.lookup_key(idx_, InternalString(key), info.to_vv);
    // The key was written by an op that neither version can see.
    if (!from && !to) continue;
    if (from && to) {
      // An entry can exist and still hold no value, which is a deletion. Deleted on both sides, or
      // equal values written by different ops, gives no update; going from 1 to deleted does.
      const bool from_absent = !from->value;
      const bool to_absent = !to->value;
      if (from_absent && to_absent) continue;
      if (!from_absent && !to_absent && *from->value == *to->value) continue;
    }
    // A key with no visible op at the target is removed.
    delta.updates.emplace(key, to);
    report_if_container(to, report);
  }
  return {std::move(delta), DiffMode::checkout};
}

void MapCalculator::finish_round() {
  changed_keys_.clear();
  mode_ = DiffMode::checkout;
}

// ---- counter ----

void CounterCalculator::feed_op(const ChangeOp& op) {
  const auto* future = std::get_if<FutureOp>(&op.op.content.v);
  const auto* increment = future ? std::get_if<CounterIncrement>(future) : nullptr;
  if (!increment) internal_fault("internal error: entered unreachable code");
  // Keyed by op id, so an op fed again in a later pass replaces itself and is not counted twice.
  // Nothing clears this map between passes; calculate filters it by version.
  increments_.insert_or_assign(ID{op.peer, op.op.counter}, increment->delta);
}

CalculatedDiff CounterCalculator::calculate(const DiffCalcVersionInfo& info) const {
  double sum = 0;
  // Undo what the start has alone, then add what the target has alone. With +2 only in the start
  // and +5 only in the target, the sum is -2 + 5 = 3.
  sum -= sum_spans(increments_, info.from_vv, info.to_vv);
  sum += sum_spans(increments_, info.to_vv, info.from_vv);
  return {CounterDiff{sum}, DiffMode::linear};
}

// ---- tree ----

void TreeCalculator::prepare(DiffMode mode) {
  items_.clear();
  switch (mode) {
    case DiffMode::checkout:
    case DiffMode::import:
      sub_mode_ = SubMode::tracked;
      break;
    case DiffMode::linear:
      sub_mode_ = SubMode::collect_linear;
      break;
    case DiffMode::import_greater_updates:
      sub_mode_ = SubMode::collect_greater;
      break;
  }
}

void TreeCalculator::feed_op(const ChangeOp& op) {
  // A tracked diff is computed from the op log and the history cache, so the ops are not needed.
  if (sub_mode_ == SubMode::tracked) return;
  const auto* tree_op = std::get_if<std::shared_ptr<const TreeOp>>(&op.op.content.v);
  if (!tree_op || !*tree_op) internal_fault("internal error: entered unreachable code");
  const TreeOp& t = **tree_op;
  // Any kind other than create and move stays a remove.
  TreeAction action = TreeAction::remove;
  if (t.kind == TreeOp::Kind::create) action = TreeAction::create;
  if (t.kind == TreeOp::Kind::move) action = TreeAction::move;
  items_.push_back({t.target, action, tree_op_parent(t), tree_op_position(t),
                    IdFull{op.peer, op.op.counter, op.lamport}});
}

CalculatedDiff TreeCalculator::calculate(OpLog& oplog, HistoryCache& cache,
                                         const DiffCalcVersionInfo& info,
                                         const ReportNewContainer& report) {
  switch (sub_mode_) {
    case SubMode::tracked: {
      TreeDelta delta = tree_diff_calculate(idx_, oplog, cache, info);
      for (const TreeDeltaItem& item : delta.items) {
        if (item.action == TreeAction::create) {
          // A tree node's map container shares the peer and counter of the node's own id, so the
          // id can be built from the target.
          report(ContainerID::normal(item.target.peer, item.target.counter, ContainerType::map()));
        }
      }
      return {std::move(delta), DiffMode::checkout};
    }
    case SubMode::collect_linear:
      // Items keep the order they were fed in, and the exchange leaves the list empty for the next
      // pass.
      return {TreeDelta{std::exchange(items_, {})}, DiffMode::linear};
    case SubMode::collect_greater: {
      TreeDelta delta{std::exchange(items_, {})};
      // Ops were fed in causal order, where concurrent moves can come in either order. Sorting
      // puts the greatest lamport and peer last.
      std::ranges::stable_sort(delta.items, [](const TreeDeltaItem& a, const TreeDeltaItem& b) {
        return lamport_peer_less(
            a.last_effective_move_op_id.lamport, a.last_effective_move_op_id.peer,
            b.last_effective_move_op_id.lamport, b.last_effective_move_op_id.peer);
      });
      return {std::move(delta), DiffMode::import_greater_updates};
    }
  }
  return {TreeDelta{}, DiffMode::checkout};
}

void TreeCalculator::finish_round() {
  sub_mode_ = SubMode::tracked;
  items_.clear();
}

bool is_empty_diff(const StateDiff& diff) {
  return std::visit(
      [](const auto& d) -> bool {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, ListRawDiff>) return d.items.empty();
        if constexpr (std::is_same_v<D, MovableListInnerDelta>) {
          return d.list.empty() && d.elements.empty();
        }
        if constexpr (std::is_same_v<D, MapDelta>) return d.updates.empty();
        if constexpr (std::is_same_v<D, RichtextRawDiff>) {
          // A replace counts as nothing when it deletes 0 and inserts no value or a text chunk of
          // length 0; any other kind of inserted value makes the diff non-empty.
          return std::ranges::all_of(d.items, [](const RichtextDiffItem& item) {
            if (const auto* r = std::get_if<richtext_diff::Retain>(&item)) return r->n == 0;
            const auto& rep = std::get<richtext_diff::Replace>(item);
            const auto* c = rep.value ? std::get_if<TextChunk>(&*rep.value) : nullptr;
            return rep.del == 0 && (!rep.value || (c != nullptr && c->unicode_len == 0));
          });
        }
        if constexpr (std::is_same_v<D, TreeDelta>) return d.items.empty();
        if constexpr (std::is_same_v<D, CounterDiff>) {
          // Adding and subtracting doubles leaves rounding residue: 0.1 + 0.2 - 0.3 gives about
          // 5.6e-17, which is below epsilon and counts as no change.
          return std::abs(d.delta) < std::numeric_limits<double>::epsilon();
        }
        // The remaining diff types, such as UnknownDiff, count as empty.
        return true;
      },
      diff);
}

}  // namespace vimo
