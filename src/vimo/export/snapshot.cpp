// The fast snapshot body: three length-prefixed sections, the full-snapshot builder, and the
// direct load of a snapshot into an empty document.
#include <utility>

#include "base/little_endian.h"
#include "vimo/core/fault.h"
#include "vimo/core/parallel.h"
#include "vimo/export/export.h"
#include "vimo/export/export_support.h"
#include "vimo/kv_store/mem_kv_store.h"
#include "vimo/kv_store/sstable.h"

namespace vimo {

namespace {

constexpr std::uint8_t kAbsentState = 'E';
// Sections from this size on are checked on several threads.
constexpr std::size_t kParallelLoadBytes = std::size_t{256} << 10;

VimoError decode_error(std::string text) { return VimoError::decode(std::move(text)); }

// InvalidRootContainerName when a stored change block names a root that no document may hold.
VimoResult<void> check_stored_root_names(std::span<const ContainerID> roots) {
  for (const ContainerID& id : roots) {
    if (!is_acceptable_root(id)) return std::unexpected(VimoError(err::InvalidRootContainerName{}));
  }
  return {};
}

// The same for the keys of container records.
VimoResult<void> check_record_root_names(const KvWrapper& kv) {
  std::vector<KvEntry> entries = kv.entries();
  for (const KvEntry& entry : entries) {
    if (is_frontiers_key(entry.first.span())) continue;
    auto id = ContainerID::try_from_bytes(entry.first.span());
    if (!id) return std::unexpected(std::move(id.error()));
    if (!is_acceptable_root(*id)) {
      return std::unexpected(VimoError(err::InvalidRootContainerName{}));
    }
  }
  return {};
}

std::unique_ptr<KvStore> new_container_kv() { return std::make_unique<MemKvStore>(); }

}  // namespace

bool is_frontiers_key(std::span<const std::uint8_t> key) {
  return key.size() == 2 && key[0] == 'f' && key[1] == 'r';
}

Bytes pack_for_export(const Bytes& section, int lz4_level) {
  if (section.empty()) return section;
  MemKvStore store;
  if (!store.import_all_unchecked(section.span())) return section;
  SsTableBuilder builder(kExportBlockSize, CompressionType::LZ4, false, lz4_level);
  std::unique_ptr<KvScan> scan = store.scan(KvBound::unbounded(), KvBound::unbounded());
  while (auto entry = scan->next()) builder.add(entry->first.span(), entry->second);
  if (builder.empty()) return Bytes();
  return std::move(builder).build().data;
}

Bytes pack_store_for_export(const KvWrapper& kv, int lz4_level) {
  // The entries pack_for_export would read back from the store's own export, taken from the
  // store itself: the export's table is never built, compressed and decoded again, and a large
  // value goes into its block as it is held.
  SsTableBuilder builder(kExportBlockSize, CompressionType::LZ4, false, lz4_level);
  kv.with_all_entries([&](KvScan& scan) {
    while (auto entry = scan.next()) builder.add(entry->first.span(), entry->second);
  });
  if (builder.empty()) return Bytes();
  return std::move(builder).build().data;
}

SnapshotSections pack_for_export(SnapshotSections sections, int lz4_level) {
  sections.oplog = pack_for_export(sections.oplog, lz4_level);
  if (sections.state) sections.state = pack_for_export(*sections.state, lz4_level);
  sections.shallow_root = pack_for_export(sections.shallow_root, lz4_level);
  return sections;
}

void write_fast_snapshot_body(const SnapshotSections& sections, std::vector<std::uint8_t>& out) {
  const std::size_t state_len = sections.state ? sections.state->size() : 1;
  out.reserve(out.size() + 12 + sections.oplog.size() + state_len + sections.shallow_root.size());
  tavlo::le::append_u32(out, static_cast<std::uint32_t>(sections.oplog.size()));
  append_bytes(out, sections.oplog);
  tavlo::le::append_u32(out, static_cast<std::uint32_t>(state_len));
  if (sections.state) {
    append_bytes(out, *sections.state);
  } else {
    out.push_back(kAbsentState);
  }
  tavlo::le::append_u32(out, static_cast<std::uint32_t>(sections.shallow_root.size()));
  append_bytes(out, sections.shallow_root);
}

VimoResult<SnapshotSections> read_fast_snapshot_body(std::span<const std::uint8_t> body) {
  const Bytes whole = Bytes::copy_of(body);
  std::size_t at = 0;
  std::array<Bytes, 3> parts;
  static constexpr std::array<std::string_view, 3> kLengthErrors = {
      "decode_snapshot: invalid oplog bytes length", "decode_snapshot: invalid state bytes length",
      "decode_snapshot: invalid shallow root bytes length"};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (whole.size() - at < 4) {
      return std::unexpected(decode_error("decode_snapshot: unexpected end of snapshot bytes"));
    }
    const std::uint32_t len = tavlo::le::load_u32(whole.data() + at);
    at += 4;
    if (whole.size() - at < len)
      return std::unexpected(decode_error(std::string(kLengthErrors[i])));
    parts[i] = whole.slice(at, at + len);
    at += len;
  }
  if (at != whole.size()) {
    return std::unexpected(decode_error("decode_snapshot: trailing bytes after snapshot"));
  }
  SnapshotSections sections;
  sections.oplog = std::move(parts[0]);
  if (!(parts[1].size() == 1 && parts[1].data()[0] == kAbsentState)) {
    sections.state = std::move(parts[1]);
  }
  sections.shallow_root = std::move(parts[2]);
  return sections;
}

std::expected<SnapshotSections, VimoEncodeError> encode_fast_snapshot(ExportHost& doc) {
  check_invariant(doc.drop_pending_events() == 0, "doc.drop_pending_events().is_empty()");
  const Frontiers saved = doc.state_frontiers();
  const bool detached = doc.is_detached();
  SnapshotSections sections;
  Frontiers latest;
  {
    auto oplog = doc.oplog().lock();
    auto state = doc.state().lock();
    if (doc.shallow_root_store()) {
      const Frontiers start = oplog->dag().shallow_since_frontiers();
      // Released before the shallow builder takes the locks again.
      {
        [[maybe_unused]] auto drop_state = std::move(state);
        [[maybe_unused]] auto drop_oplog = std::move(oplog);
      }
      auto parts = shallow_snapshot_parts(doc, start, kExportLz4Level);
      if (!parts) return std::unexpected(std::move(parts.error()));
      return std::move(parts->first);
    }
    check_invariant(!state->is_in_txn(), "!state.is_in_txn()");
    check_invariant(oplog->dag().shallow_since_vv().empty(), "shallow op log without a root");
    sections.oplog = oplog->change_store().encode_all(oplog->dag().vv(), oplog->dag().frontiers());
    latest = oplog->dag().frontiers();
    if (!detached) {
      sections.state = state->store().export_bytes();
      return pack_for_export(std::move(sections));
    }
  }
  // A detached document shows an older version; the snapshot holds the latest state.
  auto to_latest = doc.checkout_without_emitting(latest, false, true);
  check_invariant(to_latest.has_value(), "checkout to the latest version for a snapshot");
  {
    auto state = doc.state().lock();
    sections.state = state->store().export_bytes();
  }
  auto back = doc.checkout_without_emitting(saved, false, true);
  check_invariant(back.has_value(), "checkout back after a snapshot");
  doc.drop_pending_events();
  return pack_for_export(std::move(sections));
}

namespace {

// A failed load leaves the document as empty as it was before.
void reset_to_empty(ExportHost& doc, OpLog& oplog, DocState& state,
                    const ArenaCheckpoint& checkpoint) {
  doc.reset_to_empty(oplog, state, checkpoint);
  doc.shallow_root_store().reset();
}

// Steps that change the document; any failure is rolled back by the caller.
VimoResult<void> load_sections(ExportHost& doc, OpLog& oplog, DocState& state,
                               const SnapshotSections& sections, const InternalString& origin) {
  // The op log's section and a state section that stands alone do not depend on each other,
  // and a large snapshot spends most of its load checking them: they are checked at the same
  // time, and their answers taken in the order a serial load meets them.
  const bool state_alone = sections.shallow_root.empty() && sections.state.has_value();
  const std::size_t checked_bytes =
      sections.oplog.size() + (state_alone ? sections.state->size() : 0);
  std::optional<VimoResult<std::vector<ContainerID>>> stored_roots;
  std::optional<VimoResult<InnerStore::CheckedRecords>> records;
  run_pieces(state_alone ? 2 : 1, checked_bytes >= kParallelLoadBytes, [&](std::size_t i) {
    if (i == 0) {
      stored_roots =
          catch_internal_faults([&] { return oplog.decode_change_store(sections.oplog.span()); });
    } else {
      records =
          catch_internal_faults([&] { return InnerStore::check_records(sections.state->span()); });
    }
  });
  if (!*stored_roots) return std::unexpected(std::move(stored_roots->error()));
  if (auto names = check_stored_root_names(**stored_roots); !names) {
    return std::unexpected(std::move(names.error()));
  }
  Frontiers to = oplog.dag().frontiers();
  if (!sections.shallow_root.empty()) {
    std::shared_ptr<ShallowRootStore>& root = doc.shallow_root_store();
    check_invariant(root == nullptr, "self.shallow_root_store.is_none()");
    // A scratch arena: decoding sets the arena's parent lookup to the store it fills.
    InnerStore root_store{SharedArena()};
    auto root_frontiers = root_store.decode(sections.shallow_root.span(), BuildTexts::no);
    if (!root_frontiers) return std::unexpected(std::move(root_frontiers.error()));
    if (auto names = check_record_root_names(root_store.kv()); !names) {
      return std::unexpected(std::move(names.error()));
    }
    const Frontiers start = oplog.dag().shallow_since_frontiers();
    Bytes encoded = sections.shallow_root;
    if (!*root_frontiers || **root_frontiers != start) {
      KvWrapper with_start = root_store.kv().clone_store();
      with_start.set(kFrontiersKeyBytes, Bytes(start.encode()));
      encoded = with_start.export_all();
    }
    root = std::make_shared<ShallowRootStore>(
        ShallowRootStore{start, std::move(encoded), root_store.kv()});

    // The state's records: the shallow root's, overridden by the state section's.
    if (!sections.state) {
      // Without a state section they are the shallow root's records, checked just now (the
      // frontiers' record taken out): the state takes a copy of those, where writing them out
      // and reading them back would check the same records again.
      std::unique_ptr<KvStore> records =
          root_store.kv().with_store([](KvStore& store) { return store.clone_store(); });
      if (records->get(kFrontiersKeyBytes)) records->remove(kFrontiersKeyBytes);
      check_invariant(state.store().kv().is_empty(), "self.kv.is_empty()");
      (void)state.store().install(InnerStore::CheckedRecords{std::move(records), std::nullopt});
      if (!*root_frontiers) {
        return std::unexpected(decode_error("decode_snapshot: shallow root frontiers are missing"));
      }
      to = **root_frontiers;
    } else {
      std::unique_ptr<KvStore> merged = new_container_kv();
      if (auto imported = merged->import_all(sections.shallow_root.span()); !imported) {
        return std::unexpected(decode_error(imported.error()));
      }
      if (auto imported = merged->import_all(sections.state->span()); !imported) {
        return std::unexpected(decode_error(imported.error()));
      }
      merged->remove(kFrontiersKeyBytes);
      const Bytes merged_bytes = merged->export_all();
      if (auto decoded = state.store().decode(merged_bytes.span()); !decoded) {
        return std::unexpected(std::move(decoded.error()));
      }
    }
  } else if (sections.state) {
    if (!*records) return std::unexpected(std::move(records->error()));
    state.store().install(std::move(**records));
  }
  if (auto names = check_record_root_names(state.store().kv()); !names) {
    return std::unexpected(std::move(names.error()));
  }
  // The state lists its roots from the arena, but the op log registers a root only once the
  // block holding its ops is parsed, and a shallow history may hold no op of it at all: the
  // stored records name every root the loaded value has.
  state.store().register_all_containers();
  doc.record_snapshot_import(state, origin, to);
  RecordedDiff move{origin, TriggerKind::import, {}, to};
  if (auto moved = state.apply_diff(std::move(move), DiffMode::import); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return {};
}

VimoResult<void> import_fast_snapshot(const SnapshotSections& sections, ExportHost& doc,
                                      const InternalString& origin) {
  ArenaCheckpoint checkpoint;
  {
    auto oplog = doc.oplog().lock();
    if (!oplog->dag().vv().empty() || !oplog->arena().is_empty()) {
      return std::unexpected(
          decode_error("decode_snapshot: cannot import snapshot into a non-empty doc"));
    }
    auto state = doc.state().lock();
    if (state->is_in_txn()) return std::unexpected(decode_error("State is in txn"));
    if (!state->can_import_snapshot()) {
      return std::unexpected(decode_error("State is not empty, cannot import snapshot directly"));
    }
    if (!state->frontiers().empty()) {
      return std::unexpected(
          decode_error("decode_snapshot: app state frontiers must be empty before import"));
    }
    if (!oplog->dag().frontiers().empty()) {
      return std::unexpected(
          decode_error("decode_snapshot: oplog frontiers must be empty before import"));
    }
    checkpoint = oplog->arena().checkpoint();
    auto loaded =
        catch_internal_faults([&] { return load_sections(doc, *oplog, *state, sections, origin); });
    if (!loaded) {
      reset_to_empty(doc, *oplog, *state, checkpoint);
      return std::unexpected(std::move(loaded.error()));
    }
  }
  if (!sections.state) {
    doc.set_detached(true);
    if (auto latest = doc.checkout_to_latest(origin); !latest) {
      doc.set_detached(false);
      auto oplog = doc.oplog().lock();
      auto state = doc.state().lock();
      reset_to_empty(doc, *oplog, *state, checkpoint);
      return std::unexpected(std::move(latest.error()));
    }
  }
  return {};
}

}  // namespace

void ExportHost::record_snapshot_import(DocState& state, const InternalString& origin,
                                        const Frontiers& to) {
  state.pre_txn(origin, TriggerKind::import);
  if (!state.is_recording()) return;
  // Subscribers see the whole loaded state as one import.
  state.store().load_all();
  RecordedDiff whole{origin, TriggerKind::import, {}, to};
  for (auto& [idx, diff] : state.store().iter_decoded()) {
    whole.container_diffs.push_back({idx, DiffPayload(std::move(diff)), false, DiffMode::import});
  }
  state.record_diff(std::move(whole));
}

void ExportHost::reset_to_empty(OpLog& oplog, DocState& state,
                                const ArenaCheckpoint& arena_checkpoint) {
  state.reset_to_empty();
  oplog.reset_to_empty(arena_checkpoint);
}

VimoResult<void> check_snapshot_blob_mode(EncodeMode mode) {
  if (mode == EncodeMode::OutdatedSnapshot || mode == EncodeMode::FastSnapshot) return {};
  return std::unexpected(decode_error("Invalid encode mode"));
}

VimoResult<ImportStatus> decode_snapshot(ExportHost& doc, EncodeMode mode,
                                         std::span<const std::uint8_t> body,
                                         const InternalString& origin) {
  if (mode == EncodeMode::OutdatedSnapshot) {
    return std::unexpected(VimoError(err::ImportUnsupportedEncodingMode{}));
  }
  if (mode != EncodeMode::FastSnapshot) {
    return std::unexpected(
        decode_error("Invalid snapshot encoding mode: " + std::string(encode_mode_name(mode))));
  }
  auto sections = read_fast_snapshot_body(body);
  if (!sections) return std::unexpected(std::move(sections.error()));
  if (auto imported = import_fast_snapshot(*sections, doc, origin); !imported) {
    return std::unexpected(std::move(imported.error()));
  }
  ImportStatus status;
  auto oplog = doc.oplog().lock();
  for (const auto& [peer, end] : oplog->dag().vv().entries()) {
    if (end > 0) status.imported.emplace(peer, CounterSpan{0, end});
  }
  return status;
}

}  // namespace vimo
