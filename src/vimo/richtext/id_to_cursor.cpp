#include "vimo/richtext/id_to_cursor.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "vimo/core/fault.h"

namespace vimo {

namespace {

// The short list as a tree, adjacent pieces on one leaf joined.
CursorPieceTree to_tree(std::span<const CursorPiece> pieces) {
  std::vector<CursorPiece> joined;
  for (const CursorPiece& p : pieces) {
    if (!joined.empty() && joined.back().leaf == p.leaf) {
      joined.back().len += p.len;
    } else {
      joined.push_back(p);
    }
  }
  CursorPieceTree tree;
  tree.assign(std::move(joined));
  return tree;
}

// Where a relabel of [from, to) lands in a list of pieces covering [0, len): the pieces
// [first, last] reach into the range (one at least) and give way to `put`, the cut-off head of
// the first, the piece at `leaf` and the cut-off tail of the last.
struct Relabel {
  std::size_t first = 0;
  std::size_t last = 0;
  std::array<IdToCursor::Piece, 3> put{};
  std::size_t n = 0;
};

Relabel plan_relabel(std::span<const IdToCursor::Piece> pieces, std::size_t from, std::size_t to,
                     LeafHandle leaf) {
  Relabel r;
  std::size_t at = 0;
  while (at + pieces[r.first].len <= from) at += pieces[r.first++].len;
  r.last = r.first;
  std::size_t end = at + pieces[r.first].len;
  while (end < to) end += pieces[++r.last].len;
  if (at < from) {
    r.put[r.n++] = IdToCursor::Piece{pieces[r.first].leaf, static_cast<std::uint32_t>(from - at)};
  }
  r.put[r.n++] = IdToCursor::Piece{leaf, static_cast<std::uint32_t>(to - from)};
  if (end > to) {
    r.put[r.n++] = IdToCursor::Piece{pieces[r.last].leaf, static_cast<std::uint32_t>(end - to)};
  }
  return r;
}

// Pieces [from, to) of an insert entry move to `leaf`: pieces before and after stay, pieces
// reaching across either end are cut.
void update_pieces(IdToCursor::Insert& set, std::size_t from, std::size_t to, LeafHandle leaf) {
  using Insert = IdToCursor::Insert;
  check_invariant(from <= to, "from <= to");
  check_invariant(to <= set.len, "to <= self.rle_len()");
  if (from == to) return;
  if (!set.more) {
    // The inline pieces: the list they make anew stays inline while it fits.
    const Relabel r = plan_relabel(set.short_pieces(), from, to, leaf);
    std::array<IdToCursor::Piece, Insert::kFew + 2> joined{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < r.first; ++i) joined[n++] = set.few[i];
    for (std::size_t k = 0; k < r.n; ++k) joined[n++] = r.put[k];
    for (std::size_t i = r.last + 1; i < set.few_count; ++i) joined[n++] = set.few[i];
    if (n <= Insert::kFew) {
      std::copy_n(joined.begin(), n, set.few.begin());
      set.few_count = static_cast<std::uint32_t>(n);
      return;
    }
    set.more = std::make_unique<Insert::More>();
    set.more->pieces.assign(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(n));
    set.few_count = 0;
    return;
  }
  Insert::More& more = *set.more;
  if (!more.tree && more.pieces.size() >= IdToCursor::kTreeFormPieces) {
    more.tree = std::make_unique<CursorPieceTree>(to_tree(more.pieces));
    more.pieces.clear();
    more.pieces.shrink_to_fit();
  }
  if (more.tree) {
    // Cut at both ends (`to` first, as a range update cuts) and relabel the pieces between. A
    // relabel leaves every length as it was, so no sum above changes and nothing is gathered.
    CursorPieceTree& tree = *more.tree;
    const auto cut = [&](Cursor at) {
      const auto split = tree.split_leaf(at);
      if (!split) internal_fault(split.error().message);
      return split->right;
    };
    const auto locate = [&](std::size_t at, Bias bias) {
      return tree.find_index<CursorPieceUnit>(at, bias)->cursor;
    };
    const Cursor end = locate(to, Bias::left);
    // A cut at either end of a piece changes nothing (and would only step to the next piece).
    if (end.offset > 0 && end.offset < tree.get(end.leaf)->len) (void)cut(end);
    // Most often the range lies within the piece that holds its end (the ids of a span the rope
    // cut off): that piece now ends at `to` and is cut at `from` without a second descent.
    const bool within = from + end.offset >= to;
    const Cursor start =
        within ? Cursor{end.leaf, from - (to - end.offset)} : locate(from, Bias::right);
    std::size_t left = to - from;
    for (std::optional<LeafHandle> at = cut(start); at;) {
      (void)tree.update_leaf(*at, [&](CursorPiece& p) {
        left -= std::min<std::size_t>(left, p.len);
        p.leaf = leaf;
      });
      if (left == 0) break;
      at = tree.next_leaf(*at);
    }
    return;
  }
  // The long list, changed in place.
  std::vector<IdToCursor::Piece>& pieces = more.pieces;
  const Relabel r = plan_relabel(pieces, from, to, leaf);
  const std::size_t gone = r.last + 1 - r.first;
  if (r.n <= gone) {
    std::copy_n(r.put.begin(), r.n, pieces.begin() + static_cast<std::ptrdiff_t>(r.first));
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(r.first + r.n),
                 pieces.begin() + static_cast<std::ptrdiff_t>(r.last + 1));
  } else {
    std::copy_n(r.put.begin(), gone, pieces.begin() + static_cast<std::ptrdiff_t>(r.first));
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(r.last + 1),
                  r.put.begin() + static_cast<std::ptrdiff_t>(gone),
                  r.put.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
}

}  // namespace

std::optional<std::size_t> IdToCursor::entry_at(const std::vector<Entry>& list, Counter counter) {
  // Most lookups name the peer's latest ops.
  if (!list.empty() && list.back().counter <= counter) return list.size() - 1;
  const auto it = std::upper_bound(list.begin(), list.end(), counter,
                                   [](Counter c, const Entry& e) { return c < e.counter; });
  if (it == list.begin()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin() - 1);
}

void IdToCursor::push(PeerID peer, Counter counter, Cursor cursor) {
  if (const auto* ins = std::get_if<Insert>(&cursor)) {
    check_invariant(ins->tree() == nullptr && ins->short_pieces().size() == 1,
                    "set.set.len() == 1");
    push_insert(peer, counter, ins->short_pieces()[0].leaf, ins->len);
    return;
  }
  if (const auto* del = std::get_if<Delete>(&cursor)) {
    push_delete(peer, counter, *del);
    return;
  }
  list_of(peer).push_back(Entry{counter, std::move(cursor)});
}

void IdToCursor::push_delete(PeerID peer, Counter counter, const Delete& del) {
  std::vector<Entry>& list = list_of(peer);
  if (!list.empty()) {
    Entry& last = list.back();
    auto* da = std::get_if<Delete>(&last.cursor);
    if (last.counter + static_cast<Counter>(last.len()) == counter && da != nullptr &&
        IdSpan::can_merge(da->removed, del.removed)) {
      IdSpan::merge(da->removed, del.removed);
      // The items of two spans: no one leaf holds them all.
      da->leaf = LeafHandle{};
      return;
    }
  }
  list.push_back(Entry{counter, del});
}

void IdToCursor::push_insert(PeerID peer, Counter counter, LeafHandle leaf, std::size_t len) {
  std::vector<Entry>& list = list_of(peer);
  if (len == 1 && !list.empty()) {
    Entry& last = list.back();
    auto* a = std::get_if<Insert>(&last.cursor);
    if (a != nullptr && last.counter + static_cast<Counter>(a->len) == counter &&
        a->tree() == nullptr && a->len + 1 <= kMaxJoined) {
      Piece& back = a->more ? a->more->pieces.back() : a->few[a->few_count - 1];
      if (back.leaf == leaf) {
        ++back.len;
        ++a->len;
        return;
      }
    }
  }
  if (len <= kMaxPushed) {
    list.push_back(Entry{counter, insert_cursor(leaf, len)});
    return;
  }
  for (std::size_t done = 0; done < len; done += kMaxPushed) {
    const std::size_t n = std::min(kMaxPushed, len - done);
    list.push_back(Entry{counter + static_cast<Counter>(done), insert_cursor(leaf, n)});
  }
}

std::optional<LeafHandle> IdToCursor::leaf_of_insert(ID id) const {
  const std::vector<Entry>* list = find(id.peer);
  if (list == nullptr) return std::nullopt;
  const auto at = entry_at(*list, id.counter);
  if (!at) return std::nullopt;
  const Entry& e = (*list)[*at];
  const auto offset = static_cast<std::size_t>(id.counter - e.counter);
  if (offset >= e.len()) return std::nullopt;
  if (const auto* ins = std::get_if<Insert>(&e.cursor)) {
    if (const CursorPieceTree* tree = ins->tree()) {
      const auto found = tree->find_index<CursorPieceUnit>(offset, Bias::right);
      return found && found->found ? std::optional(tree->get(found->cursor.leaf)->leaf)
                                   : std::nullopt;
    }
    std::size_t sum = 0;
    for (const Piece& p : ins->short_pieces()) {
      sum += p.len;
      if (sum > offset) return p.leaf;
    }
    return std::nullopt;
  }
  if (const auto* mv = std::get_if<Move>(&e.cursor)) {
    check_invariant(offset == 0, "pos == 0");
    return mv->to;
  }
  internal_fault("internal error: entered unreachable code");
}

void IdToCursor::update_insert(const IdSpan& ids, LeafHandle leaf) {
  std::vector<Entry>* found = find(ids.peer);
  if (found == nullptr) internal_fault("update_insert for a peer without entries");
  std::vector<Entry>& list = *found;
  const Counter lo = ids.counter.min();
  const Counter hi = ids.counter.norm_end();
  std::optional<std::size_t> at = entry_at(list, lo);
  if (!at) internal_fault("update_insert below the peer's first entry");
  for (std::size_t i = *at; i < list.size() && list[i].counter < hi; ++i) {
    Entry& e = list[i];
    const auto len = static_cast<Counter>(e.len());
    if (e.counter + len <= lo) continue;
    auto* ins = std::get_if<Insert>(&e.cursor);
    if (ins == nullptr) {
      internal_fault(std::holds_alternative<Move>(e.cursor)
                         ? "internal error: entered unreachable code: update_insert on Move"
                         : "internal error: entered unreachable code");
    }
    const auto from = static_cast<std::size_t>(std::max<Counter>(lo - e.counter, 0));
    const auto to = static_cast<std::size_t>(std::min<Counter>(hi - e.counter, len));
    update_pieces(*ins, from, to, leaf);
  }
}

void IdToCursor::update_after_insert(const CrdtRope& rope, const std::vector<LeafHandle>& leaves) {
  for (const LeafHandle leaf : leaves) {
    const FugueSpan& s = rope.span(leaf);
    // The unknown base content has no entries: the rope finds its items itself.
    if (s.id.peer == kPeerIdMax) continue;
    update_insert(
        IdSpan{s.id.peer, CounterSpan{s.id.counter, s.id.counter + static_cast<Counter>(s.len())}},
        leaf);
  }
}

std::vector<IdToCursor::Effect> IdToCursor::iter(const IdSpan& range) const {
  std::vector<Effect> out;
  iter_into(range, out);
  return out;
}

void IdToCursor::iter_into(const IdSpan& range, std::vector<Effect>& out) const {
  for_each_effect(range, [&](const Effect& effect) { out.push_back(effect); });
}

}  // namespace vimo
