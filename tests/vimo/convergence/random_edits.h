#pragma once
// Random local ops over a document state, one at a time against the state as it stands: map
// sets (plain values and new child maps and counters), counter increments, tree creates, moves
// and deletes, text inserts and deletes, list inserts and deletes, and movable-list inserts,
// deletes, moves and sets. Each op carries the event diff a commit would record for it.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vimo/containers/list_delta.h"
#include "vimo/containers/list_state.h"
#include "vimo/containers/movable_list_state.h"
#include "vimo/containers/richtext_container_state.h"
#include "vimo/containers/tree_state.h"
#include "vimo/state/doc_state.h"

namespace vimo::convergence {

using Rng = std::mt19937_64;

inline const ContainerID kMap = ContainerID::new_root("m", ContainerType::map());
inline const ContainerID kCounter = ContainerID::new_root("c", ContainerType::counter());
inline const ContainerID kTree = ContainerID::new_root("t", ContainerType::tree());
inline const ContainerID kText = ContainerID::new_root("x", ContainerType::text());
inline const ContainerID kList = ContainerID::new_root("l", ContainerType::list());
inline const ContainerID kMovable = ContainerID::new_root("v", ContainerType::movable_list());
inline const std::vector<ContainerID> kRoots = {kMap, kCounter, kTree, kText, kList, kMovable};

template <class T>
const T& pick(const std::vector<T>& items, Rng& rng) {
  return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
}
inline bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }
inline int between(Rng& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}
inline std::size_t below(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

struct LocalOp {
  ContainerID container;
  RawOpContent content;
  // What the commit records for it when the state records events (maps and counters are
  // derived from the op; trees record nothing).
  std::optional<EventDiff> event;
};
using MakeOp = std::function<std::optional<LocalOp>(Counter at)>;

// Which sequence kinds take edits (maps, counters and trees always do).
struct Kinds {
  bool text = false;
  bool list = false;
  bool movable = false;
};

// The view of one replica an op is made against.
struct Target {
  DocState& state;
  SharedArena& arena;
  PeerID peer;
  const VersionVector& vv;  // what the replica's op log holds (the open transaction aside)
};

class RandomEdits {
 public:
  RandomEdits(Rng& rng, Kinds kinds) : rng_(rng), kinds_(kinds) {}

  // An op whose first counter is `at`.
  LocalOp make(const Target& t, Counter at) {
    for (;;) {
      switch (between(rng_, 0, 9)) {
        case 0:
        case 1:
          return map_op(t, at);
        case 2:
          return counter_op(t);
        case 3:
        case 4:
          return tree_op(t, at);
        case 5:
        case 6:
          if (kinds_.text) return text_op(t);
          break;
        case 7:
          if (kinds_.list) return list_op(t, at);
          break;
        default:
          if (kinds_.movable) return movable_op(t, at);
          break;
      }
    }
  }

 private:
  template <class S>
  static S& state_of(const Target& t, const ContainerID& id) {
    return dynamic_cast<S&>(t.state.store().get_state_mut(t.arena.register_container(id)));
  }

  VimoValue plain_value() {
    switch (between(rng_, 0, 3)) {
      case 0:
        return VimoValue::from_i64(between(rng_, -5, 5));
      case 1:
        return VimoValue::string(std::string(1, static_cast<char>('p' + between(rng_, 0, 5))));
      case 2:
        return VimoValue::from_bool(chance(rng_, 0.5));
      default:
        return VimoValue::null();
    }
  }

  // A plain value, or now and then a new child map or counter named after the op's atom `at`.
  VimoValue value_or_child(const Target& t, Counter at) {
    if (!chance(rng_, 0.2)) return plain_value();
    const ContainerType type = chance(rng_, 0.5) ? ContainerType::map() : ContainerType::counter();
    const ContainerID child = ContainerID::normal(t.peer, at, type);
    children_.emplace_back(child, ID{t.peer, at});
    return VimoValue::container(child);
  }

  std::vector<ContainerID> known_children(const Target& t, ContainerType type) {
    std::vector<ContainerID> out;
    for (const auto& [id, created] : children_) {
      if (id.container_type() == type && t.vv.includes_id(created) &&
          !t.state.is_deleted(t.arena.register_container(id))) {
        out.push_back(id);
      }
    }
    return out;
  }

  std::vector<TreeID> live_nodes(const Target& t) {
    auto& tree = state_of<TreeState>(t, kTree);
    std::vector<TreeID> out;
    for (const TreeID& node : nodes_) {
      if (t.vv.includes_id(ID{node.peer, node.counter}) && tree.is_live(node)) {
        out.push_back(node);
      }
    }
    return out;
  }

  LocalOp map_op(const Target& t, Counter at) {
    std::vector<ContainerID> maps = known_children(t, ContainerType::map());
    for (const TreeID& node : live_nodes(t)) {
      maps.push_back(ContainerID::normal(node.peer, node.counter, ContainerType::map()));
    }
    const ContainerID target = maps.empty() || chance(rng_, 0.5) ? kMap : pick(maps, rng_);
    const std::string key(1, static_cast<char>('a' + between(rng_, 0, 3)));
    std::optional<VimoValue> value;
    if (!chance(rng_, 0.2)) value = value_or_child(t, at);
    return {target, RawOpContent{OpContent(MapSet{InternalString(key), std::move(value)})}, {}};
  }

  LocalOp counter_op(const Target& t) {
    std::vector<ContainerID> counters = known_children(t, ContainerType::counter());
    counters.push_back(kCounter);
    // Whole numbers, so that sums do not depend on the order of addition.
    const double delta = between(rng_, -3, 5);
    return {pick(counters, rng_), RawOpContent{OpContent(FutureOp(CounterIncrement{delta}))}, {}};
  }

  std::vector<std::uint8_t> position() {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(between(rng_, 1, 3)));
    for (auto& b : out) b = static_cast<std::uint8_t>(between(rng_, 1, 254));
    return out;
  }

  LocalOp tree_op(const Target& t, Counter at) {
    const std::vector<TreeID> live = live_nodes(t);
    const auto parent = [&]() -> std::optional<TreeID> {
      if (live.empty() || chance(rng_, 0.3)) return std::nullopt;
      return pick(live, rng_);
    };
    TreeOp op;
    const int kind = between(rng_, 0, 3);
    if (live.empty() || kind < 2) {
      op = TreeOp{TreeOp::Kind::create, TreeID{t.peer, at}, parent(), position()};
      nodes_.push_back(op.target);
    } else if (kind < 3) {
      op = TreeOp{TreeOp::Kind::move, pick(live, rng_), parent(), position()};
    } else {
      op = TreeOp{TreeOp::Kind::remove, pick(live, rng_), std::nullopt, {}};
    }
    return {kTree, RawOpContent{OpContent(std::make_shared<const TreeOp>(std::move(op)))}, {}};
  }

  LocalOp text_op(const Target& t) {
    RichtextState& text = state_of<RichtextContainerState>(t, kText).content().built();
    const std::size_t len = text.len(PosUnit::unicode);
    TextEventDiff event;
    if (len == 0 || chance(rng_, 0.6)) {
      static const std::vector<std::string> pieces = {"a", "b", "cd", "é", "日本", "xyz"};
      const std::string& piece = pick(pieces, rng_);
      const auto pos = static_cast<std::uint32_t>(below(rng_, len + 1));
      const StringSlice slice{std::string(piece)};
      const auto units = static_cast<std::uint32_t>(slice.len_unicode());
      event.delta.append_retain(pos);
      event.delta.append_insert(StringSlice(std::string(piece)));
      return {kText, RawOpContent{RawInsertText{piece, units, pos}}, EventDiff(std::move(event))};
    }
    // The first run of consecutive ids in a short range.
    const std::size_t pos = below(rng_, len);
    const std::size_t n =
        std::min<std::size_t>(len - pos, static_cast<std::size_t>(between(rng_, 1, 3)));
    const TextEntitySpan span = text.text_entity_ranges(pos, n, PosUnit::unicode).front();
    event.delta.append_retain(span.entity_start);
    event.delta.append_delete(span.len);
    const DeleteSpan del{static_cast<std::int64_t>(span.entity_start),
                         static_cast<std::int64_t>(span.len)};
    return {kText, RawOpContent{OpContent(list_op::Delete{DeleteSpanWithId{span.id, del}})},
            EventDiff(std::move(event))};
  }

  LocalOp list_op(const Target& t, Counter at) {
    const auto& list = state_of<ListState>(t, kList);
    const std::size_t len = list.len();
    ListEventDelta event;
    if (len == 0 || chance(rng_, 0.6)) {
      const std::size_t pos = below(rng_, len + 1);
      // A child container is inserted alone: a container value is named after its op.
      VimoList values{value_or_child(t, at)};
      const int more = values[0].as_container() ? 0 : between(rng_, 0, 2);
      for (int i = 0; i < more; ++i) values.push_back(plain_value());
      if (pos > 0) event.items.emplace_back(list_event::Retain{pos});
      list_event::Insert insert;
      for (const VimoValue& v : values) insert.values.push_back(to_event_value(t.arena, v));
      event.items.emplace_back(std::move(insert));
      return {kList, RawOpContent{RawInsertValues{std::move(values), pos}},
              EventDiff(std::move(event))};
    }
    // A run of elements with consecutive ids.
    const std::size_t pos = below(rng_, len);
    const IdFull first = list.get(pos).id;
    std::size_t n = 1;
    while (pos + n < len && n < 3 && list.get(pos + n).id.peer == first.peer &&
           list.get(pos + n).id.counter == first.counter + static_cast<Counter>(n)) {
      ++n;
    }
    if (pos > 0) event.items.emplace_back(list_event::Retain{pos});
    event.items.emplace_back(list_event::Delete{n});
    const DeleteSpan del{static_cast<std::int64_t>(pos), static_cast<std::int64_t>(n)};
    return {kList, RawOpContent{OpContent(list_op::Delete{DeleteSpanWithId{first.id(), del}})},
            EventDiff(std::move(event))};
  }

  LocalOp movable_op(const Target& t, Counter at) {
    const auto& list = state_of<MovableListState>(t, kMovable);
    // Op indexes of the visible items, in user order.
    std::vector<IdFull> items;
    std::vector<std::size_t> visible;
    list.for_each_item([&](const MovableListItem& item) {
      if (item.pointed_by) visible.push_back(items.size());
      items.push_back(item.id);
    });
    const std::size_t len = visible.size();
    ListEventDelta event;
    const auto retain = [&](std::size_t n) {
      if (n > 0) event.items.emplace_back(list_event::Retain{n});
    };
    const int kind = len == 0 ? 0 : between(rng_, 0, 4);
    if (kind <= 1) {
      const std::size_t u = below(rng_, len + 1);
      const std::size_t op_index = u == len ? items.size() : visible[u];
      VimoValue value = value_or_child(t, at);
      retain(u);
      event.items.emplace_back(list_event::Insert{{to_event_value(t.arena, value)}, false});
      return {kMovable, RawOpContent{RawInsertValues{{std::move(value)}, op_index}},
              EventDiff(std::move(event))};
    }
    const std::size_t u = below(rng_, len);
    const IdLp elem = list.element_at(u).idlp();
    if (kind == 2) {
      retain(u);
      event.items.emplace_back(list_event::Delete{1});
      const DeleteSpan del{static_cast<std::int64_t>(visible[u]), 1};
      return {
          kMovable,
          RawOpContent{OpContent(list_op::Delete{DeleteSpanWithId{items[visible[u]].id(), del}})},
          EventDiff(std::move(event))};
    }
    if (kind == 3 && len >= 2) {
      // Where the element lands among the others: before the v-th of them, or at the end.
      std::size_t v = below(rng_, len - 1);
      if (v >= u) ++v;
      const std::size_t from = visible[u];
      std::vector<std::size_t> others;
      for (std::size_t k = 0; k < len; ++k) {
        if (k != u) others.push_back(visible[k] > from ? visible[k] - 1 : visible[k]);
      }
      const std::size_t to = v == len - 1 ? items.size() - 1 : others[v];
      // As a delete at u and an insert at v in the list after it.
      retain(std::min(u, v));
      if (u < v) {
        event.items.emplace_back(list_event::Delete{1});
        retain(v - u);
        event.items.emplace_back(list_event::Insert{{to_event_value(t.arena, list.get(u))}, true});
      } else {
        event.items.emplace_back(list_event::Insert{{to_event_value(t.arena, list.get(u))}, true});
        retain(u - v);
        event.items.emplace_back(list_event::Delete{1});
      }
      return {kMovable,
              RawOpContent{OpContent(list_op::Move{static_cast<std::uint32_t>(from), elem,
                                                   static_cast<std::uint32_t>(to)})},
              EventDiff(std::move(event))};
    }
    VimoValue value = value_or_child(t, at);
    retain(u);
    event.items.emplace_back(list_event::Insert{{to_event_value(t.arena, value)}, false});
    event.items.emplace_back(list_event::Delete{1});
    return {kMovable, RawOpContent{OpContent(list_op::Set{elem, std::move(value)})},
            EventDiff(std::move(event))};
  }

  Rng& rng_;
  Kinds kinds_;
  // Child containers and tree nodes any replica created, with the op that created them: a
  // replica knows one once its version includes that op.
  std::vector<std::pair<ContainerID, ID>> children_;
  std::vector<TreeID> nodes_;
};

}  // namespace vimo::convergence
