// Checkout, event delivery and the ExportHost view of a document.

#include <string>
#include <utility>

#include "base/error.h"
#include "vimo/containers/map_state.h"
#include "vimo/containers/movable_list_state.h"
#include "vimo/core/fault.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/doc/doc_extras.h"
#include "vimo/doc/import.h"

namespace vimo {

RecordedDiff recorded_from_pass(DiffPassResult pass, const InternalString& origin,
                                TriggerKind trigger, Frontiers to) {
  RecordedDiff diff{origin, trigger, {}, std::move(to)};
  diff.container_diffs.reserve(pass.entries.size());
  for (ContainerDiffEntry& entry : pass.entries) {
    RecordedContainerDiff out;
    out.idx = entry.idx;
    if (entry.diff) out.diff = std::move(*entry.diff);
    out.bring_back = entry.recreate;
    out.mode = entry.diff_mode;
    diff.container_diffs.push_back(std::move(out));
  }
  return diff;
}

HistorySeeder shallow_root_seeder(std::shared_ptr<ShallowRootStore> root, SharedArena arena) {
  if (!root) return {};
  return [root = std::move(root), arena]() mutable {
    HistorySeed seed;
    for (const KvEntry& entry : root->kv.entries()) {
      auto id = ContainerID::try_from_bytes(entry.first.span());
      if (!id) internal_fault("shallow root record without a container id");
      const ContainerKind kind = id->container_type().kind();
      if (kind != ContainerKind::map && kind != ContainerKind::movable_list) continue;
      auto wrapper = ContainerWrapper::from_bytes(entry.second);
      if (!wrapper) internal_fault("shallow root record cannot be decoded");
      const ContainerIdx idx = arena.register_container(*id);
      if (!wrapper->decode_state(idx)) internal_fault("shallow root state cannot be decoded");
      const ContainerState& state = wrapper->state();
      if (const auto* map = dynamic_cast<const MapState*>(&state)) {
        map->for_each([&](std::string_view key, const MapValue& value) {
          seed.keys.push_back({idx, InternalString(std::string(key)), value});
        });
      } else if (const auto* list = dynamic_cast<const MovableListState*>(&state)) {
        list->for_each_item([&](const MovableListItem& item) {
          if (!item.pointed_by) return;
          const CompactIdLp element = *item.pointed_by;
          const MovableListElement* held = list->element(element);
          if (!held) internal_fault("movable-list item points at no element");
          seed.elements.push_back({element.idlp(), held->value, held->value_id, item.id});
        });
      }
    }
    return seed;
  };
}

VimoResult<void> checkout_locked(DocInner& inner, const Frontiers& target, bool shrink,
                                 const InternalString& origin, TriggerKind trigger) {
  if (!inner.txn.is_locked()) {
    return std::unexpected(
        VimoError(err::TransactionError{"checkout requires the transaction mutex to be held"}));
  }
  if (target == inner.state_frontiers()) {
    inner.detached.store(target != inner.oplog_frontiers());
    return {};
  }

  auto oplog = inner.oplog.lock();
  AppDag& dag = oplog->dag();
  if (dag.is_before_shallow_root(target)) {
    return std::unexpected(VimoError(err::SwitchToVersionBeforeShallowRoot{}));
  }
  const Frontiers to = shrink ? TAVLO_TRY(oplog->shrink_frontiers(target)) : target;

  auto state = inner.state.lock();
  if (to == state->frontiers()) return {};
  auto calculator = inner.diff_calculator.lock();

  for (const ID& id : to.ids()) {
    if (id.counter < 0 || id.counter >= dag.vv().get(id.peer)) {
      return std::unexpected(VimoError(err::FrontiersNotFound{id}));
    }
  }
  const Frontiers from = state->frontiers();
  std::optional<VersionVector> from_vv = dag.frontiers_to_vv(from);
  if (!from_vv) {
    return std::unexpected(VimoError(
        err::NotFoundError{"Cannot find the current state version " + from.debug_string()}));
  }
  std::optional<VersionVector> to_vv = dag.frontiers_to_vv(to);
  if (!to_vv) {
    return std::unexpected(
        VimoError(err::NotFoundError{"Cannot find the specified version " + to.debug_string()}));
  }

  inner.detached.store(true);
  HistoryCache cache(
      *oplog,
      shallow_root_seeder(inner.extras ? inner.extras->shallow_root : nullptr, oplog->arena()));
  DiffPassResult pass = TAVLO_TRY(calculator->calc_diff(*oplog, cache, *from_vv, from, *to_vv, to));
  const DiffMode mode = pass.mode;
  return state->apply_diff(recorded_from_pass(std::move(pass), origin, trigger, to), mode);
}

VimoResult<void> checkout_to_latest_locked(DocInner& inner, const InternalString& origin,
                                           TriggerKind trigger) {
  const Frontiers latest = inner.oplog_frontiers();
  TAVLO_TRY(checkout_locked(inner, latest, false, origin, trigger));
  emit_events(inner);
  // The slot is empty here (the caller committed and holds it), so the peer changes without a
  // commit.
  if (inner.config.detached_editing->load()) inner.renew_peer_id();
  inner.detached.store(false);
  return {};
}

void emit_events(DocInner& inner) {
  std::vector<DocumentEvent> events = inner.state.lock()->take_events();
  if (events.empty() || !inner.extras) return;
  const std::vector<DocEventSubscriber> subscribers = inner.extras->root_subscribers();
  for (const DocumentEvent& event : events) {
    for (const DocEventSubscriber& subscriber : subscribers) subscriber(event);
  }
}

// ---- ExportHost ----

VimoResult<void> DocHost::checkout_without_emitting(const Frontiers& frontiers,
                                                    bool shrink_frontiers,
                                                    bool /*commit_then_renew*/) {
  return checkout_locked(inner_, frontiers, shrink_frontiers, InternalString("checkout"),
                         TriggerKind::checkout);
}

std::size_t DocHost::drop_pending_events() { return inner_.state.lock()->take_events().size(); }

VimoResult<void> DocHost::checkout_to_latest(const InternalString& origin) {
  return checkout_to_latest_locked(inner_, origin, TriggerKind::import);
}

void DocHost::record_snapshot_import(DocState& state, const InternalString& origin,
                                     const Frontiers& to) {
  if (!state.is_recording()) return;
  state.pre_txn(origin, TriggerKind::import);
  RecordedDiff diff{origin, TriggerKind::import, {}, to};
  for (auto& [idx, whole] : state.store().iter_decoded()) {
    RecordedContainerDiff entry;
    entry.idx = idx;
    entry.diff = std::move(whole);
    entry.mode = DiffMode::import;
    diff.container_diffs.push_back(std::move(entry));
  }
  state.record_diff(std::move(diff));
}

std::shared_ptr<ShallowRootStore>& DocHost::shallow_root_store() {
  return inner_.extras->shallow_root;
}

void DocHost::reset_to_empty(OpLog& oplog, DocState& state,
                             const ArenaCheckpoint& arena_checkpoint) {
  oplog.reset_to_empty(arena_checkpoint);
  state.reset_to_empty();
}

}  // namespace vimo
