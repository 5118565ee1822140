// Shallow snapshots: a fast snapshot whose history starts at a start version, with the state at
// that start as the shallow root and, past 256 ops, the latest state as a delta over it.
#include <set>
#include <utility>

#include "vimo/core/fault.h"
#include "vimo/export/export.h"
#include "vimo/export/export_support.h"
#include "vimo/oplog/ancestors.h"

namespace vimo {

namespace {

// A state part is built only past this many ops after the start; fewer are replayed on import.
constexpr std::int64_t kStatePartThreshold = 256;

// An id whose op cannot be found answers false, so the caller leaves it where it is.
bool is_style_start(OpLog& oplog, const ID& id) {
  std::optional<BlockOpRef> op = oplog.change_store().get_op_with_id(id);
  return op && op->op().content.as_list_kind<list_op::StyleStart>() != nullptr;
}

}  // namespace

VimoEncodeError unreachable_frontiers(std::string_view what, const Frontiers& frontiers) {
  return encode_err::FrontiersNotFound{std::string(what) + ": unreachable frontiers " +
                                       frontiers.debug_string()};
}

// Keeps a start from reaching back before the history this document still holds. Frontiers with no
// version here, or strictly older than the shallow root, become the shallow root; equal, newer or
// concurrent ones pass unchanged, as does anything on a full history.
Frontiers clamp_to_shallow_root(OpLog& oplog, const Frontiers& frontiers) {
  AppDag& dag = oplog.dag();
  if (dag.shallow_since_vv().empty()) return frontiers;
  std::optional<VersionVector> vv = dag.frontiers_to_vv(frontiers);
  if (!vv) return dag.shallow_since_frontiers();
  if (vv->partial_cmp(dag.shallow_since_vv().to_vv()) == VersionOrder::less) {
    return dag.shallow_since_frontiers();
  }
  return frontiers;
}

Frontiers shallow_start_frontiers(OpLog& oplog, const Frontiers& frontiers) {
  // Empty frontiers ask for the whole history: they stay empty on a full op log and become the
  // shallow root on a shallow one.
  if (frontiers.empty()) return clamp_to_shallow_root(oplog, frontiers);
  const Frontiers candidate =
      find_single_common_ancestor(oplog.dag(), frontiers, oplog.dag().frontiers());
  Frontiers start;
  for (ID id : candidate.ids()) {
    // A style's start and end anchors stay together: a start that ends on the style start moves
    // to its end.
    if (is_style_start(oplog, id) && id.counter != std::numeric_limits<Counter>::max()) {
      // With a style start at counter 7 the start moves to 8. The check above keeps the increment
      // from overflowing.
      ++id.counter;
    }
    start.push(id);
  }
  return clamp_to_shallow_root(oplog, start);
}

// The byte form of an id is also the key of its record in the store, which lets retain_keys
// compare the two directly.
std::set<std::vector<std::uint8_t>> container_key_set(SharedArena& arena,
                                                      const std::unordered_set<ContainerIdx>& set) {
  std::set<std::vector<std::uint8_t>> keys;
  for (const ContainerIdx idx : set) {
    std::optional<ContainerID> id = arena.idx_to_id(idx);
    check_invariant(id.has_value(), "container index should be registered");
    keys.insert(id->to_bytes());
  }
  return keys;
}

// Changes the store behind the const reference. Whatever is not in `kept` goes, the frontiers
// record included, so that record has to be set after this call. Keys are gathered first and
// removed once the walk is over.
void retain_keys(const KvWrapper& kv, const std::set<std::vector<std::uint8_t>>& kept) {
  std::vector<Bytes> dropped;
  for (const KvEntry& entry : kv.entries()) {
    const std::span<const std::uint8_t> key = entry.first.span();
    if (!kept.contains(std::vector<std::uint8_t>(key.begin(), key.end()))) {
      dropped.push_back(entry.first);
    }
  }
  for (const Bytes& key : dropped) kv.remove(key.span());
}

namespace {

bool has_unknown_type(const std::unordered_set<ContainerIdx>& set) {
  for (const ContainerIdx idx : set) {
    if (idx.get_type().is_unknown()) return true;
  }
  return false;
}

// Adds every container the store holds, except a normal container created by an op of `start`.
void add_held_containers(DocState& state, const Frontiers& start,
                         std::set<std::vector<std::uint8_t>>& kept) {
  for (const ContainerIdx idx : state.store().loaded_indexes()) {
    std::optional<ContainerID> id = state.arena().idx_to_id(idx);
    check_invariant(id.has_value(), "container index should be registered");
    if (id->is_normal() && start.contains(id->id())) continue;
    kept.insert(id->to_bytes());
  }
}

// Each peer's difference stops at zero, so a peer that is ahead in `from` cannot cancel another's
// ops: latest A 10, B 4 against from A 6, B 9 gives 4 + 0 = 4.
std::int64_t ops_after(const VersionVector& latest, const VersionVector& from) {
  std::int64_t sum = 0;
  for (const auto& [peer, end] : latest.entries()) {
    sum += std::max<std::int64_t>(0, std::int64_t{end} - from.get(peer));
  }
  return sum;
}

// The state's records at the start version: alive containers only.
std::expected<std::pair<KvWrapper, std::set<std::vector<std::uint8_t>>>, VimoEncodeError>
capture_root_state(DocState& state) {
  auto alive = state.alive_containers();
  if (!alive) return std::unexpected(VimoEncodeError::from_vimo_error(alive.error()));
  // An unknown container type fails the export before any record is copied.
  if (has_unknown_type(**alive)) return std::unexpected(encode_err::UnknownContainer{});
  std::set<std::vector<std::uint8_t>> kept = container_key_set(state.arena(), **alive);
  state.store().encode();
  // A clone, because the document moves on to the latest version next while these records must
  // stay those of the start.
  return std::pair{state.store().kv().clone_store(), std::move(kept)};
}

}  // namespace

// Expects the state to be at the latest version. With 256 ops after the start it answers none and
// leaves `kept` alone; with 257 it builds the delta and adds the containers held now to `kept`,
// which the caller then uses to trim the root as well.
VimoResult<std::optional<KvWrapper>> latest_state_delta(DocState& state, std::int64_t after_start,
                                                        const Frontiers& start,
                                                        const KvWrapper& root,
                                                        std::set<std::vector<std::uint8_t>>& kept) {
  if (after_start <= kStatePartThreshold) return std::optional<KvWrapper>();
  if (auto alive = state.alive_containers(); !alive) return std::unexpected(alive.error());
  state.store().encode();
  (void)state.store().kv().export_all();
  // add_held_containers walks only loaded containers, so all of them have to be loaded before it
  // runs.
  state.store().load_all();
  add_held_containers(state, start, kept);
  KvWrapper latest = state.store().kv().clone_store();
  // Records equal to the root's can be left out, since on load the state section is laid over the
  // shallow root and only differing records matter.
  latest.remove_same_entries(root);
  retain_keys(latest, kept);
  return std::optional<KvWrapper>(std::move(latest));
}

// The order matters: trim the root, redact, then pack, because packing takes the records as they
// are at that moment. `root` and `latest` are changed in place, so callers pass stores of their
// own.
std::expected<SnapshotSections, VimoEncodeError> finish_shallow_parts(
    const Bytes& oplog_part, const Frontiers& start, const KvWrapper& root,
    const std::optional<KvWrapper>& latest, const std::set<std::vector<std::uint8_t>>& kept,
    int lz4_level) {
  retain_keys(root, kept);
  if (auto redacted = redact_dead_style_values(root, latest); !redacted) {
    return std::unexpected(VimoEncodeError::from_vimo_error(redacted.error()));
  }
  SnapshotSections sections;
  sections.oplog = pack_for_export(oplog_part, lz4_level);
  if (latest) sections.state = pack_store_for_export(*latest, lz4_level);
  // Set after retain_keys, which would have dropped it. A load without a state section takes its
  // target version from this record and fails when it is missing.
  root.set(kFrontiersKeyBytes, Bytes(start.encode()));
  sections.shallow_root = pack_store_for_export(root, lz4_level);
  return sections;
}

// Skips the checkout when the state already stands at `saved`. The document is attached again only
// if it was before, and only once the move has succeeded.
VimoResult<void> restore_checkout(ExportHost& doc, const Frontiers& saved, bool was_attached) {
  if (doc.state_frontiers() != saved) {
    if (auto moved = doc.checkout_without_emitting(saved, false, false); !moved) return moved;
  }
  if (was_attached) doc.set_detached(false);
  return {};
}

namespace {

using Parts = std::expected<std::pair<SnapshotSections, Frontiers>, VimoEncodeError>;

// The shallow root from the state the document was loaded with (op log and state locked).
Parts reuse_shallow_root(DocState& state, const ShallowRootStore& stored, const Bytes& oplog_part,
                         const Frontiers& start, std::int64_t after_start, int lz4_level) {
  // Redaction and the frontiers record below write into `root`, so it is a clone and the
  // document's stored root stays as loaded.
  KvWrapper root = stored.kv.clone_store();
  std::optional<KvWrapper> latest;
  if (after_start > kStatePartThreshold) {
    std::set<std::vector<std::uint8_t>> kept;
    for (const KvEntry& entry : root.entries()) {
      auto id = ContainerID::try_from_bytes(entry.first.span());
      // A key that does not parse as a container id gets the same error as an unknown type. This
      // check runs only when a state part is being built.
      if (!id || id->container_type().is_unknown()) {
        return std::unexpected(encode_err::UnknownContainer{});
      }
      kept.emplace(entry.first.span().begin(), entry.first.span().end());
    }
    if (auto alive = state.alive_containers(); !alive) {
      return std::unexpected(VimoEncodeError::from_vimo_error(alive.error()));
    }
    state.store().encode();
    state.store().load_all();
    // `kept` already holds the keys of the root, so what is added here are containers the latest
    // state holds beyond them.
    add_held_containers(state, start, kept);
    latest = state.store().kv().clone_store();
    latest->remove_same_entries(root);
    retain_keys(*latest, kept);
  }
  auto changed = redact_dead_style_values(root, latest);
  if (!changed) return std::unexpected(VimoEncodeError::from_vimo_error(changed.error()));
  SnapshotSections sections;
  sections.oplog = pack_for_export(oplog_part, lz4_level);
  // Redaction answers true only if it rewrote a record of the root. Then the stored bytes no
  // longer match and the root is packed anew with its frontiers; otherwise the bytes kept from the
  // load are repacked.
  if (*changed) {
    root.set(kFrontiersKeyBytes, Bytes(start.encode()));
    sections.shallow_root = pack_store_for_export(root, lz4_level);
  } else {
    sections.shallow_root = pack_for_export(*stored.encoded, lz4_level);
  }
  if (latest) sections.state = pack_store_for_export(*latest, lz4_level);
  return std::pair{std::move(sections), start};
}

// The shallow root by moving the document to the start and back to the latest version.
Parts checkout_shallow_root(ExportHost& doc, const Bytes& oplog_part, const Frontiers& start,
                            const Frontiers& latest_frontiers, std::int64_t after_start,
                            int lz4_level) {
  // A failure from here on may leave the document at the start version; the caller moves it back
  // whatever this function answers.
  if (auto moved = doc.checkout_without_emitting(start, false, false); !moved) {
    return std::unexpected(VimoEncodeError::from_vimo_error(moved.error()));
  }
  std::optional<std::pair<KvWrapper, std::set<std::vector<std::uint8_t>>>> root;
  {
    // The state lock lasts only for this block and is free again before the next checkout.
    auto state = doc.state().lock();
    auto captured = capture_root_state(*state);
    if (!captured) return std::unexpected(std::move(captured.error()));
    root = std::move(*captured);
  }
  if (auto moved = doc.checkout_without_emitting(latest_frontiers, false, false); !moved) {
    return std::unexpected(VimoEncodeError::from_vimo_error(moved.error()));
  }
  std::optional<KvWrapper> latest;
  {
    auto state = doc.state().lock();
    // Passes the root's key set to be extended, so finish_shallow_parts trims the root with the
    // containers of both versions.
    auto delta = latest_state_delta(*state, after_start, start, root->first, root->second);
    if (!delta) return std::unexpected(VimoEncodeError::from_vimo_error(delta.error()));
    latest = std::move(*delta);
  }
  auto sections =
      finish_shallow_parts(oplog_part, start, root->first, latest, root->second, lz4_level);
  if (!sections) return std::unexpected(std::move(sections.error()));
  return std::pair{std::move(*sections), start};
}

}  // namespace

std::expected<std::pair<SnapshotSections, Frontiers>, VimoEncodeError> shallow_snapshot_parts(
    ExportHost& doc, const Frontiers& frontiers, int lz4_level) {
  auto oplog = doc.oplog().lock();
  // The start can differ from the requested frontiers: it is moved to a common ancestor with the
  // latest version, past a style start, and no further back than the shallow root. The rest of the
  // function uses only this value.
  const Frontiers start = shallow_start_frontiers(*oplog, frontiers);
  std::optional<VersionVector> start_vv = oplog->dag().frontiers_to_vv(start);
  if (!start_vv) return std::unexpected(unreachable_frontiers("export_shallow_snapshot", start));
  VersionVector export_vv = *start_vv;
  // Versions hold exclusive ends, so writing the start's own counter steps back by one op: for a
  // start at counter 5 the peer's end goes from 6 to 5, and op 5 itself is exported.
  start.for_each([&](const ID& id) { export_vv.insert(id.peer, id.counter); });
  const Frontiers latest = oplog->dag().frontiers();
  const VersionVector latest_vv = oplog->dag().vv();
  const Frontiers saved = doc.state_frontiers();
  const bool was_attached = !doc.is_detached();
  Bytes oplog_part = oplog->change_store().export_from(export_vv, start, latest_vv, latest);
  // Measured from the export version, so the start's own ops count toward the threshold.
  const std::int64_t after_start = ops_after(latest_vv, export_vv);

  // History replay into a fresh document is not used: the checkout gives the same parts.
  if (start == oplog->dag().shallow_since_frontiers() && saved == latest) {
    // No checkout is needed here: the stored root already stands at the start and the state at the
    // latest version. The op log stays locked throughout.
    auto state = doc.state().lock();
    const std::shared_ptr<ShallowRootStore>& stored = doc.shallow_root_store();
    if (stored && stored->encoded) {
      return reuse_shallow_root(*state, *stored, oplog_part, start, after_start, lz4_level);
    }
  }
  { [[maybe_unused]] auto released = std::move(oplog); }
  // The op log's lock has been given up by now, and checkout_shallow_root locks the state by
  // itself between its moves. The values it needs were copied out above.
  Parts parts = checkout_shallow_root(doc, oplog_part, start, latest, after_start, lz4_level);
  // Runs even when `parts` holds an error, so a failed export also returns to the saved version.
  // If the return itself fails, its error replaces the result.
  if (auto restored = restore_checkout(doc, saved, was_attached); !restored) {
    return std::unexpected(VimoEncodeError::from_vimo_error(restored.error()));
  }
  // Discards events left pending by the moves to the start and back, which are internal to the
  // export.
  doc.drop_pending_events();
  return parts;
}

// `out` is appended to only after all parts have been built, so a failed export leaves it
// untouched.
ExportWriteResult export_shallow_snapshot(ExportHost& doc, const Frontiers& frontiers,
                                          std::vector<std::uint8_t>& out, int lz4_level) {
  auto parts = shallow_snapshot_parts(doc, frontiers, lz4_level);
  if (!parts) return std::unexpected(std::move(parts.error()));
  write_fast_snapshot_body(parts->first, out);
  return {};
}

}  // namespace vimo
