/*
 * Holds a container's text as a loader's flat element list until an operation needs the tree, then
 * as a tree. `apply_delta` first tries to push text onto the loader's end, then to edit a flat
 * list and queue the diff, and otherwise has `built` make the tree and replay what was queued.
 * `apply_delta_and_convert` goes straight to the tree, since it also reports the change as an
 * event delta. Positions come in two kinds: entity positions count each anchor as one, event
 * positions count text alone. While diffs are queued, the loader's own list is out of date and
 * readers must use the deferred one.
 */
#include "vimo/richtext/richtext_container.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vimo/core/fault.h"

namespace vimo {

namespace {

// Null both for no value and for an anchor, so callers that insert text skip either with one test.
const TextChunk* text_of(const std::optional<RichtextElement>& v) {
  return v ? std::get_if<TextChunk>(&*v) : nullptr;
}
bool is_anchor(const std::optional<RichtextElement>& v) {
  return v && std::holds_alternative<StyleAnchor>(*v);
}
std::uint64_t entity_len(const RichtextElement& e) {
  const auto* c = std::get_if<TextChunk>(&e);
  return c ? c->unicode_len : 1;
}

// Diffs a loaded text takes on its element list before it builds its tree.
constexpr std::size_t kMaxDeferredDiffs = 4;

// The element list of a plain text with `diff` applied as the tree built from it applies it
// item by item (RichtextContainer::apply_items): a removal cuts the elements at both of its
// ends; an insert at an element's start joins that element's front when it continues into it,
// one at the very end joins the last element's back, and one inside an element cuts it and
// takes a leaf of its own. Every retain and removal must lie inside `src`, whose elements are
// taken (kTake) or copied.
template <bool kTake>
std::vector<RichtextElement> apply_to_list(
    std::conditional_t<kTake, std::vector<RichtextElement>&, const std::vector<RichtextElement>&>
        src,
    const RichtextRawDiff& diff) {
  // With kTake the source elements are left moved-from, so the caller must replace its list
  // afterwards, as `defer` does.
  const auto from_src = [&](std::size_t i) -> RichtextElement {
    if constexpr (kTake) {
      return std::move(src[i]);
    } else {
      return src[i];
    }
  };
  std::vector<RichtextElement> out;
  // A replace adds two elements at most: its inserted text and the second half of an element it
  // cuts.
  out.reserve(src.size() + 2 * diff.items.size());
  std::size_t next = 0;
  // The front of what is left of `src`; `head_cut`: the rest of an element a retain ended
  // inside, which the tree holds in one leaf with the part before.
  std::optional<RichtextElement> head;
  bool head_cut = false;
  std::uint64_t out_len = 0;
  // `e` is the position in the text as edited so far, `out_len` the entities already in `out`. A
  // retain only raises `e`; `advance_to` catches up once an edit needs that position.
  std::uint64_t e = 0;
  // Makes sure `head` holds the next source element; false means the source is used up. A freshly
  // loaded element is whole, hence the cleared `head_cut`.
  const auto load = [&] {
    if (head || next == src.size()) return head.has_value();
    head = from_src(next++);
    head_cut = false;
    return true;
  };
  // Whole elements of `src` from `next` on, up to `end`, onto `out` at once.
  const auto take_whole = [&](std::size_t end) {
    if constexpr (kTake) {
      out.insert(out.end(),
                 std::make_move_iterator(src.begin() + static_cast<std::ptrdiff_t>(next)),
                 std::make_move_iterator(src.begin() + static_cast<std::ptrdiff_t>(end)));
    } else {
      out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(next),
                 src.begin() + static_cast<std::ptrdiff_t>(end));
    }
    next = end;
  };
  const auto advance_to = [&](std::uint64_t to) {
    while (out_len < to) {
      // With no partial element pending, the whole elements that end at or before `to` go over in
      // one batch. The code below handles one that crosses `to`, or a pending `head`.
      if (!head) {
        std::size_t end = next;
        std::uint64_t len = out_len;
        while (end < src.size() && len + entity_len(src[end]) <= to) len += entity_len(src[end++]);
        if (end > next) {
          take_whole(end);
          out_len = len;
          continue;
        }
      }
      if (!load()) internal_fault("Delta retain exceeds source length");
      const std::uint64_t n = entity_len(*head);
      if (out_len + n <= to) {
        out.push_back(std::move(*head));
        head.reset();
        out_len += n;
        continue;
      }
      // `split` leaves the front in `*head` and returns the rest. With `out_len` 10, `to` 12 and a
      // head of 6 characters, 2 go to `out` and 4 stay as the new head.
      RichtextElement rest = RichtextTraits::split(*head, static_cast<std::size_t>(to - out_len));
      out.push_back(std::move(*head));
      head = std::move(rest);
      head_cut = true;
      out_len = to;
    }
  };
  // For example, "abcdef" with retain 2, delete 2, insert "X": "ab" goes out, "cd" is dropped,
  // then "X" goes before "ef" or joins its front if the two can merge.
  for (const auto& item : diff.items) {
    if (const auto* r = std::get_if<richtext_diff::Retain>(&item)) {
      e += r->n;
      continue;
    }
    const auto& rep = std::get<richtext_diff::Replace>(item);
    if (rep.del > 0) {
      // Brings `head` to start exactly at `e`, so the removal below eats from its front.
      advance_to(e);
      for (std::uint64_t left = rep.del; left > 0;) {
        if (!load()) internal_fault("Delta delete exceeds source length");
        const std::uint64_t n = entity_len(*head);
        if (n <= left) {
          head.reset();
          left -= n;
        } else {
          // The front is dropped when `head` is overwritten. The removal made the rest a leaf of
          // its own, so an insert that follows may join it, which is why `head_cut` is cleared.
          RichtextElement rest = RichtextTraits::split(*head, static_cast<std::size_t>(left));
          head = std::move(rest);
          head_cut = false;
          left = 0;
        }
      }
    }
    const TextChunk* c = text_of(rep.value);
    if (c == nullptr || c->unicode_len == 0) continue;
    // Does nothing after a removal, which has advanced already; a pure insert needs it to pass the
    // retained text.
    advance_to(e);
    RichtextElement elem = *c;
    // At the end of the source there is no element to join in front of, so the last one in `out`
    // is tried instead.
    if (!load()) {
      if (!out.empty() && RichtextTraits::can_merge(out.back(), elem)) {
        RichtextTraits::merge(out.back(), std::move(elem));
      } else {
        out.push_back(std::move(elem));
      }
      out_len += c->unicode_len;
    } else if (!head_cut && RichtextTraits::can_merge(elem, *head)) {
      // The joined element stays in `head`, not yet in `out`, so `out_len` does not move. `e`
      // still does, and a later insert at that point therefore cuts the joined element.
      RichtextTraits::merge(elem, std::move(*head));
      head = std::move(elem);
    } else {
      out.push_back(std::move(elem));
      out_len += c->unicode_len;
      // The new leaf now stands between the two halves, so what is left in `head` begins a leaf of
      // its own.
      head_cut = false;
    }
    e += c->unicode_len;
  }
  if (head) out.push_back(std::move(*head));
  take_whole(src.size());
  return out;
}

}  // namespace

// Turns a loader into the tree on first need and returns the tree from then on. It replaces
// `state_`, so pointers into the loader do not outlive the call.
RichtextState& RichtextContainer::built() {
  if (auto* loader = std::get_if<RichtextLoader>(&state_)) {
    state_ = RichtextState::from_loader(std::move(*loader));
    if (deferred_) {
      // The loader still has its list from before any deferred diff, so replaying them in order
      // gives the tree they would have made one by one. `deferred_` is cleared first, because
      // `len_entity` would otherwise keep answering from it.
      const std::vector<RichtextRawDiff> diffs = std::move(deferred_->diffs);
      deferred_.reset();
      for (const RichtextRawDiff& diff : diffs) apply_items(diff);
    }
  }
  return std::get<RichtextState>(state_);
}

// Applies a diff to a flat list instead of a tree and queues it for `built`. False means nothing
// was changed and the caller must go on to the tree. A loader with styles or open start anchors is
// refused, as is a diff that inserts an anchor, since the list edit handles plain text alone.
bool RichtextContainer::defer(const RichtextRawDiff& diff) {
  auto* loader = std::get_if<RichtextLoader>(&state_);
  if (loader == nullptr || !loader->style_ranges.empty() || !loader->start_anchor_pos.empty()) {
    return false;
  }
  std::uint64_t edits = 0;
  std::int64_t grown = 0;
  for (const auto& item : diff.items) {
    const auto* rep = std::get_if<richtext_diff::Replace>(&item);
    if (rep == nullptr) continue;
    if (is_anchor(rep->value)) return false;
    // A replace can count twice: 3 characters replaced by 5 are two edits, and `grown` rises by 2.
    if (rep->del > 0) ++edits;
    grown -= static_cast<std::int64_t>(rep->del);
    if (const TextChunk* c = text_of(rep->value); c != nullptr && c->unicode_len > 0) {
      ++edits;
      grown += c->unicode_len;
    }
  }
  // A diff this large may rebuild the tree, a choice that weighs it against the tree's size;
  // one that does not fit faults where the tree faults. Each diff costs a pass over the whole
  // list, so a text that keeps taking merges gets its tree after a few.
  if (edits >= kRichtextRebuildMinEdits || !diff_fits(diff) ||
      (deferred_ && deferred_->diffs.size() >= kMaxDeferredDiffs)) {
    return false;
  }
  // Must be read before `emplace` below, after which `len_entity` answers from the new, still
  // unset `deferred_`.
  const std::uint64_t len = len_entity();
  // The loader's own list stays for the tree; a later diff edits the list the last one left.
  std::vector<RichtextElement> elements = deferred_ ? apply_to_list<true>(deferred_->elements, diff)
                                                    : apply_to_list<false>(loader->elements, diff);
  if (!deferred_) deferred_.emplace();
  deferred_->elements = std::move(elements);
  // Kept as a copy, because the tree is built later, when the caller's diff may be gone.
  deferred_->diffs.push_back(diff);
  deferred_->len = static_cast<std::uint64_t>(static_cast<std::int64_t>(len) + grown);
  return true;
}

// Building changes how the text is held, not what it says, so a const reader may trigger it. Even
// a const call such as `to_diff` can thus replace `state_` and empty the queue.
const RichtextState& RichtextContainer::view() const {
  return const_cast<RichtextContainer*>(this)->built();
}

std::uint64_t RichtextContainer::len_entity() const {
  // Asked first because the loader's `entity_index` does not include the deferred diffs.
  if (deferred_) return deferred_->len;
  const auto* loader = std::get_if<RichtextLoader>(&state_);
  return loader ? loader->entity_index : std::get<RichtextState>(state_).len_entity();
}

// Retains and removals use up old content and inserts do not. For a length of 5, retain 3, delete
// 2 and insert 4 fits; retain 4 and delete 2 does not, as 1 is left. Comparing before subtracting
// keeps the unsigned `remaining` from wrapping.
bool RichtextContainer::diff_fits(const RichtextRawDiff& diff) const {
  std::uint64_t remaining = len_entity();
  for (const auto& item : diff.items) {
    if (const auto* r = std::get_if<richtext_diff::Retain>(&item)) {
      if (r->n > remaining) return false;
      remaining -= r->n;
    } else {
      const auto& rep = std::get<richtext_diff::Replace>(item);
      if (rep.del > remaining) return false;
      remaining -= rep.del;
    }
  }
  return true;
}

// Takes a diff whose inserts are all text at the very end, the one edit a loader can absorb by
// pushing. Anything else returns false with the loader untouched, because nothing is pushed until
// the whole diff has been checked.
bool RichtextContainer::try_append(const RichtextRawDiff& diff) {
  auto* loader = std::get_if<RichtextLoader>(&state_);
  // Diffs waiting for the tree: the text is a tree's already.
  if (loader == nullptr || deferred_ || !loader->style_ranges.empty() ||
      !loader->start_anchor_pos.empty()) {
    return false;
  }
  const std::uint64_t entry_len = loader->entity_index;
  std::uint64_t pos = 0;
  std::uint64_t end = entry_len;
  std::vector<const TextChunk*> collected;
  for (const auto& item : diff.items) {
    if (const auto* r = std::get_if<richtext_diff::Retain>(&item)) {
      pos += r->n;
      if (pos > entry_len) return false;
      continue;
    }
    const auto& rep = std::get<richtext_diff::Replace>(item);
    if (rep.del > 0 || is_anchor(rep.value)) return false;
    const TextChunk* c = text_of(rep.value);
    if (c == nullptr || c->unicode_len == 0) continue;
    // `end` moves along with each accepted insert, so several may follow one another: at length
    // 10, retain 10 and insert 2 characters leaves both `pos` and `end` at 12.
    if (pos != end) return false;
    collected.push_back(c);
    pos += c->unicode_len;
    end = pos;
  }
  if (collected.empty()) return false;
  for (const TextChunk* c : collected) loader->push(*c);
  return true;
}

// Makes a new tree from a flat list of old and inserted elements. It needs a built state, and
// hands on elements but no style ranges, so `apply_delta` calls it only when there is no style and
// the diff brings no anchor.
void RichtextContainer::rebuild(const RichtextRawDiff& diff) {
  RichtextState& state = std::get<RichtextState>(state_);
  std::vector<RichtextElement> old;
  old.reserve(state.tree().leaf_count());
  // Copies, so `state_` stays as it was until the new tree replaces it at the end.
  for (const auto& ref : state.tree().leaves()) old.push_back(ref.elem);
  std::vector<RichtextElement> out;
  std::size_t next = 0;
  std::optional<RichtextElement> cut;  // the rest of a chunk a retain or delete ended inside
  // Takes n entities of old content, handing each whole piece to `take`.
  const auto walk = [&](std::uint64_t n, const char* overrun, auto&& take) {
    while (n > 0) {
      if (!cut) {
        if (next == old.size()) internal_fault(overrun);
        cut = std::move(old[next++]);
      }
      const std::uint64_t len = entity_len(*cut);
      if (len <= n) {
        take(std::move(*cut));
        cut.reset();
        n -= len;
      } else {
        RichtextElement rest = RichtextTraits::split(*cut, static_cast<std::size_t>(n));
        take(std::move(*cut));
        cut = std::move(rest);
        n = 0;
      }
    }
  };
  for (const auto& item : diff.items) {
    if (const auto* r = std::get_if<richtext_diff::Retain>(&item)) {
      walk(r->n, "Delta retain exceeds source length",
           [&](RichtextElement&& e) { out.push_back(std::move(e)); });
      continue;
    }
    const auto& rep = std::get<richtext_diff::Replace>(item);
    walk(rep.del, "Delta delete exceeds source length", [](RichtextElement&&) {});
    if (const TextChunk* c = text_of(rep.value); c != nullptr && c->unicode_len > 0) {
      out.push_back(*c);
    }
  }
  // The cut remainder comes before the untouched elements in the text, so it has to be pushed
  // first.
  if (cut) out.push_back(std::move(*cut));
  for (; next < old.size(); ++next) out.push_back(std::move(old[next]));
  state_ = RichtextState::from_elements(std::move(out));
}

// Edits the existing tree item by item, with `e` as the position in the text as edited so far.
// `built` also uses it to replay deferred diffs.
void RichtextContainer::apply_items(const RichtextRawDiff& diff) {
  RichtextState& state = std::get<RichtextState>(state_);
  // The recorded positions stay right while the loop runs, because later items edit at or beyond
  // `e`, which has passed them.
  std::vector<std::pair<StyleOpRef, std::uint64_t>> style_starts;
  std::uint64_t e = 0;
  for (const auto& item : diff.items) {
    if (const auto* r = std::get_if<richtext_diff::Retain>(&item)) {
      e += r->n;
      continue;
    }
    const auto& rep = std::get<richtext_diff::Replace>(item);
    // `e` stays put: what followed the removed range now starts there.
    if (rep.del > 0) state.drain_by_entity_index(e, rep.del);
    if (!rep.value) continue;
    if (const TextChunk* c = text_of(rep.value)) {
      if (c->unicode_len == 0) continue;
      state.insert_elem(e, *c);
      e += c->unicode_len;
      continue;
    }
    const auto& a = std::get<StyleAnchor>(*rep.value);
    state.insert_elem(e, a);
    if (a.anchor_type == AnchorType::start) {
      style_starts.emplace_back(a.style, e);
    } else {
      std::optional<std::uint64_t> start;
      for (const auto& [op, at] : style_starts) {
        // Marks are compared by value, so a start and an end anchor need not share one StyleOp
        // object.
        if (*op == *a.style) start = at;
      }
      if (!start) {
        // The start came with an earlier diff: find it in the text.
        std::uint64_t at = 0;
        for (const auto& ref : state.tree().leaves()) {
          const auto* s = std::get_if<StyleAnchor>(&ref.elem);
          if (s != nullptr && s->anchor_type == AnchorType::start && *s->style == *a.style) {
            start = at;
            break;
          }
          at += entity_len(ref.elem);
        }
      }
      // The range takes in both anchors: a start at 3, four characters, and an end at 8 give 3 to
      // 9. The end anchor has to be in the tree already for `e + 1` to lie inside the text. With
      // no start found, the range covers the end anchor alone.
      state.style_ranges_get_or_init().annotate(start.value_or(e), e + 1, a.style);
    }
    e += 1;
  }
}

// Returns true only when the tree was rebuilt whole. The cheap ways come first, as calling `built`
// gives up the flat list for good.
bool RichtextContainer::apply_delta(const RichtextRawDiff& diff) {
  ++apply_count_;
  if (try_append(diff) || defer(diff)) return false;
  RichtextState& state = built();
  const StyleRangeMap* styles = state.style_ranges();
  bool any_anchor = false;
  std::uint64_t edits = 0;
  // Counts retained, removed and inserted entities together, as the span of text the diff covers,
  // for the choice between rebuilding and editing in place.
  std::uint64_t delta_len = 0;
  for (const auto& item : diff.items) {
    if (const auto* r = std::get_if<richtext_diff::Retain>(&item)) {
      delta_len += r->n;
      continue;
    }
    const auto& rep = std::get<richtext_diff::Replace>(item);
    delta_len += rep.del + (rep.value ? entity_len(*rep.value) : 0);
    if (rep.del > 0) ++edits;
    if (const TextChunk* c = text_of(rep.value); c != nullptr && c->unicode_len > 0) ++edits;
    any_anchor = any_anchor || is_anchor(rep.value);
  }
  // `rebuild` would lose style ranges and `apply_items` is what annotates new ones, so any style
  // or anchor rules a rebuild out.
  if ((styles == nullptr || !styles->has_style()) && !any_anchor &&
      richtext_should_rebuild(edits, delta_len, state.node_count())) {
    rebuild(diff);
    return true;
  }
  apply_items(diff);
  return false;
}

namespace {

// The entity position where the start anchor of `style` stands, with its event position; the
// first match scanning from the beginning.
std::optional<std::pair<std::uint64_t, std::uint64_t>> find_start_anchor(const RichtextState& state,
                                                                         const StyleOp& style) {
  std::uint64_t entity = 0;
  std::uint64_t event = 0;
  for (const auto& ref : state.tree().leaves()) {
    const auto* s = std::get_if<StyleAnchor>(&ref.elem);
    if (s != nullptr && s->anchor_type == AnchorType::start && *s->style == style) {
      return std::pair{entity, event};
    }
    // Anchors move the entity position alone: after "ab", an anchor and "cd", the entity position
    // is 5 and the event position 4.
    const std::uint64_t n = entity_len(ref.elem);
    entity += n;
    if (s == nullptr) event += n;
  }
  return std::nullopt;
}

// The event positions of entity positions (anchors count 0).
std::uint64_t event_index_of(const RichtextState& state, std::uint64_t entity) {
  return entity == 0 ? 0 : state.pos_to_event_index(entity, PosUnit::entity);
}

TextMeta to_meta(const TextAttributes& attrs) { return TextMeta(attrs.begin(), attrs.end()); }

}  // namespace

// Applies the diff to the tree and returns the same change in event positions. `ops` gathers text
// edits, while attribute changes go to `styles` and `mark_deltas` and are composed onto `ops` at
// the end.
TextDeltaRope RichtextContainer::apply_delta_and_convert(const RichtextRawDiff& diff) {
  ++apply_count_;
  RichtextState& state = built();
  TextDeltaRope ops;
  TextDeltaRope styles;
  std::vector<TextDeltaRope> mark_deltas;
  // Event position up to which `ops` already describes the text; each step retains the gap from
  // here to its own position.
  std::uint64_t event_pos = 0;
  std::uint64_t e = 0;
  // Start anchors this diff inserted: their mark, entity and event positions.
  std::vector<std::tuple<StyleOpRef, std::uint64_t, std::uint64_t>> style_starts;
  for (const auto& item : diff.items) {
    if (const auto* r = std::get_if<richtext_diff::Retain>(&item)) {
      e += r->n;
      continue;
    }
    const auto& rep = std::get<richtext_diff::Replace>(item);
    if (rep.del > 0) {
      std::vector<std::string> removed_keys;
      const std::function<void(const RichtextElement&)> sink = [&](const RichtextElement& el) {
        if (const auto* a = std::get_if<StyleAnchor>(&el)) {
          removed_keys.emplace_back(a->style->key.as_str());
        }
      };
      const DrainResult drained = state.drain_by_entity_index(e, rep.del, &sink);
      // With `event_pos` 2 and a drained range of 5 to 8, this retains 3 and deletes 3, and
      // `event_pos` becomes 5, as removed text takes no room in the result.
      ops.append_retain(drained.event_start - event_pos);
      ops.append_delete(drained.event_end - drained.event_start);
      event_pos = drained.event_start;
      if (const auto& changed = drained.style_changed) {
        check_invariant(changed->end > changed->start, "end > start");
        check_invariant(changed->end <= state.len_entity(), "end <= self.len_entity()");
        TextDeltaRope d;
        d.append_retain(changed->event_start);
        std::uint64_t at = 0;
        const StyleRangeMap* map = state.style_ranges();
        // Reports the new attributes of the text whose style the removal changed, run by run. Each
        // run is clipped to the changed range: a run from 4 to 10 against a change from 6 to 20
        // gives 6 to 10.
        for (const auto& ref : map->runs().leaves()) {
          const std::uint64_t run_end = at + ref.elem.len;
          const std::uint64_t lo = std::max(at, changed->start);
          const std::uint64_t hi = std::min(run_end, changed->end);
          if (lo < hi) {
            TextMeta meta = to_meta(styles_to_attributes(ref.elem.styles));
            for (const auto& key : removed_keys) {
              // A key whose anchor went away and which the run no longer has is sent as null, to
              // mark the attribute as gone; leaving it out would say nothing about it.
              if (!ref.elem.styles.contains(key)) meta.try_emplace(key, VimoValue::null());
            }
            d.append_retain(event_index_of(state, hi) - event_index_of(state, lo), std::move(meta));
          }
          if (run_end >= changed->end) break;
          at = run_end;
        }
        d.trim_trailing_retains();
        styles.compose(d);
      }
    }
    if (!rep.value) continue;
    if (const TextChunk* c = text_of(rep.value)) {
      if (c->unicode_len == 0) continue;
      // Gives the event position of the insert and the styles in force there, which the inserted
      // text is reported with.
      auto [p, run] = state.insert_elem(e, *c);
      ops.append_retain(p - event_pos);
      ops.append_insert(StringSlice(c->text), to_meta(styles_to_attributes(run)));
      event_pos = p + c->unicode_len;
      e += c->unicode_len;
      continue;
    }
    const auto& a = std::get<StyleAnchor>(*rep.value);
    const std::uint64_t p = state.insert_elem(e, a).first;
    // An anchor has no event length, so it adds a retain up to its place and no insert.
    ops.append_retain(p - event_pos);
    event_pos = p;
    if (a.anchor_type == AnchorType::start) {
      style_starts.emplace_back(a.style, e, p);
      e += 1;
      continue;
    }
    ++apply_count_;
    std::optional<std::uint64_t> start;
    for (auto it = style_starts.begin(); it != style_starts.end(); ++it) {
      if (*std::get<0>(*it) == *a.style) {
        start = std::get<1>(*it);
        // Erased once paired, so another end anchor in this diff cannot match the same start.
        style_starts.erase(it);
        break;
      }
    }
    if (!start) {
      // The start came with an earlier diff, so the whole text is searched for it.
      if (const auto found = find_start_anchor(state, *a.style)) start = found->first;
    }
    std::vector<std::tuple<TextAttributes, std::uint64_t, std::uint64_t>> runs;
    const StyleRangeMap::Collector collect = [&](const TextAttributes& attrs, std::uint64_t from,
                                                 std::uint64_t to) {
      // The runs must come in ascending order, because the unsigned gap `ev_from - cursor` below
      // would wrap otherwise.
      if (!runs.empty())
        check_invariant(from > std::get<1>(runs.back()), "entity_index > last.entity_index");
      runs.emplace_back(attrs, from, to);
    };
    state.style_ranges_get_or_init().annotate(start.value_or(e), e + 1, a.style, &collect);
    TextDeltaRope d;
    std::uint64_t cursor = 0;
    for (auto& [attrs, from, to] : runs) {
      const std::uint64_t ev_from = event_index_of(state, from);
      const std::uint64_t ev_to = event_index_of(state, to);
      // A run that holds nothing but anchors has no text to carry attributes.
      if (ev_to <= ev_from) continue;
      d.append_retain(ev_from - cursor);
      d.append_retain(ev_to - ev_from, to_meta(attrs));
      cursor = ev_to;
    }
    mark_deltas.push_back(std::move(d));
    e += 1;
  }
  // Composed in the order the end anchors came, so a later mark's attributes apply over an earlier
  // one's.
  for (const TextDeltaRope& d : mark_deltas) styles.compose(d);
  ops.compose(styles);
  return ops;
}

TextDeltaRope RichtextContainer::to_diff() const {
  const RichtextState& state = view();
  TextDeltaRope out;
  const StyleRangeMap* map = state.style_ranges();
  const bool styled = map != nullptr && map->has_style();
  std::uint64_t entity = 0;
  for (const auto& ref : state.tree().leaves()) {
    const TextChunk* c = std::get_if<TextChunk>(&ref.elem);
    if (c == nullptr) {
      // The style map is indexed by entities, so anchors must be counted although they yield no
      // output.
      ++entity;
      continue;
    }
    // One lookup at the chunk's first entity serves the whole chunk. This relies on no style range
    // starting or ending inside a chunk; ranges are bounded by anchors, which are elements of
    // their own.
    out.append_insert(StringSlice(c->text),
                      styled ? to_meta(styles_to_attributes(map->styles_at(entity))) : TextMeta{});
    entity += c->unicode_len;
  }
  return out;
}

// Insert, delete and style ops work on the tree, so a local edit ends any deferral by way of
// `built`.
void RichtextContainer::apply_local_op(const ListOpContent& op, IdFull id) {
  ++apply_count_;
  if (const auto* ins = std::get_if<list_op::InsertText>(&op.v)) {
    built().insert_at_entity_index(ins->pos, ins->slice, id);
  } else if (const auto* del = std::get_if<list_op::Delete>(&op.v)) {
    const DeleteSpan& span = del->span.span;
    const auto n =
        static_cast<std::uint64_t>(span.signed_len < 0 ? -span.signed_len : span.signed_len);
    // A negative length removes backwards from `pos`, that position included: `pos` 7 with length
    // -3 starts at 5 and removes 5, 6 and 7.
    const std::int64_t start = span.signed_len > 0 ? span.pos : span.pos + span.signed_len + 1;
    built().drain_by_entity_index(static_cast<std::uint64_t>(start), n);
  } else if (const auto* style = std::get_if<list_op::StyleStart>(&op.v)) {
    auto mark = std::make_shared<const StyleOp>(
        StyleOp{id.lamport, id.peer, id.counter, style->key, style->value, style->info});
    built().mark(style->start, style->end, mark);
  } else if (std::holds_alternative<list_op::Insert>(op.v) ||
             std::holds_alternative<list_op::Move>(op.v)) {
    // List inserts and moves do not apply to a text, so meeting one here is an internal fault.
    internal_fault("internal error: entered unreachable code");
  }
}

// Reads the flat list without building the tree. The first pass adds up the bytes so that the
// string is allocated once.
VimoValue RichtextContainer::get_value() const {
  if (const auto* loader = std::get_if<RichtextLoader>(&state_)) {
    const std::vector<RichtextElement>& elements =
        deferred_ ? deferred_->elements : loader->elements;
    std::string text;
    std::size_t bytes = 0;
    for (const auto& e : elements) {
      if (const auto* c = std::get_if<TextChunk>(&e)) bytes += c->byte_len();
    }
    text.reserve(bytes);
    for (const auto& e : elements) {
      if (const auto* c = std::get_if<TextChunk>(&e)) text.append(c->text.as_str());
    }
    return VimoValue::string(std::move(text));
  }
  return VimoValue::string(std::get<RichtextState>(state_).text());
}

// Gives a view of the whole text with an owner that keeps its bytes alive. If the chunks lie one
// after another in the same storage, the view points there and nothing is copied; otherwise the
// text is put together in a string of its own.
TextHold RichtextContainer::text_hold() const {
  std::optional<ArenaSlice> run;
  bool contiguous = true;
  const auto take = [&](const TextChunk& chunk) {
    // Empty chunks are skipped, so that one lying elsewhere does not break the run.
    if (!contiguous || chunk.text.empty()) return;
    if (!run) {
      run = chunk.text;
    } else if (run->can_join(chunk.text)) {
      run->join(chunk.text);
    } else {
      contiguous = false;
    }
  };
  if (const auto* loading = std::get_if<RichtextLoader>(&state_)) {
    for (const auto& e : deferred_ ? deferred_->elements : loading->elements) {
      if (const auto* c = std::get_if<TextChunk>(&e)) take(*c);
    }
  } else {
    for (const auto& ref : std::get<RichtextState>(state_).tree().leaves()) {
      if (const auto* c = std::get_if<TextChunk>(&ref.elem)) take(*c);
    }
  }
  if (!run) return TextHold{};
  if (contiguous) return TextHold{run->owner(), run->as_str()};
  // The view points into the string inside the shared value, so the hold has to carry that value
  // as its owner.
  auto value = std::make_shared<const VimoValue>(get_value());
  return TextHold{value, *value->as_string()};
}

}  // namespace vimo
