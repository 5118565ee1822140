/*
 * Brings an export blob into a document so that op log and state move together. import_locked
 * picks the path by the header's mode: a snapshot can be loaded directly into an untouched,
 * attached document, and other cases merge into the op log. When a merge moves the version of an
 * attached document, apply_import_diff works out the change between the versions before and after
 * and applies it to the state; if that fails, the op log returns to a checkpoint. A detached
 * document takes the ops into its op log alone. Where both locks are held, the op log's is taken
 * first.
 */
#include "vimo/doc/import.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/error.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/doc/doc_extras.h"

namespace vimo {

namespace {

VimoError outdated_dependencies() {
  return VimoError(err::ImportUpdatesThatDependsOnOutdatedVersion{});
}

bool can_reset_from_snapshot(DocInner& inner) {
  auto oplog = inner.oplog.lock();
  // An empty version vector is not enough: an arena that already holds something, such as a
  // container registered without any op, also rules out the direct load. The answer outlives the
  // locks taken here because the caller's slot lock keeps local edits out.
  if (inner.detached.load() || !oplog->dag().vv().empty() || !oplog->arena().is_empty()) {
    return false;
  }
  return inner.state.lock()->can_import_snapshot();
}

// Whether the batch's own version accounts for everything that reached the op log: then the
// batch alone, diffed from the empty version, is what the state lacks.
bool fast_path_holds(const RootMapFastPath& candidate, const VersionVector& before,
                     const VersionVector& after) {
  // The first loop asks that the batch's peers end exactly where the batch does, the second that
  // no other peer moved. With before {1:3} and batch {2:2}, after {1:3, 2:2} passes. If the merge
  // also released a waiting change of peer 2 and after is {1:3, 2:5}, then 5 != 2 and the fast
  // path is off.
  for (const auto& [peer, end] : candidate.batch_vv.entries()) {
    if (after.get(peer) != end) return false;
  }
  for (const auto& [peer, end] : after.entries()) {
    if (end != std::max(before.get(peer), candidate.batch_vv.get(peer))) return false;
  }
  return true;
}

// Computes what the merge changed and applies it to the state. The op log is locked by the
// caller; an error leaves the state as it was.
VimoResult<void> apply_import_diff(DocInner& inner, OpLog& oplog, const VersionVector& before_vv,
                                   const Frontiers& before_frontiers,
                                   const std::optional<RootMapFastPath>& candidate,
                                   const InternalString& origin) {
  const VersionVector after_vv = oplog.dag().vv();
  const Frontiers after_frontiers = oplog.dag().frontiers();
  DiffCalculator calculator(DiffCalculator::RetainMode::once);
  std::shared_ptr<ShallowRootStore> root;
  if (inner.extras) {
    // The shallow root is guarded by the state lock.
    [[maybe_unused]] auto state = inner.state.lock();
    // Only the pointer is copied under the lock, which ends with this block; the state is locked
    // again further down, once the diff is computed.
    root = inner.extras->shallow_root;
  }
  HistoryCache cache(oplog, shallow_root_states(std::move(root), oplog.arena()));
  VimoResult<DiffPassResult> pass;
  bool fast = false;
  // In order of preference: the batch alone from the empty version, the pass the kept merge
  // trackers can give, and a full pass between the two versions.
  if (candidate && fast_path_holds(*candidate, before_vv, after_vv)) {
    fast = true;
    const Frontiers batch_frontiers = oplog.vv_to_frontiers(candidate->batch_vv);
    pass = catch_internal_faults([&] {
      return calculator.calc_diff(oplog, cache, VersionVector(), Frontiers(), candidate->batch_vv,
                                  batch_frontiers);
    });
  } else if (auto kept = inner.merge_trackers.import_pass(oplog, cache, before_vv, before_frontiers,
                                                          after_vv, after_frontiers)) {
    pass = *std::move(kept);
  } else {
    pass = catch_internal_faults([&] {
      return calculator.calc_diff(oplog, cache, before_vv, before_frontiers, after_vv,
                                  after_frontiers);
    });
  }
  if (!pass) return std::unexpected(std::move(pass.error()));
  // The fast pass ran from the empty version, so its own mode does not describe the step from
  // before_vv. The frontiers recorded below are those of the whole op log, not batch_frontiers,
  // since the state ends up covering both.
  const DiffMode mode = fast ? DiffMode::import : pass->mode;
  auto state = inner.state.lock();
  auto applied = catch_internal_faults([&] {
    return state->apply_diff(
        recorded_from_pass(*std::move(pass), origin, TriggerKind::import, after_frontiers), mode);
  });
  // The op log is about to be rolled back: the trackers must not keep what it drops.
  if (!applied) inner.merge_trackers.clear();
  return applied;
}

// Modes 1 and 2. Their bodies are refused by the decoder; the checkpoint makes that harmless.
VimoResult<ImportStatus> update_oplog_and_apply(DocInner& inner, const ParsedExportHeader& header,
                                                const InternalString& origin) {
  auto oplog = inner.oplog.lock();
  // A checkpoint that is already open belongs to an outer caller, who is left to discard it or
  // roll it back.
  const bool owner = !oplog->import_checkpoint().has_value();
  if (owner) oplog->begin_import_checkpoint(oplog->arena().checkpoint());
  const VersionVector before_vv = oplog->dag().vv();
  const Frontiers before_frontiers = oplog->dag().frontiers();
  auto imported = catch_internal_faults([&] { return import_oplog_blob(*oplog, header); });
  const bool changed = oplog->dag().vv() != before_vv;
  if (changed && !inner.detached.load()) {
    if (auto applied =
            apply_import_diff(inner, *oplog, before_vv, before_frontiers, std::nullopt, origin);
        !applied) {
      if (owner) oplog->rollback_import_checkpoint();
      return std::unexpected(std::move(applied.error()));
    }
  }
  if (owner) {
    if (imported || changed) {
      oplog->discard_import_checkpoint();
    } else {
      oplog->rollback_import_checkpoint();
    }
  }
  return imported;
}

// Modes 3 and 4: decode the changes, merge them, and bring the state along.
VimoResult<ImportStatus> import_changes_and_apply(DocInner& inner, const ParsedExportHeader& header,
                                                  const InternalString& origin) {
  auto oplog = inner.oplog.lock();
  // Taken before decoding, which can register containers in the arena. Until the op-log checkpoint
  // is opened with it, each refusal has to roll the arena back itself.
  const ArenaCheckpoint arena_checkpoint = oplog->arena().checkpoint();
  auto decoded = catch_internal_faults([&] { return decode_oplog(*oplog, header); });
  if (!decoded) {
    oplog->arena().rollback_to(arena_checkpoint);
    return std::unexpected(std::move(decoded.error()));
  }
  std::vector<Change> changes = *std::move(decoded);
  const ImportBatchClass batch = classify_import_batch(*oplog, changes);
  // A batch that needs trimmed history is refused whole when the document is detached or nothing
  // in it can be applied. With an applicable part and an attached document it goes on, and the
  // error is returned after that part has been merged.
  if (batch.needs_trimmed_history && (inner.detached.load() || !batch.applicable)) {
    oplog->arena().rollback_to(arena_checkpoint);
    return std::unexpected(outdated_dependencies());
  }

  // Whatever the merge does is undone when a later step fails.
  oplog->begin_import_checkpoint(arena_checkpoint);
  const auto merge = [&](std::vector<Change> batch_changes) {
    return catch_internal_faults([&]() -> VimoResult<ImportChangesResult> {
      return import_changes(*oplog, std::move(batch_changes));
    });
  };

  if (inner.detached.load()) {
    auto merged = merge(std::move(changes));
    if (!merged) {
      oplog->rollback_import_checkpoint();
      return std::unexpected(std::move(merged.error()));
    }
    oplog->discard_import_checkpoint();
    if (merged->depends_on_trimmed_history) return std::unexpected(outdated_dependencies());
    return std::move(merged->status);
  }

  if (!batch.applicable) {
    // Nothing here can be applied yet, so no diff is run. The new roots are collected before
    // `changes` is moved into the merge and get their state entries afterwards, since no diff will
    // create them.
    const std::vector<ContainerID> roots = collect_new_root_containers(*oplog, changes);
    auto merged = merge(std::move(changes));
    if (!merged || merged->depends_on_trimmed_history) {
      oplog->rollback_import_checkpoint();
      if (!merged) return std::unexpected(std::move(merged.error()));
      return std::unexpected(outdated_dependencies());
    }
    oplog->discard_import_checkpoint();
    if (!roots.empty()) {
      auto state = inner.state.lock();
      for (const ContainerID& root : roots) state->store().get_or_create_mut(root);
    }
    return std::move(merged->status);
  }

  const VersionVector before_vv = oplog->dag().vv();
  const Frontiers before_frontiers = oplog->dag().frontiers();
  std::optional<RootMapFastPath> candidate = detect_root_map_fast_path(*oplog, changes);
  if (candidate) {
    auto state = inner.state.lock();
    // A diff from the empty version would ignore what the state already holds for a root. A root
    // that has an entry therefore drops the candidate, even an empty entry made by
    // VimoDoc::get_map.
    for (const ContainerID& root : candidate->roots) {
      if (state->store().contains_id(root)) {
        candidate.reset();
        break;
      }
    }
  }

  auto merged = merge(std::move(changes));
  if (!merged) {
    oplog->rollback_import_checkpoint();
    return std::unexpected(std::move(merged.error()));
  }
  if (oplog->dag().vv() != before_vv) {
    if (auto applied =
            apply_import_diff(inner, *oplog, before_vv, before_frontiers, candidate, origin);
        !applied) {
      oplog->rollback_import_checkpoint();
      return std::unexpected(std::move(applied.error()));
    }
  }
  oplog->discard_import_checkpoint();
  // Checked after the checkpoint is discarded: what could be merged stays in op log and state, and
  // the error reports the rest.
  if (merged->depends_on_trimmed_history) return std::unexpected(outdated_dependencies());
  return std::move(merged->status);
}

}  // namespace

ImportBatchClass classify_import_batch(OpLog& oplog, const std::vector<Change>& changes) {
  ImportBatchClass out;
  AppDag& dag = oplog.dag();
  for (const Change& change : changes) {
    // Computed in 64 bits, so that counter plus length cannot overflow. A change at counter 10
    // with 5 atoms ends at 15: an op log at 15 skips it, one at 12 still lacks 12 to 14.
    const std::int64_t end =
        std::int64_t{change.id.counter} + static_cast<std::int64_t>(change.atom_len());
    if (dag.vv().get(change.id.peer) >= end) continue;
    if (dag.new_part_before_shallow_root(change)) {
      out.needs_trimmed_history = true;
      continue;
    }
    const std::vector<ID> deps = dag.new_part_deps(change).ids();
    // A change without dependencies passes, as all_of holds on an empty list. The op log is read
    // as it is before the batch: if the second change needs the first, it is the first that sets
    // `applicable`.
    if (std::ranges::all_of(deps, [&](const ID& dep) {
          return dag.vv().includes_id(dep) && dag.get(dep) != nullptr;
        })) {
      out.applicable = true;
    }
  }
  return out;
}

VimoResult<ImportStatus> import_locked(DocInner& inner, std::span<const std::uint8_t> blob,
                                       const InternalString& origin) {
  const ParsedExportHeader header = TAVLO_TRY(parse_export_header(blob, true));
  VimoResult<ImportStatus> out;
  DocHost host(inner);
  const auto load_snapshot = [&] {
    return catch_internal_faults(
        [&] { return decode_snapshot(host, header.mode, header.body, origin); });
  };
  switch (header.mode) {
    case EncodeMode::OutdatedRle:
      if (inner.state.lock()->is_in_txn())
        return std::unexpected(VimoError(err::ImportWhenInTxn{}));
      out = update_oplog_and_apply(inner, header, origin);
      break;
    case EncodeMode::OutdatedSnapshot:
      out = can_reset_from_snapshot(inner) ? load_snapshot()
                                           : update_oplog_and_apply(inner, header, origin);
      break;
    case EncodeMode::FastSnapshot:
      out = can_reset_from_snapshot(inner) ? load_snapshot()
                                           : import_changes_and_apply(inner, header, origin);
      break;
    default:
      out = import_changes_and_apply(inner, header, origin);
      break;
  }
  // Runs after a failed import too, and only once the paths above have released the op-log and
  // state locks, which subscribers may need.
  emit_events(inner);
  return out;
}

}  // namespace vimo
