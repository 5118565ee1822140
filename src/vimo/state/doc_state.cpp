/*
 * Keeps the container states of one document in step with its version and turns recorded changes
 * into events. Local operations go one by one through an open transaction, while whole diffs are
 * checked, applied parents first and rolled back on failure. Both paths register child containers
 * in the arena and create their states in the store before the parent changes. Recorded steps
 * gather in a batch that is closed when the origin or trigger changes or when events are taken.
 * Path, deletion and aliveness queries all rest on the arena's parent links, confirmed by what the
 * parent's state really holds.
 */
#include "vimo/state/doc_state.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/error.h"
#include "vimo/containers/richtext_container_state.h"
#include "vimo/core/fault.h"
#include "vimo/core/mergeable.h"

namespace vimo {

namespace {

constexpr std::string_view kUnreachable = "internal error: entered unreachable code";

// The debug form of the parent-check messages: roots show their name as it is.
std::string id_debug(const ContainerID& id) {
  if (id.is_root()) {
    return "Root(\"" + std::string(id.name().as_str()) + "\" " + id.container_type().to_string() +
           ")";
  }
  return "Normal(" + id.container_type().to_string() + " " + id.id().to_string() + ")";
}

// Tells "no parent" apart from a parent in error texts: an absent id reads `None`, a present one
// is wrapped in `Some(...)`.
std::string optional_id_debug(const std::optional<ContainerID>& id) {
  return id ? "Some(" + id_debug(*id) + ")" : "None";
}

// For indexes that must already be registered. A missing one is a broken invariant and ends in an
// internal fault, so callers use the result without a check.
ContainerID require_id(SharedArena& arena, ContainerIdx idx) {
  auto id = arena.idx_to_id(idx);
  if (!id) internal_fault("container index is not registered: " + idx.debug_string());
  return *std::move(id);
}

// Looks at the top level only: a container id nested in a plain list or map among the values is
// not collected.
void push_container_values(const VimoList& values, std::vector<ContainerID>& out) {
  for (const VimoValue& v : values) {
    if (const ContainerID* id = v.as_container()) out.push_back(*id);
  }
}

// The containers an operation places inside its container, as the handler built it.
std::vector<ContainerID> raw_op_children(const RawOp& raw) {
  std::vector<ContainerID> out;
  if (const auto* values = std::get_if<RawInsertValues>(&raw.content.v)) {
    push_container_values(values->values, out);
  } else if (const auto* content = std::get_if<OpContent>(&raw.content.v)) {
    // A map set may carry no value at all, and then it places no child.
    if (const auto* set = std::get_if<MapSet>(&content->v)) {
      if (set->value && set->value->as_container()) out.push_back(*set->value->as_container());
    } else if (const auto* mset = content->as_list_kind<list_op::Set>()) {
      if (mset->value.as_container()) out.push_back(*mset->value.as_container());
    } else if (const auto* tree = std::get_if<std::shared_ptr<const TreeOp>>(&content->v)) {
      // A tree node's map has an id derived from the node itself: target counter 3 of peer 7 gives
      // the normal map container with peer 7 and counter 3. It is listed for every tree operation,
      // whatever its action.
      out.push_back(
          ContainerID::normal((*tree)->target.peer, (*tree)->target.counter, ContainerType::map()));
    }
  }
  return out;
}

// The containers a diff payload brings into its container.
std::vector<ContainerID> diff_children(const StateDiff& diff, SharedArena& arena) {
  std::vector<ContainerID> out;
  if (const auto* list = std::get_if<ListRawDiff>(&diff)) {
    for (const ListDiffItem& item : list->items) {
      const auto* insert = std::get_if<list_diff::Insert>(&item);
      if (!insert) continue;
      if (const auto* range = std::get_if<SliceRange>(&insert->slice.values)) {
        // Only a real, non-empty range refers to values in the arena; a placeholder has nothing to
        // look up.
        if (!range->is_placeholder() && range->len() > 0) {
          push_container_values(arena.get_values(range->start, range->end), out);
        }
      } else if (const auto* value = std::get_if<VimoValue>(&insert->slice.values)) {
        // The slice's value is either one container or a list of inserted elements; in the second
        // case the list's own elements are examined.
        if (value->as_container()) out.push_back(*value->as_container());
        if (const VimoList* items = value->as_list()) push_container_values(*items, out);
      }
    }
  } else if (const auto* movable = std::get_if<MovableListInnerDelta>(&diff)) {
    // Goes over every element the delta names, not only inserted ones, so a child may be reported
    // that is already known. Registration and creation have to accept such repeats.
    for (const auto& [id, element] : movable->elements) {
      if (element.value.as_container()) out.push_back(*element.value.as_container());
    }
  } else if (const auto* map = std::get_if<MapDelta>(&diff)) {
    for (const auto& [key, update] : map->updates) {
      // Two levels can be absent here: the update itself and the value inside it. Either one means
      // that no child arrives under this key.
      if (update && update->value && update->value->as_container()) {
        out.push_back(*update->value->as_container());
      }
    }
  } else if (const auto* tree = std::get_if<TreeDelta>(&diff)) {
    for (const TreeDeltaItem& item : tree->items) {
      // Only a create brings the node's map; the other actions concern nodes whose map came with
      // an earlier create.
      if (item.action == TreeAction::create) {
        out.push_back(
            ContainerID::normal(item.target.peer, item.target.counter, ContainerType::map()));
      }
    }
  }
  return out;
}

// Registers `child` and, when the arena knows no parent for it, records `parent` as its parent
// (which also gives it its depth).
ContainerIdx register_child(SharedArena& arena, const ContainerID& child, ContainerIdx parent,
                            bool replace_parent) {
  // One lock covers the registration, the look at the parent table and the write, so no other user
  // of the arena can record a parent in between.
  auto tables = arena.lock_tables();
  const ContainerIdx idx = SharedArena::get_or_register(*tables, child);
  // An entry that says "no parent" also counts as known and is left alone unless `replace_parent`
  // is set. Local operations set it, because the operation decides where its child sits; diffs do
  // not, and keep the parent already recorded.
  if (replace_parent || !tables->parents.contains(idx)) {
    SharedArena::set_parent(*tables, idx, parent);
  }
  return idx;
}

}  // namespace

// Members are initialized in the order of their declaration, `arena_` before `store_`, so the copy
// is taken before the parameter is moved into the store.
DocState::DocState(SharedArena arena, std::shared_ptr<std::atomic<PeerID>> peer,
                   DropWhenEmpty drop_when_empty)
    : arena_(arena), peer_(std::move(peer)), store_(std::move(arena), std::move(drop_when_empty)) {}

// ---- transactions ----

VimoResult<void> DocState::start_txn(InternalString origin, TriggerKind trigger) {
  if (in_txn_) return std::unexpected(VimoError(err::DuplicatedTransactionError{}));
  // Runs before the flag is set and before any operation: closing the batch looks up paths in the
  // state, which must still be the one the batch led to.
  pre_txn(origin, trigger);
  in_txn_ = true;
  return {};
}

// Child containers are registered and created before the operation reaches its container's state.
// The version moves only when the state accepted the operation, so an error leaves `frontiers_`
// where they were.
VimoResult<void> DocState::apply_local_op(const RawOp& raw, const Op& op) {
  const std::vector<ContainerID> children = raw_op_children(raw);
  // All children get their parent first; creating their states is a second pass over the same
  // list.
  for (const ContainerID& child : children) register_child(arena_, child, raw.container, true);
  for (const ContainerID& child : children) store_.get_or_create_mut(child);

  ContainerState& state = store_.get_state_mut(raw.container);
  if (state.kind() == StateKind::unknown) internal_fault(kUnreachable);
  // A counter state takes nothing but an increment, so any other content here is an internal fault
  // and not an error for the caller.
  if (state.kind() == StateKind::counter) {
    const auto* future = std::get_if<FutureOp>(&op.content.v);
    if (!future || !std::holds_alternative<CounterIncrement>(*future)) {
      internal_fault(kUnreachable);
    }
  }
  StateContext ctx{arena_};
  const IdFull id{raw.id.peer, raw.id.counter, raw.lamport};
  const std::vector<ContainerID> removed = TAVLO_TRY(state.apply_local_op(op, id, ctx));
  // Containers below a removed one may hold a cached "not deleted" answer that no longer holds.
  // Removal cannot turn a deleted container into a live one, so the other answers stay.
  if (!removed.empty()) drop_alive_answers();
  // The id of the operation's last atom: one that starts at counter 10 with 3 atoms covers 10, 11
  // and 12, so the version becomes counter 12.
  const auto last = static_cast<Counter>(raw.id.counter + static_cast<Counter>(op.atom_len()) - 1);
  frontiers_ = Frontiers(ID{raw.id.peer, last});
  return {};
}

// The diff must have the trigger of the batch it joins. start_txn has seen to that by calling
// pre_txn, provided the diff carries the transaction's own trigger.
void DocState::commit_txn(ID last, std::optional<RecordedDiff> diff) {
  in_txn_ = false;
  frontiers_ = Frontiers(last);
  if (diff) record_diff(*std::move(diff));
}

// Only closes the transaction; the states and the version stay as the applied operations left
// them.
void DocState::abort_txn() { in_txn_ = false; }

// In this cache `true` means deleted, so the entries erased are those that answered "not deleted".
void DocState::drop_alive_answers() {
  std::erase_if(dead_containers_cache_, [](const auto& entry) { return !entry.second; });
}

// ---- diffs ----

VimoResult<void> DocState::apply_diff(RecordedDiff diff, DiffMode mode) {
  if (in_txn_) {
    return std::unexpected(
        VimoError(err::TransactionError{"apply_diff should not be called in a transaction"}));
  }
  const bool recording = recorder_.recording;
  // The list leaves `diff` here, while its origin, trigger and new version are still read from it
  // below. When recording, the converted list takes the old one's place before the step is
  // recorded.
  std::vector<RecordedContainerDiff> entries = std::move(diff.container_diffs);
  StateContext ctx{arena_};

  // Computed once and used by both passes, the check and the application.
  const std::vector<DiffVisit> order = diff_visit_order(entries, arena_);

  // Every payload is checked against its container before anything changes.
  for (const DiffVisit& visit : order) {
    const RecordedContainerDiff& entry = entries[visit.position];
    // Incoming diffs must be in internal form; event payloads are what this function produces.
    if (payload_external(entry.diff)) internal_fault(kUnreachable);
    const StateDiff* payload = payload_internal(entry.diff);
    if (visit.depth == 0 || !payload) continue;
    if (ContainerWrapper* wrapper = store_.get_mut(entry.idx)) {
      // The check needs the decoded state. Decoding changes only how the container is held, not
      // its content, so a later refusal still leaves the document as it was.
      if (auto decoded = wrapper->decode_state(entry.idx); !decoded) {
        internal_fault("stored container record failed to decode: " + decoded.error().message());
      }
      TAVLO_TRY(wrapper->state().check_diff(*payload, ctx));
    } else {
      // A container the store does not have is checked against an empty state of its type. That
      // state is thrown away, so a failed check creates nothing.
      const auto empty = new_container_state(entry.idx, entry.idx.get_type());
      TAVLO_TRY(empty->check_diff(*payload, ctx));
    }
  }

  // A checkout can reach a version in which a deleted container exists again, so both kinds of
  // answers go. In the other modes only the "not deleted" ones are dropped.
  if (mode == DiffMode::checkout) {
    dead_containers_cache_.clear();
  } else {
    drop_alive_answers();
  }
  // Comes after the checks, so a refused diff does not close the batch, and before the first
  // change, because closing it finds container paths in the current state.
  pre_txn(diff.origin, diff.trigger);

  // What the call changed, to put back when a state still fails midway. Only tree diffs can
  // fail once checked; when the batch holds one, every state is copied before it changes.
  // Slots the call filled are emptied again either way.
  const bool may_fail = std::ranges::any_of(entries, [](const RecordedContainerDiff& e) {
    const StateDiff* payload = payload_internal(e.diff);
    return payload && std::holds_alternative<TreeDelta>(*payload);
  });
  std::vector<std::pair<ContainerIdx, std::optional<ContainerWrapper>>> undo;
  std::unordered_set<std::uint32_t> saved;
  const auto save = [&](ContainerIdx idx, bool copy_state) {
    // A slot is saved at most once, so the first saved state is the one restored. A container
    // already in memory that needs no copy returns here without being marked, which lets a later
    // call with `copy_state` still copy it before its own payload is applied.
    if (saved.contains(idx.to_index()) || !(copy_state || !store_.peek(idx))) return;
    saved.insert(idx.to_index());
    undo.emplace_back(idx, store_.save_slot(idx));
  };
  const auto roll_back = [&] {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      store_.restore_slot(it->first, std::move(it->second));
    }
  };

  // With recording on, containers that come into view with their parent's change are reported
  // whole, one depth at a time: `this_layer` holds those of the depth being visited,
  // `next_layer` those one deeper.
  std::vector<RecordedContainerDiff> output;
  std::unordered_set<ContainerIdx> this_layer;
  std::unordered_set<ContainerIdx> next_layer;
  std::uint16_t last_depth = 0;
  // Collects the children an event diff brings into view. They belong one depth below the
  // container the event describes.
  const auto note_children = [&](const EventDiff& event, std::unordered_set<ContainerIdx>& layer) {
    for (const ContainerIdx child : event_diff_children(event, arena_)) layer.insert(child);
  };
  // Reports the containers of `revive` whole; answers the event diffs (empty ones included).
  const auto revive = [&](const std::unordered_set<ContainerIdx>& revive_set,
                          std::unordered_set<ContainerIdx>& children, bool keep_empty) {
    // `children` must be another set than the one iterated, since an insertion could invalidate
    // the iteration. The callers therefore move the layer into a local set first.
    for (const ContainerIdx idx : revive_set) {
      // Fetching the state can fill an empty slot, so the slot is noted first for a rollback.
      save(idx, false);
      ContainerState& state = store_.get_state_mut(idx);
      // An empty state has nothing to show and is left out even with `keep_empty`; that flag only
      // matters for a state that is not empty but yields an empty event diff.
      if (state.is_empty()) continue;
      EventDiff whole = state.to_diff(ctx);
      note_children(whole, children);
      if (!keep_empty && event_diff_is_empty(whole)) continue;
      output.push_back({idx, DiffPayload(std::move(whole)), true, DiffMode::checkout});
    }
  };

  for (const DiffVisit& visit : order) {
    RecordedContainerDiff& entry = entries[visit.position];
    // Unknown depths sort first, so these are passed over before any container is changed. The
    // rest of the diff still applies.
    if (visit.depth == 0) {
      if (warn_) {
        warn_(optional_id_debug(arena_.idx_to_id(entry.idx)) +
              " is not in arena. It could be a dangling container that was deleted before the "
              "shallow start version.");
      }
      continue;
    }
    if (recording) {
      // Closes each depth between the last entry and this one. Going from depth 1 to 3, the first
      // turn reports what is left of depth 1 and adds its children to the set for depth 2; the
      // second reports depth 2 and leaves the children for depth 3 in `this_layer`, where this
      // entry looks for itself.
      while (visit.depth > last_depth) {
        const std::unordered_set<ContainerIdx> revival = std::move(this_layer);
        this_layer = std::move(next_layer);
        next_layer.clear();
        revive(revival, this_layer, true);
        ++last_depth;
      }
    }
    if (const StateDiff* payload = payload_internal(entry.diff)) {
      for (const ContainerID& child : diff_children(*payload, arena_)) {
        // A parent the arena already knows is kept, unlike for local operations.
        const ContainerIdx child_idx = register_child(arena_, child, entry.idx, false);
        auto* held = store_.peek(child_idx);
        // A child already in memory is copied only when the kind it holds differs from its type.
        // One that is not in memory is noted in any case, so that a rollback empties its slot
        // again.
        save(child_idx, held && !same_kind(held->kind(), child_idx.get_type()));
        store_.get_or_create_mut(child);
      }
      // Must come before the state is fetched, which could fill the slot. The copy is made only
      // when the batch holds a tree diff.
      save(entry.idx, may_fail);
      ContainerState& state = store_.get_state_mut(entry.idx);
      if (!recording) {
        if (auto applied = state.apply_diff(*payload, entry.mode, ctx); !applied) {
          roll_back();
          return std::unexpected(std::move(applied.error()));
        }
      } else {
        VimoResult<EventDiff> converted;
        // A container that comes into view was not part of what event readers saw before, so the
        // change alone would not describe it. The diff is applied and the whole resulting state is
        // reported; otherwise the change itself is converted.
        if (entry.bring_back || this_layer.contains(entry.idx)) {
          auto applied = state.apply_diff(*payload, entry.mode, ctx);
          converted = applied ? VimoResult<EventDiff>(state.to_diff(ctx))
                              : std::unexpected(std::move(applied.error()));
        } else {
          converted = state.apply_diff_and_convert(*payload, entry.mode, ctx);
        }
        if (!converted) {
          roll_back();
          return std::unexpected(std::move(converted.error()));
        }
        note_children(*converted, next_layer);
        // Overwrites the payload that `payload` points into, so nothing may use that pointer after
        // this.
        entry.diff = std::move(*converted);
      }
    } else if (recording) {
      save(entry.idx, false);
      EventDiff whole = store_.get_state_mut(entry.idx).to_diff(ctx);
      note_children(whole, next_layer);
      entry.diff = std::move(whole);
    }
    // This container has been handled through its own entry; left in the layer, it would be
    // reported a second time when the layer is closed.
    this_layer.erase(entry.idx);
    // The entry is moved out, which works because each position is visited once. Entries whose
    // event came out empty are not recorded.
    if (recording && !payload_is_empty(entry.diff)) output.push_back(std::move(entry));
  }
  // The last entry may leave layers open, and revived containers can bring further children. If A
  // is left at depth 2 and holds B, the first turn reports A and puts B into `next_layer`, the
  // second reports B, and the loop ends once both sets are empty.
  while (recording && (!this_layer.empty() || !next_layer.empty())) {
    const std::unordered_set<ContainerIdx> revival = std::move(this_layer);
    this_layer.clear();
    revive(revival, next_layer, false);
    this_layer = std::move(next_layer);
    next_layer.clear();
  }

  // Reached only when every container took its diff, so a failed call keeps the old version. The
  // version is copied, as the recorded step needs it too.
  frontiers_ = diff.new_version;
  if (recording) {
    diff.container_diffs = std::move(output);
    record_diff(std::move(diff));
  }
  return {};
}

std::vector<DiffVisit> diff_visit_order(const std::vector<RecordedContainerDiff>& entries,
                                        SharedArena& arena) {
  std::vector<DiffVisit> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The depth is asked only for registered indexes; an unregistered one gets 0 directly.
    const bool known = arena.idx_to_id(entries[i].idx).has_value();
    order.push_back({known ? arena.get_depth(entries[i].idx) : std::uint16_t{0}, i});
  }
  // Stability keeps list order within a depth: depths 2, 0, 1, 1 are visited at positions 1, 2, 3,
  // 0.
  std::ranges::stable_sort(order, {}, &DiffVisit::depth);
  return order;
}

// ---- diff recording and events ----

void DocState::set_recording(bool on) {
  // Replacing the recorder drops the open batch and the pending events, also when recording was on
  // and stays on. Only a recorder that is switched on has a start version.
  recorder_ = EventRecorder{};
  recorder_.recording = on;
  if (on) recorder_.start_version = frontiers_;
}

void DocState::pre_txn(const InternalString& origin, TriggerKind trigger) {
  if (!recorder_.recording || recorder_.recorded.empty()) return;
  // Comparing with the last step is enough: as long as each step is announced here first, all
  // steps of a batch share one origin and trigger.
  const RecordedDiff& last = recorder_.recorded.back();
  if (last.origin == origin && last.trigger == trigger) return;
  convert_batch_to_event();
}

void DocState::record_diff(RecordedDiff diff) {
  // A step without container diffs may have moved the version all the same. The batch keeps its
  // earlier start version, so the next event covers that distance too.
  if (!recorder_.recording || diff.container_diffs.empty()) return;
  if (!recorder_.recorded.empty() && recorder_.recorded.back().trigger != diff.trigger) {
    internal_fault("should call pre_txn before record_diff");
  }
  recorder_.recorded.push_back(std::move(diff));
}

void DocState::convert_batch_to_event() {
  if (recorder_.recorded.empty()) return;
  // The batch is taken out first; from here on the recorder is ready to collect the next one.
  std::vector<RecordedDiff> batch = std::move(recorder_.recorded);
  recorder_.recorded.clear();
  if (!recorder_.start_version) internal_fault("event batch without a start version");
  Frontiers from = *std::move(recorder_.start_version);
  // Consecutive events join without a gap: a batch that starts at A with steps ending at B and C
  // gives an event from A to C, and the next batch starts at C.
  recorder_.start_version = batch.back().new_version;

  // Grouped by container in the order containers were first met, each payload composed and
  // its path found once (a container without a path is tried again by its later diffs).
  struct Group {
    ContainerIdx idx;
    DiffPayload payload;
    ContainerPath path;
  };
  std::vector<Group> groups;
  std::unordered_map<ContainerIdx, std::size_t> by_idx;
  for (RecordedDiff& step : batch) {
    for (RecordedContainerDiff& entry : step.container_diffs) {
      if (const auto it = by_idx.find(entry.idx); it != by_idx.end()) {
        // Later diffs are merged into the group's first one, in step order, so the event holds one
        // diff per container.
        if (!compose_payload(groups[it->second].payload, std::move(entry.diff))) {
          internal_fault("recorded diffs of one container cannot be composed");
        }
        continue;
      }
      // The path is found in the state as it stands now, after the last step of the batch. Without
      // a path this entry's diff is left out of the event.
      auto path = get_path(entry.idx);
      if (!path) continue;
      by_idx.emplace(entry.idx, groups.size());
      groups.push_back({entry.idx, std::move(entry.diff), *std::move(path)});
    }
  }

  DocumentEvent event{
      batch.front().origin, std::move(from), batch.back().new_version, batch.front().trigger, {}};
  event.containers.reserve(groups.size());
  for (Group& group : groups) {
    EventDiff* diff = payload_external(group.payload);
    if (!diff) internal_fault("a recorded diff is not in event form");
    ContainerID id = require_id(arena_, group.idx);
    // Read before `id` is moved into the event below.
    const bool unknown = id.container_type().is_unknown();
    event.containers.push_back(
        {std::move(id), group.idx, std::move(*diff), std::move(group.path), unknown});
  }
  // Shorter paths come first, so parents precede their children. Within one length, ids of root
  // form get 0 and others their counter plus 1, which keeps counter 0 behind them: counters 0 and
  // 5 at path length 2 give (2, 1) and (2, 6). Equal keys keep the order in which the containers
  // were first met.
  const auto key = [](const ContainerEvent& e) {
    const std::uint64_t id_key =
        e.id.is_root() ? 0 : static_cast<std::uint64_t>(e.id.id().counter) + 1;
    return std::pair(e.path.size(), id_key);
  };
  std::ranges::stable_sort(event.containers, {}, key);
  recorder_.events.push_back(std::move(event));
}

std::vector<DocumentEvent> DocState::take_events() {
  if (!recorder_.recording) return {};
  // The open batch becomes the newest event, so nothing recorded so far is held back.
  convert_batch_to_event();
  return std::exchange(recorder_.events, {});
}

std::optional<ContainerPath> DocState::get_path(ContainerIdx idx) {
  ContainerID id = require_id(arena_, idx);
  ContainerPath steps;
  ContainerIdx current = idx;
  for (;;) {
    if (const auto parent = arena_.get_parent(current)) {
      auto index = get_child_index(*parent, id);
      // A recorded parent is not proof enough: the parent's state must still hold the child, or
      // the container counts as unreachable.
      if (!index) {
        if (warn_) warn_("Missing in parent's children");
        return std::nullopt;
      }
      // `id` is moved into the step, so the parent's id has to be loaded into it before the next
      // turn.
      steps.push_back({std::move(id), *std::move(index)});
      current = *parent;
      id = require_id(arena_, current);
      continue;
    }
    // The climb has to end at a true root. A mergeable child has an id of root form too, but
    // without a known parent it is attached to nothing.
    if (!id.is_root() || is_mergeable(id)) return std::nullopt;
    InternalString name = id.name();
    steps.push_back({std::move(id), PathIndex(std::move(name))});
    break;
  }
  std::ranges::reverse(steps);
  return steps;
}

void DocState::reset_to_empty() {
  frontiers_ = Frontiers();
  // The new store takes its setting from the old one, which is read before the assignment replaces
  // it.
  store_ = InnerStore(arena_, store_.drop_when_empty());
  in_txn_ = false;
  alive_cache_.reset();
  dead_containers_cache_.clear();
  // Must follow the reset of `frontiers_`, because the fresh recorder takes its start version from
  // them.
  set_recording(recorder_.recording);
}

// ---- queries ----

bool DocState::is_state_loaded(ContainerIdx idx) {
  // Only peeks, so asking never creates or decodes a state.
  const ContainerWrapper* wrapper = store_.peek(idx);
  return wrapper && wrapper->is_decoded();
}

// Replaces container ids by values, descending through plain lists and maps as well as containers.
// A map with "a" set to a list container that holds 1 and a text "hi" becomes {"a": [1, "hi"]}.
// The inner lambda receives itself as an argument because it cannot refer to itself by name.
VimoValue DocState::get_deep_value_of(ContainerIdx idx) {
  const auto deepen = [this](const auto& self, const VimoValue& value) -> VimoValue {
    if (const ContainerID* child = value.as_container()) {
      return get_deep_value_of(arena_.register_container(*child));
    }
    if (const VimoList* list = value.as_list()) {
      VimoList out;
      out.reserve(list->size());
      for (const VimoValue& item : *list) out.push_back(self(self, item));
      return VimoValue::list(std::move(out));
    }
    if (const VimoMap* map = value.as_map()) {
      VimoMap out;
      for (const auto& [key, item] : *map) out.emplace(key, self(self, item));
      return VimoValue::map(std::move(out));
    }
    return value;
  };
  return deepen(deepen, store_.get_value(idx));
}

VimoValue DocState::get_deep_value() {
  VimoMap roots;
  for (const ContainerIdx idx : alive_roots()) {
    const ContainerID id = require_id(arena_, idx);
    // Mergeable children have ids of root form and can turn up among the roots, but they belong to
    // a map and are not top-level entries.
    if (is_mergeable(id)) continue;
    // `emplace` does not overwrite: when two roots of different types share a name, the one met
    // first stays.
    roots.emplace(std::string(id.name().as_str()), get_deep_value_of(idx));
  }
  return VimoValue::map(std::move(roots));
}

// A true root exists even when nothing was ever stored for it. A normal container exists when the
// arena knows its depth or the store has it. A mergeable child must be in the store or be
// confirmed link by link up to a root.
bool DocState::does_container_exist(const ContainerID& id) {
  if (id.is_root() && !is_mergeable(id)) return true;
  if (id.is_normal()) {
    if (const auto idx = arena_.id_to_idx(id); idx && arena_.get_depth(*idx) != 0) return true;
    return store_.contains_id(id);
  }
  if (store_.contains_id(id)) return true;
  return is_reachable_through_parents(id);
}

bool DocState::is_reachable_through_parents(const ContainerID& id) {
  ContainerIdx idx = arena_.register_container(id);
  for (;;) {
    const ContainerID current = require_id(arena_, idx);
    const auto parent = arena_.get_parent(idx);
    // At the top of the chain only a true root counts as reached.
    if (!parent) return current.is_root() && !is_mergeable(current);
    if (!get_child_index(*parent, current)) return false;
    idx = *parent;
  }
}

bool DocState::is_deleted(ContainerIdx idx) {
  // The answer may come from an earlier walk that merely passed through this container.
  if (const auto it = dead_containers_cache_.find(idx); it != dead_containers_cache_.end()) {
    return it->second;
  }
  std::vector<ContainerIdx> visited;
  bool deleted = false;
  ContainerIdx current = idx;
  for (;;) {
    // Stops at the first ancestor with a known answer, which holds for everything below it.
    if (const auto it = dead_containers_cache_.find(current); it != dead_containers_cache_.end()) {
      deleted = it->second;
      break;
    }
    visited.push_back(current);
    const ContainerID id = require_id(arena_, current);
    // A child whose parent nobody knows is held by nothing the state has: deleted.
    const auto parent = arena_.get_parent_if_known(current);
    if (!parent) {
      // Without a known parent, only a true root is not deleted.
      deleted = !(id.is_root() && !is_mergeable(id));
      break;
    }
    if (!get_child_index(*parent, id)) {
      deleted = true;
      break;
    }
    current = *parent;
  }
  // All visited containers share the answer. With C in B and B no longer found in root A, the walk
  // visits C and B and marks both as deleted; A was not visited and gets no entry.
  for (ContainerIdx v : visited) dead_containers_cache_[v] = deleted;
  return deleted;
}

// A normal child is looked up in the parent's decoded state. A mergeable child is not held there
// by its id, so its place is worked out from the map entry under the key that its id carries.
std::optional<ChildIndex> DocState::get_child_index(ContainerIdx parent, const ContainerID& child) {
  const auto mergeable = mergeable_parent(child);
  if (!mergeable) {
    ContainerWrapper* wrapper = store_.get_mut(parent);
    if (!wrapper) return std::nullopt;
    if (auto decoded = wrapper->decode_state(parent); !decoded) {
      internal_fault("called `Result::unwrap()` on an `Err` value");
    }
    wrapper->flushed = false;
    return wrapper->state().get_child_index(child);
  }
  // Three things must agree for a mergeable child: the parent is a map, it is the very map named
  // in the child's id, and the entry under the key is a placeholder for the child's type. If the
  // key now has a placeholder for a text, a list child of the same key is not found.
  if (parent.get_type() != ContainerType::map()) return std::nullopt;
  const auto parent_id = arena_.idx_to_id(parent);
  if (!parent_id || *parent_id != mergeable->parent) return std::nullopt;
  const auto entry = store_.get_map_entry(parent, mergeable->key);
  if (!entry) return std::nullopt;
  const auto type = check_mergeable_placeholder(mergeable->parent, mergeable->key, *entry);
  if (!type || *type != child.container_type()) return std::nullopt;
  return ChildIndex(InternalString(mergeable->key));
}

std::size_t DocState::text_len(ContainerIdx idx, PosType unit) {
  if (unit == PosType::entity) {
    // Anchors are counted only in the rich-text state itself, so this unit always goes through the
    // state and never through a cached value.
    auto* text = dynamic_cast<RichtextContainerState*>(&store_.get_state_mut(idx));
    if (!text) internal_fault(kUnreachable);
    return text->content().len_entity();
  }
  ContainerWrapper* wrapper = store_.get_mut(idx);
  if (!wrapper) return 0;
  // A decoded state is the current content; the cached value only describes the stored record,
  // and a decoded wrapper answers nothing from it.
  if (wrapper->is_decoded()) {
    auto* text = dynamic_cast<RichtextContainerState*>(&wrapper->state());
    if (!text) internal_fault(kUnreachable);
    store_.touch(idx);
    // Units other than bytes and UTF-16 are measured as Unicode here, which includes the event
    // unit; the undecoded path below groups them the same way.
    const PosUnit as = unit == PosType::bytes   ? PosUnit::bytes
                       : unit == PosType::utf16 ? PosUnit::utf16
                                                : PosUnit::unicode;
    return text->content().view().len(as);
  }
  std::optional<std::size_t> len;
  switch (unit) {
    case PosType::bytes:
      len = wrapper->text_len_utf8(idx);
      break;
    case PosType::utf16:
      len = wrapper->text_len_utf16(idx);
      break;
    case PosType::unicode:
    case PosType::event:
    // The entity unit has returned above; it is listed so that the switch names every unit handled
    // here.
    case PosType::entity:
      len = wrapper->text_len_unicode(idx);
      break;
  }
  store_.touch(idx);
  // A record that yields no length counts as an empty text.
  return len.value_or(0);
}

// True only while the document holds nothing of its own: no open transaction, an empty arena, no
// stored records, and in memory nothing but empty states or short records.
bool DocState::can_import_snapshot() {
  if (in_txn_ || !arena_.is_empty() || !store_.kv().is_empty()) return false;
  for (const ContainerIdx idx : store_.loaded_indexes()) {
    const ContainerWrapper* w = store_.peek(idx);
    if (const ContainerState* state = w->decoded_state()) {
      if (!state->is_empty()) return false;
    } else if (w->record_len().value_or(0) > 10) {
      return false;
    }
  }
  return true;
}

// ---- alive containers ----

std::vector<ContainerIdx> DocState::alive_roots() {
  std::vector<ContainerIdx> roots;
  for (const ContainerIdx idx : arena_.root_containers()) {
    // The arena can know a root for which the store has neither a state nor a record; such a root
    // is not alive.
    if (store_.peek(idx) || store_.contains_id(require_id(arena_, idx))) roots.push_back(idx);
  }
  return roots;
}

// Answers from the cache only outside a transaction and while both version and roots are
// unchanged. The roots are compared as well because a root can gain a state without the version
// moving.
VimoResult<AliveSet> DocState::alive_containers() {
  const std::vector<ContainerIdx> roots = alive_roots();
  if (alive_cache_ && !in_txn_ && alive_cache_->frontiers == frontiers_ &&
      alive_cache_->roots == roots) {
    return alive_cache_->set;
  }
  // Dropped before the walk, so a failed one leaves no outdated answer behind.
  alive_cache_.reset();
  auto set = TAVLO_TRY(collect_alive_containers(roots));
  for (const ContainerIdx idx : set) {
    const ContainerID id = require_id(arena_, idx);
    // A container can be alive by being referenced although nothing is stored for it; it gets an
    // empty state here.
    if (!store_.contains_id(id)) store_.get_or_create_mut(id);
  }
  auto shared = std::make_shared<const std::unordered_set<ContainerIdx>>(std::move(set));
  if (!in_txn_) {
    // The roots are read again because the states just created can belong to ids of root form.
    // With the earlier list as key, the next call would miss the cache.
    std::vector<ContainerIdx> again = alive_roots();
    // Limits what is kept: 12 for each hash bucket and 4 for each root slot, up to 4,194,304 in
    // total. At 350,000 buckets the sum is already 4,200,000, so that set is returned but
    // collected anew on each call.
    const std::size_t estimate = shared->bucket_count() * 12 + again.capacity() * 4;
    if (estimate <= 4 * 1024 * 1024)
      alive_cache_ = AliveCache{frontiers_, std::move(again), shared};
  }
  return AliveSet(shared);
}

// Walks depth first with its own stack instead of recursion, so deep nesting cannot exhaust the
// call stack. Each container is pushed together with the parent it was found in, and the first
// parent mismatch or decode error ends the walk.
VimoResult<std::unordered_set<ContainerIdx>> DocState::collect_alive_containers(
    const std::vector<ContainerIdx>& roots) {
  struct Item {
    ContainerIdx idx;
    std::optional<ContainerIdx> expected;
  };
  std::unordered_set<ContainerIdx> visited;
  std::vector<Item> stack;
  for (const ContainerIdx root : roots) {
    const ContainerID id = require_id(arena_, root);
    if (const auto mp = mergeable_parent(id)) {
      // A mergeable child taken from the root list expects the map named in its own id, the same
      // parent it gets when it is found again through that map.
      stack.push_back({root, arena_.register_container(mp->parent)});
    } else {
      stack.push_back({root, std::nullopt});
    }
  }
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    // A container met again is not expanded twice, which also ends cycles, but its parent is still
    // checked. One placed in two different parents therefore fails.
    const bool is_new = visited.insert(item.idx).second;
    // The outer optional says whether a wrapper or record was found at all, the inner one whether
    // it names a parent.
    std::optional<std::optional<ContainerID>> recorded;
    std::optional<VimoValue> value;
    // A text's value is its string, which holds no container: it is not built only to be
    // looked through (a long text's would be a copy of the whole text).
    const bool may_hold_children = item.idx.get_type().kind() != ContainerKind::text;
    const bool read_value = is_new && may_hold_children;
    // What is in memory takes precedence over the stored record. A record is decoded into a
    // temporary wrapper, so the walk does not fill the store.
    if (const ContainerWrapper* wrapper = store_.peek(item.idx)) {
      recorded = wrapper->parent();
      if (read_value) value = TAVLO_TRY(wrapper->get_value_readonly(item.idx));
    } else if (auto record = store_.kv().get(require_id(arena_, item.idx).to_bytes())) {
      auto temp = TAVLO_TRY(ContainerWrapper::from_bytes(*record));
      recorded = temp.parent();
      if (read_value) value = TAVLO_TRY(temp.get_value(item.idx));
    }
    TAVLO_TRY(check_alive_parent(item.idx, item.expected, recorded));
    // With neither a wrapper nor a record there is no value; the container still counts as alive
    // but adds no children.
    if (!is_new || !value) continue;

    const auto push = [&](const ContainerID& child) {
      stack.push_back({arena_.register_container(child), item.idx});
    };
    const ContainerType type = item.idx.get_type();
    if (const VimoList* list = value->as_list()) {
      if (type == ContainerType::tree()) {
        // Reversed, so that nodes leave the back of the list in tree order: for A with child A1,
        // followed by B, the visits are A, A1, B. Every node's "meta" map, however deep the node
        // lies, has the tree container as its parent.
        std::vector<VimoValue> work(list->rbegin(), list->rend());
        while (!work.empty()) {
          const VimoValue node = std::move(work.back());
          work.pop_back();
          const VimoMap* fields = node.as_map();
          if (!fields) internal_fault(kUnreachable);
          const auto meta = fields->find("meta");
          const auto children = fields->find("children");
          if (meta == fields->end() || children == fields->end() || !meta->second.as_container() ||
              !children->second.as_list()) {
            internal_fault(kUnreachable);
          }
          push(*meta->second.as_container());
          const VimoList& nested = *children->second.as_list();
          work.insert(work.end(), nested.rbegin(), nested.rend());
        }
      } else {
        for (const VimoValue& element : *list) {
          // Only direct elements count as children; plain nested values are not searched.
          if (const ContainerID* child = element.as_container()) push(*child);
        }
      }
    } else if (const VimoMap* map = value->as_map()) {
      std::vector<std::pair<std::string, VimoValue>> entries(map->begin(), map->end());
      // Sorting makes the walk, and with it the mismatch reported first, depend on the keys and
      // not on the map's own iteration order.
      std::ranges::sort(entries, {}, &std::pair<std::string, VimoValue>::first);
      for (const auto& [key, entry] : entries) {
        if (const ContainerID* child = entry.as_container()) push(*child);
      }
      const ContainerID map_id = require_id(arena_, item.idx);
      // Mergeable children appear in the map as placeholders, not as container ids, so the loop
      // above does not find them.
      for (const auto& [key, child] : mergeable_children_of_map(map_id, entries)) push(child);
    } else if (value->as_container()) {
      internal_fault(kUnreachable);
    }
  }
  return visited;
}

// Compares the parent the walk found with two other sources: the one stored with the container, if
// there is one, and the one in the arena. Where the arena has no entry, it learns the expected
// parent.
VimoResult<void> DocState::check_alive_parent(
    ContainerIdx idx, std::optional<ContainerIdx> expected,
    const std::optional<std::optional<ContainerID>>& recorded) {
  const ContainerID id = require_id(arena_, idx);
  std::optional<ContainerID> expected_id;
  if (expected) expected_id = require_id(arena_, *expected);
  const auto mismatch = [&](std::string_view what, const std::optional<ContainerID>& found) {
    return std::unexpected(VimoError::decode("container " + id_debug(id) + " expects parent " +
                                             optional_id_debug(expected_id) + ", but its " +
                                             std::string(what) + " " + optional_id_debug(found)));
  };
  // Skipped when nothing is stored. A stored "no parent" is compared like any other, so it fails
  // for a container found inside a list.
  if (recorded && *recorded != expected_id)
    return mismatch("snapshot state encodes parent", *recorded);

  std::optional<std::optional<ContainerIdx>> registered;
  {
    auto tables = arena_.lock_tables();
    if (const auto it = tables->parents.find(idx); it != tables->parents.end()) {
      registered = it->second;
    } else {
      // Also records "no parent" for a root, so later lookups find an entry. The lock is the one
      // the lookup was made under, and it is released before the ids for the message are fetched
      // below.
      SharedArena::set_parent(*tables, idx, expected);
      return {};
    }
  }
  if (*registered == expected) return {};
  std::optional<ContainerID> registered_id;
  if (*registered) registered_id = require_id(arena_, **registered);
  return mismatch("registered parent is", registered_id);
}

// The child's id is built from the map, the key and the type the placeholder gives. Values that
// are not placeholders for this map and key are passed over.
std::vector<std::pair<InternalString, ContainerID>> mergeable_children_of_map(
    const ContainerID& map, const std::vector<std::pair<std::string, VimoValue>>& entries) {
  std::vector<std::pair<InternalString, ContainerID>> out;
  for (const auto& [key, value] : entries) {
    if (const auto type = check_mergeable_placeholder(map, key, value)) {
      out.emplace_back(InternalString(key), new_mergeable_child(map, key, *type));
    }
  }
  return out;
}

}  // namespace vimo
