/*
 * Computes what changed in a list, text or movable-list container between two versions. Ops are
 * fed to a tracker standing at the version each op was made against, and calculate then asks the
 * tracker for the difference and turns its items into retains, deletes and inserts with real
 * content. That content comes from the arena, from the change store, or from the shallow root's
 * state for ids that a trimmed history no longer holds. The order of calls is prepare, then
 * feed_op in causal order, then calculate, which replays the container's ops into a new tracker
 * when the kept one cannot answer for both versions. Text also has a linear path that composes ops
 * straight into a delta with no tracker.
 */
#include "vimo/diff_calc/tracker_calculators.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "vimo/containers/list_state.h"
#include "vimo/containers/movable_list_state.h"
#include "vimo/containers/richtext_container_state.h"
#include "vimo/core/fault.h"
#include "vimo/diff_calc/op_walk.h"
#include "vimo/oplog/oplog.h"

namespace vimo {

namespace {

VimoError corrupt() { return VimoError(err::DecodeDataCorruptionError{}); }

// Stands as the source of a move when tracker_move_item is told not to look the real one up.
constexpr ID kUnlookedSource{kUnlookedSourcePeer, 0};
// The greatest lamport, so the cache lookups below are bounded by their version vector alone.
constexpr Lamport kNoLamportLimit = std::numeric_limits<Lamport>::max();
// Positions and lengths beyond this come only from forged ops.
constexpr std::int64_t kMaxLen = std::int64_t{1} << 40;

bool is_trimmed(OpLog& oplog) { return history_trimmed(oplog); }

// In these modes the movable list hands over the element changes gathered while ops were fed. In
// the others it keeps only the element ids and asks the history cache for their state at the
// target version.
bool collects(DiffMode mode) {
  return mode == DiffMode::import_greater_updates || mode == DiffMode::linear;
}

// A deleted range as its lowest position and a count. The direction is kept apart because the
// span's start id belongs to one end of the range, and Tracker::remove gets both.
struct DeleteArgs {
  std::size_t first = 0;
  std::size_t len = 0;
  bool reversed = false;
};

// A positive length deletes forwards from pos, a non-positive one backwards ending at pos.
VimoResult<DeleteArgs> delete_args(const DeleteSpan& span) {
  // The bounds are checked before any arithmetic, so neither the sum below nor the negation of n
  // can overflow.
  const std::int64_t n = span.signed_len;
  if (n > kMaxLen || n < -kMaxLen || span.pos < 0 || span.pos > kMaxLen) {
    return std::unexpected(corrupt());
  }
  // With pos 5 and length -3 the range is 3, 4, 5, so first is 5 - 3 + 1 = 3. With length 3 it is
  // 5, 6, 7 and first stays 5.
  const std::int64_t first = n > 0 ? span.pos : span.pos + n + 1;
  // A backward delete may not reach below position 0: pos 1 with length -3 would start at -1 and
  // is refused.
  if (first < 0 && n != 0) return std::unexpected(corrupt());
  return DeleteArgs{static_cast<std::size_t>(std::max<std::int64_t>(first, 0)),
                    static_cast<std::size_t>(n < 0 ? -n : n), n < 0};
}

VimoResult<RichtextChunk> value_range_chunk(const SliceRange& range) {
  // The end must stay below kMoveAnchor because a chunk's start also carries marker values, and
  // inserted_runs tells a move from a value range by comparing with that one.
  if (range.end < range.start || range.end >= RichtextChunk::kMoveAnchor) {
    return std::unexpected(corrupt());
  }
  return RichtextChunk::text(range.start, range.end);
}

// The calculator's kind of rebuild rule, given the pass's versions.
struct RebuildFacts {
  // The target lacks some op that from_vv holds, so the pass goes backwards or sideways: from
  // {A:5} to {A:3, B:2} is behind even though B is new.
  bool behind = false;
  // The fed ops were replayed from exactly from_vv, or no replay base was given.
  bool same_base = true;
  bool critical = false;
  bool trimmed = false;
};
// Only gathers the facts. Each calculate combines them by its own rule, and the three rules
// differ, so a change to one does not carry over to the others.
RebuildFacts rebuild_facts(OpLog& oplog, const DiffCalcVersionInfo& info) {
  RebuildFacts f;
  f.behind = !vv_includes(info.to_vv, info.from_vv);
  f.same_base = info.replay_base_vv == nullptr || *info.replay_base_vv == info.from_vv;
  f.critical = info.replay_base_is_critical;
  f.trimmed = is_trimmed(oplog);
  return f;
}

// A rebuilt tracker has to know both ends of the difference, so the replay runs to their union:
// {A:3} and {A:1, B:2} give {A:3, B:2}.
VersionVector merged(const DiffCalcVersionInfo& info) {
  VersionVector out = info.from_vv;
  out.merge(info.to_vv);
  return out;
}

// Calls f(version_before, op) for every op of the container from the empty version up to
// `version`, in causal order.
template <class F>
VimoResult<> replay_container_ops(ContainerIdx idx, OpLog& oplog, const VersionVector& version,
                                  F&& f) {
  // The walk takes its end version in both forms, so the frontiers are derived from the same
  // vector to keep the two in agreement.
  const Frontiers frontiers = oplog.vv_to_frontiers(version);
  CausalIterStart walk = oplog.iter_causal(VersionVector(), Frontiers(), version, frontiers);
  while (auto item = walk.changes.next()) {
    const PeerID peer = item->change.change().id.peer;
    auto done = walk_change_ops(
        *item, [&](const Op& op) { return op.container == idx; },
        [&](Op&& op, Lamport lamport) -> VimoResult<> {
          return f(*item->current_vv, ChangeOp{std::move(op), peer, lamport});
        });
    if (!done) return done;
  }
  return {};
}

// One inserted run of a list difference, with where its values live.
struct ListRun {
  // A run covers the counters from id.counter up to id.counter + len() - 1, with lamports rising
  // in step.
  IdFull id;                                   // the first element's op
  std::variant<SliceRange, VimoValue> values;  // a move stands as one null value
  std::optional<IdLp> elem_id;                 // the element a move placed
  std::size_t len() const {
    const auto* range = std::get_if<SliceRange>(&values);
    return range ? range->len() : 1;
  }
};

// Calls f(op cut to its part of the range, lamport of that part) for every op of the container
// that the n ids from (peer, counter) name, in counter order. A gap among them (ids of another
// container, or never recorded), or an op f refuses, is forged. Ids before the shallow root are
// the callers' to read from the root's state: the change store no longer holds them.
template <class F>
VimoResult<> for_each_op_of_ids(ContainerIdx idx, OpLog& oplog, PeerID peer, Counter counter,
                                std::size_t n, F&& f) {
  if (is_trimmed(oplog) && counter < oplog.dag().shallow_since_vv().get(peer)) {
    return std::unexpected(VimoError::unknown("content before the shallow root"));
  }
  const Counter end = counter + static_cast<Counter>(n);
  Counter at = counter;
  // Changes and ops may stick out of the span at either end, so each op is tested and cut below.
  // For 4 ids from counter 5 over ops [3,7) and [7,12), the first is cut to its atoms 2 to 4 and
  // the second to 0 to 2, leaving `at` at 9, which is end.
  for (const BlockChangeRef& ref :
       oplog.change_store().iter_changes_in_span(IdSpan{peer, CounterSpan{counter, end}})) {
    const Change& change = ref.change();
    for (const Op& op : change.ops) {
      if (op.container != idx || op.ctr_end() <= at || op.counter >= end) continue;
      // `at` is the next counter still owed, so an op starting beyond it means that nothing of
      // this container recorded the ids between.
      if (op.counter > at) return std::unexpected(corrupt());
      const auto from = static_cast<std::size_t>(at - op.counter);
      const auto to = static_cast<std::size_t>(std::min(op.ctr_end(), end) - op.counter);
      const Op cut = (from == 0 && to == op.atom_len()) ? op : op.slice(from, to);
      // Lamports rise by one per counter inside a change: with a change at counter 3 and lamport
      // 10, a cut starting at counter 5 has lamport 12.
      const Lamport lamport =
          change.lamport + static_cast<Lamport>(cut.counter - change.id.counter);
      if (auto done = f(cut, lamport); !done) return done;
      at = cut.ctr_end();
    }
  }
  // Catches ids missing at the tail, which the gap test in the loop cannot see because no later op
  // follows them.
  if (at != end) return std::unexpected(corrupt());
  return {};
}

// The part of the n ids from (peer, counter) that lies before the shallow root: [counter, end)
// with end at most counter + n; empty for a history kept whole.
Counter root_part_end(OpLog& oplog, PeerID peer, Counter counter, std::size_t n) {
  if (!is_trimmed(oplog)) return counter;
  const std::int64_t start = oplog.dag().shallow_since_vv().get(peer);
  const std::int64_t end = std::int64_t{counter} + static_cast<std::int64_t>(n);
  // With the root at counter 10, five ids from 7 split at 10: three come from the root and two
  // from the change store. A root at 20 gives 12, so all five are the root's, and a root at 4
  // gives 7, so none are. The sum is taken in 64 bits so that counter + n cannot overflow.
  return static_cast<Counter>(std::clamp(start, std::int64_t{counter}, end));
}

// The root's state of the container, or the error for content before the root that no root
// state holds.
VimoResult<const ContainerState*> root_state(HistoryCache& cache, ContainerIdx idx) {
  ShallowRootStates* root = cache.shallow_root();
  const ContainerState* state = root ? root->state(idx) : nullptr;
  if (!state) return std::unexpected(VimoError::unknown("content before the shallow root"));
  return state;
}

// The root's state of the container when the history is trimmed and the root holds one.
const ContainerState* root_state_if_any(OpLog& oplog, HistoryCache& cache, ContainerIdx idx) {
  // Null covers both a whole history and a root without this container. Callers use the state only
  // as a second place to look, so its absence is not an error here, unlike in root_state.
  if (!is_trimmed(oplog)) return nullptr;
  ShallowRootStates* root = cache.shallow_root();
  return root ? root->state(idx) : nullptr;
}

// The items of one list or movable-list container at the shallow root, by (peer, counter),
// gathered on first use: what the base content of a tracker stands for below the root. A
// movable-list item stands as a null value with the element it holds (the history cache
// answers the element's value).
class RootListItems {
 public:
  RootListItems(HistoryCache& cache, ContainerIdx idx) : cache_(&cache), idx_(idx) {}

  // Appends the runs of ids (peer, [from, to)), one per item; an id the root lacks is forged.
  VimoResult<> append(std::vector<ListRun>& out, PeerID peer, Counter from, Counter to) {
    if (!items_) TAVLO_TRY(gather());
    // The items are sorted by (peer, counter) and each covers one counter, so after one search the
    // wanted ids must follow one another directly. For counters 4 to 7 the next three items have
    // to be 4, 5 and 6.
    auto it = std::ranges::lower_bound(*items_, std::pair{peer, from}, {}, [](const ListRun& r) {
      return std::pair{r.id.peer, r.id.counter};
    });
    for (Counter at = from; at < to; ++at, ++it) {
      if (it == items_->end() || it->id.peer != peer || it->id.counter != at) {
        return std::unexpected(corrupt());
      }
      out.push_back(*it);
    }
    return {};
  }

 private:
  VimoResult<> gather() {
    // A missing root state ends the call here with items_ still unset, so the failure is reported
    // again on the next use rather than taken for an empty list.
    const ContainerState* state = TAVLO_TRY(root_state(*cache_, idx_));
    std::vector<ListRun> items;
    if (const auto* list = dynamic_cast<const ListState*>(state)) {
      list->for_each([&](const ListElement& e) {
        items.push_back(ListRun{e.id, e.value, std::nullopt});
      });
    } else if (const auto* movable = dynamic_cast<const MovableListState*>(state)) {
      // Dead items (places an element left for a concurrent move) count as ops see them; one
      // stands for the element its insert made, as an item inserted by a replayed op would.
      movable->for_each_item([&](const MovableListItem& item) {
        std::optional<IdLp> element;
        if (item.pointed_by) element = (*item.pointed_by).idlp();
        items.push_back(ListRun{item.id, VimoValue::null(), element});
      });
    } else {
      return std::unexpected(corrupt());
    }
    // The state yields items in list order, while append searches by id.
    std::ranges::stable_sort(items, {}, [](const ListRun& r) {
      return std::pair{r.id.peer, r.id.counter};
    });
    items_ = std::move(items);
    return {};
  }

  // Borrowed, so the cache must outlive this object. The calculators build one per calculate call.
  HistoryCache* cache_;
  ContainerIdx idx_;
  // Unset means not gathered yet, which is different from a root list that holds no items. Without
  // the distinction an empty list would be walked again on each append.
  std::optional<std::vector<ListRun>> items_;
};

// The runs standing for n items whose op ids run from (peer, counter): below the shallow root
// the root's items, after it the container's list inserts and moves, read from the change
// store. Anything else, or a gap, is forged.
VimoResult<std::vector<ListRun>> expand_list_insert(ContainerIdx idx, OpLog& oplog,
                                                    RootListItems& root, PeerID peer,
                                                    Counter counter, std::size_t n) {
  std::vector<ListRun> out;
  // Ids below the root are answered first and then dropped from the front, so the runs come out in
  // counter order.
  const Counter root_end = root_part_end(oplog, peer, counter, n);
  if (root_end > counter) {
    TAVLO_TRY(root.append(out, peer, counter, root_end));
    n -= static_cast<std::size_t>(root_end - counter);
    counter = root_end;
  }
  // This return is needed when the root answered everything. With the root at 20 and ids 7 to 11,
  // counter is now 12 and still below the root, and for_each_op_of_ids would refuse it even with
  // nothing left to read.
  if (n == 0) return out;
  TAVLO_TRY(for_each_op_of_ids(
      idx, oplog, peer, counter, n, [&](const Op& cut, Lamport lamport) -> VimoResult<> {
        const IdFull id{peer, cut.counter, lamport};
        // The op is already cut to the wanted ids, so its slice and the id built from cut.counter
        // match element for element.
        if (const auto* ins = cut.content.as_list_kind<list_op::Insert>()) {
          out.push_back(ListRun{id, ins->slice, std::nullopt});
        } else if (const auto* mv = cut.content.as_list_kind<list_op::Move>()) {
          out.push_back(ListRun{id, VimoValue::null(), mv->elem_id});
        } else {
          return std::unexpected(corrupt());
        }
        return {};
      }));
  return out;
}

// The runs one insert of a tracker difference stands for.
VimoResult<std::vector<ListRun>> inserted_runs(ContainerIdx idx, OpLog& oplog, RootListItems& root,
                                               const RopeDiffItem& item) {
  const RichtextChunk& chunk = item.chunk;
  if (chunk.is_text()) {
    // The run's id needs a lamport, and only the diff item can supply it, since the arena range
    // carries no id.
    if (!item.lamport) return std::unexpected(corrupt());
    return std::vector<ListRun>{ListRun{IdFull{item.id.peer, item.id.counter, *item.lamport},
                                        SliceRange{chunk.start, chunk.end}, std::nullopt}};
  }
  // Unknown content is what the tracker began with: it has ids but no values, so these are looked
  // up by id.
  if (chunk.is_unknown()) {
    return expand_list_insert(idx, oplog, root, item.id.peer, item.id.counter, chunk.len());
  }
  // The chunk of a move holds no value. Its one id is that of the move op, and expanding it finds
  // the element moved.
  if (chunk.start == RichtextChunk::kMoveAnchor) {
    return expand_list_insert(idx, oplog, root, item.id.peer, item.id.counter, 1);
  }
  // The list paths place value ranges and moves but no style anchors, so another chunk kind here
  // is a broken invariant and not a bad op.
  internal_fault("internal error: entered unreachable code");
}

// Appends to a raw list diff, joining retains with retains and deletes with deletes.
void push_retain(ListRawDiff& d, std::size_t n) {
  if (n == 0) return;
  if (!d.items.empty()) {
    if (auto* r = std::get_if<list_diff::Retain>(&d.items.back())) {
      r->n += n;
      return;
    }
  }
  d.items.emplace_back(list_diff::Retain{n});
}
void push_delete(ListRawDiff& d, std::size_t n) {
  if (n == 0) return;
  if (!d.items.empty()) {
    if (auto* r = std::get_if<list_diff::Delete>(&d.items.back())) {
      r->n += n;
      return;
    }
  }
  d.items.emplace_back(list_diff::Delete{n});
}

// Joins retains only; two replaces in a row stay separate. Zero lengths are not dropped as in
// push_retain, so append_text_diff_item tests for them before calling.
void push_text(RichtextRawDiff& d, RichtextDiffItem item) {
  if (!d.items.empty()) {
    auto* last_retain = std::get_if<richtext_diff::Retain>(&d.items.back());
    const auto* retain = std::get_if<richtext_diff::Retain>(&item);
    if (last_retain && retain) {
      last_retain->n += retain->n;
      return;
    }
  }
  d.items.push_back(std::move(item));
}

TextChunk chunk_of(ArenaSlice text, IdFull id) { return TextChunk::make(std::move(text), id); }

// The elements of one text container at the shallow root, by (peer, counter) of their first
// atom, gathered on first use: what the base content of a tracker stands for below the root.
// A text chunk spans one counter per character, an anchor one (an end anchor the counter after
// its style's).
class RootTextElements {
 public:
  RootTextElements(HistoryCache& cache, ContainerIdx idx) : cache_(&cache), idx_(idx) {}

  HistoryCache& cache() const { return *cache_; }
  ContainerIdx idx() const { return idx_; }

  // Appends the parts of the elements with ids (peer, [from, to)), in counter order, each
  // counter once; an id the root lacks is forged.
  VimoResult<> append(RichtextRawDiff& out, PeerID peer, Counter from, Counter to) {
    if (!elements_) TAVLO_TRY(gather());
    // The first element of the peer that ends after `from` (one peer's elements never overlap).
    auto it = std::ranges::upper_bound(*elements_, std::pair{peer, from}, {}, [](const Element& e) {
      // Comparing by end finds the element that covers `from` even when `from` lies inside it.
      // Over elements [0,4) and [4,6), 3 finds the first and 4 the second, because an end equal to
      // `from` is passed over.
      return std::pair{e.peer, e.end};
    });
    Counter at = from;
    // The test on start stops the walk at a gap. `at` then falls short of `to`, and the call fails
    // after the loop.
    for (; at < to && it != elements_->end() && it->peer == peer && it->start <= at; ++it) {
      const Counter part_end = std::min(it->end, to);
      if (const auto* text = std::get_if<TextChunk>(&it->elem)) {
        push_text(out,
                  richtext_diff::Replace{cut_chunk(*text, static_cast<std::size_t>(at - it->start),
                                                   static_cast<std::size_t>(part_end - it->start)),
                                         0});
      } else {
        // An anchor covers a single counter, so there is nothing to cut.
        push_text(out, richtext_diff::Replace{it->elem, 0});
      }
      at = part_end;
    }
    if (at != to) return std::unexpected(corrupt());
    return {};
  }

 private:
  // One leaf of the root's text with the half-open range of counters it covers, [start, end).
  struct Element {
    PeerID peer = 0;
    Counter start = 0;
    Counter end = 0;
    RichtextElement elem;
  };

  // Offsets are in characters but the text is sliced in bytes. If the second character takes two
  // bytes and the first one, cutting characters 1 to 2 keeps bytes 1 to 3. Counter and lamport
  // both move on by `from`, since each character has its own id.
  static TextChunk cut_chunk(const TextChunk& chunk, std::size_t from, std::size_t to) {
    if (from == 0 && to == chunk.unicode_len) return chunk;
    const std::string_view text = chunk.text.as_str();
    const auto byte_from = static_cast<std::uint32_t>(unicode_byte_offset(text, from));
    const auto byte_to = static_cast<std::uint32_t>(unicode_byte_offset(text, to));
    const auto shift = static_cast<Counter>(from);
    return TextChunk::make(chunk.text.slice(byte_from, byte_to),
                           IdFull{chunk.id.peer, chunk.id.counter + shift,
                                  chunk.id.lamport + static_cast<Lamport>(shift)});
  }

  VimoResult<> gather() {
    const ContainerState* state = TAVLO_TRY(root_state(*cache_, idx_));
    const auto* text = dynamic_cast<const RichtextContainerState*>(state);
    if (!text) return std::unexpected(corrupt());
    std::vector<Element> elements;
    for (const auto leaf : text->content().view().tree().leaves()) {
      if (const auto* chunk = std::get_if<TextChunk>(&leaf.elem)) {
        // An empty chunk covers no counter, and an element whose start equals its end would
        // disturb the search by end in append.
        if (chunk->unicode_len == 0) continue;
        elements.push_back(Element{chunk->id.peer, chunk->id.counter,
                                   chunk->id.counter + static_cast<Counter>(chunk->unicode_len),
                                   leaf.elem});
      } else {
        const StyleAnchor& anchor = std::get<StyleAnchor>(leaf.elem);
        // The op that ends a style has the counter right after the op that starts it, and the
        // anchor stores only the style's own counter. An end anchor for style 8 is therefore filed
        // under 9.
        const Counter counter = anchor.style->cnt + (anchor.anchor_type == AnchorType::end ? 1 : 0);
        elements.push_back(Element{anchor.style->peer, counter, counter + 1, leaf.elem});
      }
    }
    // Sorting by start also puts the ends in order, since one peer's elements do not overlap, and
    // append's search relies on that.
    std::ranges::stable_sort(elements, {}, [](const Element& e) {
      return std::pair{e.peer, e.start};
    });
    elements_ = std::move(elements);
    return {};
  }

  HistoryCache* cache_;
  ContainerIdx idx_;
  std::optional<std::vector<Element>> elements_;
};

// The elements n base items with op ids from (peer, counter) stand for: below the shallow root
// the root's elements, after it the container's text inserts and style anchors, read from the
// change store.
VimoResult<> append_unknown_text(RichtextRawDiff& out, ContainerIdx idx, OpLog& oplog,
                                 RootTextElements& root, PeerID peer, Counter counter,
                                 std::size_t n) {
  const Counter root_end = root_part_end(oplog, peer, counter, n);
  if (root_end > counter) {
    TAVLO_TRY(root.append(out, peer, counter, root_end));
    n -= static_cast<std::size_t>(root_end - counter);
    counter = root_end;
  }
  // Has to come before the change store is asked, for the same reason as in expand_list_insert:
  // the counter may still lie below the root.
  if (n == 0) return {};
  // The latest style start seen in this run, kept so that its end anchor can share the same
  // StyleOp object.
  std::optional<TrackedStyle> last_start;
  return for_each_op_of_ids(
      idx, oplog, peer, counter, n, [&](const Op& cut, Lamport lamport) -> VimoResult<> {
        if (const auto* ins = cut.content.as_list_kind<list_op::InsertText>()) {
          push_text(out, richtext_diff::Replace{
                             chunk_of(ins->slice, IdFull{peer, cut.counter, lamport}), 0});
        } else if (const auto* st = cut.content.as_list_kind<list_op::StyleStart>()) {
          last_start = TrackedStyle{std::make_shared<const StyleOp>(StyleOp{
                                        lamport, peer, cut.counter, st->key, st->value, st->info}),
                                    st->end};
          push_text(out,
                    richtext_diff::Replace{StyleAnchor{last_start->style, AnchorType::start}, 0});
        } else if (cut.content.as_list_kind<list_op::StyleEnd>() != nullptr) {
          std::optional<TrackedStyle> start = last_start;
          // The remembered start fits only if its counter is directly before this end. When the
          // run begins at the end op itself, the start lies outside it and is searched for by id.
          if (!start || start->style->cnt + 1 != cut.counter) {
            start = find_style_start(oplog, root_state_if_any(oplog, root.cache(), root.idx()),
                                     peer, cut.counter);
          }
          if (!start) return std::unexpected(corrupt());
          push_text(out, richtext_diff::Replace{StyleAnchor{start->style, AnchorType::end}, 0});
        } else {
          return std::unexpected(corrupt());
        }
        return {};
      });
}

// Adds one tracker item to the raw diff. `styles` must be the vector the tracker was fed with,
// because anchors refer to their style by index into it.
VimoResult<> append_text_diff_item(RichtextRawDiff& out, ContainerIdx idx, OpLog& oplog,
                                   RootTextElements& root, const std::vector<TrackedStyle>& styles,
                                   const RopeDiffItem& item) {
  switch (item.kind) {
    case RopeDiffItem::Kind::retain:
      if (item.len > 0) push_text(out, richtext_diff::Retain{item.len});
      return {};
    case RopeDiffItem::Kind::remove:
      if (item.len > 0) push_text(out, richtext_diff::Replace{std::nullopt, item.len});
      return {};
    case RopeDiffItem::Kind::insert:
      break;
  }
  const RichtextChunk& chunk = item.chunk;
  if (chunk.is_text()) {
    if (!item.lamport) return std::unexpected(corrupt());
    // A text chunk's bounds count characters in the arena, so the slice is made by character and
    // not by byte.
    const ArenaSlice text = oplog.arena().slice_by_unicode(chunk.start, chunk.end);
    push_text(out, richtext_diff::Replace{
                       chunk_of(text, IdFull{item.id.peer, item.id.counter, *item.lamport}), 0});
    return {};
  }
  if (chunk.is_unknown()) {
    return append_unknown_text(out, idx, oplog, root, item.id.peer, item.id.counter, chunk.len());
  }
  // For an anchor the chunk's start tells which side it is, and its end is reused as the index
  // into `styles`.
  if (chunk.start == RichtextChunk::kStyleStart || chunk.start == RichtextChunk::kStyleEnd) {
    check_invariant(chunk.end < styles.size(), "style index < styles.len()");
    const AnchorType side =
        chunk.start == RichtextChunk::kStyleStart ? AnchorType::start : AnchorType::end;
    push_text(out, richtext_diff::Replace{StyleAnchor{styles[chunk.end].style, side}, 0});
    return {};
  }
  // Text trackers hold text, base content and style anchors. A move anchor has no meaning in text
  // and would show a broken invariant.
  internal_fault("internal error: entered unreachable code");
}

// A tracker starting at `start`: base content stands for what the container held there, none
// at the empty version of a history kept whole.
std::unique_ptr<Tracker> fresh_tracker(const VersionVector& start, bool trimmed) {
  // Replays that begin at the empty version pass an empty `start` even for a trimmed history, so
  // `trimmed` alone must be enough to ask for base content.
  return std::make_unique<Tracker>(trimmed || !start.empty());
}

}  // namespace

// True when nothing in b lies above a, so equal versions include each other. For a {A:5} and b
// {A:3, B:1} the op of B is left over and the answer is false.
bool vv_includes(const VersionVector& a, const VersionVector& b) {
  return VersionVector::spans_above(b, a).empty();
}

bool history_trimmed(OpLog& oplog) { return !oplog.dag().shallow_since_vv().empty(); }

// ---- op application ----

VimoResult<> list_apply_op(Tracker& tracker, const ChangeOp& op) {
  // The tracker must already stand at the version the op was made against, because the op's
  // positions count the elements visible there.
  const IdFull id{op.peer, op.op.counter, op.lamport};
  if (const auto* ins = op.op.content.as_list_kind<list_op::Insert>()) {
    // An empty insert holds no element to place, so it is accepted without touching the tracker.
    if (ins->slice.len() == 0) return {};
    const RichtextChunk chunk = TAVLO_TRY(value_range_chunk(ins->slice));
    return tracker.insert(id, ins->pos, chunk);
  }
  if (const auto* del = op.op.content.as_list_kind<list_op::Delete>()) {
    const DeleteArgs args = TAVLO_TRY(delete_args(del->span.span));
    // The delete hands over both the position range and the first target id; args.reversed tells
    // which way the ids run along that range.
    return tracker.remove(id.id(), del->span.id_start, args.first, args.len, args.reversed);
  }
  return std::unexpected(corrupt());
}

// Finds the style start that belongs to an end op by taking the counter just before it, first in
// the change store and then in the root's text. It returns nullopt when neither holds one, which
// the callers here treat as a corrupt op.
std::optional<TrackedStyle> find_style_start(OpLog& oplog, const ContainerState* root_state,
                                             PeerID peer, Counter end_counter) {
  // Counter 0 has no op before it, so an end there cannot have a start.
  if (end_counter <= 0) return std::nullopt;
  const ID target{peer, end_counter - 1};
  const auto found = oplog.change_store().get_op_with_id(target);
  if (!found) {
    // A start before the shallow root: its end anchor in the root's text tells the style and,
    // one entity before it, where the start op put the end.
    const auto* text = dynamic_cast<const RichtextContainerState*>(root_state);
    if (text == nullptr) return std::nullopt;
    // Counts entities, where each character and each anchor takes one place. These are the
    // positions that style ops use.
    std::size_t pos = 0;
    for (const auto leaf : text->content().view().tree().leaves()) {
      if (const auto* chunk = std::get_if<TextChunk>(&leaf.elem)) {
        pos += chunk->unicode_len;
        continue;
      }
      const StyleAnchor& anchor = std::get<StyleAnchor>(leaf.elem);
      if (anchor.anchor_type == AnchorType::end && anchor.style->peer == peer &&
          anchor.style->cnt == target.counter) {
        // In a, start, b, c, end, the end anchor sits at 4, so the style's end is given as 3.
        // text_apply_op adds the one back when it places the anchor.
        return TrackedStyle{anchor.style, static_cast<std::uint32_t>(pos == 0 ? 0 : pos - 1)};
      }
      ++pos;
    }
    return std::nullopt;
  }
  // An op does exist at that id, so the root is not asked. If it is no style start, the end has no
  // partner.
  const auto* st = found->op().content.as_list_kind<list_op::StyleStart>();
  if (st == nullptr) return std::nullopt;
  const Change& change = found->change();
  const Lamport lamport = change.lamport + static_cast<Lamport>(target.counter - change.id.counter);
  return TrackedStyle{std::make_shared<const StyleOp>(
                          StyleOp{lamport, peer, target.counter, st->key, st->value, st->info}),
                      st->end};
}

VimoResult<> text_apply_op(OpLog& oplog, HistoryCache& cache, Tracker& tracker,
                           std::vector<TrackedStyle>& styles, const Op& op, PeerID peer,
                           Lamport lamport) {
  const bool trimmed = is_trimmed(oplog);
  const auto place = [&](std::size_t pos) {
    // With a trimmed history a position past the visible content is pulled back to its end, so 12
    // in a tracker with 10 active entities becomes 10. With a whole history the recorded position
    // goes to the tracker unchanged.
    return trimmed ? std::min(pos, tracker.rope().active_len()) : pos;
  };
  const IdFull id{peer, op.counter, lamport};
  const ListOpContent* list = op.content.as_list();
  if (list == nullptr) return std::unexpected(corrupt());
  if (const auto* ins = std::get_if<list_op::InsertText>(&list->v)) {
    if (ins->unicode_len == 0) return {};
    // The sum is made in 64 bits so that a start near the 32-bit limit cannot wrap round and pass
    // the test below.
    const std::uint64_t end = std::uint64_t{ins->unicode_start} + ins->unicode_len;
    if (end >= RichtextChunk::kMoveAnchor) return std::unexpected(corrupt());
    return tracker.insert(id, place(ins->pos),
                          RichtextChunk::text(ins->unicode_start, static_cast<std::uint32_t>(end)));
  }
  if (const auto* st = std::get_if<list_op::StyleStart>(&list->v)) {
    std::optional<std::size_t> index;
    // An op the tracker has recorded before may already have its style in the vector. Reusing that
    // index keeps one entry per style when the same ops are fed again.
    if (id.counter >= 0 && tracker.recorded_vv().includes_id(id.id())) {
      for (std::size_t i = styles.size(); i-- > 0;) {
        if (styles[i].style->peer == id.peer && styles[i].style->cnt == id.counter) {
          index = i;
          break;
        }
      }
    }
    if (!index) {
      styles.push_back(
          TrackedStyle{std::make_shared<const StyleOp>(
                           StyleOp{id.lamport, id.peer, id.counter, st->key, st->value, st->info}),
                       st->end});
      index = styles.size() - 1;
    }
    // The chunk has no room for the style itself and carries its index, so entries in `styles`
    // must keep their places for as long as this tracker lives.
    return tracker.insert(
        id, place(st->start),
        RichtextChunk::style_anchor(static_cast<std::uint32_t>(*index), AnchorType::start));
  }
  if (std::holds_alternative<list_op::StyleEnd>(list->v)) {
    std::optional<std::size_t> index;
    // Searched from the back because a start fed in the same pass is among the newest entries.
    for (std::size_t i = styles.size(); i-- > 0;) {
      if (styles[i].style->peer == id.peer && styles[i].style->cnt + 1 == id.counter) {
        index = i;
        break;
      }
    }
    if (!index) {
      std::optional<TrackedStyle> found = find_style_start(
          oplog, root_state_if_any(oplog, cache, op.container), id.peer, id.counter);
      // A style end whose start exists nowhere: forged.
      if (!found) return std::unexpected(corrupt());
      styles.push_back(std::move(*found));
      index = styles.size() - 1;
    }
    // The style's end was counted before its start anchor went in, and that anchor pushes what
    // follows along by one. The result is held to the active length for whole and trimmed
    // histories alike.
    const std::size_t pos =
        std::min<std::size_t>(std::size_t{styles[*index].end} + 1, tracker.rope().active_len());
    return tracker.insert(
        id, pos, RichtextChunk::style_anchor(static_cast<std::uint32_t>(*index), AnchorType::end));
  }
  if (const auto* del = std::get_if<list_op::Delete>(&list->v)) {
    const DeleteArgs args = TAVLO_TRY(delete_args(del->span.span));
    return tracker.remove(id.id(), del->span.id_start, args.first, args.len, args.reversed);
  }
  return std::unexpected(corrupt());
}

// Applies one movable-list op to the tracker. Inserts and deletes go the same way as in a plain
// list, a set changes no position and is skipped, and a move is noted in move_targets and then
// placed.
VimoResult<> tracker_move_item(Tracker& tracker, std::map<ID, IdLp>& move_targets,
                               HistoryCache& cache, const ChangeOp& op, bool look_up_sources) {
  const ListOpContent* list = op.op.content.as_list();
  if (list == nullptr) return std::unexpected(corrupt());
  if (std::holds_alternative<list_op::Insert>(list->v) ||
      std::holds_alternative<list_op::Delete>(list->v)) {
    return list_apply_op(tracker, op);
  }
  if (std::holds_alternative<list_op::Set>(list->v)) return {};
  const auto* mv = std::get_if<list_op::Move>(&list->v);
  if (mv == nullptr) return std::unexpected(corrupt());
  const ID op_id{op.peer, op.op.counter};
  // Noted before the early return below, so that calculate can name the moved element even when
  // the tracker already contains the op.
  move_targets.insert_or_assign(op_id, mv->elem_id);
  // The checked-out version already shows this move, and applying it again would place the element
  // twice.
  if (tracker.checked_out_vv().includes_id(op_id)) return {};
  ID source = kUnlookedSource;
  if (look_up_sources) {
    cache.ensure_history();
    // The source is the element's place as seen at the tracker's checked-out version, so the
    // checkout for this op must come before this call.
    const auto placed = cache.lookup_move(mv->elem_id, tracker.checked_out_vv(), kNoLamportLimit);
    // An element with no visible place: forged.
    if (!placed) return std::unexpected(corrupt());
    source = placed->id();
  }
  return tracker.move_item(IdFull{op.peer, op.op.counter, op.lamport}, source, mv->from, mv->to);
}

// ---- list ----

VimoResult<> ListCalculator::prepare_diff_tracker(const VersionVector& target, bool trimmed) {
  saw_concurrent_op_ = false;
  // The kept tracker is reused only if it began at or before the target and has recorded
  // everything up to it. If it began at {A:5}, it cannot go back to {A:3}, since its base content
  // already includes the later ops.
  if (!vv_includes(target, start_vv_) || !vv_includes(tracker_->recorded_vv(), target)) {
    tracker_ = fresh_tracker(target, trimmed);
    start_vv_ = target;
  }
  return tracker_->checkout(target, false);
}

VimoResult<> ListCalculator::feed_op(const ChangeOp& op, const VersionVector* version_before) {
  // A null version means that the op follows on from where the tracker stands, so the checkout is
  // left out.
  if (version_before != nullptr) TAVLO_TRY(tracker_->checkout(*version_before, false));
  return list_apply_op(*tracker_, op);
}

VimoResult<CalculatedDiff> ListCalculator::calculate(ContainerIdx idx, OpLog& oplog,
                                                     HistoryCache& cache,
                                                     const DiffCalcVersionInfo& info,
                                                     const ReportNewContainer& report) {
  const RebuildFacts f = rebuild_facts(oplog, info);
  // Going backwards forces a replay in all cases. Otherwise a critical replay base on a whole
  // history lets the kept tracker stand, and without that a different base or a concurrent op
  // forces one.
  if (f.behind || (!(f.critical && !f.trimmed) && (!f.same_base || saw_concurrent_op_))) {
    auto tracker = fresh_tracker(VersionVector(), f.trimmed);
    TAVLO_TRY(
        replay_container_ops(idx, oplog, merged(info),
                             [&](const VersionVector& before, const ChangeOp& op) -> VimoResult<> {
                               TAVLO_TRY(tracker->checkout(before, false));
                               return list_apply_op(*tracker, op);
                             }));
    // The replacement is installed only after the whole replay has succeeded, so an error leaves
    // the kept tracker as it was.
    tracker_ = std::move(tracker);
  }
  const std::vector<RopeDiffItem> items = TAVLO_TRY(tracker_->diff(info.from_vv, info.to_vv));
  ListRawDiff out;
  SharedArena& arena = oplog.arena();
  RootListItems root(cache, idx);
  for (const RopeDiffItem& item : items) {
    if (item.kind == RopeDiffItem::Kind::retain) {
      push_retain(out, item.len);
      continue;
    }
    if (item.kind == RopeDiffItem::Kind::remove) {
      push_delete(out, item.len);
      continue;
    }
    for (ListRun& run : TAVLO_TRY(inserted_runs(idx, oplog, root, item))) {
      if (const auto* range = std::get_if<SliceRange>(&run.values)) {
        // Each index is checked against the arena before the range is handed out, and container
        // values are reported on the way so that the caller learns of new children.
        for (std::uint32_t i = range->start; i < range->end; ++i) {
          const std::optional<VimoValue> value = arena.get_value(i);
          if (!value) return std::unexpected(corrupt());
          if (const ContainerID* child = value->as_container()) report(*child);
        }
      } else if (const ContainerID* child = std::get<VimoValue>(run.values).as_container()) {
        report(*child);
      }
      // The values are moved out last, because `child` above points into them.
      out.items.emplace_back(
          list_diff::Insert{SliceWithId{std::move(run.values), run.id, run.elem_id}});
    }
  }
  return CalculatedDiff{std::move(out), DiffMode::checkout};
}

// ---- text ----

VimoResult<> TextCalculator::prepare(const VersionVector& replay_base, DiffMode mode,
                                     bool trimmed) {
  if (mode == DiffMode::linear) {
    // Linear mode composes ops into a delta and needs no tracker, so the tracked state is dropped.
    tracked_.reset();
    linear_ = std::make_unique<Linear>();
    // When the text is known to start empty, the delta describes all of it, and feed_linear can
    // refuse positions beyond its length.
    linear_->from_empty = replay_base.empty() && !trimmed;
    return {};
  }
  // A linear prepare drops the tracked state and this path does not create it again, so a change
  // of mode in that direction faults.
  if (!tracked_) internal_fault("internal error: entered unreachable code");
  Tracked& t = *tracked_;
  t.saw_concurrent_op = false;
  if (!vv_includes(replay_base, t.start_vv) ||
      !vv_includes(t.tracker->recorded_vv(), replay_base)) {
    t.tracker = fresh_tracker(replay_base, trimmed);
    t.start_vv = replay_base;
    // Anchors in the old tracker were indexes into this vector, so the two are reset together.
    t.styles.clear();
  }
  return t.tracker->checkout(replay_base, false);
}

VimoResult<> TextCalculator::feed_op(OpLog& oplog, HistoryCache& cache, const ChangeOp& op,
                                     const VersionVector* version_before) {
  // Linear ops each apply to the result of the one before, so the version is not needed.
  if (linear_) return feed_linear(oplog, cache, op);
  if (version_before != nullptr) TAVLO_TRY(tracked_->tracker->checkout(*version_before, false));
  return text_apply_op(oplog, cache, *tracked_->tracker, tracked_->styles, op.op, op.peer,
                       op.lamport);
}

// Composes one op onto the delta built so far. Positions refer to the text after all earlier ops
// of the pass, so the ops must arrive in order.
VimoResult<> TextCalculator::feed_linear(OpLog& oplog, HistoryCache& cache, const ChangeOp& op) {
  ChunkDeltaRope& delta = linear_->delta;
  const IdFull id{op.peer, op.op.counter, op.lamport};
  const ListOpContent* list = op.op.content.as_list();
  if (list == nullptr) return std::unexpected(corrupt());
  // From an empty text the delta holds the whole text: nothing lies past its length.
  const auto fits = [&](std::size_t end) { return !linear_->from_empty || end <= delta.len(); };
  // An insert is a replace that deletes nothing. On a text known to start empty, with a delta of
  // length 5, position 5 appends and 6 is refused. Otherwise untouched text may follow the delta
  // and the position is let through.
  const auto put = [&](std::size_t pos, RichtextElement elem) -> VimoResult<> {
    if (!fits(pos)) return std::unexpected(corrupt());
    delta.insert_at(pos, ChunkDeltaRope::Item::make_replace(std::move(elem), {}, 0));
    return {};
  };
  if (const auto* ins = std::get_if<list_op::InsertText>(&list->v)) {
    if (ins->unicode_len == 0) return {};
    return put(ins->pos, chunk_of(ins->slice, id));
  }
  if (const auto* del = std::get_if<list_op::Delete>(&list->v)) {
    const DeleteArgs args = TAVLO_TRY(delete_args(del->span.span));
    if (!fits(args.first + args.len)) return std::unexpected(corrupt());
    std::size_t at = args.first;
    // The removed range is composed onto the delta as a replacement by nothing; a zero length
    // leaves the delta alone.
    if (args.len > 0) delta.compose_replace(std::nullopt, {}, args.len, at);
    return {};
  }
  if (const auto* st = std::get_if<list_op::StyleStart>(&list->v)) {
    // Held until the matching end op arrives, which carries neither key nor value of its own.
    linear_->pending =
        TrackedStyle{std::make_shared<const StyleOp>(
                         StyleOp{id.lamport, id.peer, id.counter, st->key, st->value, st->info}),
                     st->end};
    return put(st->start, StyleAnchor{linear_->pending->style, AnchorType::start});
  }
  if (std::holds_alternative<list_op::StyleEnd>(list->v)) {
    // Takes the pending start away, so one start cannot serve two ends.
    std::optional<TrackedStyle> start = std::exchange(linear_->pending, std::nullopt);
    // Nothing is pending when the pass begins between a start and its end, so the start is looked
    // up in the recorded history.
    if (!start) {
      start = find_style_start(oplog, root_state_if_any(oplog, cache, op.op.container), id.peer,
                               id.counter);
    }
    // A pending start must be the op directly before this one from the same peer: a start at
    // counter 8 fits an end at 9 and no other.
    if (!start || start->style->peer != id.peer || start->style->cnt + 1 != id.counter) {
      return std::unexpected(corrupt());
    }
    return put(std::size_t{start->end} + 1, StyleAnchor{start->style, AnchorType::end});
  }
  return std::unexpected(corrupt());
}

VimoResult<CalculatedDiff> TextCalculator::calculate(ContainerIdx idx, OpLog& oplog,
                                                     HistoryCache& cache,
                                                     const DiffCalcVersionInfo& info) {
  if (linear_) {
    RichtextRawDiff out = to_raw_diff(linear_->delta);
    // The delta has been handed over, and starting from an empty one keeps its changes out of the
    // next result.
    linear_->delta = ChunkDeltaRope();
    return CalculatedDiff{std::move(out), DiffMode::linear};
  }
  Tracked& t = *tracked_;
  const RebuildFacts f = rebuild_facts(oplog, info);
  // A trimmed history makes text replay each time, whereas the plain list replays then only if the
  // base differs or an op was concurrent. A critical base spares the replay only when the pass
  // goes forward on a whole history.
  if (f.behind || f.trimmed || (!f.critical && (!f.same_base || t.saw_concurrent_op))) {
    auto tracker = fresh_tracker(VersionVector(), f.trimmed);
    std::vector<TrackedStyle> styles;
    TAVLO_TRY(replay_container_ops(
        idx, oplog, merged(info),
        [&](const VersionVector& before, const ChangeOp& op) -> VimoResult<> {
          TAVLO_TRY(tracker->checkout(before, false));
          return text_apply_op(oplog, cache, *tracker, styles, op.op, op.peer, op.lamport);
        }));
    // The new tracker's anchors index into the vector filled during the same replay, so both have
    // to change hands together.
    t.tracker = std::move(tracker);
    t.styles = std::move(styles);
  }
  const std::vector<RopeDiffItem> items = TAVLO_TRY(t.tracker->diff(info.from_vv, info.to_vv));
  RichtextRawDiff out;
  RootTextElements root(cache, idx);
  for (const RopeDiffItem& item : items) {
    TAVLO_TRY(append_text_diff_item(out, idx, oplog, root, t.styles, item));
  }
  return CalculatedDiff{std::move(out), DiffMode::checkout};
}

// Starts the next round with no delta and no pending style start. A tracked calculator has nothing
// to drop, because prepare decides whether its tracker can be reused.
void TextCalculator::finish_round() {
  if (linear_) linear_ = std::make_unique<Linear>();
}

// ---- kept text trackers ----

VimoResult<> kept_text_feed(OpLog& oplog, HistoryCache& cache, KeptTextTracker& kept, const Op& op,
                            PeerID peer, Lamport lamport, const VersionVector* version_before) {
  // As in feed_op, a null version applies the op at the tracker's present version.
  if (version_before != nullptr) TAVLO_TRY(kept.tracker->checkout(*version_before, false));
  return text_apply_op(oplog, cache, *kept.tracker, kept.styles, op, peer, lamport);
}

// Nothing is replayed here, unlike in calculate, so the ops between both versions must have been
// fed to the kept tracker beforehand.
VimoResult<RichtextRawDiff> kept_text_diff(ContainerIdx idx, OpLog& oplog, HistoryCache& cache,
                                           KeptTextTracker& kept, const VersionVector& from,
                                           const VersionVector& to) {
  const std::vector<RopeDiffItem> items = TAVLO_TRY(kept.tracker->diff(from, to));
  RichtextRawDiff out;
  RootTextElements root(cache, idx);
  for (const RopeDiffItem& item : items) {
    TAVLO_TRY(append_text_diff_item(out, idx, oplog, root, kept.styles, item));
  }
  return out;
}

// ---- movable list ----

VimoResult<> MovableListCalculator::prepare(const VersionVector& replay_base, DiffMode mode,
                                            bool trimmed) {
  TAVLO_TRY(list_.prepare_diff_tracker(replay_base, trimmed));
  // The mode has two later effects: feed_op looks up move sources only for a checkout, and
  // calculate decides by it where the element changes come from.
  mode_ = mode;
  return {};
}

// Does two jobs for each op: it notes which elements changed and how, then passes the op to the
// tracker, which works out positions alone.
VimoResult<> MovableListCalculator::feed_op(OpLog& oplog, HistoryCache& cache, const ChangeOp& op,
                                            const VersionVector* version_before) {
  const ListOpContent* list = op.op.content.as_list();
  if (list == nullptr) return std::unexpected(corrupt());
  // The greater of two writes by (lamport, peer) wins, equal included.
  const auto wins = [](const IdLp& candidate, const std::optional<IdLp>& held) {
    return !held || !idlp_less(candidate, *held);
  };
  if (const auto* ins = std::get_if<list_op::Insert>(&list->v)) {
    for (std::uint32_t i = 0; i < ins->slice.len(); ++i) {
      // Each inserted value makes an element named by its own peer and lamport. An insert of three
      // values at lamport 7 makes elements 7, 8 and 9, each with that id for both its place and
      // its value.
      const IdLp elem{op.peer, op.lamport + i};
      std::optional<VimoValue> value = oplog.arena().get_value(std::size_t{ins->slice.start} + i);
      if (!value) return std::unexpected(corrupt());
      changed_elements_.insert_or_assign(CompactIdLp::from(elem),
                                         ElementDelta{elem, std::move(*value), true, elem});
    }
  } else if (const auto* mv = std::get_if<list_op::Move>(&list->v)) {
    const IdLp candidate{op.peer, op.lamport};
    const auto [at, added] = changed_elements_.try_emplace(
        CompactIdLp::from(mv->elem_id), ElementDelta{candidate, VimoValue::null(), false, {}});
    // Concurrent moves of one element may arrive in either order, and the greater id is kept: of
    // lamport 8 by peer 2 and lamport 8 by peer 1, peer 2 holds the place.
    if (!added && wins(candidate, at->second.pos)) at->second.pos = candidate;
  } else if (const auto* set = std::get_if<list_op::Set>(&list->v)) {
    const IdLp candidate{op.peer, op.lamport};
    const auto [at, added] = changed_elements_.try_emplace(
        CompactIdLp::from(set->elem_id), ElementDelta{std::nullopt, set->value, true, candidate});
    if (!added && wins(candidate, at->second.value_id)) {
      at->second.value = set->value;
      at->second.value_id = candidate;
    }
  } else if (!std::holds_alternative<list_op::Delete>(list->v)) {
    return std::unexpected(corrupt());
  }
  // The checkout must come before the op is applied, since both its positions and the lookup of a
  // move's source refer to that version.
  if (version_before != nullptr) TAVLO_TRY(list_.tracker().checkout(*version_before, false));
  return tracker_move_item(list_.tracker(), move_targets_, cache, op, mode_ == DiffMode::checkout);
}

VimoResult<CalculatedDiff> MovableListCalculator::calculate(ContainerIdx idx, OpLog& oplog,
                                                            HistoryCache& cache,
                                                            const DiffCalcVersionInfo& info,
                                                            const ReportNewContainer& report) {
  const RebuildFacts f = rebuild_facts(oplog, info);
  // The rule has no exception for a critical base: a different base or a concurrent op always
  // leads to a replay here.
  if (f.behind || !f.same_base || list_.saw_concurrent_op()) {
    auto tracker = fresh_tracker(VersionVector(), f.trimmed);
    std::map<ID, IdLp> targets;
    TAVLO_TRY(
        replay_container_ops(idx, oplog, merged(info),
                             [&](const VersionVector& before, const ChangeOp& op) -> VimoResult<> {
                               TAVLO_TRY(tracker->checkout(before, false));
                               // The replay looks up each move's real source whatever the mode,
                               // unlike feed_op, which does so only for a checkout.
                               return tracker_move_item(*tracker, targets, cache, op, true);
                             }));
    list_.set_tracker(std::move(tracker));
    // Replaced along with the tracker, so that the targets come from the same replay as the
    // positions.
    move_targets_ = std::move(targets);
  }
  const std::vector<RopeDiffItem> items = TAVLO_TRY(list_.tracker().diff(info.from_vv, info.to_vv));

  const bool collected = collects(mode_);
  MovableListInnerDelta out;
  if (collected) {
    // Handed over and emptied in one step, so the next pass gathers from nothing.
    out.elements = std::exchange(changed_elements_, {});
  } else {
    // Only the ids are taken; the places and values are filled in from the history cache at the
    // end.
    for (const auto& [elem, unused] : changed_elements_) out.elements.try_emplace(elem);
  }
  const auto push_list = [&](MovableListDiffItem item) { out.list.push_back(std::move(item)); };
  RootListItems root(cache, idx);
  for (const RopeDiffItem& item : items) {
    if (item.kind == RopeDiffItem::Kind::retain) {
      if (item.len > 0) push_list(movable_diff::Retain{item.len});
      continue;
    }
    if (item.kind == RopeDiffItem::Kind::remove) {
      if (item.len > 0) push_list(movable_diff::Delete{item.len});
      continue;
    }
    for (const ListRun& run : TAVLO_TRY(inserted_runs(idx, oplog, root, item))) {
      movable_diff::Insert insert;
      for (std::size_t i = 0; i < run.len(); ++i) {
        const auto k = static_cast<Counter>(i);
        const IdFull id{run.id.peer, run.id.counter + k, run.id.lamport + static_cast<Lamport>(k)};
        insert.ids.push_back(id);
        IdLp identity{id.peer, id.lamport};
        // Decides which element an inserted place shows. A move op names the element it moved,
        // either in the targets noted while feeding or in the run itself. Failing both, the place
        // was made by an insert, and the element is named by that op's own peer and lamport.
        if (const auto moved = move_targets_.find(id.id()); moved != move_targets_.end()) {
          identity = moved->second;
        } else if (run.elem_id) {
          identity = *run.elem_id;
        }
        // An element that comes into view needs an entry even if no fed op changed it, for
        // instance when a checkout goes back to before its deletion.
        if (!collected) out.elements.insert_or_assign(CompactIdLp::from(identity), ElementDelta{});
      }
      if (!insert.ids.empty()) push_list(std::move(insert));
    }
  }

  if (!collected) {
    cache.ensure_history();
    for (auto it = out.elements.begin(); it != out.elements.end();) {
      const IdLp elem = it->first.idlp();
      const auto to_pos = cache.lookup_move(elem, info.to_vv, kNoLamportLimit);
      // The element has no place at the target version, so there is no state to describe and the
      // entry is dropped.
      if (!to_pos) {
        it = out.elements.erase(it);
        continue;
      }
      const auto to_value = cache.lookup_element(elem, info.to_vv, kNoLamportLimit);
      // An element that has a place must have a value too, because its insert gives it both.
      if (!to_value) return std::unexpected(corrupt());
      const auto from_pos = cache.lookup_move(elem, info.from_vv, kNoLamportLimit);
      const auto from_value = cache.lookup_element(elem, info.from_vv, kNoLamportLimit);
      ElementDelta& entry = it->second;
      entry.pos = IdLp{to_pos->peer, to_pos->lamport};
      entry.value_id = IdLp{to_value->peer, to_value->lamport};
      // Unknown at the starting version on both counts, so the element is new to the reader: its
      // value counts as changed, and a child container in it is reported.
      if (!from_value && !from_pos) {
        if (const ContainerID* child = to_value->value.as_container()) report(*child);
        entry.value_updated = true;
      } else {
        if (!from_value) return std::unexpected(corrupt());
        // Compares the values and not the ids of their writes, so a second set that writes the
        // same value again does not count as a change.
        entry.value_updated = !(from_value->value == to_value->value);
      }
      entry.value = to_value->value;
      ++it;
    }
  }
  // The result carries the mode given to prepare, where the plain list labels each result a
  // checkout.
  return CalculatedDiff{std::move(out), mode_};
}

}  // namespace vimo
