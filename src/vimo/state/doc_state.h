#pragma once
// DocState: the current state of one document. It holds every container's state (in the
// container store), the version those states show, and the bookkeeping that ties them to
// transactions: local operations of the open transaction enter one at a time, diffs of imports
// and checkouts enter whole through apply_diff, which changes all of its containers or none.
// Every operation runs under the document's state lock, held by the caller.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/core/arena.h"
#include "vimo/core/container_id.h"
#include "vimo/core/container_idx.h"
#include "vimo/core/errors.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/op.h"
#include "vimo/core/string_slice.h"  // PosType
#include "vimo/core/version.h"
#include "vimo/state/events.h"
#include "vimo/state/inner_store.h"

namespace vimo {

using AliveSet = std::shared_ptr<const std::unordered_set<ContainerIdx>>;

// Where warnings of the diff application go; none drops them.
using StateWarningSink = std::function<void(const std::string&)>;

class DocState {
 public:
  DocState(SharedArena arena, std::shared_ptr<std::atomic<PeerID>> peer,
           DropWhenEmpty drop_when_empty = nullptr);

  // ---- transactions ----
  // A transaction opens: fails with DuplicatedTransactionError while another is open. Closes
  // the current event batch first when it has another origin or trigger (pre_txn).
  VimoResult<void> start_txn(InternalString origin, TriggerKind trigger);
  bool is_in_txn() const { return in_txn_; }
  // Applies one operation of the open transaction to its container's state. Errors of the
  // state come back unchanged; registrations of child containers stay.
  VimoResult<void> apply_local_op(const RawOp& raw, const Op& op);
  // The transaction committed with at least one operation; `last` is its last operation's id.
  // `diff` is the change's recorded diff (event payloads from the transaction's hints, trigger
  // local, new_version the op log's frontiers after the insertion); build it only when
  // is_recording().
  void commit_txn(ID last, std::optional<RecordedDiff> diff = std::nullopt);
  // The transaction ended without operations or its commit failed.
  void abort_txn();

  // ---- imports and checkouts ----
  // Applies every container diff, parents first, and moves to the diff's version. All or
  // nothing: every payload is checked first, and a state that still fails midway is put back,
  // with every container the call created, before the error returns.
  VimoResult<void> apply_diff(RecordedDiff diff, DiffMode mode);

  // ---- diff recording and events ----
  // Off at creation; nothing in the library turns it on. Turning it on starts the next batch at
  // the current frontiers; turning it off drops what was recorded and every pending event.
  void set_recording(bool on);
  bool is_recording() const { return recorder_.recording; }
  // Before a step is applied: closes the current batch when the step has another origin or
  // trigger. apply_diff and start_txn call it themselves; a snapshot import calls it with the
  // empty origin and trigger import before it decodes.
  void pre_txn(const InternalString& origin, TriggerKind trigger);
  // After a step was applied (a snapshot import records its whole state as one step of event
  // payloads). Nothing is kept when not recording or when the step has no container diffs. A
  // step whose trigger differs from the batch's without pre_txn between is an internal fault.
  void record_diff(RecordedDiff diff);
  // Turns the current batch into one event (kept until take_events). The snapshot export at
  // another version calls it, then drops the pending events, before it moves the state.
  void convert_batch_to_event();
  // When recording: closes the current batch and hands over every pending event, oldest first.
  // Otherwise an empty list.
  std::vector<DocumentEvent> take_events();
  const EventRecorder& recorder() const { return recorder_; }
  // The container's path from its root; none when it is not reachable from a root (deleted,
  // under a deleted tree node, an inactive mergeable child, or not found in its parent).
  std::optional<ContainerPath> get_path(ContainerIdx idx);
  // Back to an empty state at the empty version (a failed snapshot import): a new container
  // store over the same arena and configuration, no transaction, no caches, and a fresh
  // recorder that keeps the recording switch.
  void reset_to_empty();

  // ---- queries ----
  bool does_container_exist(const ContainerID& id);
  // Where `child` sits inside the container `parent`.
  std::optional<ChildIndex> get_child_index(ContainerIdx parent, const ContainerID& child);
  // Whether the container is detached from every root (cached per container).
  bool is_deleted(ContainerIdx idx);
  // Text lengths answered from the cached value while the state is not decoded, from the decoded
  // content once it is; 0 for a text without a record. The entity unit (characters and style
  // anchors) decodes the rich-text state, creating an empty one for a text that has none.
  std::size_t text_len(ContainerIdx idx, PosType unit);
  bool can_import_snapshot();
  // The container's current value; the empty value of its kind when it is nowhere.
  VimoValue container_value(ContainerIdx idx) { return store_.get_value(idx); }
  // A text container's current text, held where it lies when it can be (InnerStore::get_text).
  TextHold container_text(ContainerIdx idx) { return store_.get_text(idx); }
  // Whether the container's state is decoded in memory (not only its record or value).
  bool is_state_loaded(ContainerIdx idx);
  // The container's value with every child container replaced by its own deep value.
  VimoValue get_deep_value_of(ContainerIdx idx);
  // Every root container the store holds (in memory or as a record), by name, each with its
  // value (deep: child containers expanded).
  VimoValue get_deep_value();

  // ---- alive containers ----
  std::vector<ContainerIdx> alive_roots();
  VimoResult<AliveSet> alive_containers();
  VimoResult<std::unordered_set<ContainerIdx>> collect_alive_containers(
      const std::vector<ContainerIdx>& roots);
  VimoResult<void> check_alive_parent(ContainerIdx idx, std::optional<ContainerIdx> expected,
                                      const std::optional<std::optional<ContainerID>>& recorded);

  const Frontiers& frontiers() const { return frontiers_; }
  InnerStore& store() { return store_; }
  SharedArena& arena() { return arena_; }
  PeerID peer() const { return peer_->load(); }
  void set_warning_sink(StateWarningSink sink) { warn_ = std::move(sink); }

 private:
  struct AliveCache {
    Frontiers frontiers;
    std::vector<ContainerIdx> roots;
    AliveSet set;
  };

  bool is_reachable_through_parents(const ContainerID& id);
  void drop_alive_answers();
  // The whole state of a container as an event diff, with the children it inserts.
  EventDiff whole_state_diff(ContainerIdx idx);

  SharedArena arena_;
  std::shared_ptr<std::atomic<PeerID>> peer_;
  InnerStore store_;
  Frontiers frontiers_;
  std::optional<AliveCache> alive_cache_;
  std::unordered_map<ContainerIdx, bool> dead_containers_cache_;
  bool in_txn_ = false;
  StateWarningSink warn_;
  EventRecorder recorder_;
};

// Where apply_diff visits a container diff: by depth (0 when unknown: such diffs are skipped),
// parents before children, and in list order within one depth.
struct DiffVisit {
  std::uint16_t depth = 0;
  std::size_t position = 0;  // in the diff's list
};
std::vector<DiffVisit> diff_visit_order(const std::vector<RecordedContainerDiff>& entries,
                                        SharedArena& arena);

// The (key, child) pairs of a map's entries that are mergeable-child placeholders, in the
// entries' order.
std::vector<std::pair<InternalString, ContainerID>> mergeable_children_of_map(
    const ContainerID& map, const std::vector<std::pair<std::string, VimoValue>>& entries);

}  // namespace vimo
