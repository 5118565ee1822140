#include "vimo/richtext/tracker.h"

#include <algorithm>
#include <limits>

#include "vimo/core/fault.h"

namespace vimo {

namespace {

Counter end_of(Counter counter, std::size_t len) {
  const std::int64_t end = static_cast<std::int64_t>(counter) + static_cast<std::int64_t>(len);
  return static_cast<Counter>(std::min<std::int64_t>(end, std::numeric_limits<Counter>::max()));
}

IdSpan move_id(const IdToCursor::MovePiece& m) {
  return IdSpan{m.id.peer, CounterSpan{m.id.counter, m.id.counter + 1}};
}

// Appends an update of the items `ids` in `leaf`. One that continues the last update on the same
// leaf with the same effect widens it instead: the rope cuts a leaf where the updates' ranges
// start and end, and joins back the parts that end up alike, so the leaves come out as they
// would from the two updates (and the rope walks one group less). Inlined: a checkout makes one
// per piece of effect.
[[gnu::always_inline]] inline void push_update(std::vector<StatusUpdate>& out, LeafHandle leaf,
                                               const IdSpan& ids, std::int16_t delete_diff,
                                               std::optional<bool> set_future) {
  if (!out.empty()) {
    StatusUpdate& last = out.back();
    if (last.leaf == leaf && last.id_span.peer == ids.peer &&
        last.delete_times_diff == delete_diff && last.set_future == set_future &&
        last.id_span.counter.start < last.id_span.counter.end &&
        ids.counter.start < ids.counter.end && last.id_span.counter.end == ids.counter.start) {
      last.id_span.counter.end = ids.counter.end;
      return;
    }
  }
  out.push_back(StatusUpdate{leaf, ids, delete_diff, set_future});
}

// The end of `peer` in `v`, 0 for an absent peer, through `slot`: where that end is stored, null
// when not looked up yet (or absent then).
[[gnu::always_inline]] inline Counter slot_end(VersionVector& v, PeerID peer, Counter*& slot) {
  if (slot == nullptr) slot = v.end_slot(peer);
  return slot == nullptr ? 0 : *slot;
}

// v.extend_to(peer, end) through `slot`, as slot_end keeps it.
[[gnu::always_inline]] inline void raise_end(VersionVector& v, PeerID peer, Counter end,
                                             Counter*& slot) {
  if (slot == nullptr) slot = v.end_slot(peer);
  if (slot != nullptr) {
    *slot = std::max(*slot, end);
    return;
  }
  v.extend_to(peer, end);
  slot = v.end_slot(peer);
}

}  // namespace

void checkout_spans(const VersionMap& from, const VersionMap& to, std::vector<CheckoutSpan>& out) {
  // The versions of a walk's consecutive changes are one table rewritten in place, mostly in one
  // peer's end, and a checked-out version is a copy of the last target: the two tables then list
  // the same peers in the same order, and reading them side by side finds the peers that moved
  // without looking each one up in the other table. The spans come out as the lookups give them:
  // those taken away in `from`'s order, then those made visible in `to`'s, the same order here.
  const std::size_t first = out.size();
  if (from.size() == to.size()) {
    // One pass: a span taken away goes after those taken away before it, ahead of any made
    // visible (few spans move over; the tables may list many peers).
    std::size_t taken = 0;
    auto b = to.begin();
    auto a = from.begin();
    for (; a != from.end() && a->first == b->first; ++a, ++b) {
      if (a->second > b->second) {
        const CheckoutSpan span{IdSpan{a->first, CounterSpan{b->second, a->second}}, false};
        if (first + taken == out.size()) {
          out.push_back(span);
        } else {
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(first + taken), span);
        }
        ++taken;
      } else if (b->second > a->second) {
        out.push_back(CheckoutSpan{IdSpan{b->first, CounterSpan{a->second, b->second}}, true});
      }
    }
    if (a == from.end()) return;
  }
  out.resize(first);
  const auto end_in = [](const VersionMap& map, PeerID peer) {
    const auto found = map.find(peer);
    return found == map.end() ? 0 : found->second;
  };
  for (const auto& [peer, end] : from) {
    const Counter lower = end_in(to, peer);
    if (end > lower) out.push_back(CheckoutSpan{IdSpan{peer, CounterSpan{lower, end}}, false});
  }
  for (const auto& [peer, end] : to) {
    const Counter lower = end_in(from, peer);
    if (end > lower) out.push_back(CheckoutSpan{IdSpan{peer, CounterSpan{lower, end}}, true});
  }
}

Tracker::Tracker(bool with_base) : with_base_(with_base) {
  if (!with_base) return;
  FugueSpan base;
  base.id = IdFull{kPeerIdMax, 0, 0};
  base.content = RichtextChunk::unknown(kUnknownLen);
  // The rope finds the base items itself (CrdtRope::base_leaf_of): the index keeps no entry
  // for them, and the cuts of the base span cost no index update.
  rope_.push(base);
}

std::optional<LeafHandle> Tracker::leaf_of_insert(ID id) const {
  return id.peer == kPeerIdMax ? rope_.base_leaf_of(id.counter) : index_.leaf_of_insert(id);
}

VimoResult<> Tracker::forward_peer(PeerID peer, Counter from, Counter end) {
  if (from >= end) return {};
  updates_.clear();
  TAVLO_TRY(updates_into(IdSpan{peer, CounterSpan{from, end}}, true, updates_));
  const auto created = rope_.set_status(updates_, false);
  index_.update_after_insert(rope_, created);
  return {};
}

// Inlined: every op raises both ends.
[[gnu::always_inline]] inline void Tracker::extend_versions(PeerID peer, Counter end) {
  slots_.aim(peer);
  raise_end(checked_out_, peer, end, slots_.checked_out);
  raise_end(recorded_, peer, end, slots_.recorded);
}

VimoResult<std::size_t> Tracker::recorded_part(PeerID peer, Counter counter, Counter end) {
  // That peer id names the unknown base content: an op of it can only be forged.
  if (peer == kPeerIdMax) return std::unexpected(VimoError::corrupt_data());
  slots_.aim(peer);
  const Counter recorded = slot_end(recorded_, peer, slots_.recorded);
  if (recorded <= counter) return 0;
  if (const Counter from = slot_end(checked_out_, peer, slots_.checked_out); from < end) {
    if (auto done = forward_peer(peer, from, end); !done) return std::unexpected(done.error());
  }
  if (recorded >= end) raise_end(checked_out_, peer, end, slots_.checked_out);
  return static_cast<std::size_t>(std::min(recorded, end) - counter);
}

VimoResult<> Tracker::insert(IdFull op, std::size_t pos, RichtextChunk content) {
  const std::size_t len = content.len();
  const auto skip = recorded_part(op.peer, op.counter, end_of(op.counter, len));
  if (!skip) return std::unexpected(skip.error());
  if (*skip >= len) return {};
  if (*skip > 0) {
    op.counter += static_cast<Counter>(*skip);
    op.lamport += static_cast<Lamport>(*skip);
    pos += *skip;
    content = content.slice(*skip, len);
  }
  return rope_insert(pos, content, op, true);
}

VimoResult<> Tracker::rope_insert(std::size_t pos, RichtextChunk content, IdFull op,
                                  bool update_versions) {
  std::vector<LeafHandle>& splits = created_;
  splits.clear();
  const auto inserted = rope_.insert(
      pos, content, op, [this](ID id) { return leaf_of_insert(id); }, splits);
  if (!inserted) return std::unexpected(inserted.error());
  index_.push_insert(op.peer, op.counter, *inserted, content.len());
  index_.update_after_insert(rope_, splits);
  const Counter end = end_of(op.counter, content.len());
  if (update_versions && end > 0) extend_versions(op.peer, end);
  return {};
}

VimoResult<> Tracker::remove(ID op, ID target, std::size_t pos, std::size_t len, bool reversed) {
  const Counter end = end_of(op.counter, len);
  const auto skip = recorded_part(op.peer, op.counter, end);
  if (!skip) return std::unexpected(skip.error());
  if (*skip >= len) return {};
  if (*skip > 0) {
    op.counter += static_cast<Counter>(*skip);
    if (!reversed) target.counter += static_cast<Counter>(*skip);
    len -= *skip;
  }
  if (!with_base_) {
    if (auto named = rope_.check_targets(target, pos, len); !named) return named;
  }
  std::vector<RemovedSpan>& removed = removed_;
  removed.clear();
  std::vector<LeafHandle>& created = created_;
  created.clear();
  TAVLO_TRY(rope_.remove(target, pos, len, reversed, removed, created));
  for (const RemovedSpan& r : removed) {
    const CounterSpan c = r.ids.counter;
    // A reversed delete's entries name its items from the highest down.
    index_.push_delete(
        op.peer, op.counter,
        IdToCursor::Delete{
            reversed ? IdSpan{r.ids.peer, CounterSpan{c.end - 1, c.start - 1}} : r.ids, r.leaf});
    op.counter += static_cast<Counter>(r.ids.content_len());
  }
  index_.update_after_insert(rope_, created);
  if (end > 0) extend_versions(op.peer, end);
  return {};
}

VimoResult<> Tracker::move_item(IdFull op, ID source, std::size_t from, std::size_t to) {
  const Counter end = end_of(op.counter, 1);
  const auto skip = recorded_part(op.peer, op.counter, end);
  if (!skip) return std::unexpected(skip.error());
  if (*skip >= 1) return {};
  std::vector<RemovedSpan>& removed = removed_;
  removed.clear();
  std::vector<LeafHandle>& created = created_;
  created.clear();
  TAVLO_TRY(rope_.remove(source, from, 1, false, removed, created));
  index_.update_after_insert(rope_, created);
  // A removal that found no item: the position named nothing.
  if (removed.empty()) return std::unexpected(VimoError::corrupt_data());
  const ID previous{removed.back().ids.peer, removed.back().ids.counter.start};
  created.clear();
  const auto inserted = rope_.insert(
      to, RichtextChunk::move_anchor(), op, [this](ID id) { return leaf_of_insert(id); }, created);
  if (!inserted) return std::unexpected(inserted.error());
  index_.update_after_insert(rope_, created);
  index_.push(op.peer, op.counter, IdToCursor::Move{*inserted, previous});
  extend_versions(op.peer, end);
  return {};
}

VimoResult<> Tracker::target_updates(const IdSpan& targets, std::int16_t diff,
                                     std::vector<StatusUpdate>& out, LeafHandle held) {
  // The leaf keeps its items until a cut moves some to a leaf of their own; ids are unique in the
  // rope, so a leaf whose span holds every target is where the index would find them all (the
  // index's pieces of one leaf join into the same one update).
  if (const FugueSpan* s = rope_.tree().get(held); s != nullptr && s->id.peer == targets.peer) {
    const Counter lo = targets.counter.min();
    const Counter hi = targets.counter.norm_end();
    if (s->id.counter <= lo && hi <= s->id.counter + static_cast<Counter>(s->len())) {
      push_update(out, held, IdSpan{targets.peer, CounterSpan{lo, hi}}, diff, std::nullopt);
      return {};
    }
  }
  std::size_t covered = 0;
  if (targets.peer == kPeerIdMax) {
    rope_.for_each_base_piece(targets.counter, [&](LeafHandle leaf, const IdSpan& ids) {
      push_update(out, leaf, ids, diff, std::nullopt);
      covered += ids.content_len();
    });
    // Ids past the base content.
    if (covered != targets.content_len()) return std::unexpected(VimoError::corrupt_data());
    return {};
  }
  bool names_delete = false;
  index_.for_each_effect(targets, [&](const IdToCursor::Effect& effect) {
    if (const auto* ins = std::get_if<IdToCursor::InsertPiece>(&effect)) {
      push_update(out, ins->leaf, ins->ids, diff, std::nullopt);
      covered += ins->ids.content_len();
    } else if (const auto* mv = std::get_if<IdToCursor::MovePiece>(&effect)) {
      out.push_back(StatusUpdate{mv->to, move_id(*mv), diff, std::nullopt});
      covered += 1;
    } else {
      names_delete = true;
    }
  });
  // A delete's targets name a delete, or ids never recorded.
  if (names_delete || covered != targets.content_len()) {
    return std::unexpected(VimoError::corrupt_data());
  }
  return {};
}

VimoResult<std::vector<StatusUpdate>> Tracker::forward_updates(const IdSpan& range) {
  std::vector<StatusUpdate> out;
  if (auto done = updates_into(range, true, out); !done) return std::unexpected(done.error());
  return out;
}

VimoResult<> Tracker::updates_into(const IdSpan& range, bool forward,
                                   std::vector<StatusUpdate>& out) {
  const std::int16_t diff = forward ? 1 : -1;
  VimoResult<> done;
  index_.for_each_effect(range, [&](const IdToCursor::Effect& effect) {
    if (!done) return;
    if (const auto* ins = std::get_if<IdToCursor::InsertPiece>(&effect)) {
      push_update(out, ins->leaf, ins->ids, 0, !forward);
    } else if (const auto* del = std::get_if<IdToCursor::DeletePiece>(&effect)) {
      done = target_updates(del->removed, diff, out, del->leaf);
    } else {
      const auto& mv = std::get<IdToCursor::MovePiece>(effect);
      done =
          target_updates(IdSpan{mv.from.peer, {mv.from.counter, mv.from.counter + 1}}, diff, out);
      if (done) out.push_back(StatusUpdate{mv.to, move_id(mv), 0, !forward});
    }
  });
  return done;
}

VimoResult<> Tracker::checkout(const VersionVector& target, bool record) {
  if (record) rope_.clear_diff_status();
  // The checked-out version is read in place and, on success, overwritten in place: a copy per
  // checkout would allocate every entry anew.
  std::vector<StatusUpdate>& updates = updates_;
  updates.clear();
  spans_.clear();
  checkout_spans(checked_out_.entries(), target.entries(), spans_);
  for (const CheckoutSpan& s : spans_) TAVLO_TRY(updates_into(s.span, s.forward, updates));
  // The target is mostly the next version of a walk, a table rewritten in place from the last
  // one: then the ends are written where they are, and the slots stay aimed at their entries.
  if (!record && !checked_out_.assign_from(target)) slots_.checked_out = nullptr;
  // Versions that differ only in ops of other containers change nothing here.
  if (updates.empty()) return {};
  const auto created = rope_.set_status(updates, record);
  index_.update_after_insert(rope_, created);
  return {};
}

VimoResult<std::vector<RopeDiffItem>> Tracker::diff(const VersionVector& from,
                                                    const VersionVector& to) {
  if (auto done = checkout(from, false); !done) return std::unexpected(done.error());
  if (auto done = checkout(to, true); !done) return std::unexpected(done.error());
  std::vector<RopeDiffItem> out;
  // Only spans whose status the move to `to` touched can differ; between them, every activated
  // item of the old version is kept.
  std::size_t pos = 0;
  for (const CrdtRope::MarkedSpan& m : rope_.marked_spans()) {
    const FugueSpan& s = rope_.span(m.leaf);
    const bool before = s.status.activated();
    const bool after = s.diff_status->activated();
    if (before == after) continue;
    if (m.active_before > pos) {
      out.push_back(RopeDiffItem{RopeDiffItem::Kind::retain, m.active_before - pos, {}, {}, {}});
    }
    pos = m.active_before;
    if (before) {
      out.push_back(RopeDiffItem{RopeDiffItem::Kind::remove, s.len(), {}, {}, {}});
      pos += s.len();
    } else {
      if (!s.real_id) internal_fault("called `Option::unwrap()` on a `None` value");
      std::optional<Lamport> lamport;
      if (s.id.peer != kPeerIdMax) lamport = s.id.lamport;
      out.push_back(
          RopeDiffItem{RopeDiffItem::Kind::insert, 0, s.content, s.real_id->id(), lamport});
    }
  }
  return out;
}

}  // namespace vimo
