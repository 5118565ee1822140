#pragma once
// The common face of every container state (map, list, movable list, rich text, tree, counter,
// and the unknown kind). The
// document state holds one ContainerState per decoded container and talks to it only through
// this header: local ops of the open transaction, diffs of imports and checkouts (plain or
// converted into event form), the whole state as an event diff, the value, emptiness, the child
// index of a child container, and the value and state parts of the container record.
//
// The record framing (type code, depth, parent) belongs to the container store; here are the
// value part and the state part of each kind, and the decoders that rebuild a state from them.
// Decoders refuse malformed bytes with a DecodeError and never build a half state.
//
// Internal diffs are the calculator's output in op coordinates; event diffs are what document
// events report, in user indexes, with child containers registered in the arena.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vimo/core/arena.h"
#include "vimo/core/container_id.h"
#include "vimo/core/container_idx.h"
#include "vimo/core/diff_mode.h"
#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/op.h"
#include "vimo/core/value.h"
#include "vimo/richtext/richtext_container.h"
#include "vimo/richtext/text_delta.h"

namespace vimo {

// Decoded state kinds, in the tag order of the store's State union.
enum class StateKind : std::uint8_t { list, movable_list, map, richtext, tree, counter, unknown };

// States compare imported updates with what they hold only in the two import modes.
inline bool is_import_mode(DiffMode mode) {
  return mode == DiffMode::import || mode == DiffMode::import_greater_updates;
}

// Concurrent writes are ordered lamport first, then peer, both unsigned (IdLp's own ordering is
// peer first, so it must not be used for this).
inline bool lamport_peer_less(Lamport la, PeerID pa, Lamport lb, PeerID pb) {
  return la != lb ? la < lb : pa < pb;
}
inline bool idlp_less(const IdLp& a, const IdLp& b) {
  return lamport_peer_less(a.lamport, a.peer, b.lamport, b.peer);
}

// Where a child container sits inside its parent's current state.
using ChildIndex = std::variant<InternalString, std::size_t, TreeID>;

// ---- internal diffs (calculator output) ----

// A list insert: values from the arena's value table, or one value; `id` is the first element's.
struct SliceWithId {
  std::variant<SliceRange, VimoValue> values;
  IdFull id;
  std::optional<IdLp> elem_id;  // not read by the list state
};
namespace list_diff {
struct Retain {
  std::size_t n = 0;
};
struct Insert {
  SliceWithId slice;
};
struct Delete {
  std::size_t n = 0;
};
}  // namespace list_diff
using ListDiffItem = std::variant<list_diff::Retain, list_diff::Insert, list_diff::Delete>;
struct ListRawDiff {
  std::vector<ListDiffItem> items;
};

struct ElementDelta {
  std::optional<IdLp> pos;
  VimoValue value;
  bool value_updated = false;
  std::optional<IdLp> value_id;
};
namespace movable_diff {
struct Retain {
  std::size_t n = 0;
};
struct Insert {
  std::vector<IdFull> ids;  // one new (dead) list item each
};
struct Delete {
  std::size_t n = 0;
};
}  // namespace movable_diff
using MovableListDiffItem =
    std::variant<movable_diff::Retain, movable_diff::Insert, movable_diff::Delete>;
struct MovableListInnerDelta {
  std::vector<MovableListDiffItem> list;
  std::map<CompactIdLp, ElementDelta> elements;
};

// One key's latest write; an absent value means the key was deleted.
struct MapValue {
  std::optional<VimoValue> value;
  Lamport lamp = 0;
  PeerID peer = 0;
  friend bool operator==(const MapValue&, const MapValue&) = default;
};
// Key -> update; none is the checkout's removal marker (the key is absent at the target).
struct MapDelta {
  std::map<std::string, std::optional<MapValue>> updates;
};

// A tree node's parent.
struct TreeParentId {
  enum class Kind : std::uint8_t { node, root, deleted, unexist };
  Kind kind = Kind::root;
  TreeID node;  // meaningful for Kind::node
  static TreeParentId root() { return {Kind::root, {}}; }
  static TreeParentId deleted() { return {Kind::deleted, {}}; }
  static TreeParentId of(TreeID id) { return {Kind::node, id}; }
  friend auto operator<=>(const TreeParentId&, const TreeParentId&) = default;
};
using FractionalIndex = std::vector<std::uint8_t>;

enum class TreeAction : std::uint8_t { create, uncreate, move, remove, move_in_delete };
struct TreeDeltaItem {
  TreeID target;
  TreeAction action = TreeAction::create;
  TreeParentId parent;                      // not read by uncreate
  std::optional<FractionalIndex> position;  // create and move always carry one
  IdFull last_effective_move_op_id;
};
struct TreeDelta {
  std::vector<TreeDeltaItem> items;
};

struct CounterDiff {
  double delta = 0;
};
struct UnknownDiff {};

// A container's internal diff; the alternative must match the state's kind. Rich text's is the
// raw text diff in entities (RichtextRawDiff, richtext_container.h).
using StateDiff = std::variant<ListRawDiff, MovableListInnerDelta, MapDelta, RichtextRawDiff,
                               TreeDelta, CounterDiff, UnknownDiff>;

// ---- event diffs ----

// A value as events report it: a child container also names its registered index.
struct EventValue {
  VimoValue value;
  std::optional<ContainerIdx> container;
  friend bool operator==(const EventValue&, const EventValue&) = default;
};
namespace list_event {
struct Retain {
  std::size_t n = 0;
  friend bool operator==(const Retain&, const Retain&) = default;
};
struct Insert {
  std::vector<EventValue> values;  // at most 8 per item
  bool from_move = false;
  friend bool operator==(const Insert&, const Insert&) = default;
};
struct Delete {
  std::size_t n = 0;
  friend bool operator==(const Delete&, const Delete&) = default;
};
}  // namespace list_event
using ListEventItem = std::variant<list_event::Retain, list_event::Insert, list_event::Delete>;
// A list delta in user indexes, kept composed: adjacent retains, deletes and inserts with the
// same from_move join, trailing retains are dropped.
struct ListEventDelta {
  std::vector<ListEventItem> items;
  bool empty() const { return items.empty(); }
  friend bool operator==(const ListEventDelta&, const ListEventDelta&) = default;
};

struct MapEventEntry {
  std::optional<EventValue> value;  // none for a deletion
  Lamport lamp = 0;
  PeerID peer = 0;
  friend bool operator==(const MapEventEntry&, const MapEventEntry&) = default;
};
struct MapEventDelta {
  std::map<std::string, MapEventEntry> updated;
  friend bool operator==(const MapEventDelta&, const MapEventDelta&) = default;
};

struct TreeDiffItem {
  enum class Kind : std::uint8_t { create, move, remove };
  TreeID target;
  Kind kind = Kind::create;
  TreeParentId parent;  // create and move
  std::size_t index = 0;
  FractionalIndex position;
  TreeParentId old_parent;  // move and remove
  std::size_t old_index = 0;
  friend bool operator==(const TreeDiffItem&, const TreeDiffItem&) = default;
};
struct TreeEventDiff {
  std::vector<TreeDiffItem> items;
  friend bool operator==(const TreeEventDiff&, const TreeEventDiff&) = default;
};

struct CounterEventDiff {
  double value = 0;
  friend bool operator==(const CounterEventDiff&, const CounterEventDiff&) = default;
};
struct UnknownEventDiff {
  friend bool operator==(const UnknownEventDiff&, const UnknownEventDiff&) = default;
};

// A text's change in Unicode positions, with the style attributes of inserted text and of text
// whose marks changed (a null attribute clears its key).
struct TextEventDiff {
  TextDeltaRope delta;
  // Item by item: equal text, lengths and attributes.
  friend bool operator==(const TextEventDiff& a, const TextEventDiff& b);
};

using EventDiff = std::variant<ListEventDelta, TextEventDiff, MapEventDelta, TreeEventDiff,
                               CounterEventDiff, UnknownEventDiff>;

// Whether a recorded event diff carries nothing (a counter below machine epsilon counts as empty).
bool event_diff_is_empty(const EventDiff& diff);
// The child containers an event diff inserts (list and movable-list inserts, map entries set to a
// container); a tree's created nodes are the caller's, who knows the node's map id.
std::vector<ContainerIdx> event_diff_inserted_children(const EventDiff& diff);

// What a state may use while it changes: the document's arena (value table, container
// registration).
struct StateContext {
  SharedArena& arena;
};

// ---- the state ----

class ContainerState {
 public:
  explicit ContainerState(ContainerIdx idx) : idx_(idx) {}
  virtual ~ContainerState() = default;
  ContainerState(const ContainerState&) = delete;
  ContainerState& operator=(const ContainerState&) = delete;

  virtual StateKind kind() const = 0;
  ContainerIdx idx() const { return idx_; }
  // A deep copy (checkout rollback, tests).
  virtual std::unique_ptr<ContainerState> clone() const = 0;

  // Applies one op of the open transaction; `id` is the op's first atom (peer, counter,
  // lamport). Answers the child containers the op deleted or overwrote. Only the tree fails (a
  // missing parent, a cyclic move), leaving the state unchanged.
  virtual VimoResult<std::vector<ContainerID>> apply_local_op(const Op& op, IdFull id,
                                                              StateContext& ctx) = 0;

  // Checks a diff against the state without changing it (the list's length check; other kinds
  // check that the diff is theirs). Whatever passes applies without error, save the tree's
  // unchecked moves.
  virtual VimoResult<void> check_diff(const StateDiff& diff, StateContext& ctx) const = 0;
  virtual VimoResult<void> apply_diff(const StateDiff& diff, DiffMode mode, StateContext& ctx) = 0;
  virtual VimoResult<EventDiff> apply_diff_and_convert(const StateDiff& diff, DiffMode mode,
                                                       StateContext& ctx) = 0;
  // The whole state as one event diff, as if inserted from empty.
  virtual EventDiff to_diff(StateContext& ctx) const = 0;

  virtual VimoValue get_value() const = 0;
  // Per kind: list, movable list, map, tree by their entries (dead ones count), counter and
  // unknown never.
  virtual bool is_empty() const = 0;
  // Where `child` sits in this state; none when it does not hold it.
  virtual std::optional<ChildIndex> get_child_index(const ContainerID& child) const = 0;

  // The record's value part and state part of this kind.
  virtual void encode_value(std::vector<std::uint8_t>& out) const = 0;
  virtual void encode_state(std::vector<std::uint8_t>& out) const = 0;

 private:
  ContainerIdx idx_;
};

// A new empty state for a container of `type` (unknown types give the unknown state).
std::unique_ptr<ContainerState> new_container_state(ContainerIdx idx, ContainerType type);

// The state kind that holds containers of `type`.
StateKind state_kind_of(ContainerType type);

// Reads the value part of a record of `type` from `in` (which moves past it). A tree has no value
// part: its value comes from decoding the state, so the answer is null and `in` stays.
VimoResult<VimoValue> decode_container_value(ContainerType type, std::span<const std::uint8_t>& in);

// Rebuilds a state from its decoded value part and its state part. The answer is complete or an
// error: nothing half built escapes.
VimoResult<std::unique_ptr<ContainerState>> decode_container_state(
    ContainerIdx idx, ContainerType type, const VimoValue& value,
    std::span<const std::uint8_t> state);

// Whether decode_container_state would succeed, with the same error when it would not. Rich text
// is checked without building its state; the other kinds are decoded and dropped.
VimoResult<void> check_container_state(ContainerType type, const VimoValue& value,
                                       std::span<const std::uint8_t> state);

// decode_container_value, then decode_container_state (or check_container_state), over a
// record's bytes from its value part on, with the same answers. A text's value is read where it
// stands: a long text is neither copied into a value nor checked as UTF-8 twice. Given the
// `keeper` of the record's bytes, a text's state uses them in place of a copy of its own.
VimoResult<std::unique_ptr<ContainerState>> decode_container_record(
    ContainerIdx idx, ContainerType type, std::span<const std::uint8_t> in,
    std::shared_ptr<const void> keeper = nullptr);
VimoResult<void> check_container_record(ContainerType type, std::span<const std::uint8_t> in);
// check_container_record, with the same answers, that also hands out a text's content as
// decode_container_record would build it (given the same `keeper`): a text's check reads all
// that its decode reads. None for the other kinds, which are only checked.
VimoResult<std::optional<RichtextContainer>> check_container_record_building_text(
    ContainerType type, std::span<const std::uint8_t> in,
    std::shared_ptr<const void> keeper = nullptr);

}  // namespace vimo
