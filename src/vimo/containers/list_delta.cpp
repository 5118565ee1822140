/*
 * Builds list event deltas from small pieces and merges two successive deltas into one. The push
 * functions extend the last item where they can, so callers may append one element at a time and
 * still get joined runs. compose walks both inputs in step through two Walkers and sends its
 * output through the same push functions, then chops the end. The remaining helpers turn operation
 * contents and values into the forms that list states and events use.
 */
#include "vimo/containers/list_delta.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "vimo/core/fault.h"

namespace vimo {

void push_retain(ListEventDelta& delta, std::size_t n) {
  // Zero-length pieces are dropped, so callers can pass computed lengths without testing them
  // first.
  if (n == 0) return;
  if (!delta.items.empty()) {
    if (auto* last = std::get_if<list_event::Retain>(&delta.items.back())) {
      last->n += n;
      return;
    }
  }
  delta.items.emplace_back(list_event::Retain{n});
}

void push_delete(ListEventDelta& delta, std::size_t n) {
  if (n == 0) return;
  if (!delta.items.empty()) {
    if (auto* last = std::get_if<list_event::Delete>(&delta.items.back())) {
      last->n += n;
      return;
    }
  }
  delta.items.emplace_back(list_event::Delete{n});
}

void push_insert(ListEventDelta& delta, EventValue value, bool from_move) {
  if (!delta.items.empty()) {
    if (auto* last = std::get_if<list_event::Insert>(&delta.items.back())) {
      // Moved and freshly inserted values never share an item, because from_move applies to the
      // whole item. With the limit of 8, nine pushes of the same sort give items of 8 and 1.
      if (last->from_move == from_move && last->values.size() < kMaxInsertValues) {
        last->values.push_back(std::move(value));
        return;
      }
    }
  }
  list_event::Insert insert;
  insert.values.push_back(std::move(value));
  insert.from_move = from_move;
  delta.items.emplace_back(std::move(insert));
}

void push_inserts(ListEventDelta& delta, std::vector<EventValue> values, bool from_move) {
  for (auto& value : values) push_insert(delta, std::move(value), from_move);
}

// Removing one item is enough for deltas built with push_retain, which never leaves two retains
// side by side.
void chop(ListEventDelta& delta) {
  if (!delta.items.empty() && std::holds_alternative<list_event::Retain>(delta.items.back())) {
    delta.items.pop_back();
  }
}

namespace {

// Walks a delta's items, handing out parts of them.
class Walker {
 public:
  // Holds a reference to the delta's items, so the delta must outlive the walker.
  explicit Walker(const ListEventDelta& delta) : items_(delta.items) {}
  bool done() const { return at_ >= items_.size(); }
  const ListEventItem& peek() const { return items_[at_]; }
  std::size_t remaining() const {
    // A finished delta acts as an endless retain: in compose, min() then picks the other side's
    // length.
    if (done()) return std::numeric_limits<std::size_t>::max();
    return total() - offset_;
  }
  // `n` must not exceed remaining(): reaching the end moves to the next item at offset 0, and any
  // excess is lost.
  void advance(std::size_t n) {
    if (done()) return;
    offset_ += n;
    if (offset_ >= total()) {
      ++at_;
      offset_ = 0;
    }
  }
  std::size_t offset() const { return offset_; }

 private:
  std::size_t total() const {
    return std::visit(
        [](const auto& item) -> std::size_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(item)>, list_event::Insert>) {
            return item.values.size();
          } else {
            return item.n;
          }
        },
        items_[at_]);
  }

  const std::vector<ListEventItem>& items_;
  std::size_t at_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace

ListEventDelta compose(const ListEventDelta& first, const ListEventDelta& second) {
  ListEventDelta out;
  Walker a(first);
  Walker b(second);
  while (!b.done()) {
    const ListEventItem& bi = b.peek();
    // Inserts of the second delta consume nothing from the first, so they are emitted at once.
    if (const auto* ins = std::get_if<list_event::Insert>(&bi)) {
      for (std::size_t i = b.offset(); i < ins->values.size(); ++i) {
        push_insert(out, ins->values[i], ins->from_move);
      }
      b.advance(b.remaining());
      continue;
    }
    if (!a.done()) {
      // Elements the first delta deleted are not in the list the second one counts, so the delete
      // passes through without advancing b.
      if (const auto* del = std::get_if<list_event::Delete>(&a.peek())) {
        push_delete(out, del->n - a.offset());
        a.advance(a.remaining());
        continue;
      }
    }
    const std::size_t len = std::min(a.remaining(), b.remaining());
    const bool b_retain = std::holds_alternative<list_event::Retain>(bi);
    const auto* a_ins = a.done() ? nullptr : std::get_if<list_event::Insert>(&a.peek());
    if (b_retain) {
      // Elements inserted by the first delta and kept by the second stay inserts, with their own
      // from_move.
      if (a_ins) {
        for (std::size_t i = 0; i < len; ++i) {
          push_insert(out, a_ins->values[a.offset() + i], a_ins->from_move);
        }
      } else {
        push_retain(out, len);
      }
    } else if (!a_ins) {
      // Deleting something the first delta inserted emits nothing, as the two cancel out. First
      // inserting x, y, z and then retaining 1 and deleting 1 leaves an insert of x, z.
      push_delete(out, len);
    }
    a.advance(len);
    b.advance(len);
  }
  // What the second delta did not reach is copied over from the current offset, since the current
  // item may be partly used.
  while (!a.done()) {
    const ListEventItem& ai = a.peek();
    if (const auto* ins = std::get_if<list_event::Insert>(&ai)) {
      for (std::size_t i = a.offset(); i < ins->values.size(); ++i) {
        push_insert(out, ins->values[i], ins->from_move);
      }
    } else if (const auto* del = std::get_if<list_event::Delete>(&ai)) {
      push_delete(out, del->n - a.offset());
    } else {
      push_retain(out, std::get<list_event::Retain>(ai).n - a.offset());
    }
    a.advance(a.remaining());
  }
  chop(out);
  return out;
}

std::vector<VimoValue> local_insert_values(const list_op::Insert& insert, SharedArena& arena) {
  if (insert.slice.is_placeholder()) internal_fault("internal error: entered unreachable code");
  if (insert.slice.len() == 0) return {};
  return arena.get_values(insert.slice.start, insert.slice.end);
}

std::pair<std::size_t, std::size_t> delete_span_range(const DeleteSpan& span) {
  const std::int64_t n = span.signed_len;
  if (n == 0) return {0, 0};
  // With pos 5, a length of 3 gives [5, 8), and a length of -3 gives [3, 6), which includes pos
  // itself.
  const std::int64_t start = n > 0 ? span.pos : span.pos + n + 1;
  const std::int64_t end = n > 0 ? span.pos + n : span.pos + 1;
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

EventValue to_event_value(SharedArena& arena, VimoValue value) {
  EventValue out{std::move(value), std::nullopt};
  // Reads the id from out.value, because `value` has already been moved from.
  if (const ContainerID* id = out.value.as_container())
    out.container = arena.register_container(*id);
  return out;
}

}  // namespace vimo
