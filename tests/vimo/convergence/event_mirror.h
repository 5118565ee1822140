/*
 * Replays document events into plain maps, lists, strings and doubles, so that a wrong or missing
 * diff shows up as a difference in text. `apply` drops the copies of newly inserted children, then
 * patches the container's own copy, and `check` later reads the copies back and compares them with
 * the state. Both work on the same table keyed by container index, which lasts across calls along
 * with the end version of the last event. Events must therefore be passed in order and without
 * gaps. Problems are reported as test failures, not as return values.
 */
#pragma once
// A consumer of document events that keeps its own copy of every container's value by applying
// each event's diffs, as an application mirroring a document would: containers in event order
// (parents first), a child container inserted by its parent's diff starting over empty before
// its own (whole-content) diff arrives. Trees are not mirrored (their node maps are). `check`
// compares the copy of every reachable container with the document state.

#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vimo/core/string_slice.h"
#include "vimo/state/doc_state.h"

namespace vimo::convergence {

// A value as text, map keys sorted: equal texts mean equal values, and a failure shows both.
inline std::string show(const VimoValue& v) {
  // The accessor is tested for presence before its value is read, so a stored false prints "false"
  // and doesn't fall through to "null".
  if (v.as_bool()) return *v.as_bool() ? "true" : "false";
  if (v.as_double()) {
    char buf[64];
    // to_chars without a precision writes the shortest text that reads back as the same double, so
    // different numbers don't print alike. It adds no terminator, hence the string is built up to
    // `end`.
    const auto end = std::to_chars(buf, buf + sizeof buf, *v.as_double()).ptr;
    return std::string(buf, end);
  }
  // The suffix keeps integer 1 ("1i") apart from double 1 ("1").
  if (v.as_i64()) return std::to_string(*v.as_i64()) + "i";
  if (v.as_string()) return "\"" + *v.as_string() + "\"";
  if (v.as_binary()) return "<" + std::to_string(v.as_binary()->size()) + " bytes>";
  if (v.as_container()) return "#" + v.as_container()->to_string();
  if (const VimoList* list = v.as_list()) {
    std::string out = "[";
    for (const VimoValue& item : *list) out += show(item) + ",";
    return out + "]";
  }
  if (const VimoMap* map = v.as_map()) {
    // Sorting makes the text independent of the map's own iteration order: b = 1 and a = true give
    // {a:true,b:1i,}.
    std::map<std::string, std::string> sorted;
    for (const auto& [key, item] : *map) sorted.emplace(key, show(item));
    std::string out = "{";
    for (const auto& [key, item] : sorted) out += key + ":" + item + ",";
    return out + "}";
  }
  return "null";
}

class EventMirror {
 public:
  void apply(const std::vector<DocumentEvent>& events, SharedArena& arena) {
    for (const DocumentEvent& event : events) {
      // The first event has no predecessor to compare with. From then on the check also spans
      // separate calls.
      if (last_to_) {
        EXPECT_EQ(event.from, *last_to_) << "events chain from the previous one's end";
      }
      last_to_ = event.to;
      std::size_t last_len = 0;
      for (const ContainerEvent& c : event.containers) {
        SCOPED_TRACE(describe(event.trigger, c));
        // Path lengths may repeat, as for siblings, but must not shrink within one event. The
        // count restarts with each event.
        EXPECT_GE(c.path.size(), last_len) << "parents come first";
        last_len = c.path.size();
        EXPECT_EQ(c.path.back().id, c.id);
        // Must run before the children's own diffs, which come later in the event. If a text child
        // holding "ab" were inserted again and its old copy kept, its whole-content diff would
        // give "abab".
        for (const ContainerIdx child : inserted_children(event, c.diff, arena)) {
          values_.erase(child);
        }
        apply_one(c);
      }
    }
  }

  // Every mirrored container that is reachable, and every root, shows the state's value.
  void check(DocState& state, const std::vector<ContainerIdx>& roots) {
    // Starting from the roots also covers those that never had an event, which must then equal an
    // empty value.
    std::unordered_set<ContainerIdx> seen(roots.begin(), roots.end());
    for (const auto& [idx, value] : values_) seen.insert(idx);
    for (const ContainerIdx idx : seen) {
      // Copies of containers that were since deleted stay in the table, so those without a path in
      // the document are passed over here.
      if (idx.get_type() == ContainerType::tree() || !state.get_path(idx)) continue;
      EXPECT_EQ(show(value_of(idx)), show(state.container_value(idx)))
          << "mirror of " << idx.debug_string();
    }
  }

 private:
  static std::string describe(TriggerKind trigger, const ContainerEvent& c) {
    std::string out = "event of trigger " + std::to_string(static_cast<int>(trigger)) + " on " +
                      c.idx.debug_string();
    if (const auto* list = std::get_if<ListEventDelta>(&c.diff)) {
      out += ":";
      for (const ListEventItem& item : list->items) {
        if (const auto* r = std::get_if<list_event::Retain>(&item)) {
          out += " retain " + std::to_string(r->n);
        } else if (const auto* d = std::get_if<list_event::Delete>(&item)) {
          out += " delete " + std::to_string(d->n);
        } else {
          const auto& insert = std::get<list_event::Insert>(item);
          out += insert.from_move ? " move-insert [" : " insert [";
          for (const EventValue& v : insert.values) out += show(v.value) + ",";
          out += "]";
        }
      }
    }
    return out;
  }

  // A child container that an event inserts starts over: its own diff brings its whole content.
  // A local commit's move is the exception: it reports only where the element went.
  static std::vector<ContainerIdx> inserted_children(const DocumentEvent& event,
                                                     const EventDiff& diff, SharedArena& arena) {
    const auto* list = std::get_if<ListEventDelta>(&diff);
    // Every case but a local list diff takes all children of the diff.
    if (event.trigger != TriggerKind::local || !list) return event_diff_children(diff, arena);
    std::vector<ContainerIdx> out;
    for (const ListEventItem& item : list->items) {
      const auto* insert = std::get_if<list_event::Insert>(&item);
      // A moved child gets no whole-content diff, so dropping its copy would leave the mirror
      // empty while the state still has the content.
      if (!insert || insert->from_move) continue;
      for (const EventValue& v : insert->values) {
        if (v.container) out.push_back(*v.container);
      }
    }
    return out;
  }

  using Map = std::map<std::string, VimoValue>;
  using Value = std::variant<Map, VimoList, std::string, double>;

  void apply_one(const ContainerEvent& c) {
    if (const auto* map = std::get_if<MapEventDelta>(&c.diff)) {
      auto& into = std::get<Map>(slot(c.idx, Map{}));
      for (const auto& [key, entry] : map->updated) {
        // An updated key without a value means the key was deleted.
        if (entry.value) {
          into.insert_or_assign(key, entry.value->value);
        } else {
          into.erase(key);
        }
      }
    } else if (const auto* counter = std::get_if<CounterEventDiff>(&c.diff)) {
      // The diff is an amount to add, not the new total, so a fresh copy must start at zero.
      std::get<double>(slot(c.idx, 0.0)) += counter->value;
    } else if (const auto* list = std::get_if<ListEventDelta>(&c.diff)) {
      auto& into = std::get<VimoList>(slot(c.idx, VimoList{}));
      // Position in the list as changed so far. Retains and inserts advance it, deletes don't: on
      // [a, b, c], retain 1, delete 1, insert x gives [a, x, c] with `at` at 2.
      std::size_t at = 0;
      for (const ListEventItem& item : list->items) {
        if (const auto* r = std::get_if<list_event::Retain>(&item)) {
          at += r->n;
        } else if (const auto* d = std::get_if<list_event::Delete>(&item)) {
          // Stops before erasing past the end. ASSERT macros return from the function, which is
          // why it returns void, and the rest of this diff is then left unapplied.
          ASSERT_LE(at + d->n, into.size());
          into.erase(into.begin() + static_cast<std::ptrdiff_t>(at),
                     into.begin() + static_cast<std::ptrdiff_t>(at + d->n));
        } else {
          for (const EventValue& v : std::get<list_event::Insert>(item).values) {
            ASSERT_LE(at, into.size());
            into.insert(into.begin() + static_cast<std::ptrdiff_t>(at++), v.value);
          }
        }
      }
    } else if (const auto* text = std::get_if<TextEventDiff>(&c.diff)) {
      auto& into = std::get<std::string>(slot(c.idx, std::string()));
      std::size_t at = 0;  // in code points
      for (const auto& item : text->delta.items()) {
        if (item.retain) {
          at += item.len;
          continue;
        }
        const std::string_view inserted = item.value.as_str();
        // Positions count code points but the string is edited in bytes, so each one is converted
        // against the current text and again after the insert.
        const std::size_t byte = unicode_byte_offset(into, at);
        into.insert(byte, inserted);
        at += item.value.len_unicode();
        const std::size_t from = unicode_byte_offset(into, at);
        // The deletion takes the code points right after the inserted text. On "héy", retain 1
        // then insert "a" and delete 1 gives "haéy" first, then erases bytes 2 to 4, leaving
        // "hay".
        const std::size_t to = unicode_byte_offset(into, at + item.del);
        into.erase(from, to - from);
      }
    }
  }

  Value& slot(ContainerIdx idx, Value empty) {
    // An existing copy is kept and `empty` is ignored; it only sets the kind of a new one. A diff
    // of another kind for the same container would make the caller's std::get throw.
    return values_.try_emplace(idx, empty).first->second;
  }

  VimoValue value_of(ContainerIdx idx) const {
    const auto it = values_.find(idx);
    const ContainerType type = idx.get_type();
    // A container without a copy counts as empty of its type. Whatever is not a map, counter or
    // text falls to the empty list.
    if (it == values_.end()) {
      if (type == ContainerType::map()) return VimoValue::map({});
      if (type == ContainerType::counter()) return VimoValue::from_double(0);
      if (type == ContainerType::text()) return VimoValue::string(std::string());
      return VimoValue::list({});
    }
    if (const auto* map = std::get_if<Map>(&it->second)) {
      return VimoValue::map(VimoMap(map->begin(), map->end()));
    }
    if (const auto* list = std::get_if<VimoList>(&it->second)) return VimoValue::list(*list);
    if (const auto* text = std::get_if<std::string>(&it->second)) return VimoValue::string(*text);
    return VimoValue::from_double(std::get<double>(it->second));
  }

  std::unordered_map<ContainerIdx, Value> values_;
  // Unset until the first event arrives.
  std::optional<Frontiers> last_to_;
};

}  // namespace vimo::convergence
