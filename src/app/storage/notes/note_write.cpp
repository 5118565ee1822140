/*
 * Loads one note's file, editing history and version manifest into a LoadedNote, then carries a
 * prepared change to disk in a fixed order. A caller reads with load_note, lets prepare_note_file
 * settle the path and text, and hands the result to commit_note_change. That function writes the
 * version file, the intent, the note file, the manifest and the committed record, so that a record
 * naming something comes after the thing it names. Moves into and out of the trash undo their own
 * partial work when a step fails, with put_note_file_back deciding which copy of the note stays.
 */
#include "app/storage/notes/note_write.h"

#include <utility>

#include "app/storage/editing_history/editing_history.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/verified_garden.h"

namespace tavlo::app {

// The first call parses and keeps the result, a failure included, so later calls hand back the
// same object without parsing again. Absent text is parsed as an empty file.
const Result<ValidNote>& LoadedNote::parse() const {
  if (!parsed_) parsed_.emplace(parse_valid_note_file(path, text.value_or(std::string()), &id));
  return *parsed_;
}

std::string LoadedNote::history_path() const { return editing_history_path(id.text()); }

Result<std::optional<std::string>> read_found_note_file(const GardenRoot& root,
                                                        std::string_view path, NoteFileRead how) {
  // An absent file gives an empty optional in the bytes case, which tests for it after the marker
  // check. The note_file case makes no such test: what it returns on success always holds text,
  // and a failed read is an error.
  switch (how) {
    case NoteFileRead::bytes:
      TAVLO_TRY(verify_garden_marker(root));
      if (!TAVLO_TRY(garden_path_exists(root, path))) return std::optional<std::string>();
      return std::optional<std::string>(TAVLO_TRY(read_garden_file(root, path, kNoteFileLimit)));
    case NoteFileRead::utf8_text:
      return read_optional_garden_text(root, path);
    case NoteFileRead::note_file: {
      const VerifiedGarden garden = TAVLO_TRY(VerifiedGarden::open(root));
      return std::optional<std::string>(TAVLO_TRY(read_note_file_text(garden, path)));
    }
  }
  return std::optional<std::string>();
}

Result<LoadedNote> load_note(const GardenRoot& root, domain::NoteId id, std::string path,
                             NoteFileRead how) {
  // The path was moved into the note, so the read below must take it from there.
  LoadedNote note(std::move(id), std::move(path));
  note.text = TAVLO_TRY(read_found_note_file(root, note.path, how));
  return note;
}

Result<void> load_editing_history_of(const GardenRoot& root, LoadedNote& note) {
  note.history = TAVLO_TRY(parse_editing_history(root, note.history_path()));
  return {};
}

Result<void> load_version_manifest_of(const NoteVersionStore& store, LoadedNote& note) {
  note.manifest =
      TAVLO_TRY(store.read_version_manifest(NoteVersionStore::note_versions_dir(note.id)));
  return {};
}

namespace {

// Copies the note out, since the parse stays cached in the LoadedNote for later callers.
Result<domain::NoteDocument> note_of(const Result<ValidNote>& parsed) {
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->note;
}

}  // namespace

// On success note.path equals the prepared path. When the stored file lay elsewhere or had no
// text, the LoadedNote is replaced by a fresh one, so a history or manifest loaded before this
// call is dropped with it.
Result<PreparedNoteFile> prepare_note_file(const GardenRoot& root, LoadedNote& note,
                                           domain::NoteDocument document) {
  PreparedNoteFile prepared = TAVLO_TRY(prepare_note_file(
      root, note.id, std::move(document),
      [&](const VerifiedGarden& garden, const std::string& path) -> Result<domain::NoteDocument> {
        if (note.text && note.path == path) return note_of(note.parse());
        std::string bytes = TAVLO_TRY(read_note_file_text(garden, path));
        // Path and text must both be set before parse(), which reads them from the note.
        note.path = path;
        note.text = std::move(bytes);
        return note_of(note.parse());
      }));
  // The change is made where the note is written; a file found elsewhere is not that one.
  if (!note.text || note.path != prepared.path) note = LoadedNote(note.id, prepared.path);
  return prepared;
}

namespace {

// Removes `dir` when the change made it and it is empty again.
void remove_made_dir(const GardenRoot& root, const std::string& dir, bool existed) {
  if (!existed) (void)remove_garden_dir(root, dir);
}

// True when `a` and `b` hold the same bytes: the two names of one file that a half-done move
// leaves. A failed read counts as different, so nothing is removed on a guess.
bool same_bytes(const GardenRoot& root, std::string_view a, std::string_view b) {
  auto first = read_garden_file(root, a, kNoteFileLimit);
  auto second = read_garden_file(root, b, kNoteFileLimit);
  return first && second && *first == *second;
}

Result<void> move_to_trash(const GardenRoot& root, const std::string& live,
                           const NoteFileToTrash& move) {
  // The steps run in a lambda so that TAVLO_TRY leaves only the lambda on an error, and the undo
  // below still runs. The entry is written before the note moves, so a trashed note has its entry
  // from the start.
  auto moved = [&]() -> Result<void> {
    TAVLO_TRY(ensure_garden_dir(root, move.entry_dir));
    TAVLO_TRY(write_garden_file(root, move.entry_path, move.entry_yaml));
    return move_garden_file(root, live, move.trashed);
  }();
  if (moved) return {};
  // After a failed move: the note live once, no entry, no folder the move made.
  put_note_file_back(root, live, move.trashed);
  if (auto written = garden_path_exists(root, move.entry_path); written && *written) {
    (void)remove_garden_file(root, move.entry_path);
  }
  remove_made_dir(root, move.entry_dir, move.had_entry_dir);
  remove_made_dir(root, move.created_dir, move.had_created_dir);
  // The answer is the error that stopped the move; failures of the undo are ignored.
  return moved;
}

// Runs in the reverse order of move_to_trash: the note leaves first, then its entry, then the
// folder.
Result<void> move_from_trash(const GardenRoot& root, const std::string& live,
                             const NoteFileFromTrash& move) {
  auto moved = [&]() -> Result<void> {
    TAVLO_TRY(move_garden_file(root, move.trashed, live));
    TAVLO_TRY(remove_garden_file(root, move.entry_path));
    return remove_garden_dir(root, move.entry_dir);
  }();
  if (moved) return {};
  // The entry is gone if only the folder removal failed, so it is written again from entry_yaml.
  // It is left alone if it still exists or if that cannot be told.
  if (auto present = garden_path_exists(root, move.entry_path); present && !*present) {
    (void)write_garden_file(root, move.entry_path, move.entry_yaml);
  }
  // The trashed copy is the one to keep here, the opposite of move_to_trash.
  put_note_file_back(root, move.trashed, live);
  remove_made_dir(root, move.created_dir, move.had_created_dir);
  return moved;
}

// Step 3.
Result<void> change_note_file(const GardenRoot& root, const LoadedNote& note,
                              const NoteFileStep& step) {
  if (const auto* write = std::get_if<NoteFileWrite>(&step)) {
    return write_garden_file(root, note.path, write->bytes());
  }
  if (std::holds_alternative<NoteFileRemoval>(step)) return remove_garden_file(root, note.path);
  if (const auto* trash = std::get_if<NoteFileToTrash>(&step)) {
    return move_to_trash(root, note.path, *trash);
  }
  if (const auto* back = std::get_if<NoteFileFromTrash>(&step)) {
    return move_from_trash(root, note.path, *back);
  }
  return {};
}

// A failed version step: stopped with, or let pass by the faults' rule.
Result<void> version_failed(const VersionFaults& faults, Error error) {
  // Without let_pass the error ends the commit. With it, a success answer means the commit goes on
  // without the version.
  if (!faults.let_pass) return std::unexpected(std::move(error));
  return faults.let_pass(std::move(error));
}

}  // namespace

Result<void> commit_note_change(const GardenRoot& root, const LoadedNote& note, NoteChange& change,
                                NoteVersionStore& store, const VersionFaults& faults,
                                const NoteCommitSteps& steps) {
  // 1. The version file, before anything names it.
  std::optional<domain::RevisionRef> listed = change.listed;
  if (change.version != nullptr) {
    if (Result<void> written = store.write_version_file(*change.version); !written) {
      TAVLO_TRY(version_failed(faults, std::move(written.error())));
      // Nothing may name a version that was never written.
      listed.reset();
      if (change.intent && change.intent->pending) change.intent->pending->after.revision.reset();
    } else {
      // The write stamped the entry: what names it names it stamped.
      const domain::RevisionRef& stamped = change.version->ref;
      // Only a reference to this same revision is replaced; one naming an earlier revision keeps
      // its own entry.
      const auto restamp = [&](std::optional<domain::RevisionRef>& ref) {
        if (ref && ref->revision == stamped.revision) ref = stamped;
      };
      restamp(listed);
      if (change.intent && change.intent->pending) restamp(change.intent->pending->after.revision);
      if (change.committed && change.committed->committed) {
        restamp(change.committed->committed->revision);
      }
    }
  }
  if (steps.after_version) steps.after_version(listed);
  // 2. The intent.
  if (change.intent) {
    // Each step given in `steps` takes the place of the default write; an empty one leaves the
    // default.
    TAVLO_TRY(steps.intent ? steps.intent(*change.intent)
                           : write_editing_history(root, note.history_path(), *change.intent));
  }
  // The last point where an error leaves the note file untouched; the version file and intent may
  // already be written.
  if (steps.before_note_file) TAVLO_TRY(steps.before_note_file());
  // 3. The note file.
  if (!std::holds_alternative<std::monostate>(change.file)) {
    TAVLO_TRY(steps.note_file ? steps.note_file() : change_note_file(root, note, change.file));
  }
  // 4. The manifest.
  std::optional<NoteVersionStore::PlannedAppend> planned;
  // Stays true when the change brings no version, so a committed record may keep naming a revision
  // listed earlier.
  bool is_listed = true;
  if (steps.manifest) {
    is_listed = TAVLO_TRY(steps.manifest());
  } else if (listed) {
    auto plan = store.plan_append(note.id, *listed, false, false);
    if (plan) {
      planned = std::move(*plan);
      if (Result<void> written = store.write_planned_manifest(*planned); !written) {
        TAVLO_TRY(version_failed(faults, std::move(written.error())));
        // Without this the cleanup at the end would remove versions that the manifest on disk
        // still lists.
        planned.reset();
        is_listed = false;
      }
    } else {
      TAVLO_TRY(version_failed(faults, std::move(plan.error())));
      is_listed = false;
    }
  } else if (change.version != nullptr) {
    // A version came with the change but nothing is to be listed, for example after a version
    // write whose failure was let pass.
    is_listed = false;
  }
  if (change.recorded_after != nullptr) {
    TAVLO_TRY(store.record_save_version(note.id, *change.recorded_after, false));
  }
  // 5. The committed record; the versions that left the manifest go after it.
  if (change.commit_intent && change.intent && change.intent->pending) {
    // The pending state becomes the committed one, with no pending part left. This must follow
    // step 2, which writes the intent while it still holds that state.
    change.committed.emplace(
        records::EditingHistoryFile{std::move(change.intent->pending->after), std::nullopt});
    change.intent->pending.reset();
  }
  Result<void> committed;
  if (change.committed) {
    // The committed record must not name a revision that the manifest does not list.
    if (!is_listed && change.committed->committed) change.committed->committed->revision.reset();
    committed = steps.committed
                    ? steps.committed(std::move(*change.committed))
                    : write_editing_history(root, note.history_path(), *change.committed);
  }
  // The committed result is held rather than returned at once, so this runs even if that write
  // failed. A failure here is only reported and does not fail the change.
  if (planned) {
    if (std::optional<Error> failed = store.remove_left_versions(*planned)) {
      if (faults.maintenance_failed) faults.maintenance_failed(std::move(*failed));
    }
  }
  return committed;
}

// With only `drop` present, it is moved to `keep`. With both present and equal, `drop` is removed;
// if they differ, both stay, so no content is lost. If `drop` is absent or either check fails,
// nothing happens.
void put_note_file_back(const GardenRoot& root, const std::string& keep, const std::string& drop) {
  auto kept = garden_path_exists(root, keep);
  auto dropped = garden_path_exists(root, drop);
  if (!kept || !dropped || !*dropped) return;
  if (!*kept) {
    (void)move_garden_file(root, drop, keep);
  } else if (same_bytes(root, keep, drop)) {
    (void)remove_garden_file(root, drop);
  }
}

}  // namespace tavlo::app
