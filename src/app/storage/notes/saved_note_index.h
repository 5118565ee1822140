#pragma once
// The notes a Garden's listing parsed, saved between runs in the application's data folder, so
// that the first listing of a run stats each note file and reads only those whose stamp (size,
// modification and change times, inode, device) differs from the saved one. A file is saved only
// with a stamp taken before its bytes were read and at least two seconds after its last change
// (ParsedNoteCache::settled's rule): a file written again within the clock tick of the stamp
// ("racily clean") is never saved, so an unchanged stamp means unchanged bytes.
//
// The index is kSavedNoteShards files, a note's parse in the one its path hashes to, so that they
// are read and checked in parallel. Each file: "TVNOTEIX", a version, the Garden's folder, then
// blocks of entries sorted by path, each block with its checksum (version 2: CRC-32; version 1,
// still read: xxHash32). A file that is missing, damaged, truncated, of another version or of
// another folder loads as empty: the listing then reads its notes from their files, as without
// it. Files of different saves may meet (a save cut short): each entry holds for its own stamp,
// so they still answer right.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_read.h"
#include "base/file_stamp.h"
#include "domain/note_document.h"

namespace tavlo::app {

// The largest file of a saved index read: past it the listing reads the notes themselves.
inline constexpr FileReadLimit kSavedNoteIndexLimit{std::uint64_t{1} << 30, "saved note index"};
inline constexpr std::size_t kSavedNoteShards = 16;

// "{app data}/index/notes/{BLAKE3 hex of the Garden identity}/": named by the identity, so a
// moved Garden keeps it (the stamps of the files decide what is still valid). Holds "0.index"
// to "15.index".
std::filesystem::path saved_note_index_path(const std::filesystem::path& app_data_dir,
                                            std::string_view garden_identity);

struct SavedNote {
  std::string path;  // Garden path: "notes/a.md"
  FileStamp stamp;   // taken before the bytes were read; settled
  std::shared_ptr<const domain::NoteDocument> note;
};

// Whether a parse can be saved: notes with Tavlo's own metadata (a pending decision) are read
// from their files every time.
bool can_save_note(const domain::NoteDocument& note);

// The bytes of each file of the saved index of `notes` (in any order; unsavable notes are left
// out) for the Garden in `root_dir`, in shard order.
std::vector<std::string> encode_saved_notes(const std::string& root_dir,
                                            std::vector<SavedNote> notes);
// Writes them into `dir` (write_file_durably, each on its own); a file that fails to be written
// keeps what it held.
void save_note_index(const std::filesystem::path& dir, const std::string& root_dir,
                     std::vector<SavedNote> notes);

// A loaded index: its files, mapped, and, by path, where each note lies in them.
class SavedNoteIndex {
 public:
  // The shard of the file `file` (empty when it is not a whole, intact index file of
  // `root_dir`).
  void decode_shard(std::size_t shard, MappedFile file, const std::string& root_dir);
  // The saved note of `path` if its saved stamp is `stamp`; the note is decoded anew each call.
  // Its body is not copied: it views the mapped file, which it keeps mapped (NoteBody::shared)
  // after the index itself is gone. That is sound because the files are only ever replaced
  // (write_file_durably renames a new file over the old one), never written in place: a
  // mapping of a replaced file keeps the bytes it had.
  std::optional<domain::NoteDocument> find(std::string_view path, const FileStamp& stamp) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string_view path;
    FileStamp stamp;
    std::size_t note_at;   // offset of the note's fields in its shard's bytes
    std::size_t note_end;  // end of its entry
  };
  // A place of the table that finds an entry by its path: open addressing, probed forward.
  struct Slot {
    std::uint32_t hash = 0;   // the path's hash, its high half: most probes read no path
    std::uint32_t entry = 0;  // 1 + the entry's index; 0: empty
  };
  struct Shard {
    std::shared_ptr<const MappedFile> file;  // shared with the bodies of the notes found
    std::string_view bytes;                  // the file's
    std::vector<Entry> entries;              // by path ascending
    // A power of two, at least twice the entries: a listing looks up every note in a first
    // listing, in the folder's order, and a search of the sorted entries would miss the cache
    // at each step.
    std::vector<Slot> slots;
  };
  static bool decode_into(Shard& into, const std::string& root_dir);
  std::array<Shard, kSavedNoteShards> shards_;
};

// Reads the index in `dir` (nothing when none of its files is an intact index of `root_dir`).
std::shared_ptr<const SavedNoteIndex> load_saved_note_index(const std::filesystem::path& dir,
                                                            const std::string& root_dir);

}  // namespace tavlo::app
