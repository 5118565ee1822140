#pragma once
// Where each operation a tracker recorded left its effect in the CRDT rope: for an insert, the
// leaves that now hold its items; for a delete, the ids of the items it removed; for a move, the
// element's previous id and the leaf of its new place. Per peer, entries in counter order.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vimo/core/ids.h"
#include "vimo/richtext/crdt_rope.h"
#include "vimo/tree/agg_tree.h"

namespace vimo {

// A stretch of an insert's ids that lives in one rope leaf.
struct CursorPiece {
  LeafHandle leaf;
  std::uint32_t len = 0;
};
struct CursorPieceTraits {
  using Elem = CursorPiece;
  using Agg = std::uint64_t;
  static std::uint64_t measure(const CursorPiece& p) { return p.len; }
  static void add(std::uint64_t& into, const std::uint64_t& next) { into += next; }
  static void sub(std::uint64_t& from, const std::uint64_t& part) { from -= part; }
  static std::size_t len(const CursorPiece& p) { return p.len; }
  static CursorPiece split(CursorPiece& p, std::size_t at) {
    CursorPiece rest{p.leaf, static_cast<std::uint32_t>(p.len - at)};
    p.len = static_cast<std::uint32_t>(at);
    return rest;
  }
};
using CursorPieceTree = AggTree<CursorPieceTraits>;
// Positions in a piece tree count ids.
struct CursorPieceUnit {
  static std::size_t of(std::uint64_t a) { return a; }
  static std::size_t to_offset(const CursorPiece&, std::size_t n) { return n; }
  static std::size_t from_offset(const CursorPiece&, std::size_t n) { return n; }
};

class IdToCursor {
 public:
  // Pushed insert entries cover at most this many ids; joined ones one fewer.
  static constexpr std::size_t kMaxPushed = 256;
  static constexpr std::size_t kMaxJoined = 255;
  // A piece set this long takes the tree form on its next update, and keeps it.
  static constexpr std::size_t kTreeFormPieces = 32;

  using Piece = CursorPiece;
  struct Insert {
    // The short form while there is no tree: the first `few_count` pieces of `few`, or past
    // kFew pieces the list of `more`. Most entries are never cut, and one cut once takes three
    // pieces: a list of their own would cost each an allocation.
    static constexpr std::size_t kFew = 3;
    // The long list or the tree form (its list is then empty). Held apart: few entries ever
    // take either, and inline they would double the size of every entry a tracker keeps.
    struct More {
      std::vector<Piece> pieces;
      std::unique_ptr<CursorPieceTree> tree;
    };
    std::array<Piece, kFew> few{};
    std::uint32_t few_count = 0;
    std::size_t len = 0;
    std::unique_ptr<More> more;

    // The short form's pieces.
    std::span<const Piece> short_pieces() const {
      return more ? std::span<const Piece>(more->pieces)
                  : std::span<const Piece>(few.data(), few_count);
    }
    // The tree form; null in the short form.
    const CursorPieceTree* tree() const { return more ? more->tree.get() : nullptr; }
  };
  struct Delete {
    IdSpan removed;   // reversed when the delete was
    LeafHandle leaf;  // the leaf that held the removed items then (none once joined with another)
  };
  struct Move {
    LeafHandle to;
    ID from;
  };
  using Cursor = std::variant<Insert, Delete, Move>;

  struct Entry {
    Counter counter = 0;
    Cursor cursor;
    std::size_t len() const {
      if (const auto* ins = std::get_if<Insert>(&cursor)) return ins->len;
      if (const auto* del = std::get_if<Delete>(&cursor)) return del->removed.content_len();
      return 1;
    }
  };

  // What iter yields per piece of effect within a range.
  struct InsertPiece {
    LeafHandle leaf;
    IdSpan ids;
  };
  struct DeletePiece {
    IdSpan removed;
    LeafHandle leaf;  // the entry's
  };
  struct MovePiece {
    ID id;
    ID from;
    LeafHandle to;
  };
  using Effect = std::variant<InsertPiece, DeletePiece, MovePiece>;

  static Insert insert_cursor(LeafHandle leaf, std::size_t len) {
    Insert out;
    out.few[0] = Piece{leaf, static_cast<std::uint32_t>(len)};
    out.few_count = 1;
    out.len = len;
    return out;
  }

  // Records a delete or a move.
  void push(PeerID peer, Counter counter, Cursor cursor);
  // Records a delete: one continuing the last entry's delete, over ids that continue its ids,
  // widens it.
  void push_delete(PeerID peer, Counter counter, const Delete& del);
  // Records an insert of `len` ids now held by `leaf`: one id typed after the last one, into the
  // same leaf, widens the last entry without building a piece list of its own.
  void push_insert(PeerID peer, Counter counter, LeafHandle leaf, std::size_t len);
  // Appends one entry as it is, however long: the unknown base content of a fresh tracker.
  void push_whole(PeerID peer, Counter counter, Cursor cursor) {
    list_of(peer).push_back(Entry{counter, std::move(cursor)});
  }
  std::optional<LeafHandle> leaf_of_insert(ID id) const;
  // The items of `ids` now live in `leaf`.
  void update_insert(const IdSpan& ids, LeafHandle leaf);
  // The leaves a rope operation created by cutting now hold their spans' ids. Spans of the
  // unknown base content (peer kPeerIdMax) are passed over: a tracker keeps no entry for them,
  // the rope finds them itself.
  void update_after_insert(const CrdtRope& rope, const std::vector<LeafHandle>& leaves);
  std::vector<Effect> iter(const IdSpan& range) const;
  // iter's effects appended to `out`.
  void iter_into(const IdSpan& range, std::vector<Effect>& out) const;
  // iter's effects handed to f(const Effect&) one by one, in the same order.
  template <class F>
  void for_each_effect(const IdSpan& range, F&& f) const;

  const std::vector<Entry>* entries(PeerID peer) const { return find(peer); }

 private:
  // The index of the last entry whose counter is not above `counter`.
  static std::optional<std::size_t> entry_at(const std::vector<Entry>& list, Counter counter);

  // The entries of a peer (none when it has none); a tracker asks for one peer many times in a
  // row, so the last one found is tried first.
  const std::vector<Entry>* find(PeerID peer) const {
    if (last_ < peers_.size() && peers_[last_].first == peer) return &peers_[last_].second;
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      if (peers_[i].first == peer) {
        last_ = i;
        return &peers_[i].second;
      }
    }
    return nullptr;
  }
  std::vector<Entry>* find(PeerID peer) {
    return const_cast<std::vector<Entry>*>(std::as_const(*this).find(peer));
  }
  std::vector<Entry>& list_of(PeerID peer) {
    if (std::vector<Entry>* list = find(peer)) return *list;
    last_ = peers_.size();
    return peers_.emplace_back(peer, std::vector<Entry>{}).second;
  }

  // Per peer, its entries; a document has few peers.
  std::vector<std::pair<PeerID, std::vector<Entry>>> peers_;
  mutable std::size_t last_ = 0;
};

template <class F>
void IdToCursor::for_each_effect(const IdSpan& range, F&& f) const {
  const std::vector<Entry>* found = find(range.peer);
  if (found == nullptr) return;
  const std::vector<Entry>& list = *found;
  const Counter lo = range.counter.min();
  const Counter hi = range.counter.norm_end();
  std::size_t i = entry_at(list, lo).value_or(0);
  for (; i < list.size() && list[i].counter < hi; ++i) {
    const Entry& e = list[i];
    const auto len = static_cast<Counter>(e.len());
    if (e.counter + len <= lo) continue;
    const Counter from = std::max<Counter>(lo - e.counter, 0);
    const Counter to = std::min<Counter>(hi - e.counter, len);
    if (const auto* ins = std::get_if<Insert>(&e.cursor)) {
      // Inlined: a checkout visits one piece per update it makes.
      const auto visit = [&](Counter at, const Piece& p) __attribute__((always_inline)) {
        const Counter end = at + static_cast<Counter>(p.len);
        const Counter a = std::max(at, from);
        const Counter b = std::min(end, to);
        if (a < b)
          f(Effect(InsertPiece{p.leaf, IdSpan{range.peer, {e.counter + a, e.counter + b}}}));
        return end;
      };
      if (const CursorPieceTree* tree = ins->tree()) {
        // From the piece holding `from`, while pieces start before `to`.
        const auto found =
            tree->template find_index<CursorPieceUnit>(static_cast<std::size_t>(from));
        if (!found) continue;
        Counter at = from - static_cast<Counter>(found->cursor.offset);
        for (const auto& ref : tree->leaves_from(found->cursor.leaf)) {
          if (at >= to) break;
          at = visit(at, ref.elem);
        }
        continue;
      }
      Counter at = 0;
      for (const Piece& p : ins->short_pieces()) at = visit(at, p);
    } else if (const auto* del = std::get_if<Delete>(&e.cursor)) {
      if (from < to) {
        f(Effect(DeletePiece{
            IdSpan{del->removed.peer, del->removed.counter.slice(static_cast<std::size_t>(from),
                                                                 static_cast<std::size_t>(to))},
            del->leaf}));
      }
    } else {
      const auto& mv = std::get<Move>(e.cursor);
      f(Effect(MovePiece{ID{range.peer, e.counter}, mv.from, mv.to}));
    }
  }
}

}  // namespace vimo
