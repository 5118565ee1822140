#pragma once
// The saved versions of every note, inside the Garden:
//
//   versions/{hex BLAKE3 of the note id}/manifest.yaml      the entries, oldest first
//   versions/{hex BLAKE3 of the note id}/{revision}.vimo    one Vimo document per version
//   versions/originals/{hex BLAKE3 of the bytes}.md         texts kept before a conflict
//
// A version is a Vimo document with the root texts "title", "body" and "revision_source",
// exported as a shallow snapshot; its revision identity is the lower-case hex BLAKE3 of the file's
// bytes, so every file checks itself. A new version is derived from the newest one, so its file
// follows the note's current state rather than its whole edit history.
//
// Every note is named by its checked id (domain::NoteId), which the caller made once from the
// note's text: nothing here checks an id again, and nothing here can be handed one unchecked.
// Where a note comes with its id, the id is the note's own (`note.id`).
//
// The store takes no lock: every caller holds NoteMutationGate for the whole operation, so a
// manifest's read-modify-write never interleaves with another. A manifest that cannot be read is
// set aside (its bytes kept beside it) and listed again from the version files that verify; a
// store that must not write (never_repair) refuses it instead and leaves it as it is.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "base/file_read.h"
#include "domain/note_document.h"
#include "domain/note_identity.h"
#include "domain/revision_ref.h"
#include "records/note/revision_records.h"

namespace tavlo::app {

class VersionDocument;

inline constexpr std::string_view kVersionsDir = "versions";
inline constexpr std::string_view kVersionOriginalsDir = "versions/originals";
inline constexpr std::string_view kVersionManifestName = "manifest.yaml";

// A manifest longer than this is refused unread.
inline constexpr FileReadLimit kVersionManifestLimit{64 * 1024 * 1024, "version manifests"};

// The revisions the manifest text `text` lists, when it reads, passes every check of
// read_version_manifest and begins with the line that counts its entries (manifests written
// before that line was added have none): only then is a revision it does not list surely no
// longer part of the history. None otherwise.
std::optional<std::vector<std::string>> counted_manifest_revisions(std::string_view text);

// The wall clock the store stamps `recordedAt` with and maintenance ages entries by
// (milliseconds since the Unix epoch). Tests and benchmarks replace it.
using VersionClock = std::function<std::int64_t()>;

// One Garden's version store. Cheap to make; holds the Garden, the clock, the identities of the
// last few versions it imported whole and the newest version's document after an unchanged
// recording.
class NoteVersionStore {
 public:
  explicit NoteVersionStore(const GardenRoot& root, VersionClock clock = {});

  // "versions/{hex BLAKE3 of the id}".
  static std::string note_versions_dir(const domain::NoteId& note_id);

  // The manifest in file order; empty when there is none. One that does not read is rebuilt
  // (rebuild_manifest); a store that never repairs answers "Invalid version manifest
  // (preserved): {}" or "Invalid revision identity in manifest (preserved)" and leaves it.
  Result<std::vector<domain::RevisionRef>> read_version_manifest(
      std::string_view versions_dir) const;
  // The manifest newest first (file order reversed, not sorted by time).
  Result<std::vector<domain::RevisionRef>> list_note_revisions(const domain::NoteId& note_id) const;
  // Checks the identity ("Invalid revision identity"), reads the file, checks its digest
  // ("Version checksum mismatch") and imports it.
  struct LoadedVersion {
    std::string title;
    std::string body;
    std::string revision_source;
  };
  Result<LoadedVersion> verify_saved_version(std::string_view versions_dir,
                                             const domain::RevisionRef& ref) const;
  // "Saved version is not in this Note's history" unless the revision is listed (byte for byte).
  // A damaged version (below) is set aside and its error answered with where it was kept.
  Result<records::NoteVersionSummary> read_saved_version(const domain::NoteId& note_id,
                                                         std::string_view revision) const;
  // Every version that reads, newest first, with its title and text. A damaged one is set aside
  // (set_aside_damaged_version) and left out; the error of each, naming its file and where it was
  // kept, goes to `set_aside`. Any other failure fails the whole list.
  Result<std::vector<records::NoteVersionSummary>> readable_versions(
      const domain::NoteId& note_id, std::vector<std::string>* set_aside = nullptr) const;
  // The copies of damaged versions kept beside the note's versions
  // ("{revision}.invalid-{digest}.vimo"), their Garden paths in name order.
  Result<std::vector<std::string>> kept_aside_versions(const domain::NoteId& note_id) const;
  // A damaged version (its file missing, its bytes not its name's digest, or not a version
  // document) is mended by setting it aside: its bytes are copied to
  // "{revision}.invalid-{hex BLAKE3 of the bytes}.vimo" beside it, the manifest stops listing it,
  // then the file is removed. Answers the copy's path (none for a missing file). Recording then
  // derives from the newest version that reads, so one damaged file never stops a note's history.
  Result<std::optional<std::string>> set_aside_damaged_version(
      std::string_view versions_dir, const domain::RevisionRef& ref) const;
  // A store that only derives ahead of a save (beside other work) must not write: it answers a
  // damaged version's error instead of setting it aside.
  void never_repair() { repairs_ = false; }

  // Writes a new version file derived from the newest version (or answers the newest entry,
  // flags OR-ed, when title, body and source are unchanged). The manifest is not touched.
  Result<domain::RevisionRef> record_note_version(const domain::NoteId& id,
                                                  const domain::NoteDocument& note,
                                                  bool is_protected, bool boundary,
                                                  std::optional<domain::RevisionSource> source);
  // record_note_version in steps, so that its waits for the device may overlap the caller's
  // other work. derive_version writes nothing: it answers the unchanged newest entry (flags
  // OR-ed), or a new version's bytes. write_version_file writes them durably and stamps the
  // entry's recordedAt. A new entry is listed or handed out as saved only after
  // read_back_version (version_documents.h) has checked the file and accept_read_back has taken
  // the document it loaded.
  struct VersionRecording {
    domain::RevisionRef ref;  // recordedAt set once the file is written
    std::string versions_dir;
    bool is_new = false;              // a new file, written by write_version_file
    std::vector<std::uint8_t> bytes;  // the new file's bytes
    // The newest entry it was derived from (none: the note's first version): a recording made
    // ahead of its use stands only while that entry is still the newest, unchanged.
    std::optional<domain::RevisionRef> basis;
  };
  Result<VersionRecording> derive_version(const domain::NoteId& id,
                                          const domain::NoteDocument& note, bool is_protected,
                                          bool boundary,
                                          std::optional<domain::RevisionSource> source);
  // Touches nothing of the store but its Garden and clock.
  Result<void> write_version_file(VersionRecording& recording) const;
  // `body` is the text the read-back found in the file.
  void accept_read_back(const VersionRecording& recording, VersionDocument checked,
                        std::string_view body);
  // Whether `recording`, derived earlier (by another store of the same Garden, perhaps on
  // another thread) for a note of this title and content with these flags, is still what
  // derive_version would answer now: the versions directory's newest entry is still its basis.
  Result<bool> still_derivable(const VersionRecording& recording) const;
  // Adds the entry (or ORs its flags into the same revision in place); a plain entry within
  // 5,000 ms of a plain newest entry supersedes it, whose file is then removed.
  Result<void> append_version_manifest(const domain::NoteId& note_id,
                                       const domain::RevisionRef& ref);

  // record_note_version with fixed flags, then append_version_manifest.
  Result<void> record_save_version(const domain::NoteId& id, const domain::NoteDocument& note,
                                   bool is_protected);
  Result<void> record_boundary_version(const domain::NoteId& id, const domain::NoteDocument& note,
                                       bool is_protected);
  Result<void> record_before_restore_version(const domain::NoteId& id,
                                             const domain::NoteDocument& note);

  // Marks a listed revision protected and a boundary (its source kept).
  Result<void> protect_saved_revision(const domain::NoteId& note_id, std::string_view revision);
  // Thins the history by the retention rule; the manifest is pruned before files are removed.
  // A damaged version the rule keeps is set aside rather than stopping the thinning.
  Result<void> maintain_version_history(const domain::NoteId& note_id);
  // append_version_manifest, then maintain_version_history, with one manifest write for both:
  // the list with the new entry is thinned before it is written, and the files that leave it
  // are removed afterwards. An error of the append (the manifest write included) is answered as
  // such; a failure of the maintenance comes back as the value, after the new entry has been
  // written alone (a damaged version that would stay) or after the pruned manifest has been (a
  // failed removal: the remaining dropped files stay, outside every manifest).
  Result<std::optional<Error>> append_and_maintain(const domain::NoteId& note_id,
                                                   const domain::RevisionRef& ref);
  // append_version_manifest (or, with `maintain`, append_and_maintain) in steps. plan_append
  // makes every read and check and the manifest's new text but writes nothing, so a plan may be
  // made while a write it must follow is still under way, and dropped when that write fails;
  // its error is the append's. write_planned_manifest makes the one manifest write (its error
  // is the append's); remove_left_versions then removes the files that left the manifest and
  // answers the maintenance failure, if any (a refused maintenance, or the first failed removal
  // of a dropped file; a superseded file's failed removal only leaves an orphan).
  struct PlannedAppend {
    std::string versions_dir;
    std::optional<std::vector<domain::RevisionRef>> entries;  // to write; none: unchanged
    std::string text;                                         // their manifest text
    std::optional<std::string> superseded;
    std::vector<std::string> dropped;  // left the list by maintenance
    std::optional<Error> maintenance;  // maintenance refused: the entry is added alone
    // The text already flushed into a temporary file (stage_planned_manifest); after the write,
    // the manifest it replaced, until the plan goes.
    std::optional<StagedGardenFile> staged = std::nullopt;
  };
  // With `read_back_pending` the entry's own file, which the caller is still reading back
  // (read_back_version), is not checked here: the plan may then be written only after that
  // check has passed.
  Result<PlannedAppend> plan_append(const domain::NoteId& note_id, const domain::RevisionRef& ref,
                                    bool maintain, bool read_back_pending = false);
  Result<void> write_planned_manifest(PlannedAppend& planned);
  // Flushes the planned text into a temporary file ahead of write_planned_manifest, which then
  // only has to put it in place. Writes nothing anyone reads; a plan dropped unwritten removes it.
  void stage_planned_manifest(PlannedAppend& planned) const;
  std::optional<Error> remove_left_versions(PlannedAppend& planned);
  // "versions/originals/{hex BLAKE3 of the bytes}.md", written durably (again when present).
  Result<void> preserve_original_copy(std::span<const std::uint8_t> bytes);
  Result<void> preserve_original_copy(std::string_view text);

  // Keeps both sides of a note's pending pairing decision as protected boundary versions
  // (sources before_pairing, shared_garden), each once. Nothing for a note without a decision.
  // `note` has passed the note rules (validate_note_document or a parse).
  Result<void> preserve_pairing_versions(const domain::NoteId& id,
                                         const domain::NoteDocument& note);

  std::int64_t now_ms() const;

 private:
  Result<void> record_and_append(const domain::NoteId& id, const domain::NoteDocument& note,
                                 bool is_protected, bool boundary,
                                 std::optional<domain::RevisionSource> source);
  // The manifest of `versions_dir` with `ref` added (appending's steps up to the write).
  struct Appended {
    std::vector<domain::RevisionRef> entries;
    bool changed = false;                   // the list differs from the manifest
    std::optional<std::string> superseded;  // coalesced away: its file goes after the write
    // The superseded revision whose file is to go: none when the list still names it.
    std::optional<std::string> leaving();
  };
  Result<Appended> with_appended(std::string_view versions_dir, const domain::RevisionRef& ref,
                                 bool check_file = true);
  // The entries the retention rule keeps and the revisions it drops (each once, in file order).
  struct Retained {
    std::vector<domain::RevisionRef> kept;
    std::vector<std::string> dropped;
  };
  Retained retained(const std::vector<domain::RevisionRef>& entries) const;
  // Checks every kept version file. A damaged one (is_damaged_version) leaves the kept list: its
  // bytes are copied aside as set_aside_damaged_version does and its file joins the dropped
  // ones. Any other failure is answered; a store that never repairs answers the damage too.
  Result<void> keep_intact(std::string_view versions_dir, Retained& retained) const;
  // keep_intact and writes the pruned manifest; then removes the dropped files (the first
  // failed removal is answered).
  Result<void> prune(std::string_view versions_dir, Retained retained);
  // Writes the manifest durably and remembers it as parsed.
  Result<void> write_manifest(std::string_view versions_dir,
                              std::vector<domain::RevisionRef> entries) const;
  // Sets the damaged manifest at `path` aside ("manifest.invalid-{hex BLAKE3 of its bytes}.yaml"
  // beside it) and writes it again from the version files of the folder that verify, ordered by
  // the history each holds, every entry protected; answers the new entries.
  Result<std::vector<domain::RevisionRef>> rebuild_manifest(std::string_view versions_dir,
                                                            const std::string& path) const;
  Result<void> write_manifest_text(std::string_view versions_dir, std::string text,
                                   std::vector<domain::RevisionRef> entries) const;
  // `error`, met reading the version `ref`; when it is damage, the version is set aside first and
  // the error names where it was kept. An error of setting aside is answered as such.
  Result<Error> set_aside_if_damaged(std::string_view versions_dir, const domain::RevisionRef& ref,
                                     Error error) const;
  // The newest version's document, to derive the next one from: the one kept from an unchanged
  // recording when it is still the newest, else imported from its file.
  Result<VersionDocument> load_newest_version(std::string_view versions_dir,
                                              const domain::RevisionRef& newest);
  void remember_imported(std::string_view revision);
  // Reads the version file and checks its digest; imports it only when this store has not yet
  // imported those bytes.
  Result<void> check_version_file(std::string_view versions_dir, const domain::RevisionRef& ref);

  const GardenRoot& root_;
  VersionClock clock_;
  bool repairs_ = true;
  std::vector<std::string> imported_;  // newest last
  struct KeptDocument {
    std::string revision;
    std::shared_ptr<VersionDocument> document;
  };
  KeptDocument kept_newest_;
};

}  // namespace tavlo::app
