#include "app/storage/sync/bundle_apply.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "app/storage/editing_history/editing_save_engine.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sealed_bundle.h"
#include "app/storage/sync/sync_document.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "domain/sync_rules.h"

namespace tavlo::app {

namespace {

using domain::ChangeEncoding;
using domain::SyncPresenceState;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::unexpected<Error> presence_rejected(std::string_view path,
                                         const PresenceRejectionReport& report) {
  if (report) report();
  // The path says which document to look at; the underlying text would add nothing.
  return fail(ErrorKind::invalid_input, "Invalid sync presence state for " + std::string(path));
}

// Presence reads answer a refusal that names the path, after the diagnostic went out.
template <class Read>
Result<SyncPresenceState> read_presence(std::string_view path, const RemoteApplyContext& context,
                                        Read&& read) {
  auto state = read();
  if (!state) return presence_rejected(path, context.report_presence);
  return *state;
}

std::unexpected<Error> library_error(const vimo::VimoError& error) {
  return fail(vimo_error_text(error));
}

Result<vimo::VimoDoc> load_snapshot(std::string_view bytes) {
  auto doc = vimo::vimo_from_snapshot(as_bytes(bytes));
  if (!doc) return library_error(doc.error());
  return std::move(*doc);
}

// Remote Markdown must be what its path holds: a web text of that page, or a note of that name.
Result<void> check_markdown(std::string_view path, std::string_view markdown,
                            const WebTextRules& web) {
  if (domain::is_web_sync_path(path)) {
    if (!web.check_text) return web_rules_missing();
    return web.check_text(path, markdown);
  }
  TAVLO_TRY(parse_note_file(path, markdown));
  return {};
}

// The Garden file's text, none when there is no file. A file that is not UTF-8 is refused.
Result<std::optional<std::string>> read_file_text(const GardenRoot& garden, std::string_view path) {
  TAVLO_TRY(verify_garden_marker(garden));
  if (!TAVLO_TRY(garden_path_exists(garden, path))) return std::nullopt;
  std::string text = TAVLO_TRY(read_garden_file(garden, path, kNoteFileLimit));
  if (!is_valid_utf8(text)) return fail(ErrorKind::invalid_input, note_not_utf8_error(path));
  return text;
}

// The note a Garden file holds, none when its bytes are not a note (nothing then is kept).
std::optional<domain::NoteDocument> note_of(std::string_view path, std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto note = parse_note_file(path, bytes);
  if (!note) return std::nullopt;
  return std::move(*note);
}

// W for a snapshot change: the shared state, carrying this device's note only as its text (a
// pairing decision when it differs) or as its deletion. L's own history does not pass into W.
Result<vimo::VimoDoc> snapshot_document(const GardenRoot& garden, std::string_view path,
                                        std::string_view bytes, std::optional<vimo::VimoDoc> local,
                                        const std::string& shared_markdown,
                                        const RemoteApplyContext& context, std::uint64_t& count) {
  if (!local) return load_snapshot(bytes);
  const SyncPresenceState local_state =
      TAVLO_TRY(read_presence(path, context, [&] { return read_presence_register(*local); }));
  local.reset();
  vimo::VimoDoc doc = TAVLO_TRY(load_snapshot(bytes));
  if (local_state == SyncPresenceState::deleted) {
    TAVLO_TRY(write_sync_presence(doc, SyncPresenceState::deleted));
    vimo::commit(doc);
    return doc;
  }
  const std::optional<std::string> local_text = TAVLO_TRY(read_file_text(garden, path));
  if (local_text && *local_text != shared_markdown) {
    const std::string decided = TAVLO_TRY(apply_pairing_decision(
        garden, path, *local_text, shared_markdown, context.web, context.clock));
    TAVLO_TRY(write_sync_markdown(doc, decided));
    vimo::commit(doc);
    ++count;
  }
  return doc;
}

// W for a delta change: the local replica (or a new document) with the file's unrecorded edits
// as local changes, then the remote updates.
Result<vimo::VimoDoc> delta_document(const GardenRoot& garden, std::string_view path,
                                     std::string_view bytes, std::optional<vimo::VimoDoc> local,
                                     const RemoteApplyContext& context) {
  vimo::VimoDoc doc;
  if (local) {
    doc = std::move(*local);
    TAVLO_TRY(verify_garden_marker(garden));
    if (TAVLO_TRY(garden_path_exists(garden, path))) {
      const SyncPresenceState state =
          TAVLO_TRY(read_presence(path, context, [&] { return read_presence_register(doc); }));
      if (state == SyncPresenceState::present) {
        if (auto text = TAVLO_TRY(read_file_text(garden, path))) {
          TAVLO_TRY(write_sync_markdown(doc, *text));
          vimo::commit(doc);
        }
      }
    }
  } else {
    doc = vimo::vimo_doc_new();
    vimo::start_auto_commit(doc);
  }
  auto imported = doc.import(as_bytes(bytes));
  if (!imported || imported->pending) {
    return fail(ErrorKind::conflict, missing_change_error(path));
  }
  return doc;
}

// Brings the Garden file in line with W: removed when W is deleted, written when its Markdown
// differs. A note that is overwritten or removed is kept as a version first.
Result<void> settle_garden_file(const GardenRoot& garden, std::string_view path, vimo::VimoDoc& doc,
                                SyncPresenceState state, const RemoteApplyContext& context,
                                std::uint64_t& count) {
  const bool note_path = !domain::is_web_sync_path(path);
  TAVLO_TRY(verify_garden_marker(garden));
  std::optional<std::string> current;
  if (TAVLO_TRY(garden_path_exists(garden, path))) {
    current = TAVLO_TRY(read_garden_file(garden, path, kNoteFileLimit));
  }
  NoteVersionStore versions(garden, context.clock);
  if (state == SyncPresenceState::deleted) {
    if (!current) return {};
    if (note_path) {
      if (auto note = note_of(path, *current)) TAVLO_TRY(versions.record_save_version(*note, true));
    }
    TAVLO_TRY(remove_garden_file(garden, path));
    ++count;
    return {};
  }
  const std::string markdown = TAVLO_TRY(read_sync_markdown(doc));
  TAVLO_TRY(check_markdown(path, markdown, context.web));
  if (current && *current == markdown) return {};
  if (note_path) {
    if (current) {
      if (auto note = note_of(path, *current)) {
        TAVLO_TRY(versions.record_save_version(*note, false));
      }
    }
    const domain::NoteDocument incoming = TAVLO_TRY(parse_note_file(path, markdown));
    TAVLO_TRY(reconcile_outside_edit(garden, incoming, context.clock));
  }
  TAVLO_TRY(write_garden_file(garden, path, markdown));
  if (note_path) {
    const domain::NoteDocument written = TAVLO_TRY(parse_note_file(path, markdown));
    TAVLO_TRY(versions.record_save_version(written, false));
  }
  ++count;
  return {};
}

Result<void> apply_change(const std::filesystem::path& base, const GardenRoot& garden,
                          const domain::DocumentChange& change, const RemoteApplyContext& context,
                          std::uint64_t& count) {
  const std::string path = TAVLO_TRY(normalize_garden_path(change.path));
  const std::optional<std::string> bytes = base64url_decode(change.vimo);
  if (!bytes) return fail(ErrorKind::invalid_input, "Invalid base64url data");
  std::optional<vimo::VimoDoc> local = TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::local));

  const bool snapshot = change.encoding == ChangeEncoding::snapshot;
  // A pairing copy this device gave up stays gone: later edits from elsewhere do not bring it
  // back (a bootstrap's snapshot still does).
  if (!local && !snapshot && is_pairing_copy_path(path) &&
      TAVLO_TRY(is_replica_path_retired(base, path))) {
    return {};
  }

  std::optional<vimo::VimoDoc> shared;  // B: the snapshot, later the relay copy
  vimo::VimoDoc doc;                    // W: the new local replica
  if (snapshot) {
    shared = TAVLO_TRY(load_snapshot(*bytes));
    TAVLO_TRY(read_presence(path, context,
                            [&] { return read_sync_presence(*shared, change.presence_encoding); }));
    const std::string shared_markdown = TAVLO_TRY(read_sync_markdown(*shared));
    TAVLO_TRY(check_markdown(path, shared_markdown, context.web));
    doc = TAVLO_TRY(
        snapshot_document(garden, path, *bytes, std::move(local), shared_markdown, context, count));
  } else {
    doc = TAVLO_TRY(delta_document(garden, path, *bytes, std::move(local), context));
  }

  const SyncPresenceState state = TAVLO_TRY(read_presence(
      path, context, [&] { return read_sync_presence(doc, change.presence_encoding); }));
  if (change.presence_encoding == domain::PresenceEncoding::legacy) {
    // From now on the register carries it, whatever the sender still uses.
    TAVLO_TRY(write_sync_presence(doc, state));
    vimo::commit(doc);
  }

  TAVLO_TRY(settle_garden_file(garden, path, doc, state, context, count));

  TAVLO_TRY(save_sync_replica(base, path, ReplicaCopy::local, doc));
  if (snapshot) {
    TAVLO_TRY(save_sync_replica(base, path, ReplicaCopy::relay, *shared));
  } else {
    std::optional<vimo::VimoDoc> relay =
        TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::relay));
    if (!relay) {
      relay = vimo::vimo_doc_new();
      vimo::start_auto_commit(*relay);
    }
    // Pending changes were refused above for the local replica, which holds at least as much.
    auto imported = relay->import(as_bytes(*bytes));
    if (!imported) return library_error(imported.error());
    TAVLO_TRY(save_sync_replica(base, path, ReplicaCopy::relay, *relay));
  }
  if (context.paths) return context.paths->record(path);
  return record_replica_path(base, path);
}

}  // namespace

std::string vimo_error_text(const vimo::VimoError& error) { return error.message(); }

std::string note_not_utf8_error(std::string_view path) {
  return "Note is not UTF-8: " + std::string(path);
}

std::string missing_change_error(std::string_view path) {
  return "Tavlo cannot finish syncing this note (" + std::string(path) +
         ") because an earlier change is missing. Your notes on this device are safe. On another "
         "paired device, open Settings \u2192 Sync and choose Pair a device. On this device, "
         "choose Disconnect, connect with the new code, then choose Merge.";
}

Result<std::uint64_t> apply_remote_bundle(const std::filesystem::path& base,
                                          const GardenRoot& garden,
                                          const records::SyncConfig& config,
                                          const records::RelayBundle& bundle,
                                          const RemoteApplyContext& context) {
  const domain::PlainBundle plain = TAVLO_TRY(open_relay_bundle(config, bundle));
  TAVLO_TRY(domain::validate_plain_bundle(plain));
  std::uint64_t count = 0;
  for (const domain::DocumentChange& change : plain.changes) {
    TAVLO_TRY(apply_change(base, garden, change, context, count));
  }
  return count;
}

}  // namespace tavlo::app
