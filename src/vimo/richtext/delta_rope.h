#pragma once
// A delta: how a sequence changes, read left to right against the old sequence as items that
// keep the next n items (optionally laying attributes over them) or insert values and delete the
// next n old items. The rope keeps the items in an AggTree with two cached lengths per subtree,
// so a position is found in one descent and a later delta composes into an earlier one in place.
//
// The rope is generic over its value and attribute types through a traits class:
//   using Value; using Attr;
//   static std::size_t value_len(const Value&);
//   static Value empty_value();
//   static Value split_value(Value& v, std::size_t at);       v keeps [0, at), returns the rest
//   static bool can_join(const Value& left, const Value& right);
//   static void join(Value& left, Value&& right);             left becomes left + right
//   static bool try_insert(Value& v, std::size_t at, const Value& other);   may decline
//   static bool attr_empty(const Attr&);
//   static void attr_compose(Attr& earlier, const Attr& later);  later laid over earlier
// Attr{} is the empty attribute and Attr has ==.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "vimo/core/fault.h"
#include "vimo/tree/agg_tree.h"

namespace vimo {

template <class Value, class Attr>
struct DeltaItem {
  bool retain = true;
  std::size_t len = 0;  // Retain: old items kept
  Value value{};        // Replace: values inserted here
  std::size_t del = 0;  // Replace: old items removed here, after the values
  Attr attr{};

  static DeltaItem make_retain(std::size_t len, Attr attr = {}) {
    return DeltaItem{true, len, Value{}, 0, std::move(attr)};
  }
  static DeltaItem make_replace(Value value, Attr attr, std::size_t del) {
    return DeltaItem{false, 0, std::move(value), del, std::move(attr)};
  }
};

template <class T>
class DeltaRope {
 public:
  using Value = typename T::Value;
  using Attr = typename T::Attr;
  using Item = DeltaItem<Value, Attr>;

  // The length of the sequence after the delta (data) and the length the delta reads of the old
  // sequence and writes (delta).
  struct Len {
    std::size_t data = 0;
    std::size_t delta = 0;
  };

  static std::size_t data_len(const Item& item) {
    return item.retain ? item.len : T::value_len(item.value);
  }
  static std::size_t delta_len(const Item& item) {
    return item.retain ? item.len : T::value_len(item.value) + item.del;
  }
  static bool item_empty(const Item& item) {
    return item.retain ? item.len == 0 : item.del == 0 && T::value_len(item.value) == 0;
  }

  DeltaRope() = default;

  std::size_t len() const { return tree_.total().data; }
  bool empty() const { return tree_.empty(); }
  std::size_t item_count() const { return tree_.leaf_count(); }

  std::vector<Item> items() const {
    std::vector<Item> out;
    for (const auto& leaf : tree_.leaves()) out.push_back(leaf.elem);
    return out;
  }

  // ---- Building ----

  void append(Item item) {
    const std::optional<LeafHandle> last = tree_.last_leaf();
    if (last) {
      const Item& tail = *tree_.get(*last);
      if (tail.retain && item.retain && tail.attr == item.attr) {
        update(*last, [&](Item& t) { t.len += item.len; });
        return;
      }
      if (!tail.retain && !item.retain && tail.attr == item.attr &&
          T::can_join(tail.value, item.value)) {
        update(*last, [&](Item& t) {
          T::join(t.value, std::move(item.value));
          t.del += item.del;
        });
        return;
      }
    }
    tree_.push_back(std::move(item));
  }

  void append_retain(std::size_t len, Attr attr = {}) {
    if (len > 0) append(Item::make_retain(len, std::move(attr)));
  }

  void append_insert(Value value, Attr attr = {}) {
    if (T::value_len(value) > 0) append(Item::make_replace(std::move(value), std::move(attr), 0));
  }

  void append_delete(std::size_t len) {
    if (len == 0) return;
    const std::optional<LeafHandle> last = tree_.last_leaf();
    if (last && !tree_.get(*last)->retain) {
      update(*last, [&](Item& t) { t.del += len; });
      return;
    }
    tree_.push_back(Item::make_replace(T::empty_value(), Attr{}, len));
  }

  void insert_at(std::size_t pos, Item item) {
    if (pos > len()) append_retain(pos - len());
    if (pos == len()) {
      append(std::move(item));
      return;
    }
    insert_inside(pos, std::move(item));
  }

  // Removes kept items without attributes from the end.
  void trim_trailing_retains() {
    while (const std::optional<LeafHandle> last = tree_.last_leaf()) {
      const Item& tail = *tree_.get(*last);
      if (!tail.retain || !T::attr_empty(tail.attr)) return;
      (void)tree_.remove_leaf(*last);
    }
  }

  // ---- Composition ----

  // Makes this rope the delta of itself followed by `other`, whose positions count the sequence
  // after this one.
  void compose(const DeltaRope& other) {
    if (empty()) {
      tree_ = other.tree_;
      return;
    }
    std::size_t index = 0;
    bool appending = false;
    for (const auto& leaf : other.tree_.leaves()) {
      const Item& item = leaf.elem;
      if (appending || index >= len()) {
        if (index > len()) append_retain(index - len());
        append(item);
        appending = true;
      } else if (item.retain) {
        if (index + item.len > len()) append_retain(index + item.len - len());
        if (!T::attr_empty(item.attr) && item.len > 0) lay_attr(index, index + item.len, item.attr);
        index += item.len;
      } else {
        compose_replace(item.value, item.attr, item.del, index);
      }
    }
  }

  // Composes one later Replace {value, attr, del} at `index` and moves index past the value.
  void compose_replace(const Value& value, const Attr& attr, std::size_t del, std::size_t& index) {
    const std::size_t v = T::value_len(value);
    if (index > len()) append_retain(index - len());
    if (del == 0) {
      if (v > 0) insert_inside(index, Item::make_replace(value, attr, 0));
      index += v;
      return;
    }
    if (index == len()) {
      insert_inside(index, v == 0 ? Item::make_replace(T::empty_value(), Attr{}, del)
                                  : Item::make_replace(value, attr, del));
      index += v;
      return;
    }
    const std::size_t end = std::min(len(), index + del);
    const FindResult at_start = locate(index);
    const FindResult at_end = locate(end);
    if (at_start.cursor.leaf == at_end.cursor.leaf) {
      replace_within(at_start.cursor.leaf, at_start.cursor.offset, at_end.cursor.offset, value,
                     attr, del);
    } else {
      std::size_t left = del;
      const auto [from, to] = cut_range(index, end);
      std::optional<LeafHandle> leaf = from;
      while (leaf && leaf != to) {
        const std::optional<LeafHandle> next = tree_.next_leaf(*leaf);
        update(*leaf, [&](Item& item) {
          if (left == 0) return;
          if (item.retain) {
            check_invariant(item.len <= left, "*len <= *left_del_len");
            left -= item.len;
            item = Item::make_replace(T::empty_value(), Attr{}, item.len);
          } else {
            const std::size_t vl = T::value_len(item.value);
            if (vl > left) internal_fault("internal error: entered unreachable code");
            left -= vl;
            item = Item::make_replace(T::empty_value(), Attr{}, item.del);
          }
        });
        if (item_empty(*tree_.get(*leaf))) (void)tree_.remove_leaf(*leaf);
        leaf = next;
      }
      if (v > 0 || left > 0) {
        insert_inside(index, v == 0 ? Item::make_replace(T::empty_value(), Attr{}, left)
                                    : Item::make_replace(value, attr, left));
      }
    }
    index += v;
  }

 private:
  struct TreeTraits {
    using Elem = Item;
    using Agg = Len;
    static Len measure(const Item& item) { return {data_len(item), delta_len(item)}; }
    static void add(Len& into, const Len& next) {
      into.data += next.data;
      into.delta += next.delta;
    }
    static std::size_t len(const Item& item) { return delta_len(item); }
    static Item split(Item& item, std::size_t at) { return split_item(item, at); }
  };
  using Tree = AggTree<TreeTraits>;

  // Descends by data length: a position on a boundary belongs to the item that starts there, and
  // items without data are passed over; the length itself lands at the end of the last item.
  struct DataFinder {
    std::size_t p;
    bool skip(const Len& len) {
      if (len.data > p) return false;
      p -= len.data;
      return true;
    }
    LeafFind at_leaf(const Item&) const { return {p, true}; }
  };

  FindResult locate(std::size_t pos) const {
    const std::optional<FindResult> found = tree_.find(DataFinder{pos});
    if (!found) internal_fault("a position located in an empty delta");
    return *found;
  }

  template <class F>
  void update(LeafHandle leaf, F&& f) {
    (void)tree_.update_leaf(leaf, std::forward<F>(f));
  }

  static bool joinable(const Item& left, const Item& right) {
    if (left.retain != right.retain || !(left.attr == right.attr)) return false;
    return left.retain || T::can_join(left.value, right.value);
  }

  // left becomes left followed by right (joinable).
  static void join_items(Item& left, Item&& right) {
    if (left.retain) {
      left.len += right.len;
      return;
    }
    T::join(left.value, std::move(right.value));
    left.del += right.del;
  }

  // Keeps [0, at) of the item's delta length and returns the rest, 0 < at < delta length.
  static Item split_item(Item& item, std::size_t at) {
    if (item.retain) {
      Item back = Item::make_retain(item.len - at, item.attr);
      item.len = at;
      return back;
    }
    const std::size_t vl = T::value_len(item.value);
    if (at < vl) {
      Item back = Item::make_replace(T::split_value(item.value, at), item.attr, item.del);
      item.del = 0;
      return back;
    }
    Item back = Item::make_replace(T::empty_value(), Attr{}, vl + item.del - at);
    item.del = at - vl;
    return back;
  }

  // Inserts N at a position inside the rope, joining it into the located item where the rules
  // allow.
  void insert_inside(std::size_t pos, Item n) {
    if (empty()) {
      append(std::move(n));
      return;
    }
    const FindResult at = locate(pos);
    const LeafHandle leaf = at.cursor.leaf;
    const std::size_t k = at.cursor.offset;
    const Item& e = *tree_.get(leaf);
    if (e.retain && n.retain && e.attr == n.attr) {
      update(leaf, [&](Item& item) { item.len += n.len; });
      return;
    }
    if (!e.retain && !n.retain) {
      if (T::value_len(e.value) == 0 && T::value_len(n.value) == 0) {
        update(leaf, [&](Item& item) { item.del += n.del; });
        return;
      }
      if (e.attr == n.attr) {
        bool taken = false;
        update(leaf, [&](Item& item) {
          taken = T::try_insert(item.value, k, n.value);
          if (taken) item.del += n.del;
        });
        if (taken) return;
      }
    }
    if (k == 0 && joinable(n, e)) {
      update(leaf, [&](Item& item) {
        join_items(n, std::move(item));
        item = std::move(n);
      });
      return;
    }
    const std::size_t dl = delta_len(e);
    if (k == dl && joinable(e, n)) {
      update(leaf, [&](Item& item) { join_items(item, std::move(n)); });
      return;
    }
    if (k == 0) {
      (void)tree_.insert_before(leaf, std::move(n));
    } else if (k == dl) {
      (void)tree_.insert_after(leaf, std::move(n));
    } else {
      (void)tree_.split_leaf(Cursor{leaf, k});
      (void)tree_.insert_after(leaf, std::move(n));
    }
  }

  // Cuts the items at data positions a and b (a < b) so that [a, b) is made of whole items:
  // answers the first item of the range and the first one after it (nothing: the end). A cut of
  // a Replace at the end of its values leaves its deletion after the range.
  std::pair<std::optional<LeafHandle>, std::optional<LeafHandle>> cut_range(std::size_t a,
                                                                            std::size_t b) {
    const FindResult at_b = locate(b);
    const std::optional<LeafHandle> to = cut(at_b.cursor);
    const FindResult at_a = locate(a);
    return {cut(at_a.cursor), to};
  }

  // The item that starts at the cursor after cutting there (nothing at the end of the rope).
  std::optional<LeafHandle> cut(Cursor at) {
    const std::size_t dl = delta_len(*tree_.get(at.leaf));
    if (at.offset == 0) return at.leaf;
    if (at.offset >= dl) return tree_.next_leaf(at.leaf);
    return tree_.split_leaf(at)->right;
  }

  // Lays `attr` over the items of [a, b).
  void lay_attr(std::size_t a, std::size_t b, const Attr& attr) {
    const auto [from, to] = cut_range(a, b);
    std::optional<LeafHandle> leaf = from;
    while (leaf && leaf != to) {
      const std::optional<LeafHandle> next = tree_.next_leaf(*leaf);
      update(*leaf, [&](Item& item) { T::attr_compose(item.attr, attr); });
      if (item_empty(*tree_.get(*leaf))) (void)tree_.remove_leaf(*leaf);
      leaf = next;
    }
  }

  // A later Replace whose deletion range [s, e) (offsets) lies inside one item.
  void replace_within(LeafHandle leaf, std::size_t s, std::size_t e, const Value& value,
                      const Attr& attr, std::size_t del) {
    const std::size_t v = T::value_len(value);
    std::vector<Item> pieces;
    std::optional<std::size_t> n_at;
    Item item = *tree_.get(leaf);
    if (item.retain) {
      if (s > 0) pieces.push_back(Item::make_retain(s, item.attr));
      n_at = pieces.size();
      pieces.push_back(Item::make_replace(value, attr, del));
      if (e < item.len) pieces.push_back(Item::make_retain(item.len - e, item.attr));
    } else {
      const std::size_t vl = T::value_len(item.value);
      const std::size_t s2 = std::min(s, vl);
      const std::size_t e2 = std::min(e, vl);
      const std::size_t d2 = item.del + (del > e2 - s2 ? del - (e2 - s2) : 0);
      Value back = T::split_value(item.value, e2);
      Value middle = T::split_value(item.value, s2);
      (void)middle;  // inserted earlier and deleted now: the two cancel
      if (s2 > 0) pieces.push_back(Item::make_replace(std::move(item.value), item.attr, 0));
      if (v > 0) {
        n_at = pieces.size();
        pieces.push_back(Item::make_replace(value, attr, 0));
      }
      Item rest = Item::make_replace(std::move(back), e2 == vl ? Attr{} : item.attr, d2);
      if (delta_len(rest) > 0) pieces.push_back(std::move(rest));
    }
    if (n_at) {
      const std::size_t n = *n_at;
      if (n + 1 < pieces.size() && joinable(pieces[n], pieces[n + 1])) {
        join_items(pieces[n], std::move(pieces[n + 1]));
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(n + 1));
      }
      if (n > 0 && joinable(pieces[n - 1], pieces[n])) {
        join_items(pieces[n - 1], std::move(pieces[n]));
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(n));
      }
    } else if (pieces.size() == 2 && joinable(pieces[0], pieces[1])) {
      join_items(pieces[0], std::move(pieces[1]));
      pieces.pop_back();
    }
    std::erase_if(pieces, [](const Item& p) { return item_empty(p); });
    if (pieces.empty()) {
      (void)tree_.remove_leaf(leaf);
      return;
    }
    update(leaf, [&](Item& first) { first = std::move(pieces[0]); });
    LeafHandle after = leaf;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      after = *tree_.insert_after(after, std::move(pieces[i]));
    }
  }

  Tree tree_;
};

}  // namespace vimo
