#pragma once
// Recorded diffs and document events. While the document state records (a switch that only
// tests and future subscribers turn on; the library's own operations never do), every step it
// takes in — a committed transaction, one application of an import or checkout diff, a snapshot
// import — is kept as a RecordedDiff. Consecutive steps of one origin and trigger form a batch,
// and a closed batch becomes one DocumentEvent: where it came from, the versions before and
// after, and one composed event diff per changed container with the container's path from its
// root, parents before children.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/core/container_id.h"
#include "vimo/core/container_idx.h"
#include "vimo/core/diff_mode.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/version.h"

namespace vimo {

enum class TriggerKind : std::uint8_t { local = 0, import = 1, checkout = 2 };

// A container's diff as it travels: nothing yet, the calculator's internal form (what
// apply_diff takes), or the event form (what a commit records and events carry).
using DiffPayload = std::variant<std::monostate, StateDiff, EventDiff>;

inline bool payload_is_none(const DiffPayload& p) { return p.index() == 0; }
inline const StateDiff* payload_internal(const DiffPayload& p) {
  return std::get_if<StateDiff>(&p);
}
inline StateDiff* payload_internal(DiffPayload& p) { return std::get_if<StateDiff>(&p); }
inline const EventDiff* payload_external(const DiffPayload& p) {
  return std::get_if<EventDiff>(&p);
}
inline EventDiff* payload_external(DiffPayload& p) { return std::get_if<EventDiff>(&p); }

// Whether a payload carries nothing: none; an internal or event diff without items; a counter
// below machine epsilon; any unknown-kind diff.
bool payload_is_empty(const DiffPayload& p);

// One container's part of a step.
struct RecordedContainerDiff {
  ContainerIdx idx;
  DiffPayload diff;
  // The container comes back into view: its whole content is reported, not only the change.
  bool bring_back = false;
  DiffMode mode = DiffMode::checkout;
};

// One step the state took in: an import or checkout diff (internal payloads, as the diff
// calculation hands it over), or a commit (event payloads built from the transaction's hints).
struct RecordedDiff {
  InternalString origin;
  TriggerKind trigger = TriggerKind::import;
  std::vector<RecordedContainerDiff> container_diffs;
  Frontiers new_version;
};

// Where one container sits in its parent: a map key (or a root's name), a list position, or a
// tree node.
using PathIndex = ChildIndex;
struct PathStep {
  ContainerID id;
  PathIndex index;
  friend bool operator==(const PathStep&, const PathStep&) = default;
};
// From the root container (index = its name) down to the container itself.
using ContainerPath = std::vector<PathStep>;

struct ContainerEvent {
  ContainerID id;
  ContainerIdx idx;
  EventDiff diff;  // every diff of the batch for this container, composed
  ContainerPath path;
  bool is_unknown = false;
};

struct DocumentEvent {
  InternalString origin;  // of the batch's first step
  Frontiers from;
  Frontiers to;
  TriggerKind trigger = TriggerKind::local;
  // Ordered by path length, then roots before normal containers by counter: a consumer applying
  // them in order meets every parent before its children.
  std::vector<ContainerEvent> containers;
};

// The recorder a DocState holds. `start_version` is present whenever `recorded` is not empty.
struct EventRecorder {
  std::optional<Frontiers> start_version;
  std::vector<RecordedDiff> recorded;
  std::vector<DocumentEvent> events;
  bool recording = false;
};

// Composes `later` onto `earlier` (same container, earlier applied first); false when the two
// cannot be composed (different forms or kinds, the unknown kind, a none payload, and internal
// kinds without a composition), leaving `earlier` as it was. Event diffs compose as deltas (list
// and text), maps key by key (the later entry wins), trees by appending, counters by adding.
// Internal map deltas keep per key the greater (lamport, peer) write, a removal marker never
// winning; internal list deltas compose as sequence deltas; internal tree items append.
bool compose_payload(DiffPayload& earlier, DiffPayload later);
bool compose_event_diff(EventDiff& earlier, EventDiff later);

// The child containers an event diff inserts: list and movable-list inserts, map entries set to
// a container, and the attached map of every node a tree diff creates (registered when new).
std::vector<ContainerIdx> event_diff_children(const EventDiff& diff, SharedArena& arena);

// One item of a sequence delta as the internal list composition handles it.
using ListRawItem = ListDiffItem;
// The length an item covers: a retain's or delete's count, an insert's value count (a range's
// length, 1 for one value).
std::size_t list_raw_item_len(const ListRawItem& item);
// Takes the last item off `stack`, or its first `limit` units when it is longer (the rest stays
// on the stack). An empty stack yields a retain that never runs out. A range starting at the
// placeholder start keeps that start in both parts. A single value cannot be split (limit 0).
ListRawItem pop_delta_item(std::vector<ListRawItem>& stack, std::optional<std::size_t> limit);
// The delta that does `first` and then `second`.
ListRawDiff compose_list_raw(const ListRawDiff& first, const ListRawDiff& second);

}  // namespace vimo
