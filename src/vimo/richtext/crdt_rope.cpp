#include "vimo/richtext/crdt_rope.h"

#include <algorithm>
#include <array>
#include <utility>

#include "vimo/core/fault.h"

namespace vimo {

namespace {

IdSpan ids_of(const FugueSpan& s) {
  return IdSpan{s.id.peer, CounterSpan{s.id.counter, s.id.counter + static_cast<Counter>(s.len())}};
}

// Inlined: set_status applies one per update, most often to a whole span in place.
[[gnu::always_inline]] inline void apply_update(FugueSpan& s, const StatusUpdate& u, bool record) {
  if (record && !s.diff_status) s.diff_status = s.status;
  Status& target = record ? *s.diff_status : s.status;
  if (u.set_future) target.future = *u.set_future;
  target.delete_times = static_cast<std::int16_t>(target.delete_times + u.delete_times_diff);
}

}  // namespace

std::optional<FindResult> CrdtRope::query_prefer_left(std::size_t pos) const {
  struct Finder {
    std::int64_t p;
    bool skip(const Agg& a) {
      if (a.active_len >= p) return false;
      p -= a.active_len;
      return true;
    }
    LeafFind at_leaf(const FugueSpan& s) const {
      const auto len = static_cast<std::int64_t>(s.len());
      if (!s.status.activated()) return {0, p == 0};
      return {static_cast<std::size_t>(std::min(p, len)), p <= len};
    }
  };
  return tree_.find(Finder{static_cast<std::int64_t>(pos)});
}

std::optional<FindResult> CrdtRope::query_prefer_right(std::size_t pos) const {
  struct Finder {
    std::int64_t p;
    bool skip(const Agg& a) {
      if (p < a.active_len) return false;
      p -= a.active_len;
      return true;
    }
    LeafFind at_leaf(const FugueSpan& s) const {
      const auto len = static_cast<std::int64_t>(s.len());
      if (!s.status.activated()) return {0, false};
      return {static_cast<std::size_t>(std::min(p, len)), p < len};
    }
  };
  return tree_.find(Finder{static_cast<std::int64_t>(pos)});
}

std::optional<LeafHandle> CrdtRope::base_leaf_of(Counter counter) const {
  if (counter < 0 || counter >= tree_.total().base_len) return std::nullopt;
  struct Finder {
    std::int64_t rest;
    bool skip(const Agg& a) {
      if (rest < a.base_len) return false;
      rest -= a.base_len;
      return true;
    }
    LeafFind at_leaf(const FugueSpan& s) const {
      return {static_cast<std::size_t>(rest),
              s.id.peer == kPeerIdMax && rest < static_cast<std::int64_t>(s.len())};
    }
  };
  const std::optional<FindResult> found = tree_.find(Finder{counter});
  if (!found || !found->found) internal_fault("a base item is missing from the rope");
  check_invariant(
      tree_.get(found->cursor.leaf)->id.counter + static_cast<Counter>(found->cursor.offset) ==
          counter,
      "base items keep their counter order");
  return found->cursor.leaf;
}

std::strong_ordering CrdtRope::compare_leaves(std::optional<LeafHandle> a,
                                              std::optional<LeafHandle> b) const {
  if (!a && !b) return std::strong_ordering::equal;
  if (!a) return std::strong_ordering::greater;
  if (!b) return std::strong_ordering::less;
  if (*a == *b) return std::strong_ordering::equal;
  const auto order = tree_.compare(*a, *b);
  if (!order) internal_fault("a leaf of the rope is gone");
  return *order;
}

LeafHandle CrdtRope::insert_at_place(Cursor place, FugueSpan span,
                                     std::vector<LeafHandle>& splits) {
  const FugueSpan& at = *tree_.get(place.leaf);
  if (place.offset == 0 && FugueSpan::can_join(span, at)) {
    (void)tree_.update_leaf(place.leaf, [&](FugueSpan& s) { s.join_front(span); });
    return place.leaf;
  }
  if (place.offset == at.len() && FugueSpan::can_join(at, span)) {
    (void)tree_.update_leaf(place.leaf, [&](FugueSpan& s) { s.join(span); });
    return place.leaf;
  }
  if (place.offset == 0) return *tree_.insert_before(place.leaf, std::move(span));
  if (place.offset < at.len()) {
    const auto cut = tree_.split_leaf(place);
    if (cut && cut->created && cut->right) splits.push_back(*cut->right);
  }
  return *tree_.insert_after(place.leaf, std::move(span));
}

VimoResult<LeafHandle> CrdtRope::insert(std::size_t pos, RichtextChunk content, IdFull id,
                                        const LeafLookup& leaf_of,
                                        std::vector<LeafHandle>& splits) {
  FugueSpan span;
  span.id = id;
  if (id.peer != kPeerIdMax) span.real_id = compact(id.peer, id.counter);
  span.content = content;
  if (tree_.empty()) {
    if (pos != 0) return std::unexpected(VimoError::corrupt_data());
    return tree_.push_back(std::move(span));
  }
  if (pos > active_len()) return std::unexpected(VimoError::corrupt_data());
  const Cursor start = query_prefer_left(pos)->cursor;
  const FugueSpan& first = *tree_.get(start.leaf);
  check_invariant(first.len() >= start.offset, "left_node.elem().rle_len() >= start.offset()");
  std::optional<CompactId> left;
  if (start.offset > 0) {
    left = first.item_id(start.offset - 1);
  } else if (const auto prev = tree_.prev_leaf(start.leaf)) {
    const FugueSpan& p = *tree_.get(*prev);
    check_invariant(p.len() > 0, "left_node.elem().rle_len() > 0");
    left = p.item_id(p.len() - 1);
  }

  // Future items right of the place are concurrent with this insert: candidates for its place.
  std::vector<LeafHandle>& candidates = candidates_;
  candidates.clear();
  std::optional<CompactId> right;
  std::optional<LeafHandle> right_parent;
  std::optional<LeafHandle> leaf = start.leaf;
  std::size_t walk_offset = start.offset;
  if (walk_offset == first.len()) {
    leaf = tree_.next_leaf(start.leaf);
    walk_offset = 0;
  }
  for (; leaf; leaf = tree_.next_leaf(*leaf), walk_offset = 0) {
    const FugueSpan& s = *tree_.get(*leaf);
    if (s.status.future) {
      candidates.push_back(*leaf);
      continue;
    }
    right = s.item_id(walk_offset);
    if (walk_offset > 0 || s.origin_left == left) right_parent = leaf;
    break;
  }
  span.origin_left = left;
  span.origin_right = right;

  // The order of concurrent inserts at one place. The new item X is anchored to its left origin
  // L (the item just left of the place) and its right origin R (the first item to the right that
  // its author saw). Between L and R may lie candidates: future items, inserted concurrently by
  // others. X walks them left to right and settles on every replica at the same place:
  //
  //   - a candidate anchored left of L (its left origin is neither L nor an item walked past
  //     here) starts text that came before X's place: X stops in front of it;
  //   - a candidate anchored to an item walked past belongs to that item's run: X goes after it
  //     (unless X is pending, see below), so a concurrent run is never cut in two;
  //   - a sibling (same left origin L) is ordered by right origins: with the same right origin
  //     the lower peer comes first; when the sibling's right origin lies after X's, X goes
  //     after it; when it lies before, X stays pending in front of it, and only a later
  //     candidate that X must follow moves it on.
  //
  // The case, base text "ab", peers 1 and 2 typing at position 1 without seeing each other:
  //
  //        L                R          peer 1 types "XZ", peer 2 types "Y"
  //        a   X   Z   Y    b          X, Y: left origin a, right origin b -> peer 1 first
  //            '-<-'                   Z: left origin X -> stays in X's run, before Y
  //
  //   Whichever arrives first, every replica reads "aXZYb".
  Cursor place = start;
  bool pending = false;
  std::vector<IdSpan>& passed = passed_;
  passed.clear();
  const auto in_passed = [&](const CompactId& id) {
    return std::any_of(passed.begin(), passed.end(), [&](const IdSpan& r) {
      return r.peer == id.peer() && r.counter.contains(id.counter());
    });
  };
  for (const LeafHandle c : candidates) {
    const FugueSpan& cs = *tree_.get(c);
    if (!cs.origin_left && left) break;
    if (cs.origin_left != left && !in_passed(*cs.origin_left)) break;
    passed.push_back(ids_of(cs));
    const Cursor after{c, cs.len()};
    if (cs.origin_left != left) {
      if (!pending) place = after;
      continue;
    }
    std::strong_ordering order = std::strong_ordering::equal;
    if (cs.origin_right != right) {
      std::optional<LeafHandle> c_parent;
      if (cs.origin_right) {
        const std::optional<LeafHandle> found = leaf_of(cs.origin_right->id());
        if (found && tree_.get(*found)->origin_left == left) {
          check_invariant(tree_.get(*found)->item_id(0) == *cs.origin_right, "left == right");
          c_parent = found;
        }
      }
      order = compare_leaves(c_parent, right_parent);
    }
    if (order == std::strong_ordering::less) {
      pending = true;
    } else if (order == std::strong_ordering::equal) {
      if (cs.id.peer > span.id.peer) break;
      place = after;
      pending = false;
    } else {
      place = after;
      pending = false;
    }
  }
  return insert_at_place(place, std::move(span), splits);
}

VimoResult<> CrdtRope::remove(ID target, std::size_t pos, std::size_t len, bool reversed,
                              std::vector<RemovedSpan>& removed, std::vector<LeafHandle>& created) {
  if (len == 0) return {};
  if (pos > active_len() || len > active_len() - pos)
    return std::unexpected(VimoError::corrupt_data());
  if (!reversed || len == 1) return remove_one(target, pos, len, removed, created);
  for (std::size_t i = len; i-- > 0;) {
    TAVLO_TRY(remove_one(ID{target.peer, target.counter + static_cast<Counter>(i)}, pos + i, 1,
                         removed, created));
  }
  return {};
}

VimoResult<> CrdtRope::check_targets(ID target, std::size_t pos, std::size_t len) const {
  if (len == 0) return {};
  if (pos > active_len() || len > active_len() - pos)
    return std::unexpected(VimoError::corrupt_data());
  const std::optional<FindResult> start = query_prefer_right(pos);
  if (!start || !start->found) return std::unexpected(VimoError::corrupt_data());
  std::size_t offset = start->cursor.offset;
  std::size_t left = len;
  Counter expect = target.counter;
  for (std::optional<LeafHandle> leaf = start->cursor.leaf; leaf && left > 0;
       leaf = tree_.next_leaf(*leaf), offset = 0) {
    const FugueSpan& s = *tree_.get(*leaf);
    if (!s.status.activated()) continue;
    const std::size_t n = std::min(s.len() - offset, left);
    if (s.real_id && s.real_id->peer() != kUnlookedSourcePeer) {
      const ID first = s.real_id->id();
      if (first.peer != target.peer ||
          static_cast<std::int64_t>(first.counter) + static_cast<std::int64_t>(offset) != expect) {
        return std::unexpected(VimoError::corrupt_data());
      }
    }
    expect += static_cast<Counter>(n);
    left -= n;
  }
  return {};
}

VimoResult<> CrdtRope::remove_one(ID target, std::size_t pos, std::size_t len,
                                  std::vector<RemovedSpan>& removed,
                                  std::vector<LeafHandle>& created) {
  if (pos > active_len() || len > active_len() - pos)
    return std::unexpected(VimoError::corrupt_data());
  const auto cut_at = [&](Cursor at) -> std::optional<LeafHandle> {
    const auto cut = tree_.split_leaf(at);
    if (!cut) internal_fault("a leaf of the rope is gone");
    if (cut->created && cut->right) created.push_back(*cut->right);
    return cut->right;
  };
  const auto mark = [&](LeafHandle leaf) {
    removed.push_back(RemovedSpan{ids_of(*tree_.get(leaf)), leaf});
    (void)tree_.update_leaf(leaf, [&](FugueSpan& s) {
      s.status.delete_times = 1;
      if (!s.real_id) s.real_id = compact(target.peer, target.counter);
    });
    target.counter += static_cast<Counter>(tree_.get(leaf)->len());
  };
  const std::optional<FindResult> start = query_prefer_right(pos);
  if (!start || !start->found) return std::unexpected(VimoError::corrupt_data());
  const FugueSpan& first = *tree_.get(start->cursor.leaf);
  if (start->cursor.offset + len <= first.len()) {
    if (!first.status.activated()) return std::unexpected(VimoError::corrupt_data());
    const LeafHandle leaf = start->cursor.leaf;
    // A delete reaching the span's end (a backspace at the end of a run, most often) cuts there
    // nothing, and the leaf after it is not needed.
    if (start->cursor.offset + len < first.len())
      (void)cut_at(Cursor{leaf, start->cursor.offset + len});
    const std::optional<LeafHandle> middle = cut_at(start->cursor);
    mark(middle.value_or(leaf));
    return {};
  }
  const std::optional<FindResult> end = query_prefer_left(pos + len);
  const std::optional<LeafHandle> to = cut_at(end->cursor);
  const std::optional<LeafHandle> from = cut_at(query_prefer_right(pos)->cursor);
  for (std::optional<LeafHandle> leaf = from; leaf && leaf != to; leaf = tree_.next_leaf(*leaf)) {
    if (tree_.get(*leaf)->status.activated()) mark(*leaf);
  }
  return {};
}

std::vector<LeafHandle> CrdtRope::set_status(std::vector<StatusUpdate>& updates, bool record) {
  // Most often every update covers the whole span of its leaf or none of it (checkouts flip
  // whole spans): such an update cuts nothing and meets no other leaf's, so it applies in place
  // in the given order, as its leaf's group below would apply it. Only from the first update
  // that cuts a span on are the updates grouped by leaf; a leaf's group then holds its updates
  // from there on, applied after those before, which changes nothing in what the group cuts.
  std::size_t in_place = 0;
  for (; in_place < updates.size(); ++in_place) {
    const StatusUpdate& u = updates[in_place];
    const IdSpan ids = ids_of(*tree_.get(u.leaf));
    if (ids.counter.start >= ids.counter.end) break;
    if (u.id_span.peer == ids.peer && u.id_span.counter.min() <= ids.counter.start &&
        u.id_span.counter.norm_end() >= ids.counter.end) {
      (void)tree_.update_leaf(u.leaf, [&](FugueSpan& s) { apply_update(s, u, record); });
      continue;
    }
    if (IdSpan::overlap_with(u.id_span, ids)) break;
  }
  if (in_place == updates.size()) return {};
  updates.erase(updates.begin(), updates.begin() + static_cast<std::ptrdiff_t>(in_place));
  // Live leaves differ in their slots: the generation need not be compared.
  const auto by_leaf = [](const StatusUpdate& a, const StatusUpdate& b) {
    return a.leaf.slot < b.leaf.slot;
  };
  // A checkout's updates are few and often in leaf order already: a short list is sorted in
  // place; a long one in runs sorted so, merged through a buffer the rope keeps. Both are
  // stable.
  const auto sort_in_place = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo + 1; i < hi; ++i) {
      if (!by_leaf(updates[i], updates[i - 1])) continue;
      StatusUpdate moved = updates[i];
      std::size_t j = i;
      for (; j > lo && by_leaf(moved, updates[j - 1]); --j) updates[j] = updates[j - 1];
      updates[j] = moved;
    }
  };
  constexpr std::size_t kSortedInPlace = 32;
  const std::size_t count = updates.size();
  if (count <= kSortedInPlace) {
    sort_in_place(0, count);
  } else if (!std::is_sorted(updates.begin(), updates.end(), by_leaf)) {
    constexpr std::size_t kRun = 16;
    for (std::size_t lo = 0; lo < count; lo += kRun) sort_in_place(lo, std::min(lo + kRun, count));
    std::vector<StatusUpdate>& buffer = scratch_.sorted;
    buffer.resize(count);
    std::vector<StatusUpdate>* from = &updates;
    std::vector<StatusUpdate>* to = &buffer;
    for (std::size_t width = kRun; width < count; width *= 2) {
      for (std::size_t lo = 0; lo < count; lo += 2 * width) {
        const auto at = [&](std::size_t k) {
          return from->begin() + static_cast<std::ptrdiff_t>(std::min(k, count));
        };
        std::merge(at(lo), at(lo + width), at(lo + width), at(lo + 2 * width),
                   to->begin() + static_cast<std::ptrdiff_t>(lo), by_leaf);
      }
      std::swap(from, to);
    }
    if (from != &updates) updates.swap(buffer);
  }
  // Parts cut off a leaf's span, in order, inserted after it once every group is done.
  std::vector<std::pair<LeafHandle, FugueSpan>>& pending = scratch_.pending;
  pending.clear();
  for (std::size_t g = 0; g < updates.size();) {
    std::size_t end = g;
    while (end < updates.size() && updates[end].leaf == updates[g].leaf) ++end;
    const LeafHandle leaf = updates[g].leaf;
    const FugueSpan& held = *tree_.get(leaf);
    const IdSpan ids = ids_of(held);
    if (end == g + 1) {
      // One update of the leaf, the usual case: the same cuts and parts as below, held in place
      // instead of in vectors of their own. Most often it covers the whole span (checkouts flip
      // whole spans), which needs no overlap worked out.
      const IdSpan& u = updates[g].id_span;
      if (u.peer == ids.peer && u.counter.min() <= ids.counter.start &&
          u.counter.norm_end() >= ids.counter.end) {
        (void)tree_.update_leaf(leaf, [&](FugueSpan& s) { apply_update(s, updates[g], record); });
        g = end;
        continue;
      }
      const auto ov = IdSpan::overlap_with(u, ids);
      // The overlap lies within the leaf (0 <= first < second <= len): the sorted cuts are 0,
      // first, second, len, each kept once.
      std::array<std::size_t, 4> cuts{};
      std::size_t n = 1;
      const auto cut_at = [&](std::size_t at) {
        if (at != cuts[n - 1]) cuts[n++] = at;
      };
      if (ov) {
        cut_at(static_cast<std::size_t>(ov->first));
        cut_at(static_cast<std::size_t>(ov->second));
      }
      cut_at(held.len());
      if (n == 2) {
        // The update covers the whole span, or none of it: no cut.
        if (ov) {
          (void)tree_.update_leaf(leaf, [&](FugueSpan& s) { apply_update(s, updates[g], record); });
        }
        g = end;
        continue;
      }
      const FugueSpan whole = held;
      const auto part = [&](std::size_t k) {
        FugueSpan p = whole.slice(cuts[k], cuts[k + 1]);
        if (ov && cuts[k] >= static_cast<std::size_t>(ov->first) &&
            cuts[k] < static_cast<std::size_t>(ov->second)) {
          apply_update(p, updates[g], record);
        }
        return p;
      };
      FugueSpan first = part(0);
      (void)tree_.update_leaf(leaf, [&](FugueSpan& s) { s = std::move(first); });
      for (std::size_t k = 1; k + 1 < n; ++k) pending.emplace_back(leaf, part(k));
      g = end;
      continue;
    }
    std::vector<std::optional<std::pair<Counter, Counter>>>& overlaps = scratch_.overlaps;
    overlaps.clear();
    // Several updates of a leaf most often each cover all of it or none (an insert undone and a
    // delete of it both undone): then no part is cut and they apply in place, in their order.
    bool uncut = true;
    const auto whole_len = static_cast<Counter>(held.len());
    for (std::size_t i = g; i < end; ++i) {
      overlaps.push_back(IdSpan::overlap_with(updates[i].id_span, ids));
      const auto& ov = overlaps.back();
      if (ov && (ov->first != 0 || ov->second != whole_len)) uncut = false;
    }
    if (uncut) {
      (void)tree_.update_leaf(leaf, [&](FugueSpan& s) {
        for (std::size_t i = g; i < end; ++i) {
          if (overlaps[i - g]) apply_update(s, updates[i], record);
        }
      });
      g = end;
      continue;
    }
    const FugueSpan whole = held;
    std::vector<std::size_t>& cuts = scratch_.cuts;
    std::vector<FugueSpan>& parts = scratch_.parts;
    cuts.assign({0, whole.len()});
    parts.clear();
    for (const auto& ov : overlaps) {
      if (ov) {
        cuts.push_back(static_cast<std::size_t>(ov->first));
        cuts.push_back(static_cast<std::size_t>(ov->second));
      }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Part k starts at cuts[k].
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      parts.push_back(whole.slice(cuts[k], cuts[k + 1]));
    }
    for (std::size_t i = g; i < end; ++i) {
      const auto& ov = overlaps[i - g];
      if (!ov) continue;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const auto lo = static_cast<std::size_t>(ov->first);
        const auto hi = static_cast<std::size_t>(ov->second);
        if (cuts[k] >= lo && cuts[k] < hi) apply_update(parts[k], updates[i], record);
      }
    }
    (void)tree_.update_leaf(leaf, [&](FugueSpan& s) { s = parts[0]; });
    for (std::size_t k = 1; k < parts.size(); ++k) pending.emplace_back(leaf, std::move(parts[k]));
    g = end;
  }
  std::vector<LeafHandle> created;
  LeafHandle prev{};
  std::optional<LeafHandle> from;
  for (auto& [leaf, part] : pending) {
    if (from != leaf) {
      from = leaf;
      prev = leaf;
    }
    if (FugueSpan::can_join(*tree_.get(prev), part)) {
      (void)tree_.update_leaf(prev, [&](FugueSpan& s) { s.join(part); });
    } else {
      prev = *tree_.insert_after(prev, std::move(part));
      created.push_back(prev);
    }
  }
  pending.clear();
  return created;
}

std::vector<CrdtRope::MarkedSpan> CrdtRope::marked_spans() const {
  // The k-th marked span: subtrees holding fewer marks are passed over whole.
  struct Finder {
    std::int64_t k;
    std::int64_t active = 0;
    bool skip(const Agg& a) {
      if (k < a.diff_count) return false;
      k -= a.diff_count;
      active += a.active_len;
      return true;
    }
    LeafFind at_leaf(const FugueSpan&) const { return {0, true}; }
  };
  std::vector<MarkedSpan> out;
  const std::int64_t total = tree_.total().diff_count;
  out.reserve(static_cast<std::size_t>(total));
  for (std::int64_t k = 0; k < total; ++k) {
    Finder finder{k};
    const std::optional<FindResult> found = tree_.find(finder);
    if (!found || !tree_.get(found->cursor.leaf)->diff_status) {
      internal_fault("a marked span is missing from the rope");
    }
    out.push_back(MarkedSpan{found->cursor.leaf, static_cast<std::size_t>(finder.active)});
  }
  return out;
}

void CrdtRope::clear_diff_status() {
  if (tree_.total().diff_count == 0) return;
  for (const MarkedSpan& m : marked_spans()) {
    (void)tree_.update_leaf(m.leaf, [](FugueSpan& s) { s.diff_status.reset(); });
  }
}

void CrdtRope::push(FugueSpan span) {
  if (const auto last = tree_.last_leaf(); last && FugueSpan::can_join(*tree_.get(*last), span)) {
    (void)tree_.update_leaf(*last, [&](FugueSpan& s) { s.join(span); });
    return;
  }
  tree_.push_back(std::move(span));
}

}  // namespace vimo
