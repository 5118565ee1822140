/*
 * Fills the ordered indexes from the op log and, for a shallow document, from its root states,
 * then answers lookups by searching them backwards from the newest entry. Keys end in (lamport,
 * peer), so map order is the order in which writes win, and the stored counter tells whether a
 * version includes the op. A lookup picks the winning entry, weighs it against the seeded one, and
 * fetches the op's content from the change store. The checkout part must exist before a map or
 * element lookup and the tree part before a tree lookup; otherwise the lookup ends in an internal
 * fault.
 */
#include "vimo/diff_calc/history_cache.h"

#include <limits>

#include "vimo/containers/map_state.h"
#include "vimo/containers/movable_list_state.h"
#include "vimo/containers/tree_state.h"
#include "vimo/core/fault.h"
#include "vimo/oplog/oplog.h"

namespace vimo {

namespace {

// Together with kMaxPeer this closes a search range from above, so that a key's entries are
// covered whatever their lamport and peer.
constexpr Lamport kMaxLamport = std::numeric_limits<Lamport>::max();
constexpr PeerID kMaxPeer = std::numeric_limits<PeerID>::max();

// Ops in a change take consecutive lamports along with their counters: in a change starting at
// counter 4 with lamport 10, the op at counter 7 has lamport 13.
Lamport op_lamport(const Change& change, const Op& op) {
  return change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
}

// Reached when an op's content does not fit its container's kind or the index that pointed at it.
[[noreturn]] void unreachable() { internal_fault("internal error: entered unreachable code"); }

// The newest entry of [lo, hi] whose op counter `vv` includes for the entry's peer.
template <class Map, class PeerOf>
typename Map::const_iterator newest_visible(const Map& entries, const typename Map::key_type& lo,
                                            const typename Map::key_type& hi,
                                            const VersionVector& vv, PeerOf peer_of) {
  // Walks down from the top of the range, so the first visible entry is the winner. A version
  // holds the end of each peer's counters, hence the strict comparison. With one peer's entries at
  // lamports 3, 5, 9 and counters 2, 4, 7, and a version end of 5, the entry at 9 is passed over
  // (7 is not below 5) and the one at 5 is returned.
  auto first = entries.lower_bound(lo);
  auto it = entries.upper_bound(hi);
  while (it != first) {
    --it;
    if (it->second < vv.get(peer_of(it->first))) return it;
  }
  return entries.end();
}

// The newest visible entry of one element among ops up to `lamport_limit`.
template <class Map>
typename Map::const_iterator newest_visible_of_element(const Map& entries, const IdLp& element,
                                                       const VersionVector& vv,
                                                       Lamport lamport_limit) {
  using Key = typename Map::key_type;
  // Pairing the limit with the highest peer keeps the limit inclusive: an op exactly at
  // `lamport_limit` counts, whichever peer made it.
  return newest_visible(entries, Key{element.lamport, element.peer, 0, 0},
                        Key{element.lamport, element.peer, lamport_limit, kMaxPeer}, vv,
                        [](const Key& k) { return std::get<3>(k); });
}

}  // namespace

// Gives each distinct key a small number to stand for it in the index tuples. Keys are only
// appended, so a number stays valid: the first key gets 0, the next new one 1, and the first key
// asked again still 0.
std::uint32_t HistoryCache::CheckoutHistory::intern(const InternalString& key) {
  const auto [it, added] = key_index.try_emplace(key, static_cast<std::uint32_t>(keys.size()));
  if (added) keys.push_back(key);
  return it->second;
}

void HistoryCache::ensure_history() {
  // Both flags are read before the parts are created, since afterwards a part just created could
  // not be told from one already filled.
  const bool build_checkout = !checkout_;
  const bool build_trees = !trees_;
  if (build_checkout) checkout_.emplace();
  if (build_trees) trees_.emplace();
  init(build_checkout, build_trees);
}

void HistoryCache::ensure_tree_history() {
  if (trees_) return;
  trees_.emplace();
  init(false, true);
}

void HistoryCache::init(bool build_checkout, bool build_trees) {
  if (!build_checkout && !build_trees) return;
  if (!checkout_ && !trees_) return;
  oplog_->change_store().visit_all_changes(
      [&](const Change& change) { record(change, build_checkout, build_trees); });
  // Seeding comes after the ops are recorded; in a tree's history a seeded node therefore replaces
  // an entry with the same lamport and peer.
  if (root_) seed(build_checkout && checkout_, build_trees && trees_);
}

void HistoryCache::seed(bool checkout, bool trees) {
  root_->for_each([&](const ContainerState& state) {
    if (const auto* tree = dynamic_cast<const TreeState*>(&state)) {
      if (trees) seed_tree(*tree);
      return;
    }
    if (!checkout) return;
    if (const auto* map = dynamic_cast<const MapState*>(&state)) {
      map->for_each([&](std::string_view key, const MapValue& value) {
        // Seeds and ops share one numbering of keys, so a lookup finds both under the same
        // position.
        checkout_->seeded_keys.insert_or_assign(
            {state.idx().to_raw(), checkout_->intern(InternalString(std::string(key)))}, value);
      });
    } else if (const auto* list = dynamic_cast<const MovableListState*>(&state)) {
      list->for_each_item([&](const MovableListItem& item) {
        // An item that no element points to has no element to seed.
        if (!item.pointed_by) return;
        const CompactIdLp element = *item.pointed_by;
        const MovableListElement* held = list->element(element);
        if (!held) internal_fault("movable-list item points at no element");
        checkout_->seeded_elements.insert_or_assign(
            {element.lamport(), element.peer()},
            SeededElement{held->value, held->value_id, item.id});
      });
    }
  });
}

// Puts every node into both the op index and the working tree, so later moves replay on top of the
// root's tree. The version reached is gathered on the side and merged in once at the end.
void HistoryCache::seed_tree(const TreeState& tree) {
  TreeHistory& history = (*trees_)[tree.idx()];
  VersionVector seen;
  const auto raise = [&](PeerID peer, Counter counter) {
    // A version stores the counter after the last one held, so counter 6 raises the peer to 7. The
    // upper bound keeps that addition from overflowing.
    if (counter >= 0 && counter < std::numeric_limits<Counter>::max()) {
      seen.insert(peer, std::max(seen.get(peer), counter + 1));
    }
  };
  // Every node, live or deleted, as created where it stands, by the op that last put it there.
  const auto add = [&](const TreeNodeInfo& node) {
    std::optional<TreeID> parent;
    if (node.parent.kind == TreeParentId::Kind::node) parent = node.parent.node;
    // A node directly under the root keeps an empty parent; one under the deleted root gets the
    // special parent ID instead, which keeps the two apart.
    if (node.parent.kind == TreeParentId::Kind::deleted) parent = kDeletedTreeRoot;
    auto op = std::make_shared<const TreeOp>(
        TreeOp{TreeOp::Kind::create, node.id, parent, node.position});
    const IdFull id = node.last_move_op;
    // The index entry takes its own reference to the op here, before the next line moves `op`
    // away.
    history.ops.insert_or_assign({id.lamport, id.peer}, TreeHistory::Entry{op, id.counter});
    history.state.apply_move(MoveRecord{std::move(op), id, true});
    raise(id.peer, id.counter);
    // The op that created the node may differ from the one that last moved it, so both are marked
    // as seen.
    raise(node.id.peer, node.id.counter);
  };
  for (const TreeNodeInfo& node : tree.nodes_under(TreeParentId::root())) add(node);
  for (const TreeNodeInfo& node : tree.nodes_under(TreeParentId::deleted())) add(node);
  history.state.current_vv().merge(seen);
}

// Null when the root held no such element. It reads `checkout_` unchecked, so callers test for
// that part first.
const SeededElement* HistoryCache::seeded_element(const IdLp& element) const {
  const auto it = checkout_->seeded_elements.find({element.lamport, element.peer});
  return it == checkout_->seeded_elements.end() ? nullptr : &it->second;
}

// Indexes a change's ops into the requested parts. Map and element entries keep only the counter,
// while tree entries share the op itself.
void HistoryCache::record(const Change& change, bool build_checkout, bool build_trees) {
  for (const Op& op : change.ops) {
    const Lamport lamport = op_lamport(change, op);
    const PeerID peer = change.id.peer;
    switch (op.container.get_type().kind()) {
      case ContainerKind::map: {
        if (!build_checkout || !checkout_) break;
        const auto* set = std::get_if<MapSet>(&op.content.v);
        if (!set) unreachable();
        const std::uint32_t key = checkout_->intern(set->key);
        checkout_->map_entries.try_emplace(MapKey{op.container.to_raw(), key, lamport, peer},
                                           op.counter);
        break;
      }
      case ContainerKind::movable_list: {
        if (!build_checkout || !checkout_) break;
        // Only moves and sets are indexed. An element's insert is found through its own ID, which
        // is the fallback in lookup_element and lookup_move.
        if (const auto* move = op.content.as_list_kind<list_op::Move>()) {
          checkout_->element_moves.try_emplace(
              ElementKey{move->elem_id.lamport, move->elem_id.peer, lamport, peer}, op.counter);
        } else if (const auto* set = op.content.as_list_kind<list_op::Set>()) {
          checkout_->element_sets.try_emplace(
              ElementKey{set->elem_id.lamport, set->elem_id.peer, lamport, peer}, op.counter);
        }
        break;
      }
      case ContainerKind::tree: {
        if (!build_trees || !trees_) break;
        const auto* tree_op = std::get_if<std::shared_ptr<const TreeOp>>(&op.content.v);
        if (!tree_op || !*tree_op) unreachable();
        (*trees_)[op.container].ops.insert_or_assign(std::pair{lamport, peer},
                                                     TreeHistory::Entry{*tree_op, op.counter});
        break;
      }
      default:
        break;
    }
  }
}

// A key never interned was neither written nor seeded in any map, so the answer is none without a
// search.
std::optional<MapValue> HistoryCache::lookup_key(ContainerIdx map, const InternalString& key,
                                                 const VersionVector& vv) {
  if (!checkout_) internal_fault("map lookup before the checkout history exists");
  const auto pos = checkout_->key_index.find(key);
  if (pos == checkout_->key_index.end()) return std::nullopt;
  const std::uint32_t raw = map.to_raw();
  const auto seeded = checkout_->seeded_keys.find({raw, pos->second});
  const MapValue* root = seeded == checkout_->seeded_keys.end() ? nullptr : &seeded->second;
  const auto& entries = checkout_->map_entries;
  const auto it = newest_visible(entries, MapKey{raw, pos->second, 0, 0},
                                 MapKey{raw, pos->second, kMaxLamport, kMaxPeer}, vv,
                                 [](const MapKey& k) { return std::get<3>(k); });
  if (it == entries.end()) {
    if (root) return *root;
    return std::nullopt;
  }
  const auto [container, key_pos, lamport, peer] = it->first;
  // The higher lamport wins and the peer breaks ties: (5, 2) beats (5, 1). The seeded write needs
  // no version check, only this comparison.
  if (root && std::pair(root->lamp, root->peer) > std::pair(lamport, peer)) return *root;
  const auto op = oplog_->change_store().get_op_with_id(ID{peer, it->second});
  if (!op) internal_fault("map history entry without its op");
  const auto* set = std::get_if<MapSet>(&op->op().content.v);
  if (!set) unreachable();
  return MapValue{set->value, lamport, peer};
}

// Elements are named by lamport and peer, but versions and the change store go by counter, so the
// name is translated here.
ID HistoryCache::element_insert_id(const IdLp& element) {
  const auto id = oplog_->change_store().idlp_to_id(element.peer, element.lamport);
  if (!id) internal_fault("movable-list element without its insert op");
  return *id;
}

// Tries three sources: the newest visible set, the seeded value if it is newer, and last the
// insert that made the element.
std::optional<ElementValueAt> HistoryCache::lookup_element(const IdLp& element,
                                                           const VersionVector& vv,
                                                           Lamport lamport_limit) {
  if (!checkout_) internal_fault("element lookup before the checkout history exists");
  const auto& sets = checkout_->element_sets;
  const auto it = newest_visible_of_element(sets, element, vv, lamport_limit);
  ChangeStore& store = oplog_->change_store();
  const SeededElement* root = seeded_element(element);
  // The limit binds the seeded value as well; one given by a later op is dropped as if not seeded.
  if (root && root->value_id.lamport > lamport_limit) root = nullptr;
  if (root && (it == sets.end() || std::pair(root->value_id.lamport, root->value_id.peer) >
                                       std::pair(std::get<2>(it->first), std::get<3>(it->first)))) {
    return ElementValueAt{root->value, root->value_id.peer, root->value_id.lamport};
  }
  if (it != sets.end()) {
    const PeerID peer = std::get<3>(it->first);
    const auto op = store.get_op_with_id(ID{peer, it->second});
    if (!op) internal_fault("movable-list set entry without its op");
    const auto* set = op->op().content.as_list_kind<list_op::Set>();
    if (!set) unreachable();
    return ElementValueAt{set->value, peer, op_lamport(op->change(), op->op())};
  }
  const ID insert_id = element_insert_id(element);
  // With no set and no seed left, an element whose insert the version lacks does not exist there
  // yet.
  if (!vv.includes_id(insert_id)) return std::nullopt;
  const auto op = store.get_op_with_id(insert_id);
  if (!op) internal_fault("movable-list element without its insert op");
  const auto* insert = op->op().content.as_list_kind<list_op::Insert>();
  if (!insert) unreachable();
  // One insert op can cover a run of elements stored side by side in the arena. If the slice
  // starts at 40, the op at counter 10 and this element's insert ID is at counter 12, its value is
  // at index 42.
  const std::size_t index = static_cast<std::size_t>(insert->slice.start) +
                            static_cast<std::size_t>(insert_id.counter - op->op().counter);
  auto value = oplog_->arena().get_value(index);
  if (!value) internal_fault("movable-list insert without its stored value");
  return ElementValueAt{std::move(*value), element.peer, element.lamport};
}

// Follows the same order as lookup_element, with moves in place of sets. It needs only IDs, so no
// value is read.
std::optional<IdFull> HistoryCache::lookup_move(const IdLp& element, const VersionVector& vv,
                                                Lamport lamport_limit) {
  if (!checkout_) internal_fault("element lookup before the checkout history exists");
  const auto& moves = checkout_->element_moves;
  const auto it = newest_visible_of_element(moves, element, vv, lamport_limit);
  const SeededElement* root = seeded_element(element);
  if (root && root->pos.lamport > lamport_limit) root = nullptr;
  if (root &&
      (it == moves.end() || std::pair(root->pos.lamport, root->pos.peer) >
                                std::pair(std::get<2>(it->first), std::get<3>(it->first)))) {
    return root->pos;
  }
  if (it != moves.end()) {
    const PeerID peer = std::get<3>(it->first);
    // Starts from the lamport in the index key and takes it from the change when the store finds
    // the op; if not, the indexed one stands.
    Lamport lamport = std::get<2>(it->first);
    if (const auto op = oplog_->change_store().get_op_with_id(ID{peer, it->second})) {
      lamport = op->change().lamport + static_cast<Lamport>(it->second - op->change().id.counter);
    }
    return IdFull{peer, it->second, lamport};
  }
  const ID insert_id = element_insert_id(element);
  if (!vv.includes_id(insert_id)) return std::nullopt;
  return IdFull{element.peer, insert_id.counter, element.lamport};
}

// The pointer leads to the cache's own entry, working tree included, so what a caller changes
// there persists. It stays valid when other trees are added, as an unordered_map does not move its
// elements.
TreeHistory* HistoryCache::tree_history(ContainerIdx tree) {
  if (!trees_) internal_fault("tree lookup before the tree history exists");
  const auto it = trees_->find(tree);
  return it == trees_->end() ? nullptr : &it->second;
}

}  // namespace vimo
