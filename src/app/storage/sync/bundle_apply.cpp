#include "app/storage/sync/bundle_apply.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_write.h"
#include "app/storage/notes/outside_edit.h"
#include "app/storage/notes/valid_note.h"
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
// For a note the check is its parse, whose note it answers (none for a web text).
Result<std::optional<ValidNote>> check_markdown(std::string_view path, std::string_view markdown,
                                                const WebTextRules& web) {
  if (domain::is_web_sync_path(path)) {
    if (!web.check_text) return web_rules_missing();
    TAVLO_TRY(web.check_text(path, markdown));
    return std::optional<ValidNote>();
  }
  return std::optional<ValidNote>(TAVLO_TRY(parse_valid_note_file(path, markdown)));
}

// A snapshot's Markdown and the note its check parsed (none for a web text): the steps after
// that meet the same text take this parse, and the note's checked id.
struct SharedNote {
  std::string_view markdown;
  const ValidNote* note;
};

// The Garden file's text, none when there is no file. A file that is not UTF-8 is refused.
Result<std::optional<std::string>> read_file_text(const GardenRoot& garden, std::string_view path) {
  TAVLO_TRY(verify_garden_marker(garden));
  if (!TAVLO_TRY(garden_path_exists(garden, path))) return std::nullopt;
  std::string text = TAVLO_TRY(read_garden_file(garden, path, kNoteFileLimit));
  if (!is_valid_utf8(text)) return fail(ErrorKind::invalid_input, note_not_utf8_error(path));
  return text;
}

// The note a Garden file holds, none when its bytes are not a note (nothing then is kept).
std::optional<ValidNote> note_of(std::string_view path, std::string_view bytes,
                                 const domain::NoteId* known = nullptr) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto note = parse_valid_note_file(path, bytes, known);
  if (!note) return std::nullopt;
  return std::move(*note);
}

// W for a snapshot change: the shared state, carrying this device's note only as its text (a
// pairing decision when it differs) or as its deletion. L's own history does not pass into W.
Result<vimo::VimoDoc> snapshot_document(const GardenRoot& garden, std::string_view path,
                                        std::string_view bytes, std::optional<vimo::VimoDoc> local,
                                        const SharedNote& shared, const RemoteApplyContext& context,
                                        std::uint64_t& count) {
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
  if (local_text && *local_text != shared.markdown) {
    const std::string decided = TAVLO_TRY(apply_pairing_decision(
        garden, path, *local_text, shared.markdown, context.web, context.clock, shared.note));
    TAVLO_TRY(write_sync_markdown(doc, decided));
    vimo::commit(doc);
    ++count;
  }
  return doc;
}

// W for a delta change: the local replica (or a new document) with the file's unrecorded edits
// as local changes, then the remote updates. None when the updates build on a change that never
// arrived.
Result<std::optional<vimo::VimoDoc>> delta_document(const GardenRoot& garden, std::string_view path,
                                                    std::string_view bytes,
                                                    std::optional<vimo::VimoDoc> local,
                                                    bool capture_file,
                                                    const RemoteApplyContext& context) {
  vimo::VimoDoc doc;
  if (local) {
    doc = std::move(*local);
  }
  if (local && capture_file) {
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
  } else if (!local) {
    doc = vimo::vimo_doc_new();
    vimo::start_auto_commit(doc);
  }
  auto imported = vimo::vimo_import(doc, as_bytes(bytes));
  if (!imported || imported->pending) return std::optional<vimo::VimoDoc>{};
  return std::optional<vimo::VimoDoc>(std::move(doc));
}

// W for a delta that starts the document of a path whose own history never left this device
// (`local`, the replica of a note made here before this device synced it): the remote history
// alone. This device's live note meets it only once every pulled bundle is applied
// (settle_held_files: equal texts stay, different ones become the pairing draft), so that
// another device's answer to the same meeting, which may come in a later bundle, is seen first
// and the two never merge into one text. None when the delta builds on changes it does not hold
// (it then starts nothing and merges as any other), or when this device's note is in the Trash
// (the remote note then simply arrives beside it).
Result<std::optional<vimo::VimoDoc>> adopt_remote_creation(
    const GardenRoot& garden, std::string_view path, std::string_view bytes, vimo::VimoDoc& local,
    const RemoteApplyContext& context, bool& hold_file) {
  vimo::VimoDoc doc = vimo::vimo_doc_new();
  vimo::start_auto_commit(doc);
  auto imported = vimo::vimo_import(doc, as_bytes(bytes));
  if (!imported || imported->pending) return std::optional<vimo::VimoDoc>{};
  const SyncPresenceState local_state =
      TAVLO_TRY(read_presence(path, context, [&] { return read_presence_register(local); }));
  TAVLO_TRY(verify_garden_marker(garden));
  hold_file = local_state == SyncPresenceState::present &&
              TAVLO_TRY(garden_path_exists(garden, path)) && context.held != nullptr;
  return std::optional<vimo::VimoDoc>(std::move(doc));
}

// Brings the Garden file in line with W: removed when W is deleted, written when its Markdown
// differs. A note that is overwritten or removed is kept as a version first; a note's change is
// committed as the note's one write path commits it (note_write.h).
// `shared`: a snapshot's Markdown, or a merged delta's, and its parse.
Result<void> settle_garden_file(const GardenRoot& garden, std::string_view path, vimo::VimoDoc& doc,
                                SyncPresenceState state, const RemoteApplyContext& context,
                                std::uint64_t& count, const SharedNote* shared = nullptr) {
  const bool note_path = !domain::is_web_sync_path(path);
  std::optional<std::string> current =
      TAVLO_TRY(read_found_note_file(garden, path, NoteFileRead::bytes));
  NoteVersionStore versions(garden, context.clock);
  if (state == SyncPresenceState::deleted) {
    if (!current) return {};
    std::optional<ValidNote> found;
    if (note_path) found = note_of(path, *current);
    if (!found) {
      // A web text, or a file that holds no note: nothing of a note to keep.
      TAVLO_TRY(remove_garden_file(garden, path));
      ++count;
      return {};
    }
    TAVLO_TRY(versions.record_save_version(found->id, found->note, true));
    LoadedNote loaded(found->id, std::string(path));
    loaded.text = std::move(current);
    loaded.take_parse(std::move(*found));
    NoteChange change;
    change.file = NoteFileRemoval{};
    TAVLO_TRY(commit_note_change(garden, loaded, change, versions));
    ++count;
    return {};
  }
  std::string markdown = TAVLO_TRY(read_sync_markdown(doc));
  // A note's Markdown is checked by parsing it, once: the same parse is the incoming note, and
  // its id the one check of the note's id. A snapshot's check parsed its Markdown already: W
  // still holding that text takes that parse, and any other text (a pairing draft) its id.
  std::optional<ValidNote> incoming;
  const ValidNote* parsed = shared != nullptr ? shared->note : nullptr;
  if (note_path && parsed != nullptr && markdown == shared->markdown) {
    incoming = *parsed;
  } else if (note_path) {
    incoming =
        TAVLO_TRY(parse_valid_note_file(path, markdown, parsed != nullptr ? &parsed->id : nullptr));
  } else {
    TAVLO_TRY(check_markdown(path, markdown, context.web));
  }
  if (current && *current == markdown) return {};
  if (!note_path) {
    TAVLO_TRY(write_garden_file(garden, path, markdown));
    ++count;
    return {};
  }
  // The file as found, parsed once for its version and the outside-edit boundary. It is the
  // file of the incoming note's id (both are named by the path), so that id is not checked
  // again; bytes that are not UTF-8 are no note and are not parsed.
  LoadedNote loaded(incoming->id, std::string(path));
  const bool found_text = current && is_valid_utf8(*current);
  loaded.text = std::move(current);
  const ValidNote* found = nullptr;
  if (found_text) {
    if (const Result<ValidNote>& note = loaded.parse()) found = &*note;
  }
  // A boundary: the version of the new text follows at once, and two plain versions that
  // close together are one step of the history, which would drop the text replaced here.
  if (found) TAVLO_TRY(versions.record_boundary_version(found->id, found->note, false));
  if (loaded.text && !found_text) {
    // Read again, so that the file is refused as a note read refuses it.
    TAVLO_TRY(reconcile_outside_edit(garden, *incoming, context.clock));
  } else {
    TAVLO_TRY(reconcile_outside_edit(garden, *incoming, FoundNoteFile{path, found}, context.clock));
  }
  NoteChange change;
  change.file = NoteFileWrite{std::move(markdown)};
  change.recorded_after = &incoming->note;
  TAVLO_TRY(commit_note_change(garden, loaded, change, versions));
  ++count;
  return {};
}

// A merged document whose Markdown no longer reads (edits of two devices left its text without
// a closed front matter while its update time is set, or with a front matter that no longer
// parses) must not stop this note's sync, nor the others': the live note of this device mends it
// (its text written whole into the document, which the next exchange sends), or, without one,
// the file is left as it is and the note named as left out. Answers whether the file may follow
// the document. `merged`: the document held this device's history before the change came, so its
// note's text is checked here, and a note that reads is handed to `parsed` for the settling to
// take (one parse). A note's text that only one device wrote is refused by the settling as before.
Result<bool> mend_unreadable_markdown(const GardenRoot& garden, std::string_view path,
                                      vimo::VimoDoc& doc, const RemoteApplyContext& context,
                                      bool merged, std::optional<ValidNote>& parsed,
                                      std::string& parsed_markdown) {
  auto markdown = read_sync_markdown(doc);
  if (markdown) {
    if (!merged || domain::is_web_sync_path(path)) return true;
    auto note = parse_valid_note_file(path, *markdown);
    if (note) {
      parsed = std::move(*note);
      parsed_markdown = std::move(*markdown);
      return true;
    }
  }
  const std::optional<std::string> text = TAVLO_TRY(read_file_text(garden, path));
  const bool readable = text && (domain::is_web_sync_path(path)
                                     ? context.web.check_text && context.web.check_text(path, *text)
                                     : note_of(path, *text).has_value());
  if (readable) {
    TAVLO_TRY(write_sync_markdown(doc, *text));
    vimo::commit(doc);
    return true;
  }
  if (!context.unmerged) {
    // The refusal, as the document or its note gives it.
    const std::string refused = TAVLO_TRY(read_sync_markdown(doc));
    TAVLO_TRY(parse_valid_note_file(path, refused));
    return true;
  }
  context.unmerged->add(std::string(path), damaged_sync_text_error(path));
  return false;
}

Result<void> apply_change(const std::filesystem::path& base, const GardenRoot& garden,
                          const domain::DocumentChange& change, const RemoteApplyContext& context,
                          std::uint64_t& count) {
  const std::string path = TAVLO_TRY(normalize_garden_path(change.path));
  const std::optional<std::string> bytes = base64url_decode(change.vimo);
  if (!bytes) return fail(ErrorKind::invalid_input, "Invalid base64url data");
  std::optional<vimo::VimoDoc> local = TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::local));
  const bool had_local = local.has_value();

  const bool snapshot = change.encoding == ChangeEncoding::snapshot;
  bool held = context.held && context.held->holds(path);
  // A pairing copy this device gave up stays gone: later edits from elsewhere do not bring it
  // back (a bootstrap's snapshot still does).
  if (!local && !snapshot && is_pairing_copy_path(path) &&
      TAVLO_TRY(is_replica_path_retired(base, path))) {
    return {};
  }

  std::optional<vimo::VimoDoc> shared;  // B: the snapshot, later the relay copy
  // W, the new local replica. A snapshot met by no local replica leaves W as loaded from the
  // snapshot's bytes, the same document as B: B then stands for W until something is written
  // into W, so the bytes are loaded once and the document exported once for both files.
  std::optional<vimo::VimoDoc> own;
  std::string shared_markdown;           // a snapshot's Markdown
  std::optional<ValidNote> shared_note;  // its note, as its check parsed it
  if (snapshot) {
    shared = TAVLO_TRY(load_snapshot(*bytes));
    TAVLO_TRY(read_presence(path, context,
                            [&] { return read_sync_presence(*shared, change.presence_encoding); }));
    shared_markdown = TAVLO_TRY(read_sync_markdown(*shared));
    shared_note = TAVLO_TRY(check_markdown(path, shared_markdown, context.web));
    if (local && !held) {
      own = TAVLO_TRY(snapshot_document(
          garden, path, *bytes, std::move(local),
          SharedNote{shared_markdown, shared_note ? &*shared_note : nullptr}, context, count));
    }
  } else {
    if (local && !held && context.unsent && context.unsent->contains(path)) {
      bool hold_file = false;
      own = TAVLO_TRY(adopt_remote_creation(garden, path, *bytes, *local, context, hold_file));
      if (hold_file) {
        context.held->hold(path, false, true);
        held = true;
      }
    }
    if (!own)
      own = TAVLO_TRY(delta_document(garden, path, *bytes, std::move(local), !held, context));
    if (!own) {
      if (!context.unmerged) return fail(ErrorKind::conflict, missing_change_error(path));
      context.unmerged->add(path);
      return {};
    }
  }

  const SyncPresenceState state = TAVLO_TRY(read_presence(path, context, [&] {
    return read_sync_presence(own ? *own : *shared, change.presence_encoding);
  }));
  if (change.presence_encoding == domain::PresenceEncoding::legacy) {
    if (!own) own = TAVLO_TRY(load_snapshot(*bytes));
    // From now on the register carries it, whatever the sender still uses.
    TAVLO_TRY(write_sync_presence(*own, state));
    vimo::commit(*own);
  }
  vimo::VimoDoc& doc = own ? *own : *shared;
  // Two first texts of this note, made on two devices that both sent theirs before either saw
  // the other's, merge side by side: the merged text is mended here, on every device alike.
  if (!snapshot && !domain::is_web_sync_path(path) && state == SyncPresenceState::present &&
      TAVLO_TRY(mend_merged_first_texts(doc))) {
    vimo::commit(doc);
  }

  std::optional<ValidNote> merged_note;  // a merged delta's note, as its check parsed it
  std::string merged_markdown;
  if (held) {
    context.held->reached(path, snapshot);
  } else if (snapshot || state == SyncPresenceState::deleted ||
             TAVLO_TRY(mend_unreadable_markdown(garden, path, doc, context, had_local, merged_note,
                                                merged_markdown))) {
    const SharedNote checked{shared_markdown, shared_note ? &*shared_note : nullptr};
    const SharedNote merged{merged_markdown, merged_note ? &*merged_note : nullptr};
    TAVLO_TRY(settle_garden_file(garden, path, doc, state, context, count,
                                 snapshot ? &checked : (merged_note ? &merged : nullptr)));
  }

  const std::vector<std::uint8_t> exported = TAVLO_TRY(export_sync_replica(doc));
  TAVLO_TRY(write_sync_replica_bytes(base, path, ReplicaCopy::local, exported));
  if (snapshot) {
    if (own) {
      TAVLO_TRY(save_sync_replica(base, path, ReplicaCopy::relay, *shared));
    } else {
      TAVLO_TRY(write_sync_replica_bytes(base, path, ReplicaCopy::relay, exported));
    }
  } else {
    std::optional<vimo::VimoDoc> relay =
        TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::relay));
    if (!relay) {
      relay = vimo::vimo_doc_new();
      vimo::start_auto_commit(*relay);
    }
    // Pending changes were refused above for the local replica, which holds at least as much.
    auto imported = vimo::vimo_import(*relay, as_bytes(*bytes));
    if (!imported) return library_error(imported.error());
    TAVLO_TRY(save_sync_replica(base, path, ReplicaCopy::relay, *relay));
  }
  if (context.paths) return context.paths->record(path);
  return record_replica_path(base, path);
}

// The changes of one bundle that may not overlap are those of one note: its file name's stem
// ("notes/{id}.md", "daily/{id}.md", a web text's identity) names its version folder, and a
// daily identity may stand for a file in either folder.
std::string note_key(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

bool changes_touch_distinct_notes(std::span<const domain::DocumentChange> changes) {
  std::unordered_set<std::string> keys;
  for (const domain::DocumentChange& change : changes) {
    auto path = normalize_garden_path(change.path);
    if (!keys.insert(note_key(path ? std::string_view(*path) : change.path)).second) return false;
  }
  return true;
}

// The callbacks of `context` made safe to call from several workers: each runs alone.
RemoteApplyContext one_call_at_a_time(const RemoteApplyContext& context) {
  auto mutex = std::make_shared<std::mutex>();
  RemoteApplyContext out = context;
  if (context.web.check_text) {
    out.web.check_text = [mutex, f = context.web.check_text](std::string_view path,
                                                             std::string_view markdown) {
      const std::lock_guard lock(*mutex);
      return f(path, markdown);
    };
  }
  if (context.web.merge_pairing_copy) {
    out.web.merge_pairing_copy = [mutex, f = context.web.merge_pairing_copy](
                                     std::string_view local, std::string_view incoming) {
      const std::lock_guard lock(*mutex);
      return f(local, incoming);
    };
  }
  if (context.report_presence) {
    out.report_presence = [mutex, f = context.report_presence] {
      const std::lock_guard lock(*mutex);
      f();
    };
  }
  if (context.clock) {
    out.clock = [mutex, f = context.clock] {
      const std::lock_guard lock(*mutex);
      return f();
    };
  }
  return out;
}

// The changes of one bundle applied by the calling thread and the workers together, each change
// whole by one thread, taken in bundle order: every change still writes its files in the order
// of apply_change and has them on the device before it counts as applied, but the flushes of
// different notes overlap. The first failure in bundle order is the answer, and no change after
// it is started from then on; changes after it that were already under way finish.
Result<std::uint64_t> apply_changes_together(const std::filesystem::path& base,
                                             const GardenRoot& garden,
                                             std::span<const domain::DocumentChange> changes,
                                             const RemoteApplyContext& context,
                                             ThreadPool& workers) {
  const RemoteApplyContext shared_context = one_call_at_a_time(context);
  struct Failure {
    std::size_t index;
    std::optional<Error> error;  // none: `thrown` ended the change
    std::exception_ptr thrown;
  };
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t next = 0;
  std::size_t helpers = workers.size();
  std::uint64_t count = 0;
  std::optional<Failure> failure;  // the earliest failed change so far

  const auto fail_at = [&](Failure f) {
    if (!failure || f.index < failure->index) failure = std::move(f);
  };
  const auto work = [&] {
    for (;;) {
      std::size_t index;
      {
        const std::lock_guard lock(mutex);
        if (next == changes.size() || (failure && next > failure->index)) return;
        index = next++;
      }
      std::uint64_t changed = 0;
      try {
        auto applied = apply_change(base, garden, changes[index], shared_context, changed);
        const std::lock_guard lock(mutex);
        if (applied) {
          count += changed;
        } else {
          fail_at(Failure{index, std::move(applied.error()), nullptr});
        }
      } catch (...) {
        const std::lock_guard lock(mutex);
        fail_at(Failure{index, std::nullopt, std::current_exception()});
      }
    }
  };
  for (std::size_t i = 0; i < workers.size(); ++i) {
    workers.post([&] {
      work();
      const std::lock_guard lock(mutex);
      if (--helpers == 0) finished.notify_all();
    });
  }
  work();
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return helpers == 0; });
  if (failure) {
    if (failure->thrown) std::rethrow_exception(failure->thrown);
    return std::unexpected(std::move(*failure->error));
  }
  return count;
}

}  // namespace

void UnmergedChanges::add(std::string path, std::string reason) {
  const std::lock_guard lock(mutex_);
  if (std::ranges::find(paths_, path, &records::LeftOutSyncNote::path) != paths_.end()) return;
  if (reason.empty()) reason = missing_change_error(path);
  paths_.push_back({std::move(path), std::move(reason)});
}

std::vector<records::LeftOutSyncNote> UnmergedChanges::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(paths_, {});
}

void HeldGardenFiles::hold(std::string path, bool trashed, bool adopted) {
  const std::lock_guard lock(mutex_);
  Reached entry{path, trashed, adopted, adopted};
  if (adopted) reached_.emplace(path);
  held_.insert_or_assign(std::move(path), std::move(entry));
}

bool HeldGardenFiles::holds(std::string_view path) const {
  const std::lock_guard lock(mutex_);
  return held_.contains(path);
}

void HeldGardenFiles::reached(std::string_view path, bool snapshot) {
  const std::lock_guard lock(mutex_);
  auto it = held_.find(path);
  if (it == held_.end()) return;
  it->second.snapshot = it->second.snapshot || snapshot;
  reached_.emplace(path);
}

std::vector<HeldGardenFiles::Reached> HeldGardenFiles::reached_paths() const {
  const std::lock_guard lock(mutex_);
  std::vector<Reached> out;
  out.reserve(reached_.size());
  for (const std::string& path : reached_) out.push_back(held_.find(path)->second);
  return out;
}

Result<std::uint64_t> settle_held_files(const std::filesystem::path& base, const GardenRoot& garden,
                                        const HeldGardenFiles& held,
                                        const RemoteApplyContext& context) {
  std::uint64_t count = 0;
  for (const HeldGardenFiles::Reached& entry : held.reached_paths()) {
    const std::string& path = entry.path;
    std::optional<vimo::VimoDoc> loaded =
        TAVLO_TRY(load_sync_replica(base, path, ReplicaCopy::local));
    if (!loaded) continue;
    vimo::VimoDoc& doc = *loaded;
    SyncPresenceState state =
        TAVLO_TRY(read_presence(path, context, [&] { return read_presence_register(doc); }));
    const std::optional<std::string> local_text = TAVLO_TRY(read_file_text(garden, path));
    bool edited = false;
    if (!local_text) {
      // In the Trash here (or gone meanwhile): the deletion is this device's edit.
      if (entry.trashed && state == SyncPresenceState::present) {
        TAVLO_TRY(write_sync_presence(doc, SyncPresenceState::deleted));
        vimo::commit(doc);
        state = SyncPresenceState::deleted;
        edited = true;
      }
    } else if (entry.adopted && state == SyncPresenceState::deleted) {
      // Another device's note of this path, already deleted there, meets the live note made
      // here: the live note stays.
      TAVLO_TRY(write_sync_markdown(doc, *local_text));
      TAVLO_TRY(write_sync_presence(doc, SyncPresenceState::present));
      vimo::commit(doc);
      state = SyncPresenceState::present;
      edited = true;
    } else if (state == SyncPresenceState::present) {
      const std::string shared = TAVLO_TRY(read_sync_markdown(doc));
      if (*local_text != shared) {
        std::string text = *local_text;
        if (entry.snapshot) {
          // No common history: both texts stay, and the person decides.
          text = TAVLO_TRY(apply_pairing_decision(garden, path, *local_text, shared, context.web,
                                                  context.clock));
          ++count;
        }
        TAVLO_TRY(write_sync_markdown(doc, text));
        vimo::commit(doc);
        edited = true;
      }
    }
    TAVLO_TRY(settle_garden_file(garden, path, doc, state, context, count));
    if (edited) TAVLO_TRY(save_sync_replica(base, path, ReplicaCopy::local, doc));
  }
  return count;
}

std::string vimo_error_text(const vimo::VimoError& error) { return error.message(); }

std::string note_not_utf8_error(std::string_view path) {
  return "Note is not UTF-8: " + std::string(path);
}

std::string damaged_sync_text_error(std::string_view path) {
  return "Tavlo left this note out of sync because its synced text is damaged (" +
         std::string(path) + "). The note on this device is unchanged; saving it again mends it.";
}

std::string missing_change_error(std::string_view path) {
  return "Tavlo cannot finish syncing this note (" + std::string(path) +
         ") because an earlier change is missing. Your notes on this device are safe. On another "
         "paired device, open Settings \u2192 Sync and choose Pair a device. On this device, "
         "choose Disconnect, connect with the new code, then choose Merge.";
}

Result<domain::PlainBundle> open_remote_bundle(const records::SyncConfig& config,
                                               const records::RelayBundle& bundle) {
  domain::PlainBundle plain = TAVLO_TRY(open_relay_bundle(config, bundle));
  TAVLO_TRY(domain::validate_plain_bundle(plain));
  for (const domain::DocumentChange& change : plain.changes) {
    if (!base64url_decode(change.vimo)) {
      return fail(ErrorKind::invalid_input, "Invalid base64url data");
    }
  }
  return plain;
}

Result<std::uint64_t> apply_opened_bundle(const std::filesystem::path& base,
                                          const GardenRoot& garden,
                                          const domain::PlainBundle& plain,
                                          const RemoteApplyContext& context) {
  // Overlapping needs the catalog in memory (one read-modify-write of the file per change could
  // lose a path) and a Garden on this file system, whose operations are safe from any thread.
  if (context.workers && context.workers->size() > 0 && context.paths &&
      garden.location().is_filesystem() && plain.changes.size() > 1 &&
      changes_touch_distinct_notes(plain.changes)) {
    return apply_changes_together(base, garden, plain.changes, context, *context.workers);
  }
  std::uint64_t count = 0;
  for (const domain::DocumentChange& change : plain.changes) {
    TAVLO_TRY(apply_change(base, garden, change, context, count));
  }
  return count;
}

Result<std::uint64_t> apply_remote_bundle(const std::filesystem::path& base,
                                          const GardenRoot& garden,
                                          const records::SyncConfig& config,
                                          const records::RelayBundle& bundle,
                                          const RemoteApplyContext& context) {
  const domain::PlainBundle plain = TAVLO_TRY(open_remote_bundle(config, bundle));
  return apply_opened_bundle(base, garden, plain, context);
}

}  // namespace tavlo::app
