#pragma once
// VimoDoc: the one object through which the rest of the system reaches a CRDT document. A VimoDoc
// is a shared handle: copies share one body (DocInner), which lives while any handle or attached
// handler does; when the last goes, pending edits are committed first.
//
// Here are the document-level operations: import of updates and snapshots (a failed import leaves
// the document as it was), checkout, and the operations the application calls.
//
// Two faces, one for each side of the library's edge. Inside the library, its tests and its
// benchmarks, documents and handlers are used through their methods. The application reaches
// them only through the free functions at the end of this file, each a call of the method it
// names (documented there), so that what the application does with documents reads as that one
// list. Values, versions, errors, options and import statuses are plain data on both sides, read
// through their own members.
//
// This is the library's public header: it names the transaction, state and export internals
// without including them, so a user of documents compiles only the handles, values and versions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/core/container_id.h"
#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/pos_unit.h"
#include "vimo/core/value.h"
#include "vimo/core/version.h"
#include "vimo/diff_calc/text_update.h"
#include "vimo/export/export_mode.h"
#include "vimo/handler/map_handler.h"
#include "vimo/handler/text_handler.h"
#include "vimo/txn/commit_options.h"

namespace vimo {

// The body, its transactions and the events it sends are the library's own: named here only, and
// complete in vimo/doc/doc_internals.h for the code inside the library that works on them. (The
// options of a commit, which the application's commit hands back, are complete above.)
class DocInner;
class Transaction;
struct DocEnvironment;
struct DocumentEvent;

// Receives every document event (only while the state records diffs).
using DocEventSubscriber = std::function<void(const DocumentEvent& event)>;
// Receives the update bytes of every local commit.
using LocalUpdateSubscriber = std::function<void(const std::vector<std::uint8_t>& bytes)>;

class VimoDoc {
 public:
  // A new empty document: attached, auto-commit off, a random peer id.
  VimoDoc();
  explicit VimoDoc(DocEnvironment env);
  // A handle on an existing body (the one a handler holds).
  explicit VimoDoc(std::shared_ptr<DocInner> inner);

  // A document loaded from a snapshot blob (modes 2 and 3); "Invalid encode mode" for others.
  static VimoResult<VimoDoc> from_snapshot(std::span<const std::uint8_t> blob);

  // ---- transactions ----
  void start_auto_commit();
  // The application's commit: renews at once; answers the options an empty transaction carried.
  std::optional<CommitOptions> commit();
  // Commit with explicit options (timestamp, message, origin, renewal).
  std::optional<CommitOptions> commit_with(const CommitOptions& options);
  VimoResult<std::unique_ptr<Transaction>> txn_with_origin(InternalString origin);
  bool can_edit() const;
  bool is_detached() const;
  void set_detached_editing(bool on);
  void set_record_timestamps(bool on);

  // ---- import ----
  // Merges an exported blob. Header, checksum and decoding failures change nothing; a failure
  // while the merge is applied to the state rolls the op log back, so the value, version vector
  // and frontiers stay as they were.
  VimoResult<ImportStatus> import_with(std::span<const std::uint8_t> blob, InternalString origin);
  VimoResult<ImportStatus> import(std::span<const std::uint8_t> blob) {
    return import_with(blob, InternalString(""));
  }

  // ---- export ----
  // Commits pending edits, then encodes the document in `mode`.
  std::expected<std::vector<std::uint8_t>, VimoEncodeError> export_blob(const ExportMode& mode);

  // ---- checkout ----
  // Moves the state to `frontiers` (the document becomes detached).
  VimoResult<void> checkout(const Frontiers& frontiers);
  // Moves the state to the op log's latest version and attaches the document.
  VimoResult<void> checkout_to_latest();

  // ---- containers ----
  // Handlers on the root text or map `name` (an empty one when nothing wrote it yet); none only
  // for a name that cannot be a root container.
  std::optional<TextHandler> get_text(std::string_view name);
  std::optional<MapHandler> get_map(std::string_view name);
  bool has_container(const ContainerID& id);
  // Makes sure the state has an entry for a plain root container.
  void ensure_container_state(const ContainerID& id);
  // The container's current value (the empty value of its kind when nothing wrote it).
  VimoValue container_value(const ContainerID& id);
  // The whole document as a map of root names to values.
  VimoValue get_deep_value();

  // ---- versions ----
  VersionVector oplog_vv();
  Frontiers oplog_frontiers();
  Frontiers state_frontiers();
  PeerID peer_id() const;
  void renew_peer_id();
  VimoResult<void> set_peer_id(PeerID peer);

  // ---- events ----
  // Root subscribers see every event; the first subscription starts the state's diff recording.
  void subscribe_root(DocEventSubscriber subscriber);
  void subscribe_local_update(LocalUpdateSubscriber subscriber);

  const std::shared_ptr<DocInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<DocInner> inner_;
};

// ---- the application's operations ----
//
// The only way the application uses documents and handlers (see the top of this file).

// Documents: made, loaded, committed, merged, exported, moved between versions.
VimoDoc vimo_doc_new();
void start_auto_commit(VimoDoc& doc);
// from_snapshot, then start_auto_commit on the new document.
VimoResult<VimoDoc> vimo_from_snapshot(std::span<const std::uint8_t> blob);
std::optional<CommitOptions> commit(VimoDoc& doc);
// False while the document is checked out at an earlier version (detached without detached
// editing): edits are then refused.
bool can_edit(const VimoDoc& doc);
VimoResult<ImportStatus> vimo_import(VimoDoc& doc, std::span<const std::uint8_t> blob);
std::expected<std::vector<std::uint8_t>, VimoEncodeError> vimo_export(VimoDoc& doc,
                                                                      const ExportMode& mode);
VimoResult<void> vimo_checkout(VimoDoc& doc, const Frontiers& frontiers);
VersionVector oplog_vv(VimoDoc& doc);
Frontiers oplog_frontiers(VimoDoc& doc);
void renew_peer_id(VimoDoc& doc);
// Releases one handle; the last one commits pending edits first.
void vimo_doc_drop(VimoDoc doc);

// Root containers: handlers on the root text or map `name`.
std::optional<TextHandler> vimo_get_text(VimoDoc& doc, std::string_view name);
std::optional<MapHandler> vimo_get_map(VimoDoc& doc, std::string_view name);

// Texts. update makes the text equal `next` by a character diff, update_by_line by a line diff.
std::string vimo_text_to_string(const TextHandler& text);
std::uint64_t vimo_text_len(const TextHandler& text, PositionUnit unit);
TextUpdateResult vimo_text_update(const TextHandler& text, std::string_view next,
                                  const TextUpdateOptions& options);
TextUpdateResult vimo_text_update_by_line(const TextHandler& text, std::string_view next,
                                          const TextUpdateOptions& options);

// Maps. get answers the key's value or a handler on the child container it holds; get_value
// the value alone (a child reads as its container reference).
std::optional<ValueOrChild> vimo_map_get(const MapHandler& map, std::string_view key);
std::optional<VimoValue> vimo_map_get_value(const MapHandler& map, std::string_view key);
VimoResult<> vimo_map_insert(const MapHandler& map, std::string_view key, VimoValue value);

}  // namespace vimo
