#include "app/storage/editing_history/editing_save_engine.h"

#include <unistd.h>

#include <cassert>
#include <future>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/storage/editing_history/editing_history.h"
#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/note_versions/version_documents.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "app/storage/notes/note_write.h"
#include "app/storage/notes/valid_note.h"
#include "base/hash.h"
#include "base/thread_pool.h"
#include "domain/note_identity.h"
#include "domain/pairing_merge.h"

namespace tavlo::app {

using records::EditingHistoryFile;
using records::EditingNote;
using records::FileVersion;
using records::SaveEditingNoteRequest;

namespace {

constexpr std::string_view kBaseMismatch = "The editing base does not match its file signature";
constexpr std::string_view kHistoryMismatch = "Editing history does not match the note being saved";
constexpr std::string_view kHistoryCodec = "codemirror-history-v1";
constexpr std::string_view kCopySaved =
    "Both alternatives are saved here. Resolve them whenever you are ready.";
constexpr std::string_view kCopyExists =
    "Both alternatives are saved in this pending-decision note";
constexpr std::string_view kReconcilePrefix = "reconcile-";
constexpr std::string_view kVersionNotRecorded = "Saved; the version could not be recorded: ";
constexpr std::string_view kMaintenanceRetry = "Saved; version maintenance will retry: ";
constexpr std::string_view kChangedDuringSave =
    "The file changed during save. Both versions are preserved; reconciliation is required.";
constexpr std::string_view kChangedOutside =
    "This note changed outside Tavlo. Your draft has not been overwritten. Reopen or reconcile "
    "the external version before saving.";
constexpr std::string_view kChangedWhileReviewing =
    "This note changed while reviewing history. Refresh the comparison before restoring.";
constexpr std::string_view kChangedDuringPairing =
    "This note changed during pairing review. Refresh and review the new differences before "
    "finishing.";

// Every field of `note` but its content.
domain::NoteDocument note_without_content(const domain::NoteDocument& note) {
  domain::NoteDocument head;
  head.options = note.options;
  head.id = note.id;
  head.kind = note.kind;
  head.title = note.title;
  head.date = note.date;
  head.updated_at = note.updated_at;
  head.kept_front_matter = note.kept_front_matter;
  head.file_style = note.file_style;
  return head;
}

bool signature_matches(const std::optional<std::string>& text, const FileVersion& expected) {
  return file_signature(text) == expected.signature;
}

// Whether two notes would be written as the same note: everything but the update time and what
// only the file keeps.
bool same_note_text(const domain::NoteDocument& a, const domain::NoteDocument& b) {
  return a.content == b.content && a.title == b.title && a.date == b.date && a.kind == b.kind &&
         a.options == b.options;
}

// The threads that run a save's work beside it: a save has at most four pieces of work out at
// once. They are kept with the Garden's caches; a Garden opened without caches runs the work on
// the save's own thread. A child process made by fork() has none of its parent's threads, so
// there too the work runs on the save's thread.
constexpr std::size_t kSaveHelpers = 4;

struct SaveHelpers {
  pid_t owner = ::getpid();
  ThreadPool pool{kSaveHelpers, "note-save"};
};

ThreadPool* save_helpers(const GardenRoot& root) {
  SaveHelpers* helpers = garden_cache<SaveHelpers>(root);
  return helpers != nullptr && ::getpid() == helpers->owner ? &helpers->pool : nullptr;
}

// Work that runs beside the save's own thread. On a file-system Garden a helper takes it at once,
// so that the save's computing and its waits for the device overlap; a scoped Garden's requests
// run at once, on the save's thread, in the order of the code. Whatever the work refers to must
// outlive it: leaving the scope waits for it.
template <class T>
class Beside {
 public:
  template <class F>
  Beside(const GardenRoot& root, F&& work) {
    if (!root.location().is_filesystem()) {
      std::promise<T> done;
      done.set_value(work());
      result_ = done.get_future();
    } else if (ThreadPool* helpers = save_helpers(root)) {
      std::packaged_task<T()> task(std::forward<F>(work));
      result_ = task.get_future();
      helpers->post(std::move(task));
    } else {
      result_ = std::async(std::launch::async, std::forward<F>(work));
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (result_.valid()) result_.wait();
  }
  T get() { return result_.get(); }

 private:
  std::future<T> result_;
};
template <class F>
Beside(const GardenRoot&, F&&) -> Beside<std::invoke_result_t<F&>>;

// Lets the files a save replaced go on a helper: freeing their blocks is work for the file
// system that nothing of the save waits for.
void let_go_beside(const GardenRoot& root, std::vector<StagedGardenFile> replaced) {
  ThreadPool* helpers = save_helpers(root);
  if (helpers == nullptr) return;
  helpers->post([files = std::move(replaced)] {});
}

// What the steps of one save share: the version store and what it could not do. A version the store
// cannot record (its manifest or newest version file damaged) must not cost the user the save: the
// first such failure is kept for the notice and the save goes on. A Garden out of reach is no
// damaged store and stops the save.
class SaveSession {
 public:
  SaveSession(const GardenRoot& root, const VersionClock& clock)
      : root_(root), store_(root, clock), ahead_store_(root, clock) {
    ahead_store_.never_repair();
  }

  NoteVersionStore& store() { return store_; }

  // The version an ordinary save of `note` records is, as a rule, the editor's note derived from
  // the newest version. On a file-system Garden that derivation (most of a save's computing)
  // starts now on a helper, with a store of its own, while the save's checks run; it writes
  // nothing. derive_ordinary takes it only when it was made for the very title and content being
  // stored and the newest entry it continues is still the newest, unchanged. `note` must outlive
  // the session: the helper reads it where it is, so a note's text is not copied for it.
  void derive_ahead(const domain::NoteId& id, const domain::NoteDocument& note) {
    if (!root_.location().is_filesystem() || save_helpers(root_) == nullptr) return;
    ahead_note_ = &note;
    ahead_id_ = id;
    ahead_.emplace(root_, [this] {
      return ahead_store_.derive_version(*ahead_id_, *ahead_note_, false, false, std::nullopt);
    });
  }
  Result<NoteVersionStore::VersionRecording> derive_ordinary(const domain::NoteId& id,
                                                             const domain::NoteDocument& note) {
    if (ahead_) {
      Result<NoteVersionStore::VersionRecording> derived = ahead_->get();
      ahead_.reset();
      if (derived && *ahead_id_ == id && ahead_note_->title == note.title &&
          ahead_note_->content == note.content && TAVLO_TRY(store_.still_derivable(*derived))) {
        return derived;
      }
    }
    return store_.derive_version(id, note, false, false, std::nullopt);
  }
  const std::optional<std::string>& unrecorded() const { return unrecorded_; }

  // The note file as this save finds it, parsed once: the steps of one save that look at the
  // file (or at the editor's base, the same bytes once the signature matched) share one parse.
  // Matched on the path and a digest of the exact text, so a file that changed during the save
  // (a pending write settled) is parsed anew; the text itself is not kept a second time. The file
  // is the one of the note `id`, checked by the save: a file that names that id is not checked
  // again. The parse is answered where it is kept, valid until the next call: a step copies
  // only what it keeps.
  const Result<domain::NoteDocument>& parse_file(const domain::NoteId& id, std::string_view path,
                                                 std::string_view text) {
    const Blake3Digest digest = blake3(text);
    if (!parsed_ || parsed_->path != path || parsed_->digest != digest) {
      parsed_.emplace(ParsedFile{std::string(path), digest, parse_note_file(id, path, text)});
    }
    return parsed_->note;
  }
  // Once no step will look at the file's parse again: its texts go.
  void forget_parse() { parsed_.reset(); }
  // The stored note as prepare_note_file reads it, parsed through parse_file; without its body
  // when it has no pending decision (the preparation reads the body only to finish a pairing
  // merge), so that the note's text is not copied for it.
  Result<domain::NoteDocument> read_file(const domain::NoteId& id, const VerifiedGarden& garden,
                                         const std::string& path) {
    const std::string bytes = TAVLO_TRY(read_note_file_text(garden, path));
    const auto& parsed = parse_file(id, path, bytes);
    if (!parsed) return std::unexpected(parsed.error());
    if (domain::pending_decision_of(*parsed) == nullptr) return note_without_content(*parsed);
    return *parsed;
  }

  // The editor's save thins the note's history in the manifest write of its commit (one write
  // instead of two); a failed maintenance is only kept for the notice.
  void maintain_at_commit() { maintains_ = true; }
  bool maintains() const { return maintains_; }
  void keep_maintenance_failure(Error error) { maintenance_failure_ = std::move(error.message); }
  const std::optional<std::string>& maintenance_failure() const { return maintenance_failure_; }

  Result<void> tolerate(Result<void> done) {
    if (done) return {};
    TAVLO_TRY(keep_failure(std::move(done.error())));
    return {};
  }
  template <class T>
  Result<std::optional<T>> tolerate(Result<T> done) {
    if (done) return std::optional<T>(std::move(*done));
    TAVLO_TRY(keep_failure(std::move(done.error())));
    return std::optional<T>();
  }

 private:
  Result<void> keep_failure(Error error) {
    if (error.kind == ErrorKind::unavailable) return std::unexpected(std::move(error));
    TAVLO_TRY(verify_garden_marker(root_));
    if (!unrecorded_) unrecorded_ = std::move(error.message);
    return {};
  }

  const GardenRoot& root_;
  NoteVersionStore store_;
  // Used by the derivation ahead alone; declared before it, so that it outlives the work.
  NoteVersionStore ahead_store_;
  const domain::NoteDocument* ahead_note_ = nullptr;
  std::optional<domain::NoteId> ahead_id_;
  std::optional<Beside<Result<NoteVersionStore::VersionRecording>>> ahead_;
  std::optional<std::string> unrecorded_;
  bool maintains_ = false;
  std::optional<std::string> maintenance_failure_;
  struct ParsedFile {
    std::string path;
    Blake3Digest digest;
    Result<domain::NoteDocument> note;
  };
  std::optional<ParsedFile> parsed_;
};

// The commit of a pending write whose text is on disk, in steps: its revision's entry is planned
// (with `maintain`, the manifest thinned by the retention rule in the same write), the manifest
// written, the pending write's checkpoint made the committed one and the record written; the
// version files that left the manifest go last. A revision whose manifest step fails is left
// out of the checkpoint (a checkpoint names only a revision its manifest lists); the failure is
// kept as the save's unrecorded version.
struct CommitPlan {
  std::optional<NoteVersionStore::PlannedAppend> append;
  bool failed = false;
};

// Writes nothing, so it may run while a write the commit must follow is still under way.
Result<CommitPlan> plan_commit(const domain::NoteId& note_id,
                               const std::optional<domain::RevisionRef>& revision,
                               SaveSession& session, bool maintain, bool read_back_pending) {
  if (!revision) return CommitPlan{};
  auto planned = session.store().plan_append(note_id, *revision, maintain, read_back_pending);
  if (!planned) {
    TAVLO_TRY(session.tolerate(Result<void>(std::unexpected(std::move(planned.error())))));
    return CommitPlan{std::nullopt, true};
  }
  return CommitPlan{std::move(*planned), false};
}

// The manifest step of a plan; false when the revision is not listed after it.
Result<bool> write_manifest_planned(SaveSession& session, CommitPlan& plan) {
  if (!plan.append) return !plan.failed;
  auto written = session.store().write_planned_manifest(*plan.append);
  if (written) return true;
  TAVLO_TRY(session.tolerate(std::move(written)));
  plan.append.reset();
  plan.failed = true;
  return false;
}

// After the record: the files that left the manifest are removed.
void remove_versions_left(SaveSession& session, CommitPlan& plan) {
  if (!plan.append) return;
  if (std::optional<Error> failed = session.store().remove_left_versions(*plan.append)) {
    session.keep_maintenance_failure(std::move(*failed));
  }
}

// A version step that fails is let pass as the session lets it (a damaged store only costs the
// version); a failed removal of versions that left the manifest is the notice's.
VersionFaults session_faults(SaveSession& session) {
  return VersionFaults{
      [&session](Error error) {
        return session.tolerate(Result<void>(std::unexpected(std::move(error))));
      },
      [&session](Error error) { session.keep_maintenance_failure(std::move(error)); }};
}

// `rewrite`: the caller writes the record anew (the save path), so the record this process
// remembered is handed over, not copied (parse_editing_history_to_rewrite).
Result<std::optional<EditingHistoryFile>> recover_pending_save_with(const GardenRoot& root,
                                                                    const domain::NoteId& note_id,
                                                                    std::string_view note_path,
                                                                    SaveSession& session,
                                                                    bool rewrite = false) {
  LoadedNote loaded(note_id, std::string(note_path));
  if (rewrite) {
    loaded.history = TAVLO_TRY(parse_editing_history_to_rewrite(root, loaded.history_path()));
  } else {
    TAVLO_TRY(load_editing_history_of(root, loaded));
  }
  std::optional<EditingHistoryFile>& record = *loaded.history;
  if (!record || !record->pending) return std::move(record);
  loaded.text = TAVLO_TRY(read_found_note_file(root, note_path, NoteFileRead::utf8_text));
  const records::PendingWrite& pending = *record->pending;
  const PendingWriteState state =
      classify_pending_write(pending.before, pending.after.markdown, loaded.text);
  if (state == PendingWriteState::neither) {
    return fail(ErrorKind::conflict, "Note " + note_id.str() +
                                         " changed outside Tavlo during a pending save. Both "
                                         "versions are preserved in " +
                                         loaded.history_path() + ". Reconciliation is required.");
  }
  // The change: the text after written when it did not land, its revision listed, the pending
  // write's checkpoint committed.
  NoteChange change;
  change.listed = pending.after.revision;
  EditingHistoryFile& committed = change.committed.emplace(std::move(*record));
  committed.committed = std::move(committed.pending->after);
  committed.pending.reset();
  if (state == PendingWriteState::not_landed) {
    change.file = NoteFileWrite{{}, &committed.committed->markdown};
  }
  TAVLO_TRY(commit_note_change(root, loaded, change, session.store(), session_faults(session)));
  return std::move(change.committed);
}

// The save path. A restore records the text it writes as a protected boundary version of source
// restored_version; an ordinary save as a plain version.
// `id` is the note's own, checked.
Result<EditingNote> save_path(const GardenRoot& root, const domain::NoteId& id,
                              domain::NoteDocument note, const FileVersion& expected,
                              const std::optional<records::EditingHistory>& editor_history,
                              bool restoring, SaveSession& session) {
  auto prepared = TAVLO_TRY(prepare_note_file(
      root, id, std::move(note), [&](const VerifiedGarden& garden, const std::string& path) {
        return session.read_file(id, garden, path);
      }));
  // The editor's history belongs to the text the editor sent; a merged or copied note is
  // written without it (the editor saves again with its history of the merged text).
  std::optional<records::EditingHistory> history =
      editor_document_is(editor_history, prepared.note.content) ? editor_history : std::nullopt;
  const std::string history_path = editing_history_path(id.text());
  EditingHistoryFile record =
      TAVLO_TRY(recover_pending_save_with(root, id, prepared.path, session, true))
          .value_or(EditingHistoryFile{});

  // The editor started over because the stored history was unreadable: keep that one's bytes.
  if (editor_history && editor_history->replaces_invalid &&
      TAVLO_TRY(garden_path_exists(root, history_path))) {
    TAVLO_TRY(preserve_invalid_history(root, history_path));
  }

  auto before = TAVLO_TRY(read_optional_garden_text(root, prepared.path));
  if (!before && record.committed) {
    return fail(ErrorKind::not_found,
                "Note " + id.str() +
                    " is unavailable. Its saved history is preserved; restore the file before "
                    "retrying this save. No replacement was created.");
  }
  if (!signature_matches(before, expected)) {
    return fail(ErrorKind::conflict, std::string(kChangedOutside));
  }

  domain::NoteDocument stored = std::move(prepared.note);
  std::string text = std::move(prepared.text);
  if (before) {
    const auto& on_disk = session.parse_file(id, prepared.path, *before);
    if (!on_disk) return std::unexpected(on_disk.error());
    // Nothing changed: the file stays byte for byte, its update time included.
    if (same_note_text(*on_disk, stored)) {
      stored = *on_disk;
      text = *before;
    }
  }
  // Nothing of this save looks at the file's parse again.
  session.forget_parse();

  // The change is committed by the note's one commit (commit_note_change), in the order of its
  // durable writes: the version file, the intent, the note file, the manifest (thinned by
  // maintenance in the same write), the committed record. This save makes those steps itself
  // (NoteCommitSteps) so that what does not depend on the write before it runs beside that
  // write: the read-back check of the version file, the commit's plan and the committed record's
  // text beside the making and the write of the intent, the removal of the versions that left
  // the manifest beside the committed record's write. The bytes of the note file, the manifest
  // and the committed record are flushed into temporary files as soon as they are known
  // (staged); each file changes only when its turn comes and its temporary file is put in its
  // place.
  const bool writes_note = before != text;
  // The note as this save found it: its file's text stays in the pending write (`before`).
  const LoadedNote loaded(id, prepared.path);
  NoteChange change;
  change.commit_intent = true;
  // From here on the pending write holds the text before and the text written, once each: the
  // steps read them there, and the committed record and the answer take them over at the end.
  EditingHistoryFile& intent = change.intent.emplace(std::move(record));
  intent.pending =
      records::PendingWrite{std::move(before), records::Checkpoint{std::move(text), history, {}}};
  const std::optional<std::string>& text_before = intent.pending->before;
  const std::string& written_text = intent.pending->after.markdown;
  if (writes_note) change.file = NoteFileWrite{{}, &written_text};
  std::optional<Beside<StagedGardenFile>> note_staged;
  if (writes_note) {
    note_staged.emplace(
        root, [&] { return stage_borrowed_garden_file(root, prepared.path, written_text); });
  }
  // The files replaced along the way, held open until the save is done (see StagedGardenFile).
  std::vector<StagedGardenFile> replaced;

  NoteVersionStore& store = session.store();
  std::optional<NoteVersionStore::VersionRecording> version = TAVLO_TRY(session.tolerate(
      restoring
          ? store.derive_version(id, stored, true, true, domain::RevisionSource::restored_version)
          : session.derive_ordinary(id, stored)));
  if (version) {
    intent.pending->after.revision = version->ref;
    change.listed = version->ref;
    if (version->is_new) change.version = &*version;
  }

  std::optional<Beside<Result<VersionDocument>>> read_back;
  std::optional<Beside<Result<CommitPlan>>> planning;
  std::optional<Beside<StagedGardenFile>> committing;
  CommitPlan plan;
  StagedGardenFile committed_file;
  bool staged_with_revision = false;
  EditingNote out;

  NoteCommitSteps steps;
  steps.after_version = [&](const std::optional<domain::RevisionRef>& revision) {
    // A new version file is read back and checked beside the intent's write; its entry is
    // listed (or named by a committed checkpoint) only once it passed.
    if (revision && change.version != nullptr) {
      read_back.emplace(root, [&] {
        return read_back_version(root, version->versions_dir, version->ref, stored.content);
      });
    }
    // A store that could not record would meet the same damage in maintenance.
    const bool maintain = session.maintains() && !session.unrecorded();
    planning.emplace(
        root, [&, revision = revision, maintain = maintain, reading_back = read_back.has_value()] {
          Result<CommitPlan> planned = plan_commit(id, revision, session, maintain, reading_back);
          if (planned && planned->append) store.stage_planned_manifest(*planned->append);
          return planned;
        });
    // Its checkpoint is the pending write's: only a failed manifest step changes it. The record
    // is read where it is; nothing changes it until this work is done.
    staged_with_revision = revision.has_value();
    committing.emplace(root, [&] {
      return stage_garden_file(root, history_path,
                               records::committed_record_to_yaml(intent.pending->after));
    });
  };
  steps.intent = [&](const EditingHistoryFile& record_now) -> Result<void> {
    // Made once the version file is written: the write stamps the revision the intent names
    // (recovery lists the intent's revision as it stands), and the read-back, the plan and the
    // committed record's text are under way beside it.
    // Up to two notes long and read again only by a recovery: written out a piece at a time as
    // it is made, never held whole (the file checked by its length and digest).
    StagedGardenFile staged = stage_garden_file_in_pieces(
        root, history_path, [&](const StagedGardenFile::PieceSink& sink) {
          records::editing_history_file_to_yaml_in_pieces(record_now, sink);
        });
    TAVLO_TRY(publish_editing_history(root, staged, record_now));
    // Its file stays open with the others.
    replaced.push_back(std::move(staged));
    return {};
  };
  steps.before_note_file = [&]() -> Result<void> {
    // Compared where it is; read whole (with the read's own errors) only when it differs.
    if (!text_before || !garden_file_holds(root, prepared.path, *text_before)) {
      const auto again = TAVLO_TRY(read_optional_garden_text(root, prepared.path));
      if (again != text_before) return fail(ErrorKind::conflict, std::string(kChangedDuringSave));
    }
    plan = TAVLO_TRY(planning->get());
    if (read_back) {
      if (Result<VersionDocument> checked = read_back->get()) {
        store.accept_read_back(*version, std::move(*checked), stored.content);
      } else {
        TAVLO_TRY(session.tolerate(Result<void>(std::unexpected(std::move(checked.error())))));
        plan = CommitPlan{std::nullopt, true};
      }
    }
    return {};
  };
  // On this thread: a helper taking the write would first have to wake up.
  steps.note_file = [&]() -> Result<void> {
    StagedGardenFile note_file = note_staged->get();
    TAVLO_TRY(publish_garden_file(root, note_file));
    (void)note_file.take_bytes();
    replaced.push_back(std::move(note_file));
    return {};
  };
  steps.manifest = [&]() -> Result<bool> {
    committed_file = committing->get();
    const bool listed = TAVLO_TRY(write_manifest_planned(session, plan));
    if (plan.append && plan.append->staged) replaced.push_back(std::move(*plan.append->staged));
    return listed;
  };
  steps.committed = [&](EditingHistoryFile&& committed) -> Result<void> {
    if (staged_with_revision && !committed.committed->revision) {
      committed_file =
          StagedGardenFile(history_path, records::editing_history_file_to_yaml(committed));
    }
    // A copy: the record is remembered with the Garden's caches.
    out.base_markdown = committed.committed->markdown;
    Beside removed(root, [&] {
      remove_versions_left(session, plan);
      return true;
    });
    TAVLO_TRY(publish_editing_history(root, committed_file, std::move(committed)));
    replaced.push_back(std::move(committed_file));
    return {};
  };
  TAVLO_TRY(commit_note_change(root, loaded, change, store, session_faults(session), steps));
  let_go_beside(root, std::move(replaced));

  out.document = std::move(stored);
  out.file_version.signature = blake3_hex(*out.base_markdown);
  out.editing_history = std::move(history);
  return out;
}

// The title a merge gives the note: none when it is empty and the editor's note had none.
std::optional<std::string> merged_title(std::string title,
                                        const std::optional<std::string>& edited) {
  if (title.empty() && !edited) return std::nullopt;
  return title;
}

// The restore guard: a restore whose base is no longer the file fails, unless the file already
// holds this very restore (a repeated request), which answers the note as it is.
Result<std::optional<EditingNote>> check_restore(const GardenRoot& root, const domain::NoteId& id,
                                                 const SaveEditingNoteRequest& request,
                                                 std::string_view note_path,
                                                 const std::optional<std::string>& current,
                                                 SaveSession& session, const VersionClock& clock) {
  const domain::NoteDocument& document = request.document;
  TAVLO_TRY(session.store().read_saved_version(id, *request.restore_from));
  if (signature_matches(current, request.expected)) return std::optional<EditingNote>();
  if (!current) return fail(ErrorKind::conflict, std::string(kChangedWhileReviewing));
  auto on_disk = TAVLO_TRY(session.parse_file(id, note_path, *current));
  const auto record = TAVLO_TRY(parse_editing_history(root, editing_history_path(document.id)));
  const bool already_restored =
      record && record->committed && record->committed->markdown == *current &&
      record->committed->revision &&
      record->committed->revision->source == domain::RevisionSource::restored_version &&
      same_note_text(on_disk, document);
  if (!already_restored) return fail(ErrorKind::conflict, std::string(kChangedWhileReviewing));
  return std::optional<EditingNote>(TAVLO_TRY(load_editing_history(root, on_disk, clock)));
}

// The pairing review of a note whose base carries a pending decision: both sides kept, and when
// the review is finished the base itself, before the decision leaves the note.
Result<void> check_pairing_review(const domain::NoteId& id, const SaveEditingNoteRequest& request,
                                  std::string_view note_path,
                                  const std::optional<std::string>& current, SaveSession& session) {
  const domain::NoteDocument& document = request.document;
  // A parse answers a validated note, and check_editing_base validated the editor's. Nothing
  // below parses another text, so the parse is read where the session keeps it.
  const auto& parsed_base = session.parse_file(id, note_path, *request.base_markdown);
  if (!parsed_base) return std::unexpected(parsed_base.error());
  const domain::NoteDocument& base = *parsed_base;
  TAVLO_TRY(domain::finish_pairing_merge(base, document));
  const domain::PendingDecision* decision = domain::pending_decision_of(base);
  if (decision == nullptr) return {};
  const bool still_pending = domain::pending_decision_of(document) != nullptr;
  if (!(still_pending && decision->pairing_merge)) {
    TAVLO_TRY(session.store().preserve_original_copy(*request.base_markdown));
  }
  TAVLO_TRY(session.tolerate(session.store().preserve_pairing_versions(id, base)));
  if (still_pending) return {};
  if (domain::pairing_sides(base)) {
    TAVLO_TRY(session.tolerate(session.store().record_boundary_version(id, base, true)));
  }
  if (!signature_matches(current, request.expected)) {
    return fail(ErrorKind::conflict, std::string(kChangedDuringPairing));
  }
  return {};
}

// What a save stores and answers after the outside-edit check.
struct SaveTarget {
  domain::NoteId id;  // the note's, checked: the editor's or the pending-decision copy's
  domain::NoteDocument note;
  FileVersion expected;
  std::optional<std::string> notice;
  std::optional<EditingNote> answered;  // the pending-decision copy exists already
};

Result<SaveTarget> target_after_outside_edit(const GardenRoot& root, const domain::NoteId& id,
                                             const SaveEditingNoteRequest& request,
                                             std::string_view note_path,
                                             const std::optional<std::string>& current,
                                             SaveSession& session, const VersionClock& clock) {
  SaveTarget target{id, request.document, request.expected, std::nullopt, std::nullopt};
  if (signature_matches(current, request.expected)) return target;

  NoteVersionStore& store = session.store();
  if (request.base_markdown) TAVLO_TRY(store.preserve_original_copy(*request.base_markdown));
  if (current) TAVLO_TRY(store.preserve_original_copy(*current));
  OutsideEditMerge merge =
      TAVLO_TRY(merge_outside_edit(request, current, [&](std::string_view text) {
        return session.parse_file(id, note_path, text);
      }));
  TAVLO_TRY(session.tolerate(store.record_boundary_version(id, request.document, merge.conflict)));
  if (merge.disk_note) {
    TAVLO_TRY(
        session.tolerate(store.record_boundary_version(id, *merge.disk_note, merge.conflict)));
  }
  if (!merge.conflict) {
    target.note = std::move(merge.note);
    target.expected.signature = std::move(merge.expected);
    target.notice = std::string(kOutsideEditsReconciled);
    return target;
  }
  // The copy's name is the digest of everything the save knew, so replaying the same save (an
  // emergency draft applied again, a second click) finds the copy instead of making another.
  const domain::NoteId& copy_id = *merge.copy_id;
  const std::string copy_path = TAVLO_TRY(note_file_path(root, copy_id.text()));
  if (TAVLO_TRY(garden_path_exists(root, copy_path))) {
    auto stored = std::move(TAVLO_TRY(read_valid_note_file(root, copy_id, copy_path)).note);
    EditingNote existing = TAVLO_TRY(load_editing_history(root, stored, clock));
    existing.notice = std::string(kCopyExists);
    target.answered = std::move(existing);
    return target;
  }
  target.id = copy_id;
  target.note = std::move(merge.note);
  target.expected.signature.reset();
  target.notice = std::string(kCopySaved);
  return target;
}

}  // namespace

namespace {

// check_editing_base with the note's id checked by the caller already (`id`: that check's result,
// answered in its turn among the others).
Result<void> check_editing_base_with(const SaveEditingNoteRequest& request,
                                     const Result<domain::NoteId>& id) {
  const std::optional<std::string>& expected = request.expected.signature;
  const bool base_matches =
      request.base_markdown ? expected == blake3_hex(*request.base_markdown) : !expected;
  if (!base_matches) return fail(ErrorKind::invalid_input, std::string(kBaseMismatch));
  if (const auto& history = request.editing_history) {
    const records::json::Value* doc = history->state.find("doc");
    if (history->codec != kHistoryCodec || doc == nullptr || !doc->is_string() ||
        doc->as_string() != request.document.content) {
      return fail(ErrorKind::invalid_input, std::string(kHistoryMismatch));
    }
  }
  if (!id) return std::unexpected(id.error());
  // The note rules look at everything but the body: the check takes a note without it, so that
  // the editor's text is not copied to be checked.
  TAVLO_TRY(validate_note(note_without_content(request.document), &*id));
  // Before the emergency draft, the history or the file: a note too large to read back is
  // never written.
  TAVLO_TRY(check_note_size(request.document));
  return {};
}

}  // namespace

Result<domain::NoteId> check_editing_base(const SaveEditingNoteRequest& request) {
  Result<domain::NoteId> id = domain::check_note_id(request.document.id);
  TAVLO_TRY(check_editing_base_with(request, id));
  return std::move(*id);
}

Result<OutsideEditMerge> merge_outside_edit(const domain::NoteId& id,
                                            const SaveEditingNoteRequest& request,
                                            std::string_view note_path,
                                            const std::optional<std::string>& current_text) {
  // The base and the file are the note's: their ids are not checked again when they name it.
  return merge_outside_edit(request, current_text, [&](std::string_view text) {
    return parse_note_file(id, note_path, text);
  });
}

Result<OutsideEditMerge> merge_outside_edit(const SaveEditingNoteRequest& request,
                                            const std::optional<std::string>& current_text,
                                            const NoteTextParser& parse) {
  const domain::NoteDocument& edited = request.document;
  // Without a base the editor started from nothing: an empty note with the editor's options.
  domain::NoteDocument base = edited;
  base.title.reset();
  base.content.clear();
  if (request.base_markdown) base = TAVLO_TRY(parse(*request.base_markdown));

  OutsideEditMerge out;
  out.conflict = true;
  std::string title;
  std::string content;
  if (!current_text) {
    // The note was trashed or removed since the editor read it; writing it again would bring it
    // back behind the user's back.
    title = (edited.title && !edited.title->empty() ? *edited.title : std::string("Note")) +
            " — recovered";
    content = "The original [[" + edited.id +
              "]] was removed outside Tavlo. This copy preserves your writing.\n\n";
    content += edited.content;
  } else if (auto disk = parse(*current_text); !disk) {
    std::tie(title, content) = domain::pairing_note_title(domain::note_text_of(edited),
                                                          *current_text, disk.error().message);
  } else {
    domain::TextMergeOutcome outcome = domain::title_alternatives_text(
        domain::note_text_of(base), domain::note_text_of(edited), domain::note_text_of(*disk));
    if (auto* merged = std::get_if<domain::MergedText>(&outcome)) {
      out.conflict = false;
      out.note = edited;
      out.note.title = merged_title(std::move(merged->title), edited.title);
      out.note.content = std::move(merged->content);
      // Options the editor did not touch follow the file (pinned or projected outside).
      if (edited.options == base.options) out.note.options = disk->options;
      out.expected = file_signature(current_text);
      out.disk_note = std::move(*disk);
      return out;
    }
    auto& conflict = std::get<domain::ConflictText>(outcome);
    title = std::move(conflict.title);
    content = std::move(conflict.body);
    out.disk_note = std::move(*disk);
  }

  domain::NoteDocument& copy = out.note;
  copy.id = std::string(kReconcilePrefix) +
            blake3_hex(records::reconcile_key_to_json(edited.id, request.base_markdown,
                                                      current_text, edited.title, edited.content));
  copy.kind = domain::NoteKind::note;
  copy.title = std::move(title);
  copy.date.reset();
  copy.options = domain::NoteOptions{};
  copy.content = "From [[" + edited.id + "]]. Original versions are preserved.\n\n" + content;
  copy.updated_at = edited.updated_at;  // stamped anew when saved
  out.copy_id = TAVLO_TRY(domain::check_note_id(copy.id));
  return out;
}

Result<std::optional<EditingHistoryFile>> recover_pending_save(const GardenRoot& root,
                                                               const domain::NoteId& note_id,
                                                               std::string_view note_path,
                                                               const VersionClock& clock) {
  SaveSession session(root, clock);
  return recover_pending_save_with(root, note_id, note_path, session);
}

Result<EditingNote> save_with_pending_write(const GardenRoot& root,
                                            const domain::NoteDocument& note,
                                            const FileVersion& expected,
                                            const std::optional<records::EditingHistory>& history,
                                            const VersionClock& clock) {
  const domain::NoteId id = TAVLO_TRY(domain::check_note_id(note.id));
  SaveSession session(root, clock);
  return save_path(root, id, note, expected, history, false, session);
}

Result<EditingNote> save_restored_with_pending_write(
    const GardenRoot& root, const domain::NoteDocument& note, const FileVersion& expected,
    const std::optional<records::EditingHistory>& history, const VersionClock& clock) {
  const domain::NoteId id = TAVLO_TRY(domain::check_note_id(note.id));
  SaveSession session(root, clock);
  return save_path(root, id, note, expected, history, true, session);
}

namespace {

// apply_editing_save with `checked_id`, the check of the note's id the save answers.
Result<EditingNote> apply_editing_save_with(const GardenRoot& root,
                                            const SaveEditingNoteRequest& request,
                                            const Result<domain::NoteId>& checked_id,
                                            const VersionClock& clock) {
  const domain::NoteDocument& document = request.document;
  SaveSession session(root, clock);
  // Every step below takes the id that check made; its refusal is answered where
  // check_editing_base answers it, after the base's own checks. The derivation ahead is started
  // first, so that as much of the checks below as can be runs beside it.
  if (checked_id && !request.restore_from) session.derive_ahead(*checked_id, document);
  // Validates the note, its id among the rest.
  TAVLO_TRY(check_editing_base_with(request, checked_id));
  const domain::NoteId& id = *checked_id;
  NoteVersionStore& store = session.store();
  // A pending write is settled (or saved again) before this save looks at the file. The record
  // (a note's text or more) is let go at once: the save path reads it again where it needs it.
  if (TAVLO_TRY(editing_history_is_pending(root, editing_history_path(document.id)))) {
    TAVLO_TRY(load_editing_history(root, document, clock));
  }

  const std::string note_path = TAVLO_TRY(note_file_path(root, document.id));
  auto current = TAVLO_TRY(read_optional_garden_text(root, note_path));

  const bool restoring = request.restore_from.has_value();
  if (restoring) {
    auto repeated = TAVLO_TRY(check_restore(root, id, request, note_path, current, session, clock));
    if (repeated) return std::move(*repeated);
  }
  if (request.base_markdown) {
    TAVLO_TRY(check_pairing_review(id, request, note_path, current, session));
  }
  TAVLO_TRY(session.tolerate(store.preserve_pairing_versions(id, document)));
  // The file as found, parsed once for both versions it may become.
  std::optional<domain::NoteDocument> on_disk;
  if (restoring) {
    TAVLO_TRY(store.protect_saved_revision(id, *request.restore_from));
    if (current) {
      TAVLO_TRY(store.preserve_original_copy(*current));
      on_disk = TAVLO_TRY(session.parse_file(id, note_path, *current));
      TAVLO_TRY(store.record_before_restore_version(id, *on_disk));
    }
  }

  SaveTarget target =
      TAVLO_TRY(target_after_outside_edit(root, id, request, note_path, current, session, clock));
  if (target.answered) return std::move(*target.answered);
  // Read where the session keeps it: nothing parses between here and the version's recording.
  const domain::NoteDocument* found = on_disk ? &*on_disk : nullptr;
  if (current && found == nullptr) {
    if (const auto& parsed = session.parse_file(id, note_path, *current)) found = &*parsed;
  }
  if (found != nullptr) TAVLO_TRY(session.tolerate(store.record_save_version(id, *found, false)));
  found = nullptr;
  // The save path reads the file again for itself: the text and its parse found here go first.
  on_disk.reset();
  current.reset();

  // Version maintenance runs inside the save path's commit (see SaveSession).
  session.maintain_at_commit();
  EditingNote saved = TAVLO_TRY(save_path(root, target.id, std::move(target.note), target.expected,
                                          request.editing_history, restoring, session));
  saved.notice = std::move(target.notice);
  if (const auto& unrecorded = session.unrecorded()) {
    saved.notice = std::string(kVersionNotRecorded) + *unrecorded;
  } else if (const auto& failed = session.maintenance_failure()) {
    saved.notice = std::string(kMaintenanceRetry) + *failed;
  }
  return saved;
}

}  // namespace

Result<EditingNote> apply_editing_save(const GardenRoot& root,
                                       const SaveEditingNoteRequest& request,
                                       const VersionClock& clock) {
  // The one check of the note's id.
  return apply_editing_save_with(root, request, domain::check_note_id(request.document.id), clock);
}

Result<EditingNote> apply_checked_editing_save(const GardenRoot& root,
                                               const SaveEditingNoteRequest& request,
                                               const domain::NoteId& id,
                                               const VersionClock& clock) {
  assert(id.text() == request.document.id);
  return apply_editing_save_with(root, request, id, clock);
}

}  // namespace tavlo::app
