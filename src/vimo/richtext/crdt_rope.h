#pragma once
// Every item a tracker has seen inserted into one container, in document order, deleted and
// future items included: concurrent inserts at one place take one order (the Fugue rules), a
// delete marks items without forgetting them, and status updates move the visible version.
// Positions count activated items only.
//
// Operations that contradict the recorded history (an insert past the active length, a delete
// past it or of items not active) can only come from forged or corrupt updates; they answer
// DecodeDataCorruptionError and leave the rope as it was.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/richtext/fugue_span.h"
#include "vimo/tree/agg_tree.h"

namespace vimo {

// The items one delete marked in one span: their ids (as the span holds them, lowest first) and
// the leaf that held them then.
struct RemovedSpan {
  IdSpan ids;
  LeafHandle leaf;
};

struct StatusUpdate {
  LeafHandle leaf;
  IdSpan id_span;
  std::int16_t delete_times_diff = 0;
  std::optional<bool> set_future;
};

// Per subtree: activated items, spans with a recorded diff status, and items of the unknown base
// content (peer kPeerIdMax) whatever their status.
struct CrdtRopeAgg {
  std::int64_t active_len = 0;
  std::int64_t diff_count = 0;
  std::int64_t base_len = 0;
  friend bool operator==(const CrdtRopeAgg&, const CrdtRopeAgg&) = default;
};

struct CrdtRopeTraits {
  using Elem = FugueSpan;
  using Agg = CrdtRopeAgg;
  // Inlined: every leaf change, cut and new leaf measures its span.
  [[gnu::always_inline]] static Agg measure(const FugueSpan& s) {
    const auto len = static_cast<std::int64_t>(s.len());
    return {s.status.activated() ? len : 0, s.diff_status ? 1 : 0,
            s.id.peer == kPeerIdMax ? len : 0};
  }
  static void add(Agg& into, const Agg& next) {
    into.active_len += next.active_len;
    into.diff_count += next.diff_count;
    into.base_len += next.base_len;
  }
  // Counts add up in any order: a changed span moves the sums above it by the difference.
  static void sub(Agg& from, const Agg& part) {
    from.active_len -= part.active_len;
    from.diff_count -= part.diff_count;
    from.base_len -= part.base_len;
  }
  static std::size_t len(const FugueSpan& s) { return s.len(); }
  static FugueSpan split(FugueSpan& s, std::size_t at) {
    FugueSpan rest = s.slice(at, s.len());
    // The head keeps everything but the items past `at` (what slice(0, at) would copy anew).
    s.content = s.content.slice(0, at);
    return rest;
  }
};

class CrdtRope {
 public:
  using Agg = CrdtRopeAgg;
  using Traits = CrdtRopeTraits;
  using Tree = AggTree<Traits>;

  // The leaf of the item an id names (the id-to-cursor index answers it).
  using LeafLookup = std::function<std::optional<LeafHandle>(ID)>;

  std::size_t active_len() const { return static_cast<std::size_t>(tree_.total().active_len); }
  const Tree& tree() const { return tree_; }
  const FugueSpan& span(LeafHandle leaf) const { return *tree_.get(leaf); }

  // Inserts `content` at active position `pos` and answers the leaf of the new items; the right
  // part of a span the insert cut is appended to `splits` (a tracker's reused list). Where the
  // items land among concurrent inserts at the same place is the ordering rule explained (with a
  // picture) at its loop in crdt_rope.cpp.
  VimoResult<LeafHandle> insert(std::size_t pos, RichtextChunk content, IdFull id,
                                const LeafLookup& leaf_of, std::vector<LeafHandle>& splits);
  // Deletes `len` activated items from `pos`; target ids start at `target` and grow with the
  // position. Every span marked is appended to `removed` in the order they were marked, the
  // leaves created by cutting to `created`: both a tracker's reused lists.
  VimoResult<> remove(ID target, std::size_t pos, std::size_t len, bool reversed,
                      std::vector<RemovedSpan>& removed, std::vector<LeafHandle>& created);
  // Whether the `len` activated items from `pos` are the ones a delete names: item k must be
  // (target peer, target counter + k) wherever the item's id is known. DecodeDataCorruptionError
  // otherwise (a forged target, or one naming ids never inserted here).
  VimoResult<> check_targets(ID target, std::size_t pos, std::size_t len) const;
  // Applies the updates to `status`, or with `record` to `diff_status`; answers the leaves
  // created by cutting spans. The updates are left reordered (those from the first that cuts a
  // span on, sorted by leaf).
  std::vector<LeafHandle> set_status(std::vector<StatusUpdate>& updates, bool record);
  // Forgets every recorded diff status.
  void clear_diff_status();
  // The spans holding a recorded diff status, in order, each with the activated items before
  // it; found through the per-subtree counts, so the cost follows their number.
  struct MarkedSpan {
    LeafHandle leaf;
    std::size_t active_before = 0;
  };
  std::vector<MarkedSpan> marked_spans() const;
  void push(FugueSpan span);
  // The unknown base content (peer kPeerIdMax) is one span [0, n) at the start, and no item ever
  // moves in the rope, so its items keep their counter order in the document order, whatever
  // comes between them: the base items before a leaf count its first base counter, and the
  // per-subtree count of base items finds the leaf of any, without an index to keep up.
  // The leaf holding base item `counter`; nothing past the base content.
  std::optional<LeafHandle> base_leaf_of(Counter counter) const;
  // f(leaf, ids) for the leaves holding base items of `range` (taken lowest first), in counter
  // order, each with the ids of the range it holds; stops where the base content ends.
  template <class F>
  void for_each_base_piece(const CounterSpan& range, F&& f) const;
  // Absent counts after every leaf.
  std::strong_ordering compare_leaves(std::optional<LeafHandle> a,
                                      std::optional<LeafHandle> b) const;

 private:
  std::optional<FindResult> query_prefer_left(std::size_t pos) const;
  std::optional<FindResult> query_prefer_right(std::size_t pos) const;
  // Puts a new span at (leaf, offset), joining it where it continues a neighbour; answers its
  // leaf and adds a leaf created by cutting to `splits`.
  LeafHandle insert_at_place(Cursor place, FugueSpan span, std::vector<LeafHandle>& splits);
  VimoResult<> remove_one(ID target, std::size_t pos, std::size_t len,
                          std::vector<RemovedSpan>& removed, std::vector<LeafHandle>& created);

  Tree tree_;
  // set_status's working lists, kept so that a checkout does not allocate them anew: the parts
  // cut off leaves, and for a leaf with several updates its cuts, overlaps and parts.
  struct StatusScratch {
    std::vector<std::pair<LeafHandle, FugueSpan>> pending;
    std::vector<std::size_t> cuts;
    std::vector<std::optional<std::pair<Counter, Counter>>> overlaps;
    std::vector<FugueSpan> parts;
    std::vector<StatusUpdate> sorted;
  };
  StatusScratch scratch_;
  // insert's working lists: the future spans right of the place, and the ids walked past.
  std::vector<LeafHandle> candidates_;
  std::vector<IdSpan> passed_;
};

template <class F>
void CrdtRope::for_each_base_piece(const CounterSpan& range, F&& f) const {
  const Counter hi = range.norm_end();
  for (Counter at = range.min(); at < hi;) {
    const std::optional<LeafHandle> leaf = base_leaf_of(at);
    if (!leaf) return;
    const FugueSpan& s = *tree_.get(*leaf);
    const Counter end = std::min<Counter>(hi, s.id.counter + static_cast<Counter>(s.len()));
    f(*leaf, IdSpan{kPeerIdMax, CounterSpan{at, end}});
    at = end;
  }
}

}  // namespace vimo
