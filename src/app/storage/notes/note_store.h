#pragma once
// The notes of one Garden: which notes exist (a listing that goes on past single broken files
// and reports them), and what file a note about to be saved becomes. Nothing here writes: the
// caller writes a prepared file, holding NoteMutationGate from before prepare_note_file until
// its write has finished, since the preparation tests files that a concurrent save could change.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "app/storage/notes/verified_garden.h"
#include "base/error.h"
#include "domain/note_document.h"
#include "domain/note_identity.h"
#include "records/note/note_list_records.h"

namespace tavlo::app {

using records::NoteListFailure;
using records::NoteSummary;

// The longest preview of the note list, in bytes; a longer first line is cut between two
// characters. The list shows one line per note, and a note may be one line of megabytes.
inline constexpr std::size_t kNotePreviewMaxBytes = 256;

struct NoteListing {
  std::vector<domain::NoteDocument> notes;  // newest update-time text first, then id ascending
  std::vector<NoteListFailure> failures;    // by path ascending
};

// The same listing with each note shared: a note whose file is unchanged since an earlier
// listing is the very object that listing gave (the Garden's parsed notes), not a copy, so a
// caller may key what it derives from a note on the object.
struct SharedNoteListing {
  std::vector<std::shared_ptr<const domain::NoteDocument>> notes;  // in NoteListing's order
  std::vector<NoteListFailure> failures;
  // Not 0: the same number as an earlier listing of the Garden means the very same listing
  // (nothing changed between), so what a caller derived from that one still holds.
  std::uint64_t generation = 0;
};

struct NoteSummaryListing {
  std::vector<NoteSummary> notes;  // in the order of NoteListing::notes
  std::vector<NoteListFailure> failures;
};

struct PreparedNoteFile {
  std::string path;           // Garden path to write
  std::string text;           // the whole file: rendered front matter and content
  domain::NoteDocument note;  // the validated note with its new update time
};

// Every readable note of "notes" and "daily" (".md" regular files; subdirectories and other
// files are ignored). A note file that cannot be read (over kNoteFileLimit among them), an
// ".md" entry the directory listing refuses (a symbolic link, a name that is not UTF-8: its
// path with invalid UTF-8 replaced), and every note of an identity that has a file in both
// directories become failures; a failure to list a directory fails the listing ("Cannot list
// notes in {dir}: {error}"). The Garden marker is verified once, first.
Result<NoteListing> list_note_files(const GardenRoot& root);

// On a file-system Garden with caches, the files are watched (NoteDirWatch) from the first
// listing on: a later listing reads only the files changed since, by Tavlo or any other program,
// and looks at no other file; while nothing changed it answers the same listing again. A first
// listing with no saved index to take parses from, which reads every file, reads them before
// the watch starts; the watch starts after it, and each file's times then tell whether it may
// have changed since its read (unwatched_scan.h), before anything uses what it kept.
// With `saved_index` (saved_note_index_path), the parses are also kept in that file between
// runs: the first listing of a run then reads only the files whose stamps changed since.
// The answer is the same with or without it, whatever the file holds.
// Work a caller does on each note as a shared listing takes it in (read from its file, or taken
// from the saved index or the Garden's parses), on the worker that took it: a search over a
// Garden's first listing matches each note there, while its bytes are still in the processor's
// cache, instead of in a second pass over notes read long before. `visit` is called from several
// workers at once; what it answers is handed back beside each note, in the listing's order.
struct ListingVisit {
  std::function<const void*(const std::shared_ptr<const domain::NoteDocument>&)> visit;
  // One answer of `visit` per note of the listing, in its order. Left empty when the listing
  // took no note in: it answered an earlier listing again.
  std::vector<const void*> answers;
};

Result<std::shared_ptr<const SharedNoteListing>> list_shared_note_files(
    const GardenRoot& root, const std::filesystem::path& saved_index = {},
    ListingVisit* visit = nullptr);

// Starts now what the first shared listing of the Garden would start (the watch of its note
// folders, and the load of the index saved at `saved_index`), so that the first listing, a
// run's first search, finds them running: called when the Garden opens, which needs the watch
// from then on anyway. The listing still reads every file the watch cannot vouch for. Without a
// saved index the watch waits for the end of the first listing, which reads every file anyway.
// Nothing on a Garden without caches or not in the file system, or whose watch already runs.
void start_note_folder_watch(const GardenRoot& root, const std::filesystem::path& saved_index = {});

// The same listing as summaries. Each note is summarised as soon as it is read, so the listing
// holds no note's content beyond the files being read at the moment.
Result<NoteSummaryListing> list_note_summaries(const GardenRoot& root);

// Tags, wiki-link targets and the first line of the content that is not blank, cut to
// kNotePreviewMaxBytes.
NoteSummary summarize_note(const domain::NoteDocument& note);

// The checks before a save: the note's own rules, the stored note of the same identity (same
// kind, pairing review rules), no legacy daily file in "notes", a file within kNoteFileLimit
// (check_note_file_size). Stamps the current UTC time. A
// note that brings no front-matter keys of other tools keeps those of the stored file.
Result<PreparedNoteFile> prepare_note_file(const GardenRoot& root, domain::NoteDocument note);
// The same for a note whose id the caller checked (`id`, the note's own): it is not checked again.
Result<PreparedNoteFile> prepare_note_file(const GardenRoot& root, const domain::NoteId& id,
                                           domain::NoteDocument note);

// The same checks with the stored note read by `read_stored` (given the verified Garden and the
// file's path, called only when the file exists): a caller that has parsed the file already
// hands its parse over instead of having the file read and parsed again. Of the stored note the
// checks read its kind, options, kept front matter and file style, and its body only when it
// has a pending decision (to finish a pairing merge): a reader may leave out the body otherwise.
using StoredNoteReader =
    std::function<Result<domain::NoteDocument>(const VerifiedGarden&, const std::string& path)>;
Result<PreparedNoteFile> prepare_note_file(const GardenRoot& root, const domain::NoteId& id,
                                           domain::NoteDocument note,
                                           const StoredNoteReader& read_stored);

}  // namespace tavlo::app
