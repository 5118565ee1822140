#pragma once
// One replica of a document without the document facade: an arena, an op log with its history
// cache, a document state and the reusable checkout calculator. Local transactions apply raw
// ops to the state and insert one change into the op log, as a commit does. Changes travel
// between replicas as change blocks (so every container and value is re-registered in the
// receiving arena), and an import does what the document's import does: changes whose
// dependencies are all present enter the op log (the rest wait), then the diff from the old
// version to the new one is calculated and applied to the state.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "event_mirror.h"
#include "random_edits.h"
#include "vimo/core/arena.h"
#include "vimo/core/change.h"
#include "vimo/core/container_id.h"
#include "vimo/diff_calc/diff_calculator.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/encoding/block_decode.h"
#include "vimo/encoding/block_encode.h"
#include "vimo/oplog/oplog.h"
#include "vimo/state/doc_state.h"

namespace vimo::convergence {

class Replica {
 public:
  explicit Replica(PeerID peer) : peer_(peer) {}
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  PeerID peer() const { return peer_; }
  SharedArena& arena() { return arena_; }
  OpLog& oplog() { return oplog_; }
  DocState& state() { return state_; }
  const VersionVector& vv() { return oplog_.dag().vv(); }
  const Frontiers& frontiers() { return oplog_.dag().frontiers(); }
  std::size_t waiting() const { return waiting_.size(); }

  ContainerIdx idx(const ContainerID& id) { return arena_.register_container(id); }

  // Turns diff recording on; from then on every step's events go to a mirror that must keep
  // showing the state's values (of `roots` and of every reachable container it holds).
  void mirror_events(std::vector<ContainerID> roots) {
    state_.set_recording(true);
    mirror_roots_ = std::move(roots);
  }
  // The counter the next local op gets.
  Counter next_counter() { return vv().get(peer_); }

  // One transaction of up to `count` ops, each made by `make` against the state as the ops
  // before it left it (none ends the transaction early). An op the state refuses, such as a
  // cyclic tree move, is left out. Answers whether a change was made.
  bool commit(int count, const MakeOp& make) {
    EXPECT_EQ(state_.frontiers(), frontiers()) << "local edits need the latest version";
    Change change;
    change.id = ID{peer_, next_counter()};
    change.deps = frontiers();
    change.lamport = *oplog_.dag().frontiers_to_next_lamport(change.deps);
    EXPECT_TRUE(state_.start_txn(InternalString(""), TriggerKind::local).has_value());
    Counter at = change.id.counter;
    std::vector<RecordedContainerDiff> diffs;
    for (int i = 0; i < count; ++i) {
      std::optional<LocalOp> op = make(at);
      if (!op) break;
      const ContainerIdx target = idx(op->container);
      const std::size_t len = op->content.atom_len();
      const RawOp raw{ID{peer_, at}, change.lamport + static_cast<Lamport>(at - change.id.counter),
                      target, op->content};
      Op stored = arena_.convert_raw_op(std::move(op->content), at, target);
      if (!state_.apply_local_op(raw, stored)) continue;
      if (state_.is_recording()) record_local(raw, std::move(op->event), diffs);
      change.ops.push_back(std::move(stored));
      at += static_cast<Counter>(len);
    }
    if (change.ops.empty()) {
      state_.abort_txn();
      return false;
    }
    cache_.record_change(change);
    oplog_.insert_new_change(std::move(change), false);
    std::optional<RecordedDiff> recorded;
    if (state_.is_recording()) {
      recorded = RecordedDiff{"", TriggerKind::local, std::move(diffs), frontiers()};
    }
    state_.commit_txn(ID{peer_, at - 1}, std::move(recorded));
    after_step();
    return true;
  }

  // The changes this replica holds beyond `have` (whole changes, so the first may reach below).
  std::vector<Change> changes_since(const VersionVector& have) {
    std::vector<Change> out;
    for (const IdSpan& span : VersionVector::spans_above(vv(), have)) {
      for (const BlockChangeRef& ref : oplog_.change_store().iter_changes_in_span(span)) {
        out.push_back(ref.change());
      }
    }
    return out;
  }
  // The changes inside `upto`, cut at its end.
  std::vector<Change> changes_within(const VersionVector& upto) {
    std::vector<Change> out;
    for (Change& change : changes_since(VersionVector())) {
      const Counter end = upto.get(change.id.peer);
      if (change.id.counter >= end) continue;
      if (change.ctr_end() > end) {
        change = change.slice(0, static_cast<std::size_t>(end - change.id.counter));
      }
      out.push_back(std::move(change));
    }
    return out;
  }

  // Carries changes of `from` into this replica's arena through their block encoding.
  std::vector<Change> receive(std::span<const Change> changes, Replica& from) {
    std::vector<Change> out;
    for (const Change& change : changes) {
      const std::vector<std::uint8_t> block = encode_block(std::span(&change, 1), from.arena_);
      auto decoded = decode_change_block(block, arena_);
      EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
      if (!decoded) continue;
      for (Change& c : *decoded) out.push_back(std::move(c));
    }
    return out;
  }

  // Takes in received changes (any order, duplicates allowed): what is ready enters the op log,
  // the rest waits for its dependencies; the state then moves from the old version to the new
  // one through the diff pass. Must be attached.
  void import(std::vector<Change> changes, Rng& rng) {
    ASSERT_EQ(state_.frontiers(), frontiers()) << "imports here need the latest version";
    std::ranges::shuffle(changes, rng);
    for (Change& c : changes) waiting_.push_back(std::move(c));
    const VersionVector old_vv = vv();
    const Frontiers old_frontiers = frontiers();
    for (bool progress = true; progress;) {
      progress = false;
      for (std::size_t i = 0; i < waiting_.size();) {
        std::optional<Change> trimmed = oplog_.trim_change_to_vv(waiting_[i]);
        if (!trimmed) {
          waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        const bool ready = trimmed->id.counter == next_of(trimmed->id.peer) &&
                           std::ranges::all_of(trimmed->deps.ids(),
                                               [&](const ID& d) { return vv().includes_id(d); });
        if (!ready) {
          ++i;
          continue;
        }
        cache_.record_change(*trimmed);
        oplog_.insert_new_change(*std::move(trimmed), false);
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
        progress = true;
      }
    }
    if (vv() == old_vv) return;
    DiffCalculator once(DiffCalculator::RetainMode::once);
    move_state(once, old_vv, old_frontiers, vv(), frontiers(), TriggerKind::import, rng);
    after_step();
  }

  // Moves the state to `target` with the reusable calculator, as a checkout does.
  void checkout(const Frontiers& target, Rng& rng) {
    const Frontiers from = state_.frontiers();
    if (from == target) return;
    const auto from_vv = oplog_.dag().frontiers_to_vv(from);
    const auto to_vv = oplog_.dag().frontiers_to_vv(target);
    ASSERT_TRUE(from_vv && to_vv);
    move_state(checkout_calc_, *from_vv, from, *to_vv, target, TriggerKind::checkout, rng);
    after_step();
  }
  void checkout_to_latest(Rng& rng) { checkout(frontiers(), rng); }

 private:
  Counter next_of(PeerID peer) { return vv().get(peer); }

  // The event diff a commit records for the op just applied (the commit builds them from the
  // transaction's hints; trees have none here).
  void record_local(const RawOp& raw, std::optional<EventDiff> event,
                    std::vector<RecordedContainerDiff>& out) {
    if (event) {
      RecordedContainerDiff& d = out.emplace_back();
      d.idx = raw.container;
      d.diff.emplace<EventDiff>(*std::move(event));
      return;
    }
    const auto* content = std::get_if<OpContent>(&raw.content.v);
    if (!content) return;
    RecordedContainerDiff& d = out.emplace_back();
    d.idx = raw.container;
    if (const auto* set = std::get_if<MapSet>(&content->v)) {
      MapEventDelta delta;
      MapEventEntry entry{std::nullopt, raw.lamport, raw.id.peer};
      if (set->value) {
        entry.value = EventValue{*set->value, std::nullopt};
        if (const ContainerID* child = set->value->as_container()) {
          entry.value->container = idx(*child);
        }
      }
      delta.updated.emplace(std::string(set->key.as_str()), std::move(entry));
      d.diff.emplace<EventDiff>(std::move(delta));
    } else if (const auto* future = std::get_if<FutureOp>(&content->v)) {
      d.diff.emplace<EventDiff>(CounterEventDiff{std::get<CounterIncrement>(*future).delta});
    } else {
      out.pop_back();
    }
  }

  void after_step() {
    if (!state_.is_recording()) return;
    mirror_.apply(state_.take_events(), arena_);
    std::vector<ContainerIdx> roots;
    for (const ContainerID& id : mirror_roots_) roots.push_back(idx(id));
    mirror_.check(state_, roots);
  }

  void move_state(DiffCalculator& calculator, const VersionVector& from_vv, const Frontiers& from,
                  const VersionVector& to_vv, const Frontiers& to, TriggerKind trigger, Rng& rng) {
    auto pass = calculator.calc_diff(oplog_, cache_, from_vv, from, to_vv, to);
    ASSERT_TRUE(pass.has_value()) << pass.error().message();
    RecordedDiff diff{
        InternalString(trigger == TriggerKind::checkout ? "checkout" : ""), trigger, {}, to};
    for (ContainerDiffEntry& entry : pass->entries) {
      RecordedContainerDiff& out = diff.container_diffs.emplace_back();
      out.idx = entry.idx;
      if (entry.diff) out.diff.emplace<StateDiff>(*std::move(entry.diff));
      out.bring_back = entry.recreate;
      out.mode = entry.diff_mode;
    }
    std::ranges::shuffle(diff.container_diffs, rng);
    const auto applied = state_.apply_diff(std::move(diff), pass->mode);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    ASSERT_EQ(state_.frontiers(), to);
  }

  PeerID peer_;
  SharedArena arena_;
  MergeInterval interval_ = std::make_shared<std::atomic<std::int64_t>>(1000);
  OpLog oplog_{arena_, interval_};
  HistoryCache cache_{oplog_};
  std::shared_ptr<std::atomic<PeerID>> peer_cell_ = std::make_shared<std::atomic<PeerID>>(peer_);
  DocState state_{arena_, peer_cell_};
  DiffCalculator checkout_calc_{DiffCalculator::RetainMode::reusable};
  std::vector<Change> waiting_;
  EventMirror mirror_;
  std::vector<ContainerID> mirror_roots_;
};

}  // namespace vimo::convergence
