// Checkout, event delivery and the ExportHost view of a document.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "vimo/core/fault.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/doc/doc_extras.h"
#include "vimo/doc/import.h"
#include "vimo/state/container_wrapper.h"

namespace vimo {

// Each entry of the pass yields one recorded diff, in the order of the pass. An entry without a
// diff is kept too, with `diff` left at its default, so that its bring_back flag and mode still
// reach the state.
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

namespace {

// The shallow root's records, each decoded on first use. A record that cannot be decoded breaks
// what the document loaded and checked.
class StoredRootStates final : public ShallowRootStates {
 public:
  StoredRootStates(std::shared_ptr<ShallowRootStore> root, SharedArena arena)
      : root_(std::move(root)), arena_(std::move(arena)) {}

  const ContainerState* state(ContainerIdx idx) override {
    // A hit may hold a null pointer: that container was looked up before and has no record, so the
    // store is not asked again.
    if (const auto it = decoded_.find(idx); it != decoded_.end()) {
      return it->second ? &it->second->state() : nullptr;
    }
    const std::optional<ContainerID> id = arena_.idx_to_id(idx);
    std::optional<Bytes> record;
    if (id) record = root_->kv.get(id->to_bytes());
    return decode(idx, std::move(record));
  }

  void for_each(const std::function<void(const ContainerState&)>& visit) override {
    for (KvEntry& entry : root_->kv.entries()) {
      auto id = ContainerID::try_from_bytes(entry.first.span());
      if (!id) internal_fault("shallow root record without a container id");
      // Stored keys are container ids while the cache goes by arena index, so the id is registered
      // first. This can add containers to the arena that nothing else has touched yet.
      const ContainerIdx idx = arena_.register_container(*id);
      const auto it = decoded_.find(idx);
      const ContainerState* state = it != decoded_.end()
                                        ? (it->second ? &it->second->state() : nullptr)
                                        : decode(idx, std::move(entry.second));
      if (state) visit(*state);
    }
  }

 private:
  const ContainerState* decode(ContainerIdx idx, std::optional<Bytes> record) {
    // The slot is made before the record is looked at, so a missing record leaves a null entry for
    // later lookups to find. The wrapper lives on the heap and belongs to the slot, so the
    // returned pointer survives a rehash of the map and stays valid as long as this object does.
    std::unique_ptr<ContainerWrapper>& slot = decoded_[idx];
    if (!record) return nullptr;
    auto wrapper = ContainerWrapper::from_bytes(*std::move(record));
    if (!wrapper) internal_fault("shallow root record cannot be decoded");
    if (!wrapper->decode_state(idx)) internal_fault("shallow root state cannot be decoded");
    slot = std::make_unique<ContainerWrapper>(*std::move(wrapper));
    return &slot->state();
  }

  std::shared_ptr<ShallowRootStore> root_;
  SharedArena arena_;
  // None for a container the root holds no record of.
  std::unordered_map<ContainerIdx, std::unique_ptr<ContainerWrapper>> decoded_;
};

}  // namespace

std::shared_ptr<ShallowRootStates> shallow_root_states(std::shared_ptr<ShallowRootStore> root,
                                                       SharedArena arena) {
  if (!root) return nullptr;
  return std::make_shared<StoredRootStates>(std::move(root), std::move(arena));
}

VimoResult<void> checkout_locked(DocInner& inner, const Frontiers& target, bool shrink,
                                 const InternalString& origin, TriggerKind trigger) {
  // Tests that the slot is locked, not by whom: holding it remains the caller's duty.
  if (!inner.txn.is_locked()) {
    return std::unexpected(
        VimoError(err::TransactionError{"checkout requires the transaction mutex to be held"}));
  }
  // The state is already there, so only the flag is settled. Asking for the op log's latest
  // version attaches the document, an older one leaves it detached; no diff is computed.
  if (target == inner.state_frontiers()) {
    inner.detached.store(target != inner.oplog_frontiers());
    return {};
  }

  // The locks are taken in the order op log, state, diff calculator. Imports also lock the op log
  // before the state, and a path that took the two the other way round could deadlock.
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
    // The version vector holds each peer's end counter, one past its last op. With an end of 5,
    // counters 0 to 4 are known and 5 is refused.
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

  // The refusals above return before this store, so a rejected target leaves the flag as it was.
  inner.detached.store(true);
  HistoryCache cache(
      *oplog,
      shallow_root_states(inner.extras ? inner.extras->shallow_root : nullptr, oplog->arena()));
  DiffPassResult pass = TAVLO_TRY(calculator->calc_diff(*oplog, cache, *from_vv, from, *to_vv, to));
  // Read before the call below, whose first argument moves `pass` away: arguments have no fixed
  // order of evaluation.
  const DiffMode mode = pass.mode;
  return state->apply_diff(recorded_from_pass(std::move(pass), origin, trigger, to), mode);
}

VimoResult<void> checkout_to_latest_locked(DocInner& inner, const InternalString& origin,
                                           TriggerKind trigger) {
  const Frontiers latest = inner.oplog_frontiers();
  // An error ends the function here, before events and attaching. After a real move the document
  // is still marked detached while the subscribers run; the flag is cleared last.
  TAVLO_TRY(checkout_locked(inner, latest, false, origin, trigger));
  emit_events(inner);
  // The slot is empty here (the caller committed and holds it), so the peer changes without a
  // commit.
  if (inner.config.detached_editing->load()) inner.renew_peer_id();
  inner.detached.store(false);
  return {};
}

void emit_events(DocInner& inner) {
  // The lock is a temporary that ends with this statement, so a subscriber can read the document
  // without blocking on it.
  std::vector<DocumentEvent> events = inner.state.lock()->take_events();
  if (events.empty() || !inner.extras) return;
  // A copy of the list: a subscriber added during delivery misses this batch, and the loop does
  // not walk a list that changes.
  const std::vector<DocEventSubscriber> subscribers = inner.extras->root_subscribers();
  for (const DocumentEvent& event : events) {
    for (const DocEventSubscriber& subscriber : subscribers) subscriber(event);
  }
}

// ---- ExportHost ----

VimoResult<void> DocHost::checkout_without_emitting(const Frontiers& frontiers,
                                                    bool shrink_frontiers,
                                                    bool /*commit_then_renew*/) {
  // The events of this move stay pending in the state until emit_events delivers them or
  // drop_pending_events discards them.
  return checkout_locked(inner_, frontiers, shrink_frontiers, InternalString("checkout"),
                         TriggerKind::checkout);
}

std::size_t DocHost::drop_pending_events() { return inner_.state.lock()->take_events().size(); }

VimoResult<void> DocHost::checkout_to_latest(const InternalString& origin) {
  return checkout_to_latest_locked(inner_, origin, TriggerKind::import);
}

void DocHost::record_snapshot_import(DocState& state, const InternalString& origin,
                                     const Frontiers& to) {
  // `state` comes in by reference and is not locked here, so the caller must hold its lock. With
  // recording off, the walk over the containers is skipped.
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
  // Returned by reference, so assigning through it replaces the document's root. `extras` is not
  // tested here; the VimoDoc constructors set it through attach_extras.
  return inner_.extras->shallow_root;
}

void DocHost::reset_to_empty(OpLog& oplog, DocState& state,
                             const ArenaCheckpoint& arena_checkpoint) {
  oplog.reset_to_empty(arena_checkpoint);
  state.reset_to_empty();
}

}  // namespace vimo
