#pragma once
// Replicas of one Vimo document for tests, doing what import and checkout do: a replica commits
// changes to its own op log, takes in another replica's changes (inserting the ones it lacks,
// diffing its state from the old to the new version with a single-use calculator and applying
// the diff), and checks its state out to any version of its history with its reusable
// calculator. Op builders read the replica's current state the way the handlers do, so positions
// and delete targets are the ones a user's edit would produce.
//
// Header-only; a test target using it links tavlo_vimo_state and tavlo_vimo_diff_calc. The
// replicas of one group share an arena (container indexes, values and text), so changes move
// between them as they are.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vimo/containers/list_state.h"
#include "vimo/containers/movable_list_state.h"
#include "vimo/containers/richtext_container_state.h"
#include "vimo/core/arena.h"
#include "vimo/core/change.h"
#include "vimo/core/container_id.h"
#include "vimo/diff_calc/diff_calculator.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/oplog/oplog.h"
#include "vimo/state/doc_state.h"

namespace vimo::testing {

using OpContents = std::vector<std::pair<ContainerIdx, OpContent>>;

class Replica {
 public:
  Replica(SharedArena arena, PeerID peer)
      : peer_(peer),
        arena_(arena),
        oplog_(arena, std::make_shared<std::atomic<std::int64_t>>(1000)),
        cache_(oplog_),
        state_(arena, std::make_shared<std::atomic<PeerID>>(peer)) {}
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  PeerID peer() const { return peer_; }
  SharedArena& arena() { return arena_; }
  OpLog& oplog() { return oplog_; }
  HistoryCache& cache() { return cache_; }
  DocState& state() { return state_; }
  const VersionVector& vv() { return oplog_.dag().vv(); }
  const Frontiers& frontiers() { return oplog_.dag().frontiers(); }
  VersionVector vv_of(const Frontiers& f) {
    return oplog_.dag().frontiers_to_vv(f).value_or(VersionVector());
  }

  // ---- committing and exchanging ----

  // One change of `contents` (one op each, consecutive counters) on the op log's frontiers; the
  // state follows through a diff, as an import of one's own change would.
  VimoResult<ID> commit(OpContents contents) {
    Change c = make_change(std::move(contents));
    const ID first = c.id;
    std::vector<Change> changes;
    changes.push_back(std::move(c));
    if (auto done = take_changes(std::move(changes)); !done) return std::unexpected(done.error());
    return first;
  }

  // The change commit would make, without taking it in (forged changes for another replica).
  Change make_change(OpContents contents, std::optional<Frontiers> deps = std::nullopt) {
    Change c;
    c.id = ID{peer_, vv().get(peer_)};
    c.deps = deps ? *deps : frontiers();
    c.lamport = oplog_.dag().frontiers_to_next_lamport(c.deps).value_or(0);
    Counter at = c.id.counter;
    for (auto& [container, content] : contents) {
      Op op{std::move(content), at, container};
      at += static_cast<Counter>(op.atom_len());
      c.ops.push_back(std::move(op));
    }
    return c;
  }

  // The changes of `other` this replica lacks, in causal order.
  std::vector<Change> missing_from(Replica& other) {
    std::vector<Change> out;
    for (const IdSpan& span : VersionVector::spans_above(other.vv(), vv())) {
      for (const BlockChangeRef& ref : other.oplog().change_store().iter_changes_in_span(span)) {
        out.push_back(ref.change());
      }
    }
    // A change's dependencies have smaller lamports; one peer's changes grow in both.
    std::ranges::sort(out, [](const Change& a, const Change& b) {
      return a.lamport != b.lamport ? a.lamport < b.lamport : a.id < b.id;
    });
    return out;
  }

  VimoResult<> import_from(Replica& other) { return take_changes(missing_from(other)); }

  // Inserts the parts of `changes` the op log lacks (each one's dependencies must be there or
  // earlier in the list), then diffs the state from the old version to the new one and applies
  // the diff. The state must show the op log's latest version.
  VimoResult<> take_changes(std::vector<Change> changes) {
    const VersionVector old_vv = vv();
    const Frontiers old_frontiers = frontiers();
    insert_changes(std::move(changes));
    return diff_and_apply(DiffCalculator::RetainMode::once, old_vv, old_frontiers, vv(),
                          frontiers(), TriggerKind::import);
  }

  // Only the op-log half of taking changes in: the state stays where it is.
  void insert_changes(std::vector<Change> changes) {
    for (Change& change : changes) {
      std::optional<Change> part = oplog_.trim_change_to_vv(std::move(change));
      if (!part) continue;
      cache_.record_change(*part);
      oplog_.try_apply_pending(std::move(*part), nullptr);
    }
  }

  // A single-use pass between two versions of the op log.
  VimoResult<DiffPassResult> calc_diff(const Frontiers& from, const Frontiers& to) {
    DiffCalculator once(DiffCalculator::RetainMode::once);
    return once.calc_diff(oplog_, cache_, vv_of(from), from, vv_of(to), to);
  }

  // Moves the state to `to` (a version of this op log) with the reusable calculator.
  VimoResult<> checkout(const Frontiers& to) {
    const Frontiers from = state_.frontiers();
    return diff_and_apply(DiffCalculator::RetainMode::reusable, vv_of(from), from, vv_of(to), to,
                          TriggerKind::checkout);
  }
  VimoResult<> checkout_to_latest() { return checkout(Frontiers(frontiers())); }

  // ---- reading the state ----

  VimoValue value(ContainerIdx idx) { return state_.container_value(idx); }
  std::string text(ContainerIdx idx) {
    const VimoValue v = value(idx);
    const std::string* s = v.as_string();
    return s ? *s : std::string();
  }
  ContainerState& state_of(ContainerIdx idx) {
    const auto id = arena_.idx_to_id(idx);
    state_.store().get_or_create_mut(*id);
    return state_.store().get_state_mut(idx);
  }
  RichtextState& richtext(ContainerIdx idx) {
    return static_cast<RichtextContainerState&>(state_of(idx)).content().built();
  }

  // ---- op builders (positions in the units a user sees) ----

  // Text typed at Unicode position `pos`.
  OpContent insert_text(ContainerIdx idx, std::size_t pos, std::string_view text) {
    const std::uint64_t entity =
        richtext(idx).entity_index_for_insert(pos, PosUnit::unicode).entity_index;
    const StrAllocResult stored = arena_.alloc_str(text);
    return list_op::InsertText{
        stored.slice, static_cast<std::uint32_t>(stored.unicode_start),
        static_cast<std::uint32_t>(stored.unicode_end - stored.unicode_start),
        static_cast<std::uint32_t>(entity)};
  }
  // Deletes Unicode characters [pos, pos + len): one op per run of consecutive ids, last first.
  OpContents delete_text(ContainerIdx idx, std::size_t pos, std::size_t len) {
    OpContents out;
    const auto spans = richtext(idx).text_entity_ranges(pos, len, PosUnit::unicode);
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
      out.emplace_back(idx, list_op::Delete{DeleteSpanWithId{
                                it->id, DeleteSpan{static_cast<std::int64_t>(it->entity_start),
                                                   static_cast<std::int64_t>(it->len)}}});
    }
    return out;
  }
  // Marks entities [start, end) with key = value (both anchors: a start and an end op).
  OpContents mark(ContainerIdx idx, std::uint32_t start, std::uint32_t end, std::string_view key,
                  VimoValue value, std::uint8_t info = 0x04) {
    OpContents out;
    out.emplace_back(idx, list_op::StyleStart{start, end, InternalString(key), std::move(value),
                                              TextStyleInfo{info}});
    out.emplace_back(idx, list_op::StyleEnd{});
    return out;
  }

  OpContent list_insert(ContainerIdx, std::size_t pos, std::vector<VimoValue> values) {
    const auto [start, end] = arena_.alloc_values(std::move(values));
    return list_op::Insert{
        SliceRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)}, pos};
  }
  // Deletes list elements [pos, pos + len): one op per run of consecutive ids, last first.
  OpContents list_delete(ContainerIdx idx, std::size_t pos, std::size_t len) {
    const auto& list = static_cast<ListState&>(state_of(idx));
    struct Run {
      ID id;
      std::size_t pos = 0;
      std::size_t len = 0;
    };
    std::vector<Run> runs;
    for (std::size_t i = pos; i < pos + len; ++i) {
      const IdFull id = list.get(i).id;
      if (!runs.empty() && runs.back().id.peer == id.peer &&
          runs.back().id.counter + static_cast<Counter>(runs.back().len) == id.counter) {
        ++runs.back().len;
      } else {
        runs.push_back(Run{id.id(), i, 1});
      }
    }
    OpContents out;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      out.emplace_back(idx, list_op::Delete{DeleteSpanWithId{
                                it->id, DeleteSpan{static_cast<std::int64_t>(it->pos),
                                                   static_cast<std::int64_t>(it->len)}}});
    }
    return out;
  }

  // Movable lists address list items (op indexes), dead ones included; these take user indexes.
  OpContent movable_insert(ContainerIdx idx, std::size_t pos, std::vector<VimoValue> values) {
    const auto items = movable_items(idx);
    std::size_t op_index = items.size();
    std::size_t seen = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].pointed_by && seen++ == pos) {
        op_index = i;
        break;
      }
    }
    return list_insert(idx, op_index, std::move(values));
  }
  OpContent movable_delete(ContainerIdx idx, std::size_t pos) {
    const auto items = movable_items(idx);
    const std::size_t at = visible_item(items, pos);
    return list_op::Delete{
        DeleteSpanWithId{items[at].id.id(), DeleteSpan{static_cast<std::int64_t>(at), 1}}};
  }
  OpContent movable_set(ContainerIdx idx, std::size_t pos, VimoValue value) {
    const auto items = movable_items(idx);
    return list_op::Set{(*items[visible_item(items, pos)].pointed_by).idlp(), std::move(value)};
  }
  // Moves the element at user index `from` so that it ends at user index `to`.
  OpContent movable_move(ContainerIdx idx, std::size_t from, std::size_t to) {
    auto items = movable_items(idx);
    const std::size_t at = visible_item(items, from);
    const IdLp elem = (*items[at].pointed_by).idlp();
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
    std::size_t target = items.size();
    std::size_t seen = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].pointed_by && seen++ == to) {
        target = i;
        break;
      }
    }
    return list_op::Move{static_cast<std::uint32_t>(at), elem, static_cast<std::uint32_t>(target)};
  }

  static OpContent map_set(std::string_view key, std::optional<VimoValue> value) {
    return MapSet{InternalString(key), std::move(value)};
  }
  static OpContent counter_add(double delta) { return FutureOp{CounterIncrement{delta}}; }

 private:
  VimoResult<> diff_and_apply(DiffCalculator::RetainMode retain, const VersionVector& from_vv,
                              const Frontiers& from, const VersionVector& to_vv,
                              const Frontiers& to, TriggerKind trigger) {
    if (from_vv == to_vv) return {};
    DiffCalculator once(DiffCalculator::RetainMode::once);
    DiffCalculator& calculator =
        retain == DiffCalculator::RetainMode::reusable ? checkout_calculator_ : once;
    auto result = calculator.calc_diff(oplog_, cache_, from_vv, from, to_vv, to);
    if (!result) return std::unexpected(result.error());
    RecordedDiff diff;
    diff.trigger = trigger;
    diff.new_version = to;
    for (ContainerDiffEntry& entry : result->entries) {
      RecordedContainerDiff& out = diff.container_diffs.emplace_back();
      out.idx = entry.idx;
      if (entry.diff) out.diff.emplace<StateDiff>(*std::move(entry.diff));
      out.bring_back = entry.recreate;
      out.mode = entry.diff_mode;
    }
    return state_.apply_diff(std::move(diff), result->mode);
  }

  std::vector<MovableListItem> movable_items(ContainerIdx idx) {
    std::vector<MovableListItem> out;
    static_cast<MovableListState&>(state_of(idx)).for_each_item([&](const MovableListItem& item) {
      out.push_back(item);
    });
    return out;
  }
  static std::size_t visible_item(const std::vector<MovableListItem>& items, std::size_t pos) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].pointed_by && seen++ == pos) return i;
    }
    return items.size();
  }

  PeerID peer_;
  SharedArena arena_;
  OpLog oplog_;
  HistoryCache cache_;
  DocState state_;
  DiffCalculator checkout_calculator_{DiffCalculator::RetainMode::reusable};
};

// Replicas over one arena, with root containers registered once for all.
class ReplicaGroup {
 public:
  explicit ReplicaGroup(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      replicas_.push_back(std::make_unique<Replica>(arena_, static_cast<PeerID>(i + 1)));
    }
  }
  Replica& operator[](std::size_t i) { return *replicas_[i]; }
  std::size_t size() const { return replicas_.size(); }
  SharedArena& arena() { return arena_; }
  ContainerIdx root(std::string_view name, ContainerType type) {
    return arena_.register_container(ContainerID::new_root(name, type));
  }
  // Every replica takes every other one's changes, in index order, twice over (so all end with
  // the union).
  VimoResult<> sync_all() {
    for (int round = 0; round < 2; ++round) {
      for (auto& a : replicas_) {
        for (auto& b : replicas_) {
          if (a == b) continue;
          if (auto done = a->import_from(*b); !done) return done;
        }
      }
    }
    return {};
  }

 private:
  SharedArena arena_;
  std::vector<std::unique_ptr<Replica>> replicas_;
};

}  // namespace vimo::testing
