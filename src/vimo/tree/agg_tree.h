#pragma once
// AggTree: an ordered B-tree of elements in sequence order, each internal node caching for every
// child the aggregate of that child's subtree (lengths in several units, counts, first and last
// keys: whatever the traits define). Lists, tree children, rich text and the CRDT rope stand on it.
//
// Every leaf holds one element and lives in a generational arena, so a leaf handle stays valid for
// as long as its leaf exists, however the nodes above it split, merge and rebalance; a handle of a
// removed leaf is refused by its generation. Positions are cursors (leaf, offset), the offset
// counting in the element's own length unit (Traits::len). Nothing here recurses: every walk is a
// loop, so depth never costs stack.
//
// Traits (the element policy) gives:
//   using Elem; using Agg;                      Agg{} is the aggregate of nothing
//   static Agg measure(const Elem&);            the aggregate of one element
//   static void add(Agg& into, const Agg& next) appends `next` (the later part) to `into`
//   static std::size_t len(const Elem&);        the element's length in cursor offsets
// and optionally
//   static Elem split(Elem& e, std::size_t at);               e keeps [0, at), returns the rest
//                            (without it, cursors inside an element are refused where a split
//                            would be needed; elements of length 1 never need one)
//   static bool can_merge(const Elem& left, const Elem& right);
//   static void merge(Elem& left, Elem&& right);              left becomes left followed by right
//   static constexpr std::size_t kMaxChildren;                fan-out, 16 unless given
//   static void sub(Agg& from, const Agg& part);  takes `part` back out of a sum that holds it;
//                            aggregates that have it add up in any order, so a change of one
//                            child moves every sum above it by the difference instead of each
//                            sum being added up again from its children

#include <algorithm>
#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vimo/tree/gen_arena.h"

namespace vimo {

using LeafHandle = ArenaIndex;

// A position inside the sequence: `offset` units (Traits::len) into the element of `leaf` (0 is
// before its first unit, Traits::len(elem) after its last).
struct Cursor {
  LeafHandle leaf;
  std::size_t offset = 0;

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// What a finder answers at the leaf it reached: the offset inside the element, and whether the
// target really lies there (false when the search ran past the end).
struct LeafFind {
  std::size_t offset = 0;
  bool found = false;
};

struct FindResult {
  Cursor cursor;
  bool found = false;
};

// Which element a position on a boundary between two elements resolves to: the end of the one
// before it (left) or the start of the one after it (right). Right also steps over elements of
// length 0 in the unit.
enum class Bias : std::uint8_t { left, right };

namespace detail {
tavlo::Error stale_leaf_error();
tavlo::Error offset_past_end_error(std::size_t offset, std::size_t len);
tavlo::Error reversed_range_error();
tavlo::Error unsplittable_error();
tavlo::Error broken_tree_error(std::string what);
}  // namespace detail

template <class T>
concept AggTreeTraits = std::default_initializable<typename T::Agg> &&
    std::copyable<typename T::Agg> && std::movable<typename T::Elem> &&
    requires(const typename T::Elem& e, typename T::Agg& into, const typename T::Agg& a) {
  { T::measure(e) } -> std::same_as<typename T::Agg>;
  T::add(into, a);
  { T::len(e) } -> std::convertible_to<std::size_t>;
};

template <class T>
concept SplittableElems = requires(typename T::Elem& e, std::size_t at) {
  { T::split(e, at) } -> std::same_as<typename T::Elem>;
};

template <class T>
concept SubtractableAggs = requires(typename T::Agg& from, const typename T::Agg& part) {
  T::sub(from, part);
};

template <class T>
concept MergeableElems = requires(const typename T::Elem& a, typename T::Elem& into,
                                  typename T::Elem&& b) {
  { T::can_merge(a, a) } -> std::convertible_to<bool>;
  T::merge(into, std::move(b));
};

// A unit in which positions are counted: its share of an aggregate, and the conversion between a
// count of the unit inside one element and the element's cursor offset. to_offset rounds down
// when the count falls inside an indivisible piece of the element.
template <class U, class T>
concept AggUnit = requires(const typename T::Agg& a, const typename T::Elem& e, std::size_t n) {
  { U::of(a) } -> std::convertible_to<std::size_t>;
  { U::to_offset(e, n) } -> std::convertible_to<std::size_t>;
  { U::from_offset(e, n) } -> std::convertible_to<std::size_t>;
};

// A finder steers a descent. At each internal node the tree asks skip() for the children in order
// but the last: true means the target lies after that child's subtree (the finder accounts for
// it), false descends into it. When every child but the last was skipped the descent goes into the
// last one without asking, so a target past the end lands at the last leaf, where at_leaf() says
// where inside the element the target is.
template <class F, class T>
concept AggFinder = requires(F f, const typename T::Agg& a, const typename T::Elem& e) {
  { f.skip(a) } -> std::convertible_to<bool>;
  { f.at_leaf(e) } -> std::same_as<LeafFind>;
};

template <class T>
constexpr std::size_t agg_tree_fan_out() {
  if constexpr (requires { T::kMaxChildren; }) {
    return T::kMaxChildren;
  } else {
    return 16;
  }
}

// Leaves created by splitting elements during one operation (at most two).
struct CreatedLeaves {
  std::array<LeafHandle, 2> leaves{};
  std::size_t count = 0;

  void add(LeafHandle leaf) { leaves[count++] = leaf; }
  const LeafHandle* begin() const { return leaves.data(); }
  const LeafHandle* end() const { return leaves.data() + count; }
};

template <AggTreeTraits Traits>
class AggTree {
 public:
  using Elem = typename Traits::Elem;
  using Agg = typename Traits::Agg;
  static constexpr std::size_t kMaxChildren = agg_tree_fan_out<Traits>();
  static constexpr std::size_t kMinChildren = kMaxChildren / 2;
  static_assert(kMaxChildren >= 4 && kMaxChildren <= 1024);

  struct SplitResult {
    // The leaf that now starts at the cursor: the cursor's own leaf at offset 0, the next leaf at
    // the element's end (nothing at the end of the sequence), else the new leaf holding the rest.
    std::optional<LeafHandle> right;
    bool created = false;
  };

  struct InsertResult {
    Cursor at;  // the start of the inserted content (inside a joined element, where it joined)
    std::optional<LeafHandle> split_off;  // the right half of an element the insertion cut
  };

  struct LeafRef {
    LeafHandle handle;
    const Elem& elem;
  };

  class LeafIterator {
   public:
    LeafIterator() = default;
    LeafRef operator*() const {
      return LeafRef{tree_->leaves_.index_of_slot(slot_), tree_->leaves_.at_slot(slot_).elem};
    }
    LeafIterator& operator++() {
      slot_ = tree_->next_slot(slot_);
      return *this;
    }
    bool operator==(const LeafIterator& other) const { return slot_ == other.slot_; }

   private:
    friend class AggTree;
    LeafIterator(const AggTree* tree, std::uint32_t slot) : tree_(tree), slot_(slot) {}
    const AggTree* tree_ = nullptr;
    std::uint32_t slot_ = kNone;
  };

  class LeafRange {
   public:
    LeafIterator begin() const { return LeafIterator(tree_, first_); }
    LeafIterator end() const { return LeafIterator(tree_, kNone); }

   private:
    friend class AggTree;
    LeafRange(const AggTree* tree, std::uint32_t first) : tree_(tree), first_(first) {}
    const AggTree* tree_;
    std::uint32_t first_;
  };

  AggTree() { reset(); }
  AggTree(const AggTree&) = default;
  AggTree& operator=(const AggTree&) = default;
  // A moved-from tree is empty and usable again.
  AggTree(AggTree&& other) : AggTree() { swap(other); }
  AggTree& operator=(AggTree&& other) {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }
  void swap(AggTree& other) {
    std::swap(leaves_, other.leaves_);
    std::swap(nodes_, other.nodes_);
    std::swap(free_nodes_, other.free_nodes_);
    std::swap(root_, other.root_);
    std::swap(root_agg_, other.root_agg_);
    std::swap(height_, other.height_);
  }

  // ---- Reading ----

  bool empty() const { return leaves_.empty(); }
  std::size_t leaf_count() const { return leaves_.size(); }
  // The aggregate of the whole sequence.
  const Agg& total() const { return root_agg_; }
  // Levels of internal nodes (1 for a tree whose root holds the leaves).
  std::size_t height() const { return height_; }
  // Internal nodes in use (the root counts even when the tree is empty).
  std::size_t internal_node_count() const { return nodes_.size() - free_nodes_.size(); }

  bool contains(LeafHandle leaf) const { return leaves_.contains(leaf); }
  // The element of a leaf; nullptr for a stale handle.
  const Elem* get(LeafHandle leaf) const {
    const Leaf* l = leaves_.get(leaf);
    return l ? &l->elem : nullptr;
  }

  std::optional<LeafHandle> first_leaf() const { return handle_of(edge_slot(false)); }
  std::optional<LeafHandle> last_leaf() const { return handle_of(edge_slot(true)); }
  // The neighbours of a leaf; nothing at either end and for a stale handle.
  std::optional<LeafHandle> next_leaf(LeafHandle leaf) const {
    return leaves_.contains(leaf) ? handle_of(next_slot(leaf.slot)) : std::nullopt;
  }
  std::optional<LeafHandle> prev_leaf(LeafHandle leaf) const {
    return leaves_.contains(leaf) ? handle_of(prev_slot(leaf.slot)) : std::nullopt;
  }
  // The cursor after the last unit of the sequence; nothing when empty.
  std::optional<Cursor> end_cursor() const {
    const std::uint32_t slot = edge_slot(true);
    if (slot == kNone) return std::nullopt;
    return Cursor{leaves_.index_of_slot(slot), Traits::len(leaves_.at_slot(slot).elem)};
  }

  // The leaves in order, from the first one or from a given one (nothing for a stale handle).
  LeafRange leaves() const { return LeafRange(this, edge_slot(false)); }
  LeafRange leaves_from(LeafHandle leaf) const {
    return LeafRange(this, leaves_.contains(leaf) ? leaf.slot : kNone);
  }

  // One descent steered by `finder`; nothing for an empty tree.
  template <AggFinder<Traits> F>
  std::optional<FindResult> find(F&& finder) const {
    if (empty()) return std::nullopt;
    std::uint32_t n = root_;
    for (;;) {
      const Node& node = nodes_[n];
      std::size_t i = 0;
      while (i + 1 < node.count && finder.skip(node.agg[i])) ++i;
      if (node.leaf_children) {
        const std::uint32_t slot = node.child[i];
        const LeafFind at = finder.at_leaf(leaves_.at_slot(slot).elem);
        return FindResult{Cursor{leaves_.index_of_slot(slot), at.offset}, at.found};
      }
      n = node.child[i];
    }
  }

  // The cursor of position `index` counted in `Unit`. `found` is false past the end, and with
  // Bias::right also at the end itself (no unit starts there).
  template <AggUnit<Traits> Unit>
  std::optional<FindResult> find_index(std::size_t index, Bias bias = Bias::right) const {
    return find(IndexFinder<Unit>{index, bias});
  }

  // The position of a cursor counted in `Unit`: the units of every element before its leaf plus
  // the cursor's offset converted.
  template <AggUnit<Traits> Unit>
  tavlo::Result<std::size_t> index_of(Cursor cursor) const {
    if (!leaves_.contains(cursor.leaf)) return std::unexpected(detail::stale_leaf_error());
    const Elem& elem = leaves_.at_slot(cursor.leaf.slot).elem;
    if (cursor.offset > Traits::len(elem)) {
      return std::unexpected(detail::offset_past_end_error(cursor.offset, Traits::len(elem)));
    }
    std::size_t sum = Unit::from_offset(elem, cursor.offset);
    std::uint32_t child = cursor.leaf.slot;
    std::uint32_t n = leaves_.at_slot(child).parent;
    while (n != kNone) {
      const Node& node = nodes_[n];
      const std::size_t at = slot_in(node, child);
      for (std::size_t i = 0; i < at; ++i) sum += Unit::of(node.agg[i]);
      child = n;
      n = node.parent;
    }
    return sum;
  }

  // The aggregate of every element before the leaf.
  tavlo::Result<Agg> prefix(LeafHandle leaf) const {
    if (!leaves_.contains(leaf)) return std::unexpected(detail::stale_leaf_error());
    const Path path = path_of(leaf.slot);
    Agg sum{};
    std::uint32_t n = root_;
    for (std::size_t level = path.depth; level-- > 0;) {
      const Node& node = nodes_[n];
      for (std::size_t i = 0; i < path.index[level]; ++i) Traits::add(sum, node.agg[i]);
      n = node.child[path.index[level]];
    }
    return sum;
  }

  // The order of two leaves in the sequence.
  tavlo::Result<std::strong_ordering> compare(LeafHandle a, LeafHandle b) const {
    if (!leaves_.contains(a) || !leaves_.contains(b)) {
      return std::unexpected(detail::stale_leaf_error());
    }
    if (a == b) return std::strong_ordering::equal;
    const Path pa = path_of(a.slot);
    const Path pb = path_of(b.slot);
    for (std::size_t level = pa.depth; level-- > 0;) {
      if (pa.index[level] != pb.index[level]) return pa.index[level] <=> pb.index[level];
    }
    return std::strong_ordering::equal;
  }

  // ---- Changing ----

  // Appends an element, joining it to the last one where the traits allow; answers the leaf that
  // holds it.
  LeafHandle push_back(Elem elem) {
    const std::uint32_t last = edge_slot(true);
    if (last == kNone) return insert_leaf_at(root_, 0, std::move(elem));
    if constexpr (MergeableElems<Traits>) {
      Elem& tail = leaves_.at_slot(last).elem;
      if (Traits::can_merge(tail, elem)) {
        Traits::merge(tail, std::move(elem));
        refresh_leaf(last);
        return leaves_.index_of_slot(last);
      }
    }
    const std::uint32_t parent = leaves_.at_slot(last).parent;
    return insert_leaf_at(parent, nodes_[parent].count, std::move(elem));
  }

  // A new leaf right before or after an existing one (no joining).
  tavlo::Result<LeafHandle> insert_before(LeafHandle leaf, Elem elem) {
    return insert_beside(leaf, std::move(elem), 0);
  }
  tavlo::Result<LeafHandle> insert_after(LeafHandle leaf, Elem elem) {
    return insert_beside(leaf, std::move(elem), 1);
  }

  // Inserts an element at a cursor. At offset 0 it joins the front of the cursor's element, at
  // the element's end its back, where the traits allow; otherwise the element is split at the
  // offset and the new element takes a leaf of its own between the two parts.
  tavlo::Result<InsertResult> insert(Cursor cursor, Elem elem) {
    if (!leaves_.contains(cursor.leaf)) return std::unexpected(detail::stale_leaf_error());
    const std::uint32_t slot = cursor.leaf.slot;
    const std::size_t len = Traits::len(leaves_.at_slot(slot).elem);
    if (cursor.offset > len) {
      return std::unexpected(detail::offset_past_end_error(cursor.offset, len));
    }
    if constexpr (MergeableElems<Traits>) {
      Elem& here = leaves_.at_slot(slot).elem;
      if (cursor.offset == 0 && Traits::can_merge(elem, here)) {
        Traits::merge(elem, std::move(here));
        here = std::move(elem);
        refresh_leaf(slot);
        return InsertResult{Cursor{cursor.leaf, 0}, std::nullopt};
      }
      if (cursor.offset == len && Traits::can_merge(here, elem)) {
        Traits::merge(here, std::move(elem));
        refresh_leaf(slot);
        return InsertResult{Cursor{cursor.leaf, len}, std::nullopt};
      }
    }
    if (cursor.offset == 0 || cursor.offset == len) {
      const LeafHandle added =
          insert_leaf_beside(slot, std::move(elem), cursor.offset == 0 ? 0 : 1);
      return InsertResult{Cursor{added, 0}, std::nullopt};
    }
    const LeafHandle right = TAVLO_TRY(split_off(slot, cursor.offset));
    const LeafHandle added = insert_leaf_beside(right.slot, std::move(elem), 0);
    return InsertResult{Cursor{added, 0}, right};
  }

  // Inserts at a position counted in `Unit`; an empty tree takes the element as its only leaf,
  // and a position past the end inserts at the end.
  template <AggUnit<Traits> Unit>
  tavlo::Result<InsertResult> insert_at_index(std::size_t index, Elem elem,
                                              Bias bias = Bias::left) {
    if (empty()) return InsertResult{Cursor{push_back(std::move(elem)), 0}, std::nullopt};
    return insert(find_index<Unit>(index, bias)->cursor, std::move(elem));
  }

  // Splits the cursor's leaf at its offset (see SplitResult).
  tavlo::Result<SplitResult> split_leaf(Cursor cursor) {
    if (!leaves_.contains(cursor.leaf)) return std::unexpected(detail::stale_leaf_error());
    const std::uint32_t slot = cursor.leaf.slot;
    const std::size_t len = Traits::len(leaves_.at_slot(slot).elem);
    if (cursor.offset > len) {
      return std::unexpected(detail::offset_past_end_error(cursor.offset, len));
    }
    if (cursor.offset == 0) return SplitResult{cursor.leaf, false};
    if (cursor.offset == len) return SplitResult{handle_of(next_slot(slot)), false};
    return SplitResult{TAVLO_TRY(split_off(slot, cursor.offset)), true};
  }

  // Changes one element in place through f(Elem&) and brings the aggregates up to date.
  template <class F>
  tavlo::Result<void> update_leaf(LeafHandle leaf, F&& f) {
    if (!leaves_.contains(leaf)) return std::unexpected(detail::stale_leaf_error());
    f(leaves_.at_slot(leaf.slot).elem);
    refresh_leaf(leaf.slot);
    return {};
  }

  // Splits the elements at both ends of [from, to), calls f(Elem&) on every element in between
  // in order, and brings the aggregates up to date; answers the leaves the splits created.
  template <class F>
  tavlo::Result<CreatedLeaves> update_range(Cursor from, Cursor to, F&& f) {
    const Range range = TAVLO_TRY(split_range(from, to));
    std::vector<std::uint32_t> dirty;
    for (std::uint32_t slot = range.first; slot != range.end; slot = next_slot(slot)) {
      f(leaves_.at_slot(slot).elem);
      const std::uint32_t parent = leaves_.at_slot(slot).parent;
      Node& node = nodes_[parent];
      node.agg[slot_in(node, slot)] = Traits::measure(leaves_.at_slot(slot).elem);
      if (dirty.empty() || dirty.back() != parent) dirty.push_back(parent);
    }
    refresh_nodes(std::move(dirty));
    return range.created;
  }

  // Removes one leaf and answers its element.
  tavlo::Result<Elem> remove_leaf(LeafHandle leaf) {
    if (!leaves_.contains(leaf)) return std::unexpected(detail::stale_leaf_error());
    const std::uint32_t parent = leaves_.at_slot(leaf.slot).parent;
    erase_children(parent, slot_in(nodes_[parent], leaf.slot), 1);
    Elem out = std::move(leaves_.take_slot(leaf.slot).elem);
    fix_underflow(parent);
    return out;
  }

  // Removes the content of [from, to), splitting the elements at both ends; every removed element
  // goes to sink(Elem&&) in order (the sink must not use this tree). Answers the leaves the splits
  // created (a piece right of `to` that stays).
  template <class Sink>
  tavlo::Result<CreatedLeaves> remove_range(Cursor from, Cursor to, Sink&& sink) {
    const Range range = TAVLO_TRY(split_range(from, to));
    std::vector<std::uint32_t> doomed;
    for (std::uint32_t slot = range.first; slot != range.end; slot = next_slot(slot)) {
      doomed.push_back(slot);
    }
    CreatedLeaves kept;
    for (LeafHandle leaf : range.created) {
      if (std::find(doomed.begin(), doomed.end(), leaf.slot) == doomed.end()) kept.add(leaf);
    }
    remove_slots(doomed, sink);
    return kept;
  }
  tavlo::Result<CreatedLeaves> remove_range(Cursor from, Cursor to) {
    return remove_range(from, to, [](Elem&&) {});
  }

  // Replaces the content with `elems`, one leaf each in order, built level by level.
  void assign(std::vector<Elem> elems) {
    clear();
    if (elems.empty()) return;
    std::vector<std::uint32_t> refs;
    std::vector<Agg> aggs;
    refs.reserve(elems.size());
    aggs.reserve(elems.size());
    leaves_.reserve(elems.size());
    for (Elem& elem : elems) {
      aggs.push_back(Traits::measure(elem));
      refs.push_back(leaves_.emplace(std::move(elem), kNone).slot);
    }
    bool bottom = true;
    free_node(root_);
    while (refs.size() > kMaxChildren) {
      const std::size_t groups = (refs.size() + kMaxChildren - 1) / kMaxChildren;
      const std::size_t base = refs.size() / groups;
      const std::size_t extra = refs.size() % groups;
      std::vector<std::uint32_t> up_refs;
      std::vector<Agg> up_aggs;
      std::size_t next = 0;
      for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t take = base + (g < extra ? 1 : 0);
        const std::uint32_t n = fill_node(bottom, refs, aggs, next, take);
        next += take;
        up_refs.push_back(n);
        up_aggs.push_back(sum_of(nodes_[n]));
      }
      refs = std::move(up_refs);
      aggs = std::move(up_aggs);
      bottom = false;
      ++height_;
    }
    root_ = fill_node(bottom, refs, aggs, 0, refs.size());
    root_agg_ = sum_of(nodes_[root_]);
  }

  // Removes everything; every handle handed out so far becomes stale.
  void clear() {
    leaves_.clear();
    reset();
  }

  // Checks the structure: equal depth of all leaves, fan-out bounds, parent links, and that every
  // cached aggregate equals the one recomputed from the elements. For tests.
  tavlo::Result<void> check_invariants() const {
    static_assert(std::equality_comparable<Agg>, "the check compares cached aggregates");
    struct Visit {
      std::uint32_t node;
      std::size_t depth;
    };
    std::vector<Visit> stack{{root_, 1}};
    std::size_t nodes_seen = 0;
    std::size_t leaves_seen = 0;
    if (nodes_[root_].parent != kNone) return broken("root has a parent");
    if (!(sum_of(nodes_[root_]) == root_agg_)) return broken("root aggregate is stale");
    while (!stack.empty()) {
      const Visit v = stack.back();
      stack.pop_back();
      if (++nodes_seen > nodes_.size()) return broken("node cycle");
      const Node& node = nodes_[v.node];
      if (node.count > kMaxChildren) return broken("node over full");
      if (v.node != root_ && node.count < kMinChildren) return broken("node under full");
      if (node.leaf_children != (v.depth == height_)) return broken("leaves at unequal depth");
      for (std::size_t i = 0; i < node.count; ++i) {
        const std::uint32_t c = node.child[i];
        if (node.leaf_children) {
          if (!leaves_.slot_live(c)) return broken("dead leaf in a node");
          const Leaf& leaf = leaves_.at_slot(c);
          if (leaf.parent != v.node) return broken("leaf parent link");
          if (leaf.at != i) return broken("leaf index in parent");
          if (!(Traits::measure(leaf.elem) == node.agg[i])) return broken("leaf aggregate stale");
          ++leaves_seen;
        } else {
          if (c >= nodes_.size() || nodes_[c].parent != v.node) return broken("node parent link");
          if (nodes_[c].at != i) return broken("node index in parent");
          if (!(sum_of(nodes_[c]) == node.agg[i])) return broken("node aggregate stale");
          stack.push_back({c, v.depth + 1});
        }
      }
    }
    if (leaves_seen != leaves_.size()) return broken("leaf count");
    if (nodes_seen + free_nodes_.size() != nodes_.size()) return broken("node count");
    return {};
  }

 private:
  static constexpr std::uint32_t kNone = ArenaIndex::kNoSlot;

  // Leaves and nodes know their index in the parent, so that a walk up from a leaf (every sum
  // refresh) reads it instead of scanning the parent's children.
  struct Leaf {
    Elem elem;
    std::uint32_t parent;
    std::uint32_t at = 0;
  };

  struct Node {
    std::uint32_t parent = kNone;
    std::uint32_t at = 0;
    std::uint32_t count = 0;
    bool leaf_children = true;
    std::array<std::uint32_t, kMaxChildren> child{};
    std::array<Agg, kMaxChildren> agg{};
  };

  // A leaf's child index at every level, from its parent (index 0) up to the root.
  struct Path {
    std::array<std::uint16_t, 64> index{};
    std::size_t depth = 0;
  };

  // The leaves [first, end) of a split range; end is kNone for the end of the sequence.
  struct Range {
    std::uint32_t first = kNone;
    std::uint32_t end = kNone;
    CreatedLeaves created;
  };

  template <class Unit>
  struct IndexFinder {
    std::size_t rest;
    Bias bias;

    bool skip(const Agg& agg) {
      const std::size_t n = Unit::of(agg);
      if (bias == Bias::left ? rest > n : rest >= n) {
        rest -= n;
        return true;
      }
      return false;
    }
    LeafFind at_leaf(const Elem& elem) const {
      const std::size_t n = Unit::of(Traits::measure(elem));
      if (rest > n) return LeafFind{Traits::len(elem), false};
      return LeafFind{Unit::to_offset(elem, rest), bias == Bias::left || rest < n};
    }
  };

  static tavlo::Result<void> broken(const char* what) {
    return std::unexpected(detail::broken_tree_error(what));
  }

  void reset() {
    nodes_.clear();
    free_nodes_.clear();
    root_ = alloc_node(true);
    root_agg_ = Agg{};
    height_ = 1;
  }

  std::uint32_t alloc_node(bool leaf_children) {
    std::uint32_t n;
    if (!free_nodes_.empty()) {
      n = free_nodes_.back();
      free_nodes_.pop_back();
    } else {
      n = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    nodes_[n].parent = kNone;
    nodes_[n].count = 0;
    nodes_[n].leaf_children = leaf_children;
    return n;
  }

  void free_node(std::uint32_t n) {
    Node& node = nodes_[n];
    // Aggregates may hold shared resources (keys by reference); drop them now.
    for (std::size_t i = 0; i < node.count; ++i) node.agg[i] = Agg{};
    node.count = 0;
    node.parent = kNone;
    free_nodes_.push_back(n);
  }

  std::uint32_t fill_node(bool leaf_children, const std::vector<std::uint32_t>& refs,
                          std::vector<Agg>& aggs, std::size_t from, std::size_t count) {
    const std::uint32_t n = alloc_node(leaf_children);
    Node& node = nodes_[n];
    for (std::size_t i = 0; i < count; ++i) {
      node.child[i] = refs[from + i];
      node.agg[i] = std::move(aggs[from + i]);
      set_parent(refs[from + i], leaf_children, n);
    }
    node.count = static_cast<std::uint32_t>(count);
    renumber(n, 0);
    return n;
  }

  std::optional<LeafHandle> handle_of(std::uint32_t slot) const {
    if (slot == kNone) return std::nullopt;
    return leaves_.index_of_slot(slot);
  }

  static Agg sum_of(const Node& node) {
    Agg sum{};
    for (std::size_t i = 0; i < node.count; ++i) Traits::add(sum, node.agg[i]);
    return sum;
  }

  // The index of a child in its parent. A miss would mean broken links; stopping is the only
  // safe answer then.
  std::size_t slot_in(const Node& node, std::uint32_t child) const {
    const std::uint32_t i = node.leaf_children ? leaves_.at_slot(child).at : nodes_[child].at;
    if (i >= node.count || node.child[i] != child) std::abort();
    return i;
  }

  void set_parent(std::uint32_t child, bool is_leaf, std::uint32_t parent) {
    if (is_leaf) {
      leaves_.at_slot(child).parent = parent;
    } else {
      nodes_[child].parent = parent;
    }
  }

  // Tells the children of node `n` from index `from` on where they now stand.
  void renumber(std::uint32_t n, std::size_t from) {
    // Read once: the stores below could otherwise be taken to change them.
    const Node& node = nodes_[n];
    const std::size_t count = node.count;
    if (node.leaf_children) {
      for (std::size_t i = from; i < count; ++i) {
        leaves_.at_slot(node.child[i]).at = static_cast<std::uint32_t>(i);
      }
      return;
    }
    for (std::size_t i = from; i < count; ++i) {
      nodes_[node.child[i]].at = static_cast<std::uint32_t>(i);
    }
  }

  Path path_of(std::uint32_t leaf_slot) const {
    Path path;
    std::uint32_t child = leaf_slot;
    std::uint32_t n = leaves_.at_slot(leaf_slot).parent;
    while (n != kNone) {
      path.index[path.depth++] = static_cast<std::uint16_t>(slot_in(nodes_[n], child));
      child = n;
      n = nodes_[n].parent;
    }
    return path;
  }

  std::uint32_t edge_slot(bool last) const {
    std::uint32_t n = root_;
    for (;;) {
      const Node& node = nodes_[n];
      if (node.count == 0) return kNone;
      const std::uint32_t c = node.child[last ? node.count - 1 : 0];
      if (node.leaf_children) return c;
      n = c;
    }
  }

  // The leaf before (step -1) or after (step +1) a leaf, or kNone.
  std::uint32_t step_slot(std::uint32_t slot, bool forward) const {
    std::uint32_t child = slot;
    std::uint32_t n = leaves_.at_slot(slot).parent;
    while (n != kNone) {
      const Node& node = nodes_[n];
      const std::size_t i = slot_in(node, child);
      if (forward ? i + 1 < node.count : i > 0) {
        std::uint32_t c = node.child[forward ? i + 1 : i - 1];
        bool leaf_level = node.leaf_children;
        while (!leaf_level) {
          const Node& down = nodes_[c];
          leaf_level = down.leaf_children;
          c = down.child[forward ? 0 : down.count - 1];
        }
        return c;
      }
      child = n;
      n = node.parent;
    }
    return kNone;
  }
  std::uint32_t next_slot(std::uint32_t slot) const { return step_slot(slot, true); }
  std::uint32_t prev_slot(std::uint32_t slot) const { return step_slot(slot, false); }

  // Recomputes the cached aggregate of node `n` where its parent (or the tree, for the root)
  // keeps it; answers the parent, kNone for the root.
  std::uint32_t store_sum(std::uint32_t n) {
    Agg sum = sum_of(nodes_[n]);
    const std::uint32_t parent = nodes_[n].parent;
    if (parent == kNone) {
      root_agg_ = std::move(sum);
    } else {
      Node& up = nodes_[parent];
      up.agg[slot_in(up, n)] = std::move(sum);
    }
    return parent;
  }

  // Recomputes the cached aggregate of `n` and of every node above it.
  void refresh_up(std::uint32_t n) {
    while (n != kNone) n = store_sum(n);
  }

  // Recomputes the aggregates of the given nodes (all of one level, in sequence order) and of
  // everything above them, each node once.
  void refresh_nodes(std::vector<std::uint32_t> level) {
    while (!level.empty()) {
      std::vector<std::uint32_t> above;
      for (const std::uint32_t n : level) {
        const std::uint32_t parent = store_sum(n);
        if (parent != kNone && (above.empty() || above.back() != parent)) above.push_back(parent);
      }
      level = std::move(above);
    }
  }

  // The sums of node `n` and of every node above it, after the children of `n` lost `before` and
  // gained `after`. Such sums add up in any order, so each moves by the same difference, worked
  // out once.
  void shift_sums_above(std::uint32_t n, const Agg& before,
                        const Agg& after) requires SubtractableAggs<Traits> {
    Agg diff = after;
    Traits::sub(diff, before);
    for (;;) {
      const std::uint32_t parent = nodes_[n].parent;
      if (parent == kNone) {
        Traits::add(root_agg_, diff);
        return;
      }
      Node& up = nodes_[parent];
      Traits::add(up.agg[slot_in(up, n)], diff);
      n = parent;
    }
  }

  // Inlined: every in-place change of a leaf ends here, and in a shallow tree the call costs
  // about as much as the walk up.
  [[gnu::always_inline]] void refresh_leaf(std::uint32_t slot) {
    const std::uint32_t parent = leaves_.at_slot(slot).parent;
    Node& node = nodes_[parent];
    Agg& cached = node.agg[slot_in(node, slot)];
    if constexpr (SubtractableAggs<Traits>) {
      const Agg before = cached;
      cached = Traits::measure(leaves_.at_slot(slot).elem);
      if constexpr (std::equality_comparable<Agg>) {
        // A change the sums do not see (a status that leaves the item as hidden as it was).
        if (before == cached) return;
      }
      shift_sums_above(parent, before, cached);
    } else {
      cached = Traits::measure(leaves_.at_slot(slot).elem);
      refresh_up(parent);
    }
  }

  // The element is taken by reference down to where it is stored: a large one would otherwise be
  // copied at every step.
  LeafHandle insert_leaf_at(std::uint32_t parent, std::size_t pos, Elem&& elem) {
    Agg agg = Traits::measure(elem);
    const LeafHandle handle = leaves_.emplace(std::move(elem), parent);
    insert_child(parent, pos, handle.slot, std::move(agg));
    return handle;
  }

  // A new leaf right before (side 0) or after (side 1) the leaf in `slot`.
  LeafHandle insert_leaf_beside(std::uint32_t slot, Elem&& elem, std::size_t side) {
    const std::uint32_t parent = leaves_.at_slot(slot).parent;
    return insert_leaf_at(parent, slot_in(nodes_[parent], slot) + side, std::move(elem));
  }

  tavlo::Result<LeafHandle> insert_beside(LeafHandle leaf, Elem&& elem, std::size_t side) {
    if (!leaves_.contains(leaf)) return std::unexpected(detail::stale_leaf_error());
    return insert_leaf_beside(leaf.slot, std::move(elem), side);
  }

  // Cuts the element in `slot` at 0 < offset < len; the rest goes to a new leaf right after it.
  // Elements the traits cannot split refuse.
  tavlo::Result<LeafHandle> split_off(std::uint32_t slot, std::size_t offset) {
    if constexpr (SplittableElems<Traits>) {
      Elem rest = Traits::split(leaves_.at_slot(slot).elem, offset);
      const std::uint32_t parent = leaves_.at_slot(slot).parent;
      Node& node = nodes_[parent];
      const std::size_t i = slot_in(node, slot);
      if constexpr (SubtractableAggs<Traits> && std::equality_comparable<Agg>) {
        if (node.count < kMaxChildren) {
          // The two parts stay under one parent: the sums above move by what the parts add up
          // to beyond the whole, most often nothing, so they are walked at most once.
          const Agg before = node.agg[i];
          node.agg[i] = Traits::measure(leaves_.at_slot(slot).elem);
          Agg after = node.agg[i];
          Agg rest_agg = Traits::measure(rest);
          Traits::add(after, rest_agg);
          const LeafHandle handle = leaves_.emplace(std::move(rest), parent);
          put_child(parent, i + 1, handle.slot, std::move(rest_agg));
          if (!(before == after)) shift_sums_above(parent, before, after);
          return handle;
        }
      }
      if constexpr (SubtractableAggs<Traits>) {
        // The sums above take the shrinking now: the insertion below moves them only by what
        // it adds.
        const Agg before = node.agg[i];
        node.agg[i] = Traits::measure(leaves_.at_slot(slot).elem);
        shift_sums_above(parent, before, node.agg[i]);
      } else {
        node.agg[i] = Traits::measure(leaves_.at_slot(slot).elem);
      }
      return insert_leaf_at(parent, i + 1, std::move(rest));
    } else {
      (void)slot;
      (void)offset;
      return std::unexpected(detail::unsplittable_error());
    }
  }

  // Splits at both cursors of a range, checking that `from` does not come after `to`.
  tavlo::Result<Range> split_range(Cursor from, Cursor to) {
    if (!leaves_.contains(from.leaf) || !leaves_.contains(to.leaf)) {
      return std::unexpected(detail::stale_leaf_error());
    }
    if (from.leaf == to.leaf) {
      if (to.offset < from.offset) return std::unexpected(detail::reversed_range_error());
    } else if (TAVLO_TRY(compare(from.leaf, to.leaf)) > 0) {
      // Both cursors on one boundary, `to` at the end of an element and `from` at the start of
      // the next: an empty range.
      if (from.offset == 0 && to.offset == Traits::len(leaves_.at_slot(to.leaf.slot).elem) &&
          next_slot(to.leaf.slot) == from.leaf.slot) {
        Range empty;
        empty.first = empty.end = from.leaf.slot;
        return empty;
      }
      return std::unexpected(detail::reversed_range_error());
    }
    Range range;
    // `to` first: a split at `from` in the same leaf keeps the leaf's first part, which is
    // where both offsets still point.
    const SplitResult end = TAVLO_TRY(split_leaf(to));
    if (end.created) range.created.add(*end.right);
    const SplitResult begin = TAVLO_TRY(split_leaf(from));
    if (begin.created) range.created.add(*begin.right);
    range.end = end.right ? end.right->slot : kNone;
    range.first = begin.right ? begin.right->slot : kNone;
    return range;
  }

  template <class Sink>
  void remove_slots(const std::vector<std::uint32_t>& doomed, Sink& sink) {
    std::size_t k = 0;
    while (k < doomed.size()) {
      const std::uint32_t parent = leaves_.at_slot(doomed[k]).parent;
      const Node& node = nodes_[parent];
      const std::size_t at = slot_in(node, doomed[k]);
      std::size_t run = 1;
      while (k + run < doomed.size() && at + run < node.count &&
             node.child[at + run] == doomed[k + run]) {
        ++run;
      }
      erase_children(parent, at, run);
      fix_underflow(parent);
      for (std::size_t j = 0; j < run; ++j) sink(std::move(leaves_.take_slot(doomed[k + j]).elem));
      k += run;
    }
  }

  // Puts a child into node `n` (not full) at `pos`, without refreshing aggregates above.
  void put_child(std::uint32_t n, std::size_t pos, std::uint32_t ref, Agg agg) {
    Node& node = nodes_[n];
    const auto at = static_cast<std::ptrdiff_t>(pos);
    const auto count = static_cast<std::ptrdiff_t>(node.count);
    std::move_backward(node.child.begin() + at, node.child.begin() + count,
                       node.child.begin() + count + 1);
    std::move_backward(node.agg.begin() + at, node.agg.begin() + count,
                       node.agg.begin() + count + 1);
    node.child[pos] = ref;
    node.agg[pos] = std::move(agg);
    ++node.count;
    set_parent(ref, node.leaf_children, n);
    renumber(n, pos);
  }

  // Puts a child into node `n` at `pos`, splitting full nodes on the way up.
  // The sums above `n` must be up to date when it is called.
  void insert_child(std::uint32_t n, std::size_t pos, std::uint32_t ref, Agg agg) {
    // Until a node splits, the sums above move only by the new child's aggregate.
    bool only_added = true;
    for (;;) {
      if (nodes_[n].count < kMaxChildren) {
        if constexpr (SubtractableAggs<Traits>) {
          if (only_added) {
            const Agg added = agg;
            put_child(n, pos, ref, std::move(agg));
            shift_sums_above(n, Agg{}, added);
            return;
          }
        }
        put_child(n, pos, ref, std::move(agg));
        refresh_up(n);
        return;
      }
      only_added = false;
      const bool leaf_children = nodes_[n].leaf_children;
      const std::uint32_t m = alloc_node(leaf_children);
      Node& left = nodes_[n];
      Node& right = nodes_[m];
      // kMax + 1 children: the left node keeps the first half (rounded up), both stay >= kMin.
      constexpr std::size_t kLeft = (kMaxChildren + 2) / 2;
      const std::size_t move_from = pos < kLeft ? kLeft - 1 : kLeft;
      move_children(n, move_from, kMaxChildren - move_from, m, 0);
      if (pos < kLeft) {
        put_child(n, pos, ref, std::move(agg));
      } else {
        put_child(m, pos - kLeft, ref, std::move(agg));
      }
      Agg left_sum = sum_of(left);
      Agg right_sum = sum_of(right);
      const std::uint32_t parent = left.parent;
      if (parent == kNone) {
        const std::uint32_t r = alloc_node(false);
        Node& root = nodes_[r];
        root.child[0] = n;
        root.child[1] = m;
        root.agg[0] = std::move(left_sum);
        root.agg[1] = std::move(right_sum);
        root.count = 2;
        nodes_[n].parent = r;
        nodes_[m].parent = r;
        nodes_[n].at = 0;
        nodes_[m].at = 1;
        root_ = r;
        ++height_;
        root_agg_ = sum_of(nodes_[r]);
        return;
      }
      Node& up = nodes_[parent];
      const std::size_t i = slot_in(up, n);
      up.agg[i] = std::move(left_sum);
      n = parent;
      pos = i + 1;
      ref = m;
      agg = std::move(right_sum);
    }
  }

  void erase_children(std::uint32_t n, std::size_t at, std::size_t count) {
    Node& node = nodes_[n];
    for (std::size_t i = at; i + count < node.count; ++i) {
      node.child[i] = node.child[i + count];
      node.agg[i] = std::move(node.agg[i + count]);
    }
    for (std::size_t i = node.count - count; i < node.count; ++i) node.agg[i] = Agg{};
    node.count -= static_cast<std::uint32_t>(count);
    renumber(n, at);
  }

  // Moves `count` children of `from`, starting at `at`, into `to` at `pos`.
  void move_children(std::uint32_t from, std::size_t at, std::size_t count, std::uint32_t to,
                     std::size_t pos) {
    Node& src = nodes_[from];
    Node& dst = nodes_[to];
    for (std::size_t i = dst.count; i > pos; --i) {
      dst.child[i - 1 + count] = dst.child[i - 1];
      dst.agg[i - 1 + count] = std::move(dst.agg[i - 1]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      dst.child[pos + i] = src.child[at + i];
      dst.agg[pos + i] = std::move(src.agg[at + i]);
      set_parent(src.child[at + i], dst.leaf_children, to);
    }
    dst.count += static_cast<std::uint32_t>(count);
    renumber(to, pos);
    erase_children(from, at, count);
  }

  // Restores the fan-out bounds after node `n` lost children: an empty node goes, an under-full
  // one borrows from or merges with a sibling, and a root left with one inner child hands the
  // root over to it. Aggregates above are brought up to date on the way.
  void fix_underflow(std::uint32_t n) {
    for (;;) {
      Node& node = nodes_[n];
      if (node.parent == kNone) {
        if (!node.leaf_children && node.count == 1) {
          const std::uint32_t only = node.child[0];
          free_node(n);
          nodes_[only].parent = kNone;
          root_ = only;
          --height_;
          n = only;
          continue;
        }
        if (node.count == 0) {
          node.leaf_children = true;
          height_ = 1;
        }
        root_agg_ = sum_of(node);
        return;
      }
      if (node.count >= kMinChildren) {
        refresh_up(n);
        return;
      }
      const std::uint32_t parent = node.parent;
      const std::size_t i = slot_in(nodes_[parent], n);
      if (node.count == 0) {
        free_node(n);
        erase_children(parent, i, 1);
        n = parent;
        continue;
      }
      if (nodes_[parent].count == 1) {
        // Only the root may have a single child: that child becomes the root.
        if (nodes_[parent].parent != kNone) std::abort();
        free_node(parent);
        nodes_[n].parent = kNone;
        root_ = n;
        --height_;
        continue;
      }
      const std::size_t li = i > 0 ? i - 1 : i;
      const std::uint32_t l = nodes_[parent].child[li];
      const std::uint32_t r = nodes_[parent].child[li + 1];
      const std::size_t lc = nodes_[l].count;
      const std::size_t rc = nodes_[r].count;
      if (lc + rc <= kMaxChildren) {
        move_children(r, 0, rc, l, lc);
        nodes_[parent].agg[li] = sum_of(nodes_[l]);
        free_node(r);
        erase_children(parent, li + 1, 1);
        n = parent;
        continue;
      }
      const std::size_t half = (lc + rc) / 2;
      if (lc < half) {
        move_children(r, 0, half - lc, l, lc);
      } else {
        move_children(l, half, lc - half, r, 0);
      }
      nodes_[parent].agg[li] = sum_of(nodes_[l]);
      nodes_[parent].agg[li + 1] = sum_of(nodes_[r]);
      refresh_up(parent);
      return;
    }
  }

  GenArena<Leaf> leaves_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> free_nodes_;
  std::uint32_t root_ = kNone;
  Agg root_agg_{};
  std::size_t height_ = 1;
};

}  // namespace vimo
