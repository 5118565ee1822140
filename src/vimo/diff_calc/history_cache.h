#pragma once
// The history cache: ordered indexes of every map set, every movable-list set and move and every
// tree op of a document's history, so that a diff can ask what a key or an element held at a
// version, or replay a tree's moves, without scanning the op log. Entries point back at their
// ops in the change store; the values stay there.
//
// It is built lazily in two parts: the checkout part (maps and movable lists) the first time a
// map or movable-list diff needs it, the tree part the first time a tree diff does. Once a part
// exists, every change the op log takes in must also be handed to record_change, so the part
// stays complete. Nothing is ever removed.
//
// Used under the document's op-log lock, like the op log it indexes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/core/change.h"
#include "vimo/core/container_idx.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/value.h"
#include "vimo/core/version.h"
#include "vimo/diff_calc/tree_move_state.h"

namespace vimo {

class OpLog;
class TreeState;

// One tree container's ops by (lamport, peer), with the working tree the tree diff moves.
struct TreeHistory {
  struct Entry {
    std::shared_ptr<const TreeOp> op;
    Counter counter = 0;
  };
  std::map<std::pair<Lamport, PeerID>, Entry> ops;
  TreeMoveState state;
};

// A movable-list element's value at a version and the op (peer, lamport) that gave it.
struct ElementValueAt {
  VimoValue value;
  PeerID peer = 0;
  Lamport lamport = 0;
};

// The container states at a shallow document's start (its shallow root): what the trimmed
// history before that start left behind, which its ops can no longer tell.
class ShallowRootStates {
 public:
  virtual ~ShallowRootStates() = default;
  // The container's state at the root, decoded; none when the root holds no state of it.
  virtual const ContainerState* state(ContainerIdx idx) = 0;
  // Calls `visit` with every container state at the root.
  virtual void for_each(const std::function<void(const ContainerState&)>& visit) = 0;
};

// A movable-list element as the shallow root holds it, with the ids (before the start) of the
// ops that gave its value and its place.
struct SeededElement {
  VimoValue value;
  IdLp value_id;
  IdFull pos;
};

class HistoryCache {
 public:
  // `root` only for a shallow document: the cache is seeded from its map, movable-list and
  // tree states, and diffs read content from before the start there.
  explicit HistoryCache(OpLog& oplog, std::shared_ptr<ShallowRootStates> root = nullptr)
      : oplog_(&oplog), root_(std::move(root)) {}

  // The states at the shallow root; none for a history kept whole.
  ShallowRootStates* shallow_root() const { return root_.get(); }

  bool has_checkout_history() const { return checkout_.has_value(); }
  bool has_tree_histories() const { return trees_.has_value(); }

  // Builds whichever part is missing (both when both are).
  void ensure_history();
  // Builds the tree part when it is missing.
  void ensure_tree_history();
  // Adds one new change to the parts that exist.
  void record_change(const Change& change) {
    record(change, checkout_.has_value(), trees_.has_value());
  }

  // The key's latest write in the map at `vv` (its value absent when that write deleted it);
  // none when no write of it is in `vv`.
  std::optional<MapValue> lookup_key(ContainerIdx map, const InternalString& key,
                                     const VersionVector& vv);
  // The element's value at `vv` among sets up to `lamport_limit`, falling back to its insert.
  std::optional<ElementValueAt> lookup_element(const IdLp& element, const VersionVector& vv,
                                               Lamport lamport_limit);
  // The op that placed the element where it is at `vv`: its last visible move, or its insert.
  std::optional<IdFull> lookup_move(const IdLp& element, const VersionVector& vv,
                                    Lamport lamport_limit);

  // The tree container's history; none when it has no op (the tree part must exist).
  TreeHistory* tree_history(ContainerIdx tree);

 private:
  // (container, key position, lamport, peer) -> counter
  using MapKey = std::tuple<std::uint32_t, std::uint32_t, Lamport, PeerID>;
  // (element lamport, element peer, op lamport, op peer) -> op counter
  using ElementKey = std::tuple<Lamport, PeerID, Lamport, PeerID>;
  struct CheckoutHistory {
    std::vector<InternalString> keys;
    std::unordered_map<InternalString, std::uint32_t> key_index;
    std::map<MapKey, Counter> map_entries;
    std::map<ElementKey, Counter> element_moves;
    std::map<ElementKey, Counter> element_sets;
    // The shallow start's keys and elements; visible at every version (no later version lacks
    // them), older than any op the history holds after the start.
    std::map<std::pair<std::uint32_t, std::uint32_t>, MapValue> seeded_keys;
    std::map<std::pair<Lamport, PeerID>, SeededElement> seeded_elements;
    std::uint32_t intern(const InternalString& key);
  };

  void init(bool build_checkout, bool build_trees);
  // Enters the root's map keys and movable-list elements (`checkout`) and its tree nodes
  // (`trees`).
  void seed(bool checkout, bool trees);
  // Each node of the root's tree as a create op (by the op that last placed it) in the tree's
  // history and in its working tree.
  void seed_tree(const TreeState& tree);
  const SeededElement* seeded_element(const IdLp& element) const;
  void record(const Change& change, bool build_checkout, bool build_trees);
  // The element's insert op ID; an element the store cannot place is an internal fault.
  ID element_insert_id(const IdLp& element);

  OpLog* oplog_;
  std::shared_ptr<ShallowRootStates> root_;
  std::optional<CheckoutHistory> checkout_;
  std::optional<std::unordered_map<ContainerIdx, TreeHistory>> trees_;
};

}  // namespace vimo
