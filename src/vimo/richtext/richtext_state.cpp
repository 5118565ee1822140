/*
 * Keeps a rich text as a tree whose leaves are text chunks and style anchors, and converts
 * positions between bytes, UTF-16 units, characters (also the event unit) and entities, where an
 * anchor has a width of one in entities and zero elsewhere. Callers first turn a position into an
 * entity index or cursor, then edit by entity index. The style map beside the tree is created on
 * demand and uses the same entity numbering, so an edit that adds or removes entities must shift
 * both alike. The leaf that took the last text insertion is cached with its start in the units
 * asked for; typing reuses it, while anchor insertions and removals forget it.
 */
#include "vimo/richtext/richtext_state.h"

#include <bit>
#include <limits>
#include <string>
#include <utility>

#include "vimo/core/fault.h"
#include "vimo/core/utf8.h"

namespace vimo {

namespace {

const TextChunk* as_text(const RichtextElement& e) { return std::get_if<TextChunk>(&e); }

// The chunk's length in a text unit, or its entity length.
std::uint64_t chunk_len_in(const TextChunk& c, PosUnit unit) {
  // Inside a chunk the last three units coincide, since anchors are leaves of their own and add
  // nothing to a chunk's length.
  switch (unit) {
    case PosUnit::bytes:
      return c.byte_len();
    case PosUnit::utf16:
      return c.utf16_len;
    case PosUnit::unicode:
    case PosUnit::event:
    case PosUnit::entity:
      break;
  }
  return c.unicode_len;
}

// Characters before `n` units of the unit inside a chunk (rounding down inside a character).
std::size_t chunk_units_to_offset(const TextChunk& c, std::uint64_t n, PosUnit unit) {
  // The clamp keeps n within the chunk, which is why the lookups below are dereferenced unchecked.
  // Equal byte and character counts mean one byte per character, so n is returned without a scan.
  // With "é" (two bytes, one character), n = 1 in bytes falls inside the character and gives 0.
  n = std::min<std::uint64_t>(n, chunk_len_in(c, unit));
  if (unit == PosUnit::bytes && c.byte_len() != c.unicode_len) {
    return utf8::byte_to_unicode(c.text.as_str(), n)->chars_before;
  }
  if (unit == PosUnit::utf16 && c.utf16_len != c.unicode_len) {
    return utf8::utf16_to_unicode(c.text.as_str(), n)->chars_before;
  }
  return n;
}

// Units of the first `offset` characters of a chunk.
std::uint64_t chunk_offset_to_units(const TextChunk& c, std::size_t offset, PosUnit unit) {
  // The offset must not exceed the chunk's character count, because the conversion result is
  // dereferenced without a test.
  if (unit == PosUnit::bytes && c.byte_len() != c.unicode_len) {
    return *utf8::unicode_to_byte(c.text.as_str(), offset);
  }
  if (unit == PosUnit::utf16 && c.utf16_len != c.unicode_len) {
    return *utf8::unicode_to_utf16(c.text.as_str(), offset);
  }
  return offset;
}

std::uint64_t offset_to_units(const RichtextElement& e, std::size_t offset, PosUnit unit) {
  if (const TextChunk* c = as_text(e)) return chunk_offset_to_units(*c, offset, unit);
  // Past an anchor (offset 1) an entity index grows by one, while the other units stay where they
  // were.
  return unit == PosUnit::entity ? offset : 0;
}

// Descends by a position in one unit, adding up what it skips in Unicode and entities.
struct UnitFinder {
  PosUnit unit;
  std::uint64_t remaining;
  std::uint64_t skipped_unicode = 0;
  std::uint64_t skipped_entity = 0;

  bool skip(const PosCache& a) {
    const std::uint64_t v = a.in(unit);
    // A subtree is skipped even when it ends exactly at the position, so a boundary resolves to
    // the start of the following leaf. With chunks of 3 and 4 characters, position 3 skips the
    // first and lands at offset 0 of the second. For the same reason zero-width anchors are passed
    // in units other than entities, even with nothing remaining.
    if (v > remaining) return false;
    remaining -= v;
    skipped_unicode += a.unicode_len;
    skipped_entity += a.entity_len;
    return true;
  }
  LeafFind at_leaf(const RichtextElement& e) const {
    if (const TextChunk* c = as_text(e)) {
      return {chunk_units_to_offset(*c, remaining, unit), remaining < chunk_len_in(*c, unit)};
    }
    // The anchor has no width in this unit, so no position can lie inside it: the cursor goes
    // behind it and is marked as not found.
    if (unit != PosUnit::entity) return {1, false};
    return {static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1)), remaining < 1};
  }
};

// Decides whether text typed at a point stays in front of this anchor. A start anchor with a null
// or false value stops the text whatever its expand rule; otherwise it stops unless the style
// grows at its front. An end anchor stops the text when the style grows at its end, which keeps
// the new text inside the range.
bool stops_typed_text(const StyleAnchor& a) {
  if (a.anchor_type == AnchorType::start) {
    const VimoValue& v = a.style->value;
    const bool* b = v.as_bool();
    if (v.is_null() || (b != nullptr && !*b)) return true;
    return !expands_before(a.style->info);
  }
  return expands_after(a.style->info);
}

std::string offset_fault(const RichtextElement* e, std::size_t offset) {
  const TextChunk* c = e ? as_text(*e) : nullptr;
  return "elem.rle_len=" + std::to_string(e ? RichtextTraits::len(*e) : 0) +
         " but pos.offset=" + std::to_string(offset) +
         " Elem:" + (c ? std::string(c->text.as_str()) : std::string("anchor"));
}

}  // namespace

PosCache RichtextTraits::measure(const RichtextElement& e) {
  if (const TextChunk* c = as_text(e)) {
    return {c->unicode_len, c->byte_len(), c->utf16_len, c->unicode_len};
  }
  // The entity count is the sole nonzero measure of an anchor.
  return {0, 0, 0, 1};
}

std::size_t RichtextTraits::len(const RichtextElement& e) {
  const TextChunk* c = as_text(e);
  return c ? c->unicode_len : 1;
}

// Leaves the first `at` characters in e and returns the rest; anchors and cuts at either end
// fault, so callers handle those cases first. For "aé😀b" with counter 10 and at = 2, e keeps 3
// bytes and 2 UTF-16 units, and the rest has 5 bytes, 2 characters, 3 UTF-16 units and counter 12.
RichtextElement RichtextTraits::split(RichtextElement& e, std::size_t at) {
  TextChunk* c = std::get_if<TextChunk>(&e);
  check_invariant(c != nullptr && at > 0 && at < c->unicode_len, "0 < at < elem.rle_len");
  // The chunk is checked whole, once: cut between two characters, both halves are then valid,
  // and the rest's lengths are the chunk's less the head's.
  const std::string_view text = c->text.as_str();
  if (!utf8::is_valid(text)) internal_fault("called `Result::unwrap()` on an `Err` value");
  const auto cut = static_cast<std::uint32_t>(*utf8::unicode_to_byte(text, at));
  const utf8::Lengths head = utf8::measure(text.substr(0, cut));
  // Checked before the subtractions below, which would wrap if the head measured more than the
  // chunk's recorded length. The rest holds at least one character, so the head's UTF-16 length
  // must be strictly smaller.
  check_invariant(head.unicode == at && head.utf16 < c->utf16_len, "the chunk's lengths hold");
  // Characters of a chunk have consecutive counters and lamports, so the rest's id is the chunk's
  // id moved on by `at`.
  const IdFull rest_id{c->id.peer, static_cast<Counter>(c->id.counter + static_cast<Counter>(at)),
                       static_cast<Lamport>(c->id.lamport + at)};
  TextChunk rest{c->text.slice(cut, c->text.len()), rest_id,
                 c->unicode_len - static_cast<std::uint32_t>(at),
                 c->utf16_len - static_cast<std::uint32_t>(head.utf16)};
  // The head is trimmed last because the rest was computed from the chunk's full text and lengths.
  c->text = c->text.slice(0, cut);
  c->unicode_len = static_cast<std::uint32_t>(at);
  c->utf16_len = static_cast<std::uint32_t>(head.utf16);
  return rest;
}

bool RichtextTraits::can_merge(const RichtextElement& a, const RichtextElement& b) {
  const TextChunk* x = as_text(a);
  const TextChunk* y = as_text(b);
  return x != nullptr && y != nullptr && TextChunk::can_merge(*x, *y);
}

// Needs can_merge to have answered true: an anchor would make std::get throw, and the result keeps
// a's id, from which the ids of b's characters are then derived by offset.
void RichtextTraits::merge(RichtextElement& a, RichtextElement&& b) {
  TextChunk& x = std::get<TextChunk>(a);
  const TextChunk& y = std::get<TextChunk>(b);
  x.text.join(y.text);
  x.unicode_len += y.unicode_len;
  x.utf16_len += y.utf16_len;
}

RichtextState RichtextState::from_elements(std::vector<RichtextElement> elements) {
  RichtextState s;
  s.tree_.assign(std::move(elements));
  return s;
}

std::uint64_t RichtextState::len(PosUnit unit) const { return tree_.total().in(unit); }

std::size_t RichtextState::node_count() const {
  return std::max<std::size_t>(1, tree_.internal_node_count() + tree_.leaf_count());
}

// Answers nothing when the tree finds no leaf. The event index is filled in for entity queries and
// stays 0 for other units.
std::optional<RichtextQuery> RichtextState::query(std::uint64_t pos, PosUnit unit) const {
  UnitFinder finder{unit, pos};
  const auto found = tree_.find(finder);
  if (!found) return std::nullopt;
  RichtextQuery q{found->cursor, found->found, 0};
  if (unit == PosUnit::entity) {
    const RichtextElement* e = tree_.get(q.cursor.leaf);
    // An offset inside an anchor is not added, since anchors take no room in event positions.
    q.event_index = finder.skipped_unicode + (as_text(*e) ? q.cursor.offset : 0);
  }
  return q;
}

// Adds the measure of everything before the leaf to the offset inside it, converted to the unit. A
// cursor whose leaf is gone faults.
std::uint64_t RichtextState::cursor_to_index(Cursor cursor, PosUnit unit) const {
  const RichtextElement* e = tree_.get(cursor.leaf);
  check_invariant(e != nullptr, "cursor leaf exists");
  auto prefix = tree_.prefix(cursor.leaf);
  check_invariant(prefix.has_value(), "cursor leaf exists");
  return prefix->in(unit) + offset_to_units(*e, cursor.offset, unit);
}

std::uint64_t RichtextState::pos_to_event_index(std::uint64_t pos, PosUnit unit) const {
  if (unit == PosUnit::event) return pos;
  const auto q = query(pos, unit);
  return q ? cursor_to_index(q->cursor, PosUnit::event) : 0;
}

// Descends by characters, which event positions count. At a boundary the cursor lands behind any
// anchors there: with "ab", an anchor and "cd", event position 2 becomes entity position 3.
std::uint64_t RichtextState::event_index_to_pos(std::uint64_t event_pos, PosUnit unit) const {
  const auto q = query(event_pos, PosUnit::unicode);
  return q ? cursor_to_index(q->cursor, unit) : 0;
}

Cursor RichtextState::insert_at_cursor(Cursor cursor, RichtextElement elem) {
  // An empty tree has no leaf for the cursor to name, so the cursor is ignored and the element
  // becomes the first leaf.
  if (tree_.empty()) return Cursor{tree_.push_back(std::move(elem)), 0};
  auto inserted = tree_.insert(cursor, std::move(elem));
  if (!inserted) {
    const RichtextElement* e = tree_.get(cursor.leaf);
    internal_fault(offset_fault(e, cursor.offset));
  }
  // The answer tells where the element now begins; its offset is above 0 when the text ended up
  // inside a leaf that starts earlier.
  return inserted->at;
}

void RichtextState::split_leaf(Cursor cursor) {
  const RichtextElement* e = tree_.get(cursor.leaf);
  check_invariant(e != nullptr, "cursor leaf exists");
  if (cursor.offset > RichtextTraits::len(*e)) {
    internal_fault(offset_fault(e, cursor.offset));
  }
  (void)tree_.split_leaf(cursor);
}

// Works out the cached leaf's start in one unit at the first request and keeps it. The caller must
// have made sure that a cached leaf exists.
std::uint64_t RichtextState::leaf_pos_cache_start(PosUnit unit) {
  auto& start = cache_starts_[static_cast<std::size_t>(unit)];
  if (!start) start = cursor_to_index(Cursor{*cache_leaf_, 0}, unit);
  return *start;
}

// No answer means the caller has to descend the tree, not that the position is out of range. For a
// cached leaf starting at 10 with 5 characters, position 10 gives offset 0, 15 gives offset 5 and
// 16 misses. The end thus stays in this leaf, where a query would move on to the next one.
std::optional<Cursor> RichtextState::leaf_pos_cache_lookup(std::uint64_t pos, PosUnit unit) {
  if (!cache_leaf_ || !tree_.contains(*cache_leaf_)) return std::nullopt;
  const std::uint64_t start = leaf_pos_cache_start(unit);
  if (pos < start) return std::nullopt;
  const LeafHandle leaf = *cache_leaf_;
  if (pos == start) return Cursor{leaf, 0};
  const RichtextElement& e = *tree_.get(leaf);
  const TextChunk* c = as_text(e);
  if (c == nullptr) {
    if (unit == PosUnit::entity && pos == start + 1) return Cursor{leaf, 1};
    return std::nullopt;
  }
  const std::uint64_t n = chunk_len_in(*c, unit);
  const std::uint64_t rel = pos - start;
  if (rel > n) return std::nullopt;
  if (rel == n) return Cursor{leaf, c->unicode_len};
  if (unit == PosUnit::bytes && c->byte_len() != c->unicode_len) {
    const auto hit = utf8::byte_to_unicode(c->text.as_str(), rel);
    // A position inside a character has no exact cursor, so it is left to the tree descent, which
    // rounds down.
    if (!hit || !hit->on_boundary) return std::nullopt;
    return Cursor{leaf, hit->chars_before};
  }
  if (unit == PosUnit::utf16 && c->utf16_len != c->unicode_len) {
    const auto hit = utf8::utf16_to_unicode(c->text.as_str(), rel);
    if (!hit || !hit->on_boundary) return std::nullopt;
    return Cursor{leaf, hit->chars_before};
  }
  return Cursor{leaf, static_cast<std::size_t>(rel)};
}

void RichtextState::record_text_insertion(LeafHandle leaf, std::uint64_t entity_start) {
  // Starts in other units belong to the leaf they were measured for. They are dropped when the
  // leaf changes and kept when text went into the same leaf, whose start has not moved.
  if (cache_leaf_ != leaf) cache_starts_ = {};
  cache_leaf_ = leaf;
  cache_starts_[static_cast<std::size_t>(PosUnit::entity)] = entity_start;
}

// Turns a typing position into an entity index, plus a cursor when the tree has a leaf. It looks
// up the character before the position rather than the position itself, because a plain query
// would jump over all anchors at the boundary and so lose the choice of which side of them the
// text belongs to.
EntityInsertPoint RichtextState::entity_index_for_insert(std::uint64_t pos, PosUnit unit) {
  if (tree_.empty()) return {0, std::nullopt};
  if (const auto hit = leaf_pos_cache_lookup(pos, unit)) {
    return {leaf_pos_cache_start(PosUnit::entity) + hit->offset, hit};
  }
  std::optional<LeafHandle> scan_from;
  std::uint64_t s = 0;
  // Nothing precedes position 0, so there is no character to look up. Leading text takes the
  // insertion at its front; leading anchors go through the scan below.
  if (pos == 0) {
    const LeafHandle first = *tree_.first_leaf();
    if (as_text(*tree_.get(first))) return {0, Cursor{first, 0}};
    scan_from = first;
  } else {
    UnitFinder finder{unit, pos - 1};
    const auto found = tree_.find(finder);
    const LeafHandle l = found->cursor.leaf;
    const RichtextElement& e = *tree_.get(l);
    std::size_t v = 0;
    if (const TextChunk* c = as_text(e)) {
      v = chunk_units_to_offset(*c, finder.remaining, unit);
      // The point is still inside the chunk, so no anchor can sit there and the scan is not
      // needed.
      if (v + 1 < c->unicode_len) {
        return {finder.skipped_entity + v + 1, Cursor{l, v + 1}};
      }
    }
    // In entity units the leaf found may be an anchor; v is then 0 and s is the index just behind
    // it.
    s = finder.skipped_entity + v + 1;
    const auto next = tree_.next_leaf(l);
    if (!next) return {s, tree_.end_cursor()};
    if (as_text(*tree_.get(*next))) return {s, Cursor{*next, 0}};
    scan_from = next;
  }
  // Anchors at the typing point: pass those whose style does not claim the text.
  std::uint64_t k = 0;
  // Take "ab", a start anchor and "cd", with text typed at character 2: s is 2. If the anchor
  // stops the text the answer is entity 2, outside the style; if it lets the text pass, k becomes
  // 1 and the answer is 3, inside it.
  for (const auto& ref : tree_.leaves_from(*scan_from)) {
    const auto* anchor = std::get_if<StyleAnchor>(&ref.elem);
    if (anchor == nullptr) return {s + k, Cursor{ref.handle, 0}};
    if (stops_typed_text(*anchor)) return {s + k, Cursor{ref.handle, 0}};
    ++k;
  }
  return {s + k, tree_.end_cursor()};
}

// Takes an index such as entity_index_for_insert gives. The style map is widened by the same
// number of entities as the tree, and the cache is tried before a descent.
void RichtextState::insert_at_entity_index(std::uint64_t pos, ArenaSlice text, IdFull id) {
  TextChunk chunk = TextChunk::make(std::move(text), id);
  if (style_ranges_) style_ranges_->insert(pos, chunk.unicode_len);
  std::optional<Cursor> cursor = leaf_pos_cache_lookup(pos, PosUnit::entity);
  if (!cursor) {
    if (const auto q = query(pos, PosUnit::entity)) cursor = q->cursor;
  }
  // No cursor here means the tree had no leaf, so the chunk becomes its only one.
  if (!cursor) {
    const LeafHandle only = tree_.push_back(std::move(chunk));
    record_text_insertion(only, pos);
    return;
  }
  // Offset 0 of a leaf is also the end of the leaf before it. Moving there puts the new text next
  // to the chunk it may continue, instead of at the front of the following leaf.
  if (cursor->offset == 0) {
    if (const auto prev = tree_.prev_leaf(cursor->leaf)) {
      cursor = Cursor{*prev, RichtextTraits::len(*tree_.get(*prev))};
    }
  }
  const Cursor at = insert_at_cursor(*cursor, std::move(chunk));
  // The cache needs the leaf's start, not the text's. Text put at entity 12 that lands at offset 2
  // of its leaf gives a start of 10.
  record_text_insertion(at.leaf, pos - at.offset);
}

std::pair<std::uint64_t, Styles> RichtextState::insert_elem(std::uint64_t pos,
                                                            RichtextElement elem) {
  forget_leaf_cache();
  // Queried before anything is inserted, so the event index returned is the place where the
  // element goes in. Without a result the tree is empty and the answer is event position 0.
  const auto q = query(pos, PosUnit::entity);
  Styles styles;
  if (style_ranges_) styles = style_ranges_->insert(pos, RichtextTraits::measure(elem).entity_len);
  if (!q) {
    tree_.push_back(std::move(elem));
    return {0, std::move(styles)};
  }
  insert_at_cursor(q->cursor, std::move(elem));
  return {q->event_index, std::move(styles)};
}

// Marks the entities [start, end), counted before the anchors go in.
void RichtextState::mark(std::uint64_t start, std::uint64_t end, const StyleOpRef& style) {
  forget_leaf_cache();
  if (tree_.empty()) internal_fault("Cannot mark an empty tree");
  // The end anchor goes in first, since the start anchor would shift `end` by one. With start 2
  // and end 5, the anchors finish at 2 and 6 around the three characters, and the annotated range
  // [2, 7) covers both anchors.
  insert_elem(end, StyleAnchor{style, AnchorType::end});
  insert_elem(start, StyleAnchor{style, AnchorType::start});
  style_ranges_get_or_init().annotate(start, end + 2, style);
}

StyleRangeMap& RichtextState::style_ranges_get_or_init() {
  forget_leaf_cache();
  if (!style_ranges_) style_ranges_.emplace();
  return *style_ranges_;
}

// Removes `len` entities from `pos`, handing the removed elements to the sink if there is one. The
// event range in the answer uses positions from before the removal; style_changed reports
// surviving text in front of it that lost a mark.
DrainResult RichtextState::drain_by_entity_index(
    std::uint64_t pos, std::uint64_t len, const std::function<void(const RichtextElement&)>* sink) {
  const std::uint64_t total = len_entity();
  // Comparing with total - pos avoids the sum pos + len, which could wrap.
  if (pos > total || len > total - pos) {
    internal_fault("pos: " + std::to_string(pos) + ", len: " + std::to_string(len) +
                   ", self.len(): " + std::to_string(total));
  }
  forget_leaf_cache();
  DrainResult out;
  if (len == 0 || tree_.empty()) return out;
  const RichtextQuery from = *query(pos, PosUnit::entity);
  // The end of a removal inside the chunk where it starts needs no second descent: inside a
  // chunk, entities, characters and event positions advance together.
  const TextChunk* first = as_text(*tree_.get(from.cursor.leaf));
  const RichtextQuery to =
      first != nullptr && from.cursor.offset + len <= first->unicode_len
          ? RichtextQuery{Cursor{from.cursor.leaf,
                                 static_cast<std::size_t>(from.cursor.offset + len)},
                          true, from.event_index + len}
          : *query(pos + len, PosUnit::entity);
  out.event_start = from.event_index;
  out.event_end = to.event_index;
  // The short path does not hand out what it removes, so it is taken only without a sink.
  if (sink == nullptr && drain_inside_chunk(from.cursor, to.cursor)) {
    if (style_ranges_) style_ranges_->remove(pos, pos + len);
    return out;
  }
  // Marks whose end anchor goes lose the stretch before the removal they covered.
  std::int64_t q = static_cast<std::int64_t>(pos);
  std::optional<std::int64_t> lo;
  std::int64_t hi = 0;
  const auto bookkeep = [&](const RichtextElement& e) {
    if (const TextChunk* c = as_text(e)) {
      q += c->unicode_len;
    } else if (const auto& a = std::get<StyleAnchor>(e); a.anchor_type == AnchorType::start) {
      q += 1;
    } else {
      hi = std::max(hi, q);
      std::int64_t covered = 0;
      if (style_ranges_) {
        covered = static_cast<std::int64_t>(
            style_ranges_->remove_style_before(static_cast<std::uint64_t>(q), *a.style));
      }
      // With q = 6 and 5 entities covered, the stretch starts at 2. With none covered it starts at
      // q + 1, which lies behind `pos`, so the clipping below leaves nothing to report.
      const std::int64_t from_here = q - covered + 1;
      lo = lo ? std::min(*lo, from_here) : from_here;
      q += 1;
    }
    if (sink != nullptr) (*sink)(e);
  };
  auto removed = tree_.remove_range(from.cursor, to.cursor, bookkeep);
  if (!removed) internal_fault(removed.error().message);
  // Must follow the walk, because remove_style_before is called with positions from before the
  // removal.
  if (style_ranges_) style_ranges_->remove(pos, pos + len);
  const std::int64_t p = static_cast<std::int64_t>(pos);
  if (lo) {
    // The stretch is cut off at `pos`. Entities before it keep their indexes through the removal,
    // so their event positions can be read from the tree afterwards.
    const std::int64_t a = std::max<std::int64_t>(0, std::min(*lo, p));
    const std::int64_t b = std::min(hi, p);
    if (a < b) {
      const auto event_of = [&](std::uint64_t x) -> std::uint64_t {
        return x == 0 ? 0 : pos_to_event_index(x, PosUnit::entity);
      };
      out.style_changed = DrainResult::StyleChanged{
          static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b),
          event_of(static_cast<std::uint64_t>(a)), event_of(static_cast<std::uint64_t>(b))};
    }
  }
  return out;
}

// Answers false with the tree untouched when the range is not a nonempty piece of one text chunk;
// the caller then uses the general removal. On true the caller still has to shrink the style map.
bool RichtextState::drain_inside_chunk(Cursor from, Cursor to) {
  // Most removals take a few characters out of one chunk (a backspace while typing): the chunk
  // is cut or trimmed in place, where the general removal would cut it at both ends and then
  // take the middle leaf out. No anchor is touched, so no mark changes.
  const RichtextElement* elem = tree_.get(from.leaf);
  if (elem == nullptr || as_text(*elem) == nullptr) return false;
  const std::size_t n = RichtextTraits::len(*elem);
  // A position at a boundary resolves to the start of the next leaf: the end of this chunk.
  if (to.leaf != from.leaf && to.offset == 0 && tree_.next_leaf(from.leaf) == to.leaf) {
    to = Cursor{from.leaf, n};
  }
  if (from.leaf != to.leaf || from.offset >= to.offset || to.offset > n) return false;
  // A whole chunk is removed as a leaf, since split refuses a cut at either end.
  if (from.offset == 0 && to.offset == n) {
    if (!tree_.remove_leaf(from.leaf)) internal_fault("the removed chunk's leaf is gone");
    return true;
  }
  // For a piece in the middle the tail is first cut off as a leaf of its own, and from.leaf keeps
  // the front. Removing [1, 3) from "hello" gives "hel" and "lo", and the trim below then leaves
  // "h".
  if (to.offset < n && from.offset > 0) {
    if (!tree_.split_leaf(to)) internal_fault("the removed chunk's leaf is gone");
  }
  auto trimmed = tree_.update_leaf(from.leaf, [&](RichtextElement& e) {
    if (from.offset == 0) {
      e = RichtextTraits::split(e, to.offset);  // keeps [to, n)
    } else {
      (void)RichtextTraits::split(e, from.offset);  // keeps [0, from)
    }
  });
  if (!trimmed) internal_fault("the removed chunk's leaf is gone");
  return true;
}

// Maps a range in any unit to spans of consecutive ids with their entity positions, leaving
// anchors out. An empty tree, a zero length or a range past the end gives no spans.
std::vector<TextEntitySpan> RichtextState::text_entity_ranges(std::uint64_t pos, std::uint64_t len,
                                                              PosUnit unit) {
  std::vector<TextEntitySpan> out;
  if (tree_.empty() || len == 0 || pos + len > this->len(unit)) return out;
  const Cursor from = query(pos, unit)->cursor;
  if (unit == PosUnit::unicode || unit == PosUnit::event || unit == PosUnit::entity) {
    // A range inside one chunk is one run; its entity start is the position itself when the
    // unit counts entities or the text holds no anchor at all.
    const TextChunk* c = as_text(*tree_.get(from.leaf));
    if (c != nullptr && from.offset + len <= c->unicode_len) {
      const std::uint64_t at =
          unit == PosUnit::entity || this->len(PosUnit::entity) == this->len(PosUnit::unicode)
              ? pos
              : cursor_to_index(from, PosUnit::entity);
      const ID id{c->id.peer,
                  static_cast<Counter>(c->id.counter + static_cast<Counter>(from.offset))};
      out.push_back(TextEntitySpan{id, at, at + len, len});
      return out;
    }
  }
  const Cursor to = query(pos + len, unit)->cursor;
  std::uint64_t at = cursor_to_index(from, PosUnit::entity);
  for (const auto& ref : tree_.leaves_from(from.leaf)) {
    const std::size_t begin = ref.handle == from.leaf ? from.offset : 0;
    // When the range ends on a boundary, the last leaf is the one behind it with offset 0, so it
    // adds nothing.
    const std::size_t end = ref.handle == to.leaf ? to.offset : RichtextTraits::len(ref.elem);
    if (const TextChunk* c = as_text(ref.elem)) {
      if (end > begin) {
        const std::uint64_t n = end - begin;
        const ID id{c->id.peer, static_cast<Counter>(c->id.counter + static_cast<Counter>(begin))};
        // Neighbouring chunks join into one span when both their entity positions and their ids
        // run on without a gap. The sum is made in 64 bits so that a counter near its limit cannot
        // overflow.
        if (!out.empty() && out.back().entity_end == at && out.back().id.peer == id.peer &&
            static_cast<std::int64_t>(out.back().id.counter) +
                    static_cast<std::int64_t>(out.back().len) ==
                id.counter) {
          out.back().entity_end += n;
          out.back().len += n;
        } else {
          out.push_back(TextEntitySpan{id, at, at + n, n});
        }
        at += n;
      }
    } else if (end > begin) {
      // An anchor moves the entity position without a span, which also keeps the text on its two
      // sides apart: "ab", an anchor and "cd" give [0, 2) and [3, 5).
      at += 1;
    }
    if (ref.handle == to.leaf) break;
  }
  return out;
}

RichtextState RichtextState::from_loader(RichtextLoader loader) {
  RichtextState s = from_elements(std::move(loader.elements));
  // The loader recorded these ranges with the anchors already counted, so they apply to the
  // finished tree without shifting. A loader without ranges leaves the style map uncreated.
  for (const auto& r : loader.style_ranges) {
    s.style_ranges_get_or_init().annotate(r.start, r.end, r.style);
  }
  return s;
}

void RichtextState::for_each_text_with_styles(
    const std::function<void(std::string_view, const TextAttributes&)>& f) const {
  const TextAttributes none;
  std::uint64_t entity = 0;
  for (const auto& ref : tree_.leaves()) {
    const TextChunk* c = as_text(ref.elem);
    if (c == nullptr) {
      // Anchors must be counted here, because the style lookup below goes by the entity index of
      // the chunk's first character.
      ++entity;
      continue;
    }
    if (style_ranges_ && style_ranges_->has_style()) {
      f(c->text.as_str(), styles_to_attributes(style_ranges_->styles_at(entity)));
    } else {
      f(c->text.as_str(), none);
    }
    entity += c->unicode_len;
  }
}

// Elements must arrive in document order, since entity_index is the running position of the next
// one. A start anchor waits under its op's peer and counter until the matching end anchor turns it
// into a range.
void RichtextLoader::push(RichtextElement elem) {
  if (const auto* a = std::get_if<StyleAnchor>(&elem)) {
    const std::pair<PeerID, Counter> op{a->style->peer, a->style->cnt};
    if (a->anchor_type == AnchorType::start) {
      start_anchor_pos[op] = entity_index;
    } else {
      const auto found = start_anchor_pos.find(op);
      if (found == start_anchor_pos.end()) internal_fault("Style start not found");
      // The range takes in both anchors, as mark does: a start at 2, three characters and an end
      // at 6 give [2, 7).
      style_ranges.push_back({a->style, found->second, entity_index + 1});
      // A second end anchor for the same op then faults as having no start.
      start_anchor_pos.erase(found);
    }
    entity_index += 1;
  } else {
    entity_index += std::get<TextChunk>(elem).unicode_len;
  }
  elements.push_back(std::move(elem));
}

std::string RichtextState::text() const {
  std::string out;
  out.reserve(len(PosUnit::bytes));
  for (const auto& ref : tree_.leaves()) {
    if (const TextChunk* c = as_text(ref.elem)) out.append(c->text.as_str());
  }
  return out;
}

// Weighs editing the tree item by item (edits times the bit width of the node count) against
// rebuilding it (four times edits plus nodes). With 1000 nodes the width is 10, so 10 * edits >= 4
// * (edits + 1000) first holds at 667 edits.
bool richtext_should_rebuild(std::uint64_t edits, std::uint64_t delta_len, std::uint64_t nodes) {
  if (edits < kRichtextRebuildMinEdits) return false;
  // At least one node keeps the bit width above 0, which the division below relies on.
  nodes = std::max<std::uint64_t>(nodes, 1);
  // Edits spread thinly over a long diff are applied singly. The division rounds down: for 100
  // edits, a length of 3299 gives 32 and goes on, while 3300 gives 33 and stops here.
  if (std::max<std::uint64_t>(delta_len, 1) / edits >= 33) return false;
  const std::uint64_t bits = static_cast<std::uint64_t>(std::bit_width(nodes));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // This and the next two steps saturate at the largest value, so huge counts cannot wrap round
  // and turn the comparison.
  const std::uint64_t lhs = edits > kMax / bits ? kMax : edits * bits;
  const std::uint64_t sum = edits > kMax - nodes ? kMax : edits + nodes;
  const std::uint64_t rhs = sum > kMax / 4 ? kMax : sum * 4;
  return lhs >= rhs;
}

}  // namespace vimo
