#pragma once
// Export blobs: the 22-byte header (magic "vimo", reserved bytes, xxHash32 checksum, encode
// mode), and the two bodies behind it: a fast snapshot (three sections: the op log's change
// store, the container store of the current state, the container store at the start of a shallow
// history) and fast updates (length-prefixed change blocks). This folder turns documents into
// blobs and blobs back into changes, or into a freshly filled op log and state; the import
// orchestration around it (checkpoints, diff calculation, applying, events) is the document's.
//
// The document reaches the snapshot-type exports and the snapshot load through ExportHost, its
// op log and state locks and the few document operations they need (checkouts, the detached
// flag, pending events).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vimo/core/bytes.h"
#include "vimo/core/change.h"
#include "vimo/core/container_id.h"
#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/kv_store.h"
#include "vimo/core/locks.h"
#include "vimo/core/version.h"
#include "vimo/export/export_mode.h"
#include "vimo/oplog/oplog.h"
#include "vimo/state/doc_state.h"

namespace vimo {

// ---- header ----

// The u16 in every export header. 1 and 2 are only read, to be refused; 255 is never stored.
enum class EncodeMode : std::uint8_t {
  OutdatedRle = 1,
  OutdatedSnapshot = 2,
  FastSnapshot = 3,
  FastUpdates = 4,
  Auto = 255,
};
// "OutdatedRle", "OutdatedSnapshot", "FastSnapshot", "FastUpdates", "Auto".
std::string_view encode_mode_name(EncodeMode mode);

inline constexpr std::size_t kExportHeaderLen = 22;
inline constexpr std::array<std::uint8_t, 4> kExportMagic = {'v', 'i', 'm', 'o'};

// A header that passed parse_export_header; the views point into the caller's blob.
struct ParsedExportHeader {
  EncodeMode mode = EncodeMode::FastUpdates;        // 1 to 4
  std::span<const std::uint8_t> body;               // bytes 22..end
  std::span<const std::uint8_t> checksummed_bytes;  // bytes 20..end
  std::array<std::uint8_t, 16> digest_field{};      // bytes 4..20
};

// xxHash32 seeded with "VIMO" read as a little-endian u32 (the block store's checksum).
std::uint32_t export_checksum(std::span<const std::uint8_t> bytes);

using ExportBodyWriter =
    std::function<std::expected<void, VimoEncodeError>(std::vector<std::uint8_t>& out)>;

// Header with `mode` (FastSnapshot or FastUpdates), the body from `write_body`, then the
// checksum over bytes 20..end. The writer's error is returned and the buffer dropped.
std::expected<std::vector<std::uint8_t>, VimoEncodeError> encode_with_header(
    EncodeMode mode, std::size_t capacity_hint, const ExportBodyWriter& write_body);

// Checks in order: length (DecodeError "Invalid import data"), magic ("Invalid magic bytes"),
// mode (255: "Invalid import mode `Auto` in encoded blob"; other numbers outside 1-4:
// IncompatibleFutureEncodingError), then with `check_checksum` the checksum.
VimoResult<ParsedExportHeader> parse_export_header(std::span<const std::uint8_t> blob,
                                                   bool check_checksum = true);
// xxHash32 for modes 3 and 4, MD5 of bytes 20..end against bytes 4..20 for modes 1 and 2;
// DecodeChecksumMismatchError when they differ.
VimoResult<void> verify_export_checksum(const ParsedExportHeader& header);

// ---- the document as exports and snapshot loads see it ----

// The state at the start of a shallow history, kept by a document loaded from a shallow
// snapshot.
struct ShallowRootStore {
  Frontiers frontiers;
  // The shallow-root section the document was loaded from (with "fr"), reused by exports.
  std::optional<Bytes> encoded;
  // Container records of the state at the shallow root, without "fr".
  KvWrapper kv;
};

// Implemented by the document. The op log and state locks are the document's own; the other
// operations run with neither of them held by the caller.
class ExportHost {
 public:
  virtual ~ExportHost() = default;
  virtual VimoMutex<OpLog>& oplog() = 0;
  virtual VimoMutex<DocState>& state() = 0;

  virtual bool is_detached() = 0;
  virtual void set_detached(bool detached) = 0;
  // The state's frontiers (taken under the state lock).
  virtual Frontiers state_frontiers() = 0;
  // Moves the state to `frontiers` recording no events for subscribers.
  virtual VimoResult<void> checkout_without_emitting(const Frontiers& frontiers,
                                                     bool shrink_frontiers,
                                                     bool commit_then_renew) = 0;
  // Drops the events that checkouts recorded; answers how many there were.
  virtual std::size_t drop_pending_events() = 0;
  // Brings a freshly loaded state from its frontiers to the op log's latest version (the
  // document's checkout_to_latest, which emits events and leaves detached mode).
  virtual VimoResult<void> checkout_to_latest(const InternalString& origin) = 0;
  // After a snapshot load, while the op log and state are locked: when the state records
  // events, one import diff per container covering its whole value, towards `to`.
  virtual void record_snapshot_import(DocState& state, const InternalString& origin,
                                      const Frontiers& to);
  // A failed snapshot load (both locks held by the caller): op log and state empty again, the
  // arena cut back to `arena_checkpoint`. The load drops the shallow root itself.
  virtual void reset_to_empty(OpLog& oplog, DocState& state,
                              const ArenaCheckpoint& arena_checkpoint);
  // The document's shallow root; read and set with the state lock held.
  virtual std::shared_ptr<ShallowRootStore>& shallow_root_store() = 0;
};

// ---- export ----

// The body of VimoDoc::export, after the open transaction was committed and while the
// transaction slot is held (the caller renews the transaction afterwards, on every path).
std::expected<std::vector<std::uint8_t>, VimoEncodeError> export_doc(ExportHost& doc,
                                                                     const ExportMode& mode);

// FrontiersNotFound (text: the frontiers' debug form) when an ID is unknown or the frontiers
// lie before the shallow start. Takes the op log lock.
std::expected<void, VimoEncodeError> check_export_frontiers(ExportHost& doc,
                                                            const Frontiers& frontiers);

// The updates blob of the committed span, for the after-commit hook (op log locked by the
// caller).
std::vector<std::uint8_t> export_committed_span(OpLog& oplog, const IdSpan& span);

// ---- fast snapshot body ----

// The three sections; `state` absent is written as the single byte "E".
struct SnapshotSections {
  Bytes oplog;
  std::optional<Bytes> state;
  Bytes shallow_root;
};

void write_fast_snapshot_body(const SnapshotSections& sections, std::vector<std::uint8_t>& out);
// Splits a body into its sections (views of one shared copy). DecodeError "decode_snapshot:
// unexpected end of snapshot bytes", "... invalid oplog bytes length" (state, shallow root),
// "decode_snapshot: trailing bytes after snapshot".
VimoResult<SnapshotSections> read_fast_snapshot_body(std::span<const std::uint8_t> body);

// Loads a snapshot blob's body into the document's empty op log and state (the caller holds the
// transaction slot). Mode 2: ImportUnsupportedEncodingMode; modes other than 3: DecodeError
// "Invalid snapshot encoding mode: {name}". A failure after the first change leaves the op log
// and state empty again.
VimoResult<ImportStatus> decode_snapshot(ExportHost& doc, EncodeMode mode,
                                         std::span<const std::uint8_t> body,
                                         const InternalString& origin);

// What document creation from a snapshot accepts: modes 2 and 3 (mode 2 is then refused by
// decode_snapshot); any other mode is DecodeError "Invalid encode mode".
VimoResult<void> check_snapshot_blob_mode(EncodeMode mode);

// ---- fast updates body and merging changes ----

// Body writers (the op log locked by the caller).
void encode_updates_from(OpLog& oplog, const VersionVector& from, std::vector<std::uint8_t>& out);
void encode_updates_in_range(OpLog& oplog, std::span<const IdSpan> spans,
                             std::vector<std::uint8_t>& out);

// The changes of an updates body that the op log lacks (partly known ones cut), sorted by
// lamport. Change blocks register their containers in the op log's arena; the caller takes an
// arena checkpoint first. A root container with an invalid name is InvalidRootContainerName.
// Nothing decoded refers to `body` afterwards.
VimoResult<std::vector<Change>> decode_updates(OpLog& oplog, std::span<const std::uint8_t> body);
// By mode: 1, 2: ImportUnsupportedEncodingMode; 3: the snapshot's op-log section as changes
// (nothing dropped); 4: decode_updates.
VimoResult<std::vector<Change>> decode_oplog(OpLog& oplog, const ParsedExportHeader& header);

struct ImportChangesResult {
  ImportStatus status;
  // Some change depended on history before the shallow start (it was discarded).
  bool depends_on_trimmed_history = false;
};
// Merges decoded changes into the op log: known ones dropped, partly known cut, lamports set
// from the deps, ready ones inserted, the rest parked as pending.
ImportChangesResult import_changes(OpLog& oplog, std::vector<Change> changes);
// decode_oplog then import_changes; ImportUpdatesThatDependsOnOutdatedVersion when some change
// depended on trimmed history (the others stay inserted).
VimoResult<ImportStatus> import_oplog_blob(OpLog& oplog, const ParsedExportHeader& header);

// ---- scans of decoded changes (before they are merged) ----

// The root containers (not mergeable) that the changes the op log would take use.
std::vector<ContainerID> collect_new_root_containers(OpLog& oplog, std::span<const Change> changes);

struct RootMapFastPath {
  VersionVector batch_vv;                 // the batch's own version
  std::unordered_set<ContainerID> roots;  // the root maps it writes
};
// Answers only for a batch of plain-value writes and deletes on root maps, from peers the op
// log has no op of, numbered from 0, on a complete history.
std::optional<RootMapFastPath> detect_root_map_fast_path(OpLog& oplog,
                                                         std::span<const Change> changes);

}  // namespace vimo
