// The export entry: one blob per ExportMode.
#include <cstdint>
#include <limits>
#include <source_location>
#include <string>

#include "vimo/core/fault.h"
#include "vimo/export/export.h"
#include "vimo/export/export_support.h"

namespace vimo {

namespace {

using Blob = std::expected<std::vector<std::uint8_t>, VimoEncodeError>;

std::string source_position(std::source_location where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

Blob export_full_snapshot(ExportHost& doc) {
  auto built = encode_fast_snapshot(doc);
  if (!built) return std::unexpected(std::move(built.error()));
  const std::optional<SnapshotSections> sections = std::move(*built);
  // An absent state still takes one byte in the body, the "E" that stands for it.
  const std::size_t state_len = sections->state ? sections->state->size() : 1;
  constexpr std::size_t kLimit = std::size_t{1} << 32;
  // Each section's length has to fit 32 bits: 4294967295 bytes pass, 4294967296 are refused before
  // any blob is started.
  if (sections->oplog.size() >= kLimit || state_len >= kLimit ||
      sections->shallow_root.size() >= kLimit) {
    return std::unexpected(encode_err::InternalError{
        "snapshot length overflow at " + source_position(std::source_location::current())});
  }
  // The 12 bytes are three four-byte section lengths. A 100-byte op log, no state and an empty
  // shallow root give 22 + 12 + 100 + 1 + 0 = 135. The sum serves only as the capacity hint.
  const std::size_t total =
      kExportHeaderLen + 12 + sections->oplog.size() + state_len + sections->shallow_root.size();
  return encode_with_header(EncodeMode::FastSnapshot, total,
                            [&](std::vector<std::uint8_t>& out) -> ExportWriteResult {
                              write_fast_snapshot_body(*sections, out);
                              return {};
                            });
}

Blob export_updates(ExportHost& doc, const VersionVector& from) {
  auto blob = encode_with_header(EncodeMode::FastUpdates, kExportHeaderLen,
                                 [&](std::vector<std::uint8_t>& out) -> ExportWriteResult {
                                   // The lock is held only while the body is written; the checksum
                                   // is computed after the writer has returned and released it.
                                   auto oplog = doc.oplog().lock();
                                   encode_updates_from(*oplog, from, out);
                                   return {};
                                 });
  // The writer above returns success on its one path, and a writer's error is the only error
  // encode_with_header passes on.
  check_invariant(blob.has_value(), "updates export cannot fail");
  return blob;
}

Blob export_updates_in_range(ExportHost& doc, const std::vector<IdSpan>& spans) {
  // Taken outside the writer here, so the op log stays locked through the checksum as well.
  auto oplog = doc.oplog().lock();
  auto blob = encode_with_header(EncodeMode::FastUpdates, kExportHeaderLen,
                                 [&](std::vector<std::uint8_t>& out) -> ExportWriteResult {
                                   encode_updates_in_range(*oplog, spans, out);
                                   return {};
                                 });
  check_invariant(blob.has_value(), "updates export cannot fail");
  return blob;
}

// Checks first, so unknown frontiers fail before a buffer exists. The check has released the op
// log lock by the time the writer runs, and the writer's own error comes back through
// encode_with_header.
template <class Writer>
Blob export_at_frontiers(ExportHost& doc, const Frontiers& frontiers, const Writer& writer) {
  if (auto known = check_export_frontiers(doc, frontiers); !known) {
    return std::unexpected(std::move(known.error()));
  }
  return encode_with_header(
      EncodeMode::FastSnapshot, kExportHeaderLen,
      [&](std::vector<std::uint8_t>& out) { return writer(doc, frontiers, out); });
}

}  // namespace

std::expected<void, VimoEncodeError> check_export_frontiers(ExportHost& doc,
                                                            const Frontiers& frontiers) {
  auto oplog = doc.oplog().lock();
  const VersionVector& vv = oplog->dag().vv();
  bool known = true;
  frontiers.for_each([&](const ID& id) {
    // The loop cannot be left early, so the IDs after the first unknown one are skipped; a later
    // known ID would otherwise turn the flag back to true.
    if (!known) return;
    // A version vector entry is the exclusive end of a peer's counters: with 5 ops, counter 4 is
    // known and 5 is not. A negative counter needs its own test because it would pass that
    // comparison.
    known = id.counter >= 0 && vv.entries().contains(id.peer) && vv.get(id.peer) > id.counter;
  });
  // Asked only when every ID is known. Empty frontiers leave the flag true, so for them this call
  // alone decides.
  if (known && oplog->dag().is_before_shallow_root(frontiers)) known = false;
  if (!known) return std::unexpected(encode_err::FrontiersNotFound{frontiers.debug_string()});
  return {};
}

std::expected<std::vector<std::uint8_t>, VimoEncodeError> export_doc(ExportHost& doc,
                                                                     const ExportMode& mode) {
  return std::visit(
      [&](const auto& m) -> Blob {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, export_mode::Snapshot>) {
          return export_full_snapshot(doc);
        } else if constexpr (std::is_same_v<M, export_mode::Updates>) {
          return export_updates(doc, m.from);
        } else if constexpr (std::is_same_v<M, export_mode::UpdatesInRange>) {
          return export_updates_in_range(doc, m.spans);
        } else if constexpr (std::is_same_v<M, export_mode::ShallowSnapshot>) {
          // Only an absent level falls back to kExportLz4Level; an explicit 0 is kept, since it
          // selects the fast compressor.
          const int level = m.lz4_level.value_or(kExportLz4Level);
          return export_at_frontiers(
              doc, m.frontiers,
              [level](ExportHost& host, const Frontiers& at, std::vector<std::uint8_t>& out) {
                return export_shallow_snapshot(host, at, out, level);
              });
        } else if constexpr (std::is_same_v<M, export_mode::StateOnly>) {
          Frontiers at;
          if (m.frontiers) {
            at = *m.frontiers;
          } else {
            // This scope ends the lock before export_at_frontiers, whose check locks the op log
            // again.
            auto oplog = doc.oplog().lock();
            at = oplog->dag().frontiers();
          }
          return export_at_frontiers(doc, at, &export_state_only_snapshot);
        } else {
          return export_at_frontiers(doc, m.version, &encode_snapshot_at);
        }
      },
      mode);
}

}  // namespace vimo
