/*
 * Implements the run arithmetic behind operations: how many atoms a run holds, how a sub-range is
 * cut out, whether a second run continues a first, and how the two become one. Work passes from
 * the outside in: Op deals with the counter and container, then hands the payload to its content,
 * and deletions end in the span types. push_op shows the required order, a successful can_merge
 * and then merge, because the merges recheck only part of what the tests establish. The tests
 * mostly compare widened or saturated sums, while joins and slices use checked arithmetic.
 */
#include "vimo/core/op.h"

#include <algorithm>
#include <cstdlib>

#include "vimo/core/counter_math.h"
#include "vimo/core/fault.h"
#include "vimo/core/utf8.h"

namespace vimo {

namespace {

// Sums of positions and lengths compared exactly, whatever their size.
using Wide = __int128;

[[noreturn]] void unreachable() { internal_fault("internal error: entered unreachable code"); }

void check_single_atom(std::size_t from, std::size_t to) {
  check_invariant(from == 0 && to == 1, "from == 0 && to == 1");
}

// Negates in unsigned arithmetic because the most negative 64-bit value has no signed counterpart;
// here it yields 2^63.
std::uint64_t abs_len(std::int64_t len) {
  return len < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(len)
                 : static_cast<std::uint64_t>(len);
}

enum class SpanDir : std::uint8_t { single, forward, backward };

SpanDir span_direction(const DeleteSpan& span) {
  // Must come first: both 1 and -1 fail the `> 1` test below and would be taken for backward.
  if (span.is_single()) return SpanDir::single;
  return span.signed_len > 1 ? SpanDir::forward : SpanDir::backward;
}

std::int64_t to_i64(std::size_t n) { return checked_cast<std::int64_t>(n, "delete length"); }

}  // namespace

// Keeps the marker as start and encodes the count in end, so a len of 5 gives [0x7FFFFFFF,
// 0x80000004).
SliceRange SliceRange::placeholder(std::uint32_t len) {
  return {kPlaceholderStart,
          checked_add<std::uint32_t>(kPlaceholderStart, len, "placeholder range")};
}

// ---- DeleteSpan ----

std::size_t DeleteSpan::atom_len() const {
  return checked_cast<std::size_t>(abs_len(signed_len), "delete length");
}

// A forward run stays at pos because the following elements move up into it. A backward run steps
// down: pos 9 with length -3 deletes 9, 8 and 7, so the next is 6.
std::int64_t DeleteSpan::next_pos() const {
  return signed_len < 0 ? checked_add<std::int64_t>(pos, signed_len, "delete position") : pos;
}

bool DeleteSpan::can_merge(const DeleteSpan& a, const DeleteSpan& b) {
  const Wide p = a.pos, q = b.pos;
  switch (span_direction(a)) {
    case SpanDir::single:
      switch (span_direction(b)) {
        case SpanDir::single:
          // Two singles may join either way: the same position starts a forward run, the position
          // just below starts a backward one.
          return q == p || q == p - 1;
        case SpanDir::forward:
          return q == p;
        case SpanDir::backward:
          return q + 1 == p;
      }
      break;
    case SpanDir::forward:
    case SpanDir::backward: {
      // The same value as next_pos(), but computed wide so that an extreme position cannot
      // overflow in a mere test.
      const bool joins = q == p + std::min<Wide>(a.signed_len, 0);
      if (span_direction(b) == SpanDir::single) return joins;
      return joins && span_direction(a) == span_direction(b);
    }
  }
  return false;
}

// pos is left alone in every branch, since the joined run still begins with this span's first
// deletion; only the signed length changes.
void DeleteSpan::merge(const DeleteSpan& next) {
  const std::int64_t a = signed_len, b = next.signed_len;
  const Wide p = pos, q = next.pos;
  if (!is_single() && !next.is_single()) {
    check_invariant(next_pos() == next.pos && (a > 0) == (b > 0),
                    "self.next_pos() == other.pos && self.direction() == other.direction()");
    signed_len = checked_add<std::int64_t>(a, b, "delete length");
  } else if (!is_single()) {
    check_invariant(next_pos() == next.pos, "self.next_pos() == other.pos");
    // The single takes the run's direction and its own sign is ignored: -3 followed by a single
    // becomes -4, even if that single was stored as 1.
    signed_len = checked_add<std::int64_t>(a, a <= 0 ? -1 : 1, "delete length");
  } else if (!next.is_single()) {
    // This single must lie where the run's previous deletion would have been. A single at 5
    // followed by {4, -2} becomes {5, -3}, which deletes 5, 4 and 3.
    check_invariant(p == (b <= 0 ? q + 1 : q), "self.pos == other.prev_pos()");
    signed_len = checked_add<std::int64_t>(b, b <= 0 ? -1 : 1, "delete length");
  } else if (p == q) {
    signed_len = 2;
  } else if (p == q + 1) {
    signed_len = -2;
  } else {
    unreachable();
  }
}

DeleteSpan DeleteSpan::slice(std::size_t from, std::size_t to) const {
  check_invariant(from <= to && to <= atom_len(), "from <= to && to <= self.atom_len()");
  const std::int64_t len = to_i64(to - from);
  // All atoms of a forward run delete at the same position, so dropping leading ones does not move
  // it.
  if (signed_len > 0) return {pos, len};
  // Each skipped atom of a backward run lowers the start by one: {9, -4} sliced to [1, 3) is {8,
  // -2}, deleting 8 and 7.
  return {checked_sub<std::int64_t>(pos, to_i64(from), "delete position"), -len};
}

// ---- DeleteSpanWithId ----

bool DeleteSpanWithId::can_merge(const DeleteSpanWithId& a, const DeleteSpanWithId& b) {
  if (a.id_start.peer != b.id_start.peer) return false;
  const Wide p = a.span.pos, q = b.span.pos;
  const Counter ca = a.id_start.counter, cb = b.id_start.counter;
  const std::int64_t la = a.span.signed_len, lb = b.span.signed_len;
  // Capped because a magnitude of 2^63 would not fit the signed type.
  const auto abs_b = static_cast<std::int64_t>(std::min<std::uint64_t>(abs_len(lb), INT64_MAX));
  switch (span_direction(a.span)) {
    case SpanDir::single:
      switch (span_direction(b.span)) {
        case SpanDir::single:
          // Positions and ids must agree on the direction: forward, b removes the next id at the
          // same position; backward, it removes the preceding id one position lower.
          return (p == q && saturating_add_i32(ca, 1) == cb) ||
                 (p == q + 1 && saturating_add_i32(cb, 1) == ca);
        case SpanDir::forward:
          return p == q && saturating_add_i32(ca, 1) == cb;
        case SpanDir::backward:
          // id_start names the lowest id of a backward run, so b's ids must end just before a's.
          // If a deletes counter 20 and b has length -3, b must start at 17.
          return p == q + 1 && saturating_add_i32(cb, abs_b) == ca;
      }
      break;
    case SpanDir::forward:
      switch (span_direction(b.span)) {
        case SpanDir::single:
        case SpanDir::forward:
          return p == q && saturating_add_i32(ca, la) == cb;
        case SpanDir::backward:
          return false;
      }
      break;
    case SpanDir::backward:
      switch (span_direction(b.span)) {
        case SpanDir::single:
          return p + la == q && saturating_add_i32(cb, 1) == ca;
        case SpanDir::backward:
          return p + la == q && saturating_add_i32(cb, abs_b) == ca;
        case SpanDir::forward:
          return false;
      }
      break;
  }
  return false;
}

void DeleteSpanWithId::merge(const DeleteSpanWithId& next) {
  // A forward join keeps this span's id and a backward one takes next's, which is the lower. Peers
  // and counters are not compared here, so can_merge must already have held.
  id_start.counter = std::min(id_start.counter, next.id_start.counter);
  span.merge(next.span);
}

DeleteSpanWithId DeleteSpanWithId::slice(std::size_t from, std::size_t to) const {
  DeleteSpanWithId out{id_start, span.slice(from, to)};
  // A backward run meets its highest id first, so the atoms cut from its end are the ones that
  // shift id_start. With counter 10 and length -5, [1, 3) skips 5 - 3 = 2 and starts at 12. The
  // span slice above has already checked the bounds, so the subtraction cannot wrap.
  const std::size_t skip = span.signed_len > 0 ? from : span.atom_len() - to;
  out.id_start.counter = saturating_add_i32(
      id_start.counter, static_cast<std::int64_t>(std::min<std::size_t>(skip, INT64_MAX)));
  return out;
}

// ---- ListOpContent ----

std::size_t ListOpContent::atom_len() const {
  return std::visit(
      [](const auto& op) -> std::size_t {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, list_op::Insert>) {
          return op.slice.len();
        } else if constexpr (std::is_same_v<T, list_op::InsertText>) {
          return op.unicode_len;
        } else if constexpr (std::is_same_v<T, list_op::Delete>) {
          return op.span.atom_len();
        } else {
          return 1;
        }
      },
      v);
}

// Expects from <= to within the run; Op::slice checks this before the call reaches here.
ListOpContent ListOpContent::slice(std::size_t from, std::size_t to) const {
  return std::visit(
      [&](const auto& op) -> ListOpContent {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, list_op::Insert>) {
          const auto f = checked_cast<std::uint32_t>(from, "list slice");
          const auto t = checked_cast<std::uint32_t>(to, "list slice");
          list_op::Insert out = op;
          out.pos = checked_add<std::size_t>(op.pos, from, "list position");
          // A placeholder's start must stay on the marker, or the result would look like a real
          // range, so only its count is cut.
          if (op.slice.is_placeholder()) {
            out.slice = SliceRange::placeholder(t - f);
          } else {
            out.slice = {checked_add<std::uint32_t>(op.slice.start, f, "list slice"),
                         checked_add<std::uint32_t>(op.slice.start, t, "list slice")};
          }
          return {out};
        } else if constexpr (std::is_same_v<T, list_op::InsertText>) {
          const std::string_view text = op.slice.as_str();
          std::size_t start = from, end = to;
          // Equal byte and character counts mean one byte per character, so the indices already
          // are byte offsets. Otherwise they are translated: in "aéb", characters [1, 2) are bytes
          // [1, 3).
          if (text.size() != op.unicode_len) {
            const auto at = [&](std::size_t k) {
              const auto offset = utf8::unicode_to_byte(text, k);
              if (!offset) internal_fault("unicode index should be valid");
              return *offset;
            };
            // The two ends of the text are known without scanning for them.
            start = from == 0 ? 0 : at(from);
            end = to == op.unicode_len ? text.size() : at(to);
          }
          list_op::InsertText out = op;
          out.slice =
              op.slice.slice(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
          const auto f = checked_cast<std::uint32_t>(from, "text slice");
          out.unicode_start = checked_add<std::uint32_t>(op.unicode_start, f, "unicode start");
          out.unicode_len = static_cast<std::uint32_t>(to - from);
          out.pos = checked_add<std::uint32_t>(op.pos, f, "text position");
          return {out};
        } else if constexpr (std::is_same_v<T, list_op::Delete>) {
          return {list_op::Delete{op.span.slice(from, to)}};
        } else {
          check_single_atom(from, to);
          return {op};
        }
      },
      v);
}

bool ListOpContent::can_merge(const ListOpContent& a, const ListOpContent& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* x = std::get_if<list_op::Insert>(&a.v)) {
    const auto& y = std::get<list_op::Insert>(b.v);
    // Placeholder ranges all start at the marker and so never meet end to end; two of them join on
    // position alone.
    const bool ranges_join =
        x->slice.end == y.slice.start || (x->slice.is_placeholder() && y.slice.is_placeholder());
    return Wide(x->pos) + x->slice.len() == Wide(y.pos) && ranges_join;
  }
  if (const auto* x = std::get_if<list_op::InsertText>(&a.v)) {
    const auto& y = std::get<list_op::InsertText>(b.v);
    // The bytes, the character index and the text position must all continue, because the merged
    // op keeps only a's starting values. The 64-bit sums cannot wrap.
    return x->slice.can_join(y.slice) &&
           std::uint64_t{x->unicode_start} + x->unicode_len == y.unicode_start &&
           std::uint64_t{x->pos} + x->unicode_len == y.pos;
  }
  if (const auto* x = std::get_if<list_op::Delete>(&a.v)) {
    return DeleteSpanWithId::can_merge(x->span, std::get<list_op::Delete>(b.v).span);
  }
  // Moves, sets and style marks stay separate ops even when adjacent.
  return false;
}

void ListOpContent::merge(ListOpContent& a, const ListOpContent& b) {
  if (a.v.index() != b.v.index()) unreachable();
  if (auto* x = std::get_if<list_op::Insert>(&a.v)) {
    const auto& y = std::get<list_op::Insert>(b.v);
    if (x->slice.is_placeholder()) {
      // y's range restarts at the marker, so its count is added: lengths 3 and 2 give 5. Copying
      // y's end would lose a's atoms.
      x->slice.end = checked_add<std::uint32_t>(x->slice.end, y.slice.len(), "list slice");
    } else {
      x->slice.end = y.slice.end;
    }
  } else if (auto* x = std::get_if<list_op::InsertText>(&a.v)) {
    const auto& y = std::get<list_op::InsertText>(b.v);
    x->slice.join(y.slice);
    x->unicode_len = checked_add<std::uint32_t>(x->unicode_len, y.unicode_len, "unicode length");
  } else if (auto* x = std::get_if<list_op::Delete>(&a.v)) {
    x->span.merge(std::get<list_op::Delete>(b.v).span);
  } else {
    unreachable();
  }
}

// ---- OpContent ----

OpContent OpContent::slice(std::size_t from, std::size_t to) const {
  if (const auto* list = as_list()) return OpContent(list->slice(from, to));
  check_single_atom(from, to);
  return *this;
}

// Tree ops are compared by value, since comparing the variants directly would compare pointers and
// tell equal but separately built ops apart.
bool operator==(const OpContent& a, const OpContent& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* tree = std::get_if<std::shared_ptr<const TreeOp>>(&a.v)) {
    const auto& other = std::get<std::shared_ptr<const TreeOp>>(b.v);
    // Covers a shared op and two null pointers; a single null is unequal below.
    if (*tree == other) return true;
    return *tree != nullptr && other != nullptr && **tree == *other;
  }
  return a.v == b.v;
}

// ---- Op ----

void Op::ctr_end_overflow() { internal_fault("op counter overflow"); }

Op Op::slice(std::size_t from, std::size_t to) const {
  // Stricter than the span slices, which accept an empty range.
  if (to <= from) {
    internal_fault(std::to_string(to) + " should be greater than " + std::to_string(from));
  }
  check_invariant(to <= atom_len(), "to <= self.atom_len()");
  // The slice owns the counters of its own atoms: an op at counter 10 sliced to [2, 5) starts at
  // 12.
  return Op{content.slice(from, to), checked_add<Counter>(counter, from, "op counter"), container};
}

bool Op::can_merge(const Op& a, const Op& b) {
  if (a.container != b.container) return false;
  // Added wide rather than through ctr_end(), which faults when the end does not fit a counter.
  if (Wide(a.counter) + a.atom_len() != Wide(b.counter)) return false;
  const auto* x = a.content.as_list();
  const auto* y = b.content.as_list();
  return x != nullptr && y != nullptr && ListOpContent::can_merge(*x, *y);
}

// Only the last op is compared, so ops must arrive in counter order for runs to join.
bool push_op(std::vector<Op>& ops, Op op) {
  if (!ops.empty() && Op::can_merge(ops.back(), op)) {
    // The stored op keeps its counter and container, and its longer content extends the run. The
    // dereference relies on can_merge having found list contents on both sides.
    ListOpContent::merge(std::get<ListOpContent>(ops.back().content.v), *op.content.as_list());
    return true;
  }
  ops.push_back(std::move(op));
  return false;
}

std::size_t estimate_op_size(const Op& op) {
  if (const auto* list = op.content.as_list()) {
    return std::visit(
        [&](const auto& k) -> std::size_t {
          using T = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<T, list_op::Insert>) {
            switch (op.container.get_type().kind()) {
              case ContainerKind::list:
              case ContainerKind::movable_list:
                // Charges a flat four bytes per value without looking at the values themselves.
                return std::size_t{4} * k.slice.len();
              case ContainerKind::text:
                return k.slice.len();
              default:
                unreachable();
            }
          } else if constexpr (std::is_same_v<T, list_op::InsertText>) {
            // Counts bytes of stored text, not characters.
            return k.slice.len();
          } else if constexpr (std::is_same_v<T, list_op::Delete> ||
                               std::is_same_v<T, list_op::Move>) {
            return 8;
          } else if constexpr (std::is_same_v<T, list_op::Set>) {
            return 7;
          } else if constexpr (std::is_same_v<T, list_op::StyleStart>) {
            return 10;
          } else {
            return 1;  // StyleEnd
          }
        },
        list->v);
  }
  // From here on the figures are fixed, whatever the size of the key, value or position carried.
  if (std::holds_alternative<MapSet>(op.content.v)) return 3;
  if (std::holds_alternative<std::shared_ptr<const TreeOp>>(op.content.v)) return 8;
  const auto& future = std::get<FutureOp>(op.content.v);
  return std::holds_alternative<CounterIncrement>(future) ? 4 : 6;
}

// ---- RawOpContent ----

std::size_t RawOpContent::atom_len() const {
  std::size_t len = 0;
  bool counted = true;  // insertions and deletions must hold atoms
  if (const auto* text = std::get_if<RawInsertText>(&v)) {
    // Uses the count given with the text; the text itself is not scanned.
    len = text->unicode_len;
  } else if (const auto* values = std::get_if<RawInsertValues>(&v)) {
    len = values->values.size();
  } else {
    const auto& content = std::get<OpContent>(v);
    len = content.atom_len();
    // Other contents report one atom anyway, so only these kinds could arrive with zero.
    counted = content.as_list_kind<list_op::Insert>() != nullptr ||
              content.as_list_kind<list_op::InsertText>() != nullptr ||
              content.as_list_kind<list_op::Delete>() != nullptr;
  }
  if (counted) check_invariant(len > 0, "len > 0");
  return len;
}

}  // namespace vimo
