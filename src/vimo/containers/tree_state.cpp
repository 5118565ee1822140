#include "vimo/containers/tree_state.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_set>

#include "vimo/containers/state_codec.h"
#include "vimo/core/fault.h"
#include "vimo/encoding/encoding_arenas.h"

namespace vimo {

namespace {

const std::shared_ptr<const FractionalIndex>& default_position() {
  static const auto shared = std::make_shared<const FractionalIndex>(FractionalIndex{0x80});
  return shared;
}

VimoError tree_error(VimoTreeError error) { return err::TreeError{std::move(error)}; }

std::string id_text(TreeID id) {
  return std::to_string(id.counter) + "@" + std::to_string(id.peer);
}

std::string hex_upper(const FractionalIndex& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

TreeParentId parent_of_op(const std::optional<TreeID>& parent) {
  if (!parent) return TreeParentId::root();
  if (*parent == kDeletedTreeRoot) return TreeParentId::deleted();
  return TreeParentId::of(*parent);
}

}  // namespace

bool operator<(const NodePosition& a, const NodePosition& b) {
  if (a.position != b.position) return a.position < b.position;
  return idlp_less(a.idlp, b.idlp);
}
bool operator==(const NodePosition& a, const NodePosition& b) {
  return a.position == b.position && a.idlp == b.idlp;
}

ContainerID tree_node_meta(TreeID id) {
  return ContainerID::normal(id.peer, id.counter, ContainerType::map());
}

// ---- children ----

namespace tree_detail {

namespace {
struct KeyFinder {
  const NodePosition& key;
  bool skip(const Range& r) const { return r.count == 0 || *r.last < key; }
  LeafFind at_leaf(const Child& c) const {
    if (*c.key < key) return LeafFind{1, false};
    return LeafFind{0, true};
  }
};
}  // namespace

void NodeChildren::to_tree_form() {
  tree_.assign(std::move(vec_));
  vec_.clear();
  leaves_.clear();
  for (const auto leaf : tree_.leaves()) leaves_.emplace(leaf.elem.id, leaf.handle);
  tree_form_ = true;
}

void NodeChildren::insert(std::shared_ptr<const NodePosition> key, TreeID id) {
  if (!tree_form_ && vec_.size() < kVectorLimit) {
    auto at = std::lower_bound(vec_.begin(), vec_.end(), *key,
                               [](const Child& c, const NodePosition& k) { return *c.key < k; });
    if (at != vec_.end() && *at->key == *key)
      internal_fault("internal error: entered unreachable code");
    vec_.insert(at, Child{std::move(key), id});
    return;
  }
  if (!tree_form_) to_tree_form();
  const auto found = tree_.find(KeyFinder{*key});
  LeafHandle leaf;
  if (!found) {
    leaf = tree_.push_back(Child{std::move(key), id});
  } else {
    if (found->found && *tree_.get(found->cursor.leaf)->key == *key) {
      internal_fault("internal error: entered unreachable code");
    }
    leaf = tree_.insert(found->cursor, Child{std::move(key), id})->at.leaf;
  }
  leaves_.insert_or_assign(id, leaf);
}

void NodeChildren::push_back(std::shared_ptr<const NodePosition> key, TreeID id) {
  if (!tree_form_ && vec_.size() < kVectorLimit) {
    if (!vec_.empty() && !(*vec_.back().key < *key))
      internal_fault("assertion failed: last.0 < pos");
    vec_.push_back(Child{std::move(key), id});
    return;
  }
  if (!tree_form_) to_tree_form();
  leaves_.insert_or_assign(id, tree_.push_back(Child{std::move(key), id}));
}

bool NodeChildren::remove(TreeID id) {
  if (!tree_form_) {
    auto at = std::find_if(vec_.begin(), vec_.end(), [&](const Child& c) { return c.id == id; });
    if (at == vec_.end()) return false;
    vec_.erase(at);
    return true;
  }
  auto at = leaves_.find(id);
  if (at == leaves_.end()) return false;
  (void)tree_.remove_leaf(at->second);
  leaves_.erase(at);
  return true;
}

std::optional<std::size_t> NodeChildren::index_of(TreeID id) const {
  if (!tree_form_) {
    for (std::size_t i = 0; i < vec_.size(); ++i) {
      if (vec_[i].id == id) return i;
    }
    return std::nullopt;
  }
  auto at = leaves_.find(id);
  if (at == leaves_.end()) return std::nullopt;
  return *tree_.index_of<CountUnit>(Cursor{at->second, 0});
}

}  // namespace tree_detail

// ---- queries ----

const TreeStateNode* TreeState::node(TreeID id) const {
  auto at = trees_.find(id);
  return at == trees_.end() ? nullptr : &at->second;
}

bool TreeState::is_ancestor_of(TreeID candidate, TreeParentId start) const {
  if (!trees_.contains(candidate)) return false;
  TreeParentId p = start;
  for (;;) {
    switch (p.kind) {
      case TreeParentId::Kind::root:
      case TreeParentId::Kind::deleted:
        return false;
      case TreeParentId::Kind::unexist:
        internal_fault("internal error: entered unreachable code");
      case TreeParentId::Kind::node:
        break;
    }
    if (p.node == candidate) return true;
    const TreeStateNode* n = node(p.node);
    if (!n) internal_fault("internal error: entered unreachable code");
    if (n->parent == TreeParentId::of(p.node)) internal_fault("is_ancestor_of loop");
    p = n->parent;
  }
}

bool TreeState::is_live(TreeID id) const {
  TreeParentId p = TreeParentId::of(id);
  for (std::size_t steps = 0; steps <= trees_.size(); ++steps) {
    if (p.kind == TreeParentId::Kind::root) return true;
    if (p.kind == TreeParentId::Kind::deleted) return false;
    if (p.kind == TreeParentId::Kind::unexist)
      internal_fault("internal error: entered unreachable code");
    const TreeStateNode* n = node(p.node);
    if (!n) internal_fault("internal error: entered unreachable code");
    p = n->parent;
  }
  internal_fault("is_ancestor_of loop");
}

std::optional<std::size_t> TreeState::get_index_by_tree_id(TreeID target) const {
  const TreeStateNode* n = node(target);
  if (!n || n->parent.kind == TreeParentId::Kind::deleted) return std::nullopt;
  auto children = children_.find(n->parent);
  if (children == children_.end()) return std::nullopt;
  return children->second.index_of(target);
}

std::optional<TreeID> TreeState::live_node_of(const ContainerID& meta) const {
  if (meta.is_root()) internal_fault("internal error: entered unreachable code");
  const TreeID id{meta.peer(), meta.counter()};
  if (!node(id)) return std::nullopt;
  return is_live(id) ? std::optional(id) : std::nullopt;
}

std::vector<TreeID> TreeState::children_of(TreeParentId parent) const {
  std::vector<TreeID> out;
  auto at = children_.find(parent);
  if (at != children_.end()) {
    at->second.for_each([&](const tree_detail::Child& c) { out.push_back(c.id); });
  }
  return out;
}

bool TreeState::children_in_tree_form(TreeParentId parent) const {
  auto at = children_.find(parent);
  return at != children_.end() && at->second.is_tree_form();
}

std::vector<TreeNodeInfo> TreeState::nodes_under(TreeParentId parent) const {
  std::vector<TreeNodeInfo> out;
  std::deque<TreeParentId> queue{parent};
  while (!queue.empty()) {
    const TreeParentId p = queue.front();
    queue.pop_front();
    auto at = children_.find(p);
    if (at == children_.end()) continue;
    std::size_t index = 0;
    at->second.for_each([&](const tree_detail::Child& c) {
      const TreeStateNode* n = node(c.id);
      if (!n) return;  // left in the deleted root's list by an un-create
      out.push_back(TreeNodeInfo{c.id, p, c.key->position, index++, n->last_move_op});
      queue.push_back(TreeParentId::of(c.id));
    });
  }
  return out;
}

// ---- moves ----

std::shared_ptr<const NodePosition> TreeState::key_of(
    const std::optional<FractionalIndex>& position, IdFull op) const {
  return std::make_shared<const NodePosition>(
      NodePosition{position ? *position : *default_position(), op.idlp()});
}

void TreeState::detach(TreeID target) {
  const TreeStateNode* n = node(target);
  if (!n) return;
  auto children = children_.find(n->parent);
  if (children != children_.end()) children->second.remove(target);
}

VimoResult<void> TreeState::mov(TreeID target, TreeParentId parent, IdFull op,
                                std::optional<FractionalIndex> position, bool check) {
  if (check) {
    if (parent.kind == TreeParentId::Kind::node && !trees_.contains(parent.node)) {
      return std::unexpected(tree_error(tree_err::TreeNodeParentNotFound{parent.node}));
    }
    if (is_ancestor_of(target, parent)) {
      return std::unexpected(tree_error(tree_err::CyclicMoveError{}));
    }
  }
  detach(target);
  children_[parent].insert(key_of(position, op), target);
  trees_.insert_or_assign(target, TreeStateNode{parent, std::move(position), op});
  return {};
}

void TreeState::uncreate(TreeID target) {
  // A node un-created under the deleted root leaves that list too: lists hold only known nodes.
  detach(target);
  trees_.erase(target);
}

// ---- ops and diffs ----

std::unique_ptr<ContainerState> TreeState::clone() const {
  auto copy = std::make_unique<TreeState>(idx());
  copy->trees_ = trees_;
  copy->children_ = children_;
  return copy;
}

VimoResult<std::vector<ContainerID>> TreeState::apply_local_op(const Op& op, IdFull id,
                                                               StateContext&) {
  const auto* tree_op = std::get_if<std::shared_ptr<const TreeOp>>(&op.content.v);
  if (!tree_op || !*tree_op) internal_fault("internal error: entered unreachable code");
  const TreeOp& t = **tree_op;
  std::vector<ContainerID> deleted;
  if (t.kind == TreeOp::Kind::remove) {
    TAVLO_TRY(mov(t.target, TreeParentId::deleted(), id, std::nullopt, true));
    deleted.push_back(tree_node_meta(t.target));
    return deleted;
  }
  std::optional<FractionalIndex> position;
  if (!t.position.empty()) position = t.position;
  TAVLO_TRY(mov(t.target, parent_of_op(t.parent), id, std::move(position), true));
  return deleted;
}

VimoResult<void> TreeState::check_diff(const StateDiff& diff, StateContext&) const {
  if (!std::holds_alternative<TreeDelta>(diff))
    internal_fault("internal error: entered unreachable code");
  return {};
}

VimoResult<void> TreeState::apply_diff(const StateDiff& diff, DiffMode mode, StateContext&) {
  const auto* delta = std::get_if<TreeDelta>(&diff);
  if (!delta) return {};
  const bool checked = is_import_mode(mode);
  for (const auto& item : delta->items) {
    const TreeID t = item.target;
    const IdFull o = item.last_effective_move_op_id;
    switch (item.action) {
      case TreeAction::create:
      case TreeAction::move:
        if (checked) {
          (void)mov(t, item.parent, o, item.position, true);
        } else {
          TAVLO_TRY(mov(t, item.parent, o, item.position, false));
        }
        break;
      case TreeAction::remove:
      case TreeAction::move_in_delete:
        TAVLO_TRY(mov(t, item.parent, o, item.position, false));
        break;
      case TreeAction::uncreate:
        uncreate(t);
        break;
    }
  }
  return {};
}

VimoResult<EventDiff> TreeState::apply_diff_and_convert(const StateDiff& diff, DiffMode mode,
                                                        StateContext&) {
  TreeEventDiff event;
  const auto* delta = std::get_if<TreeDelta>(&diff);
  if (!delta) return EventDiff{std::move(event)};
  const bool checked = is_import_mode(mode);
  const auto must = [](VimoResult<void> r) {
    if (!r) internal_fault("internal error: entered unreachable code");
  };
  const auto position_of = [](const TreeDeltaItem& item) {
    return item.position ? *item.position : *default_position();
  };
  const auto parent_live = [&](const TreeParentId& p) {
    return p.kind != TreeParentId::Kind::node || is_live(p.node);
  };
  const auto index_now = [&](TreeID t) {
    auto index = get_index_by_tree_id(t);
    if (!index) internal_fault("internal error: entered unreachable code");
    return *index;
  };
  for (const auto& item : delta->items) {
    const TreeID t = item.target;
    const IdFull o = item.last_effective_move_op_id;
    TreeDiffItem out;
    out.target = t;
    switch (item.action) {
      case TreeAction::create: {
        must(mov(t, item.parent, o, item.position, false));
        if (item.parent.kind == TreeParentId::Kind::node && !is_live(item.parent.node)) break;
        out.kind = TreeDiffItem::Kind::create;
        out.parent = item.parent;
        out.index = index_now(t);
        out.position = position_of(item);
        event.items.push_back(std::move(out));
        break;
      }
      case TreeAction::move: {
        const TreeStateNode* n = node(t);
        if (!n) internal_fault("internal error: entered unreachable code");
        const TreeParentId old_parent = n->parent;
        const std::optional<std::size_t> old_index = get_index_by_tree_id(t);
        const bool was_live = is_live(t);
        if (checked) {
          if (!mov(t, item.parent, o, item.position, true)) break;
          if (!is_live(t)) {
            if (!was_live) break;
            if (!old_index) internal_fault("internal error: entered unreachable code");
            out.kind = TreeDiffItem::Kind::remove;
            out.old_parent = old_parent;
            out.old_index = *old_index;
            event.items.push_back(std::move(out));
            break;
          }
        } else {
          must(mov(t, item.parent, o, item.position, false));
          if (!parent_live(item.parent)) break;
        }
        out.parent = item.parent;
        out.index = index_now(t);
        out.position = position_of(item);
        if (was_live) {
          if (!old_index) internal_fault("internal error: entered unreachable code");
          out.kind = TreeDiffItem::Kind::move;
          out.old_parent = old_parent;
          out.old_index = *old_index;
        } else {
          out.kind = TreeDiffItem::Kind::create;
        }
        event.items.push_back(std::move(out));
        break;
      }
      case TreeAction::remove: {
        if (node(t) && is_live(t)) {
          out.kind = TreeDiffItem::Kind::remove;
          out.old_parent = node(t)->parent;
          out.old_index = index_now(t);
          event.items.push_back(std::move(out));
        }
        must(mov(t, item.parent, o, item.position, false));
        break;
      }
      case TreeAction::move_in_delete:
        must(mov(t, item.parent, o, item.position, false));
        break;
      case TreeAction::uncreate: {
        if (node(t) && is_live(t)) {
          out.kind = TreeDiffItem::Kind::remove;
          out.old_parent = node(t)->parent;
          out.old_index = index_now(t);
          event.items.push_back(std::move(out));
        }
        uncreate(t);
        break;
      }
    }
  }
  return EventDiff{std::move(event)};
}

EventDiff TreeState::to_diff(StateContext&) const {
  TreeEventDiff event;
  for (const TreeNodeInfo& info : nodes_under(TreeParentId::root())) {
    TreeDiffItem item;
    item.target = info.id;
    item.kind = TreeDiffItem::Kind::create;
    item.parent = info.parent;
    item.index = info.index;
    item.position = info.position;
    event.items.push_back(std::move(item));
  }
  return event;
}

VimoValue TreeState::get_value() const {
  // Built bottom-up from the breadth-first listing, so deep trees cost no stack.
  const std::vector<TreeNodeInfo> nodes = nodes_under(TreeParentId::root());
  std::unordered_map<TreeID, VimoList, TreeIdHash> children;
  VimoList roots;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    VimoMap entry;
    entry.emplace("id", VimoValue::string(id_text(it->id)));
    entry.emplace("parent", it->parent.kind == TreeParentId::Kind::node
                                ? VimoValue::string(id_text(it->parent.node))
                                : VimoValue::null());
    entry.emplace("meta", VimoValue::container(tree_node_meta(it->id)));
    entry.emplace("index", VimoValue::from_i64(static_cast<std::int64_t>(it->index)));
    entry.emplace("fractional_index", VimoValue::string(hex_upper(it->position)));
    VimoList own;
    if (auto at = children.find(it->id); at != children.end()) {
      own = std::move(at->second);
      children.erase(at);
      std::reverse(own.begin(), own.end());
    }
    entry.emplace("children", VimoValue::list(std::move(own)));
    VimoValue value = VimoValue::map(std::move(entry));
    if (it->parent.kind == TreeParentId::Kind::node) {
      children[it->parent.node].push_back(std::move(value));
    } else {
      roots.push_back(std::move(value));
    }
  }
  std::reverse(roots.begin(), roots.end());
  return VimoValue::list(std::move(roots));
}

std::optional<ChildIndex> TreeState::get_child_index(const ContainerID& child) const {
  if (child.is_root() || child.container_type() != ContainerType::map()) return std::nullopt;
  auto id = live_node_of(child);
  if (!id) return std::nullopt;
  return ChildIndex{*id};
}

// ---- encoding ----

namespace {
using TreeIdWriter = TableWriter<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>>;
using NodeWriter =
    TableWriter<DeltaRle<std::uint64_t>, DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>,
                DeltaRle<std::int32_t>, Plain<std::uint64_t>>;
}  // namespace

void TreeState::encode_state(std::vector<std::uint8_t>& out) const {
  // Parents before children, siblings in order: live nodes first, then the deleted area.
  std::vector<TreeNodeInfo> nodes = nodes_under(TreeParentId::root());
  std::vector<TreeNodeInfo> dead = nodes_under(TreeParentId::deleted());
  nodes.insert(nodes.end(), std::make_move_iterator(dead.begin()),
               std::make_move_iterator(dead.end()));
  std::unordered_map<TreeID, std::uint64_t, TreeIdHash> row_of;
  std::vector<FractionalIndex> positions;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    row_of.emplace(nodes[i].id, i);
    positions.push_back(nodes[i].position);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  PeerRegister peers;
  TreeIdWriter ids;
  NodeWriter rows;
  for (const TreeNodeInfo& n : nodes) {
    ids.append(peers.index(n.id.peer), n.id.counter);
    std::uint64_t parent = 0;
    if (n.parent.kind == TreeParentId::Kind::deleted) parent = 1;
    if (n.parent.kind == TreeParentId::Kind::node) parent = row_of.at(n.parent.node) + 2;
    const auto position = static_cast<std::uint64_t>(
        std::lower_bound(positions.begin(), positions.end(), n.position) - positions.begin());
    rows.append(parent, peers.index(n.last_move_op.peer), n.last_move_op.counter,
                static_cast<std::int32_t>(static_cast<std::int64_t>(n.last_move_op.lamport) -
                                          n.last_move_op.counter),
                position);
  }
  write_peer_table(out, peers.peers());
  write_field_count(out, 3);
  ids.finish_into(out);
  rows.finish_into(out);
  write_byte_string(out, encode_position_arena(positions));
}

VimoResult<std::unique_ptr<TreeState>> decode_tree_state(ContainerIdx idx,
                                                         std::span<const std::uint8_t> state) {
  static constexpr std::string_view kContext = "Decode tree state failed";
  const auto fail = [](std::string_view text) {
    return std::unexpected(VimoError::decode("Decode tree state failed: " + std::string(text)));
  };
  const auto metadata = [](const ColumnError& error) {
    return std::unexpected(column_failure("Decode tree state failed: invalid metadata: ", error));
  };
  ByteCursor in(state);
  const auto peers = read_peer_table(in, kContext);
  if (!peers) return std::unexpected(peers.error());
  const auto fields = in.read_uleb64();
  if (!fields) return metadata(ColumnError::from_scalar(fields.error()));
  if (*fields < 3) return metadata(invalid_length_error());
  // Every node has a byte of its own in the plain position column, so the input bounds the rows.
  const std::uint64_t max_rows = state.size();
  auto id_rows = decode_table<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>>(in, max_rows);
  if (!id_rows) return metadata(id_rows.error());
  auto node_rows =
      decode_table<DeltaRle<std::uint64_t>, DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>,
                   DeltaRle<std::int32_t>, Plain<std::uint64_t>>(in, max_rows);
  if (!node_rows) return metadata(node_rows.error());
  const auto position_bytes = in.read_byte_string();
  if (!position_bytes) return metadata(ColumnError::from_scalar(position_bytes.error()));
  if (*fields >= 4) {
    if (auto extra = in.read_byte_string(); !extra) {
      return metadata(ColumnError::from_scalar(extra.error()));
    }
  }
  auto position_rows = decode_position_table(*position_bytes);
  if (!position_rows) return std::unexpected(position_rows.error().to_vimo_error());
  auto positions = decode_position_arena(*position_rows);
  if (!positions) return std::unexpected(positions.error());
  if (id_rows->size() != node_rows->size()) return fail("node id/node length mismatch");
  auto ids = resolve_tree_ids(*id_rows, *peers, kContext);
  if (!ids) return std::unexpected(ids.error());

  struct Row {
    TreeID id;
    TreeParentId parent;
    std::shared_ptr<const NodePosition> key;
    IdFull last;
    std::optional<std::size_t> parent_row;
  };
  std::vector<Row> rows;
  rows.reserve(ids->size());
  std::unordered_set<TreeID, TreeIdHash> seen;
  std::vector<std::shared_ptr<const FractionalIndex>> shared_positions;
  for (std::size_t k = 0; k < ids->size(); ++k) {
    const TreeID id = (*ids)[k];
    if (!seen.insert(id).second) return fail("duplicate node id");
    const auto& [parent_ref, peer_index, counter, delta, position_index] = (*node_rows)[k];
    Row row{id, TreeParentId::root(), nullptr, {}, std::nullopt};
    if (parent_ref == 1) {
      row.parent = TreeParentId::deleted();
    } else if (parent_ref >= 2) {
      if (parent_ref - 2 >= ids->size()) return fail("parent index out of range");
      const TreeID parent = (*ids)[static_cast<std::size_t>(parent_ref - 2)];
      if (parent == kDeletedTreeRoot) {
        row.parent = TreeParentId::deleted();
      } else {
        row.parent = TreeParentId::of(parent);
        row.parent_row = static_cast<std::size_t>(parent_ref - 2);
      }
    }
    if (peer_index >= peers->size()) {
      return std::unexpected(
          VimoError::decode(std::string(kContext) + ": peer index out of range"));
    }
    const PeerID peer = (*peers)[static_cast<std::size_t>(peer_index)];
    const auto lamport = derive_lamport(counter, delta, kContext);
    if (!lamport) return std::unexpected(lamport.error());
    if (position_index >= positions->size()) return fail("fractional index out of range");
    row.last = IdFull{peer, counter, static_cast<Lamport>(*lamport)};
    row.key = std::make_shared<const NodePosition>(
        NodePosition{(*positions)[static_cast<std::size_t>(position_index)], row.last.idlp()});
    rows.push_back(std::move(row));
  }

  // Siblings must come in ascending key order; rows that do not are sorted once.
  const auto check_order = [&](bool& sorted) -> VimoResult<void> {
    sorted = true;
    std::map<TreeParentId, const NodePosition*> last;
    for (const Row& row : rows) {
      auto [at, added] = last.try_emplace(row.parent, row.key.get());
      if (added) continue;
      if (*at->second == *row.key) {
        return std::unexpected(
            VimoError::decode("Decode tree state failed: duplicate sibling position"));
      }
      if (*row.key < *at->second) sorted = false;
      at->second = row.key.get();
    }
    return {};
  };
  bool sorted = false;
  TAVLO_TRY(check_order(sorted));
  if (!sorted) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return *a.key < *b.key; });
    TAVLO_TRY(check_order(sorted));
  }

  // Parent chains must end at a root: walk each once, marking what is known to end well.
  {
    std::unordered_map<TreeID, const Row*, TreeIdHash> by_id;
    for (const Row& row : rows) by_id.emplace(row.id, &row);
    std::unordered_map<TreeID, std::uint8_t, TreeIdHash> state_of;  // 1 walking, 2 ends well
    std::vector<TreeID> path;
    for (const Row& row : rows) {
      path.clear();
      const Row* at = &row;
      for (;;) {
        auto& mark = state_of[at->id];
        if (mark == 2) break;
        if (mark == 1) {
          return fail("invalid node: " + tree_error(tree_err::CyclicMoveError{}).message());
        }
        mark = 1;
        path.push_back(at->id);
        if (at->parent.kind != TreeParentId::Kind::node) break;
        at = by_id.at(at->parent.node);
      }
      for (const TreeID id : path) state_of[id] = 2;
    }
  }

  auto out = std::make_unique<TreeState>(idx);
  for (Row& row : rows) {
    out->children_[row.parent].push_back(row.key, row.id);
    out->trees_.insert_or_assign(row.id, TreeStateNode{row.parent, row.key->position, row.last});
  }
  return out;
}

}  // namespace vimo
