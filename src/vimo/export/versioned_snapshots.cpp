// Snapshots of one version: the state-only snapshot (state at the version, history from just
// before it) and the full snapshot as of a version.
#include <source_location>
#include <utility>

#include "vimo/core/fault.h"
#include "vimo/export/export.h"
#include "vimo/export/export_support.h"

namespace vimo {

namespace {

// Appends a position as " at file:line:column". The caller supplies the location, so the text
// points at the place of the error rather than at this helper.
std::string at_source(std::string text, std::source_location where) {
  return text + " at " + where.file_name() + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

bool any_unknown(const std::unordered_set<ContainerIdx>& set) {
  return std::ranges::any_of(set, [](ContainerIdx idx) { return idx.get_type().is_unknown(); });
}

// The body of the state-only export between the two checkouts; the caller restores.
ExportWriteResult state_only_parts(ExportHost& doc, const Frontiers& start, const Frontiers& target,
                                   Bytes oplog_part, std::vector<std::uint8_t>& out) {
  // Visits two versions in turn: the start gives the base state and the target gives the later
  // one. An error may return with the document still at either version, which is why the caller
  // restores whatever the result.
  if (auto moved = doc.checkout_without_emitting(start, false, false); !moved) {
    return std::unexpected(VimoEncodeError::from_vimo_error(moved.error()));
  }
  // Holds the keys of the containers to export. It is seeded with those alive at the start and
  // extended below from the target state.
  std::set<std::vector<std::uint8_t>> kept;
  std::optional<KvWrapper> root;
  {
    auto state = doc.state().lock();
    auto alive = state->alive_containers();
    if (!alive) return std::unexpected(VimoEncodeError::from_vimo_error(alive.error()));
    if (any_unknown(**alive)) return std::unexpected(encode_err::UnknownContainer{});
    kept = container_key_set(state->arena(), **alive);
    // Encoding comes before the clone, so the copied store reflects the state at this checkout.
    // The clone outlives the lock and the move to the target.
    state->store().encode();
    root = state->store().kv().clone_store();
  }
  if (auto moved = doc.checkout_without_emitting(target, false, false); !moved) {
    return std::unexpected(VimoEncodeError::from_vimo_error(moved.error()));
  }
  std::optional<KvWrapper> latest;
  {
    auto state = doc.state().lock();
    if (auto alive = state->alive_containers(); !alive) {
      return std::unexpected(VimoEncodeError::from_vimo_error(alive.error()));
    }
    state->store().encode();
    (void)state->store().kv().export_all();
    // Loading everything first lets the walk over loaded indexes reach containers that had not
    // been loaded yet.
    state->store().load_all();
    for (const ContainerIdx idx : state->store().loaded_indexes()) {
      std::optional<ContainerID> id = state->arena().idx_to_id(idx);
      check_invariant(id.has_value(), "container index should be registered");
      // A container skipped here is still exported if it was alive at the start, since its key is
      // then already in `kept`.
      if (id->is_normal() && start.contains(id->id())) continue;
      kept.insert(id->to_bytes());
    }
    latest = state->store().kv().clone_store();
  }
  // Leaves in `latest` just the entries that differ from the base, so an unchanged container is
  // written once, in the root section. This has to happen while both copies still hold their
  // original values.
  latest->remove_same_entries(*root);
  retain_keys(*latest, kept);
  retain_keys(*root, kept);
  if (auto redacted = redact_dead_style_values(*root, latest); !redacted) {
    return std::unexpected(VimoEncodeError::from_vimo_error(redacted.error()));
  }
  // Set after retain_keys, since `kept` holds container keys and this entry would otherwise be
  // filtered out.
  root->set(kFrontiersKeyBytes, Bytes(start.encode()));
  write_fast_snapshot_body(
      SnapshotSections{pack_for_export(oplog_part), pack_store_for_export(*latest),
                       pack_store_for_export(*root)},
      out);
  return {};
}

}  // namespace

ExportWriteResult export_state_only_snapshot(ExportHost& doc, const Frontiers& frontiers,
                                             std::vector<std::uint8_t>& out) {
  constexpr std::string_view kWhat = "export_state_only_snapshot";
  Frontiers start;
  Bytes oplog_part;
  Frontiers saved;
  bool was_attached = true;
  {
    // The history is exported and the current position saved under the oplog lock, before any
    // checkout moves the state. The lock is released at the end of this block, ahead of the
    // checkouts.
    auto oplog = doc.oplog().lock();
    start = shallow_start_frontiers(*oplog, frontiers);
    std::optional<VersionVector> start_vv = oplog->dag().frontiers_to_vv(start);
    if (!start_vv) return std::unexpected(unreachable_frontiers(kWhat, start));
    VersionVector export_vv = *start_vv;
    // A version vector's ends are exclusive, so lowering the end to the frontier's own counter
    // makes the export include that op. A start at counter 9 has end 10, which becomes 9, and op 9
    // is written.
    start.for_each([&](const ID& id) { export_vv.insert(id.peer, id.counter); });
    std::optional<VersionVector> target_vv = oplog->dag().frontiers_to_vv(frontiers);
    if (!target_vv) return std::unexpected(unreachable_frontiers(kWhat, frontiers));
    oplog_part = oplog->change_store().export_from(export_vv, start, *target_vv, frontiers);
    saved = doc.state_frontiers();
    was_attached = !doc.is_detached();
  }
  ExportWriteResult result = state_only_parts(doc, start, frontiers, std::move(oplog_part), out);
  // Runs on failure as well as success, and the events the checkouts queued are dropped before
  // either error is returned. If the restore fails, its error takes precedence over the export's
  // result.
  auto restored = restore_checkout(doc, saved, was_attached);
  doc.drop_pending_events();
  if (!restored) return std::unexpected(VimoEncodeError::from_vimo_error(restored.error()));
  return result;
}

namespace {

// Expects the state to be checked out at `target` already, as encode_snapshot_at does; the locks
// taken here last for the whole body.
ExportWriteResult snapshot_at_body(ExportHost& doc, const Frontiers& target,
                                   std::vector<std::uint8_t>& out) {
  auto oplog = doc.oplog().lock();
  auto state = doc.state().lock();
  // The snapshot written below has an empty root section, so a document with a shallow root is
  // refused.
  if (doc.shallow_root_store()) {
    return std::unexpected(VimoEncodeError::from_vimo_error(
        VimoError(err::NotImplemented{"fork_at on shallow docs"})));
  }
  if (state->is_in_txn()) {
    return std::unexpected(encode_err::InternalError{
        at_source("encode_snapshot_at: state is unexpectedly still in a transaction",
                  std::source_location::current())});
  }
  const auto not_found = [&] {
    return VimoEncodeError(encode_err::FrontiersNotFound{"frontiers: " + target.debug_string() +
                                                         " when export in SnapshotAt mode"});
  };
  std::optional<VersionVector> target_vv = oplog->dag().frontiers_to_vv(target);
  if (!target_vv) return std::unexpected(not_found());

  // Every change up to the target, in a store of their own.
  ChangeStore store(oplog->arena(), oplog->change_store().merge_interval());
  const ImVersionVector shallow_start = oplog->change_store().start_vv();
  for (const auto& [peer, end] : target_vv->entries()) {
    if (end <= 0) continue;
    const Counter begin = std::max<Counter>(shallow_start.get(peer), 0);
    if (end <= begin) continue;
    for (const BlockChangeRef& ref :
         oplog->change_store().iter_changes_in_span(IdSpan{peer, {begin, end}})) {
      const Change& change = ref.change();
      const auto len = static_cast<std::int64_t>(change.atom_len());
      // Cuts the change to the target version. With begin 0 and end 7, a change at counter 4 with
      // 6 atoms gives offsets 0 and 3, keeping counters 4 to 6.
      const std::int64_t from = std::clamp<std::int64_t>(begin - change.id.counter, 0, len);
      const std::int64_t to = std::clamp<std::int64_t>(end - change.id.counter, 0, len);
      if (from == to) continue;
      store.insert_change(
          change.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to)), false, false);
    }
  }
  Bytes oplog_part = store.encode_all(*target_vv, target);
  if (!oplog->dag().shallow_since_vv().empty()) {
    return std::unexpected(encode_err::InternalError{
        at_source("encode_snapshot_at: shallow oplog is missing shallow root frontiers",
                  std::source_location::current())});
  }

  auto alive = state->alive_containers();
  if (!alive) return std::unexpected(VimoEncodeError::from_vimo_error(alive.error()));
  if (any_unknown(**alive)) return std::unexpected(encode_err::UnknownContainer{});
  std::set<std::vector<std::uint8_t>> kept = container_key_set(state->arena(), **alive);
  state->store().encode();
  KvWrapper copy = state->store().kv().clone_store();
  // The alive set alone would lose containers that were created by the target version but are no
  // longer reachable there, so their keys are added from the store. Roots are not added: one stays
  // if it was in the alive set.
  for (const KvEntry& entry : copy.entries()) {
    auto id = ContainerID::try_from_bytes(entry.first.span());
    if (!id) return std::unexpected(VimoEncodeError::from_vimo_error(id.error()));
    if (id->is_root()) continue;
    // A container created inside the target version.
    if (id->counter() >= 0 && target_vv->get(id->peer()) > id->counter()) {
      // The earlier unknown-type check covered the alive containers, so those added here need
      // their own.
      if (id->container_type().is_unknown()) return std::unexpected(encode_err::UnknownContainer{});
      kept.insert(id->to_bytes());
    }
  }
  retain_keys(copy, kept);
  write_fast_snapshot_body(
      SnapshotSections{pack_for_export(oplog_part), pack_store_for_export(copy), Bytes()}, out);
  return {};
}

}  // namespace

ExportWriteResult encode_snapshot_at(ExportHost& doc, const Frontiers& frontiers,
                                     std::vector<std::uint8_t>& out) {
  // Both values must be read before the checkout, which changes the position they describe.
  const bool was_detached = doc.is_detached();
  const Frontiers saved = doc.state_frontiers();
  if (auto moved = doc.checkout_without_emitting(frontiers, true, false); !moved) {
    return std::unexpected(VimoEncodeError::from_vimo_error(moved.error()));
  }
  ExportWriteResult result = snapshot_at_body(doc, frontiers, out);
  auto restored = doc.checkout_without_emitting(saved, false, false);
  // The flag is put back after the restoring checkout, so the document ends with the attachment it
  // had on entry whatever the checkouts did to it.
  doc.set_detached(was_detached);
  doc.drop_pending_events();
  // An export error is reported ahead of a restore error, the reverse of
  // export_state_only_snapshot.
  if (!result) return result;
  if (!restored) return std::unexpected(VimoEncodeError::from_vimo_error(restored.error()));
  return {};
}

}  // namespace vimo
