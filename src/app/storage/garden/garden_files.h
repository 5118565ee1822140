#pragma once
// Every read and write of a file inside a Garden. Each dispatching operation first proves that
// the Garden is still the one that was opened (verify_garden_marker: a stat and a small read of
// ".tavlo/garden.yaml"), then runs the variant of the Garden's kind: the file system (the *_fs
// functions below, given the root directory) or the scoped-storage service. Paths are canonical
// Garden paths (garden_path.h). Operations keep no state and take no locks; callers serialise
// mutations with their own gates.
//
// File-system variants refuse any path that resolves through a symbolic link to a place outside
// the Garden with "Garden entries must not be symbolic links: {path}", so nothing is read,
// written or removed outside the Garden's folder. Reads also refuse a file that is itself a link,
// and read through base/file_read.h: a FIFO, device or oversized file is refused at once. The
// variants that change the Garden (write, make a folder, remove, move, rename, remove a tree) pass
// no link at all and work relative to folders opened beneath the root (garden_beneath.h), so a
// folder swapped for a link while they run cannot redirect them. System errors name the Garden
// path: "{io text}: {path}", for a move or rename "{io text}: {from} -> {to}".

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/storage/garden/garden_path.h"
#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "base/file_read.h"
#include "base/unique_fd.h"
#include "records/garden/garden_identity.h"

namespace tavlo::app {

// The marker holds a version and an identity; anything near this size is not a marker.
inline constexpr FileReadLimit kGardenMarkerLimit{64 * 1024, "the Garden marker"};

// An entry a listing could not take in: a name that is not UTF-8 or not a valid Garden path, or
// a symbolic link. Name and path are for the user: invalid UTF-8 is replaced (lossy_utf8).
struct RefusedGardenEntry {
  std::string name;  // the entry's file name
  std::string path;  // "{dir}/{name}"
  Error error;       // what list_garden_dir would have stopped with
};

struct GardenDirListing {
  std::vector<GardenEntry> entries;         // in the order the storage yields them
  std::vector<RefusedGardenEntry> refused;  // in the same order
};

// ---- dispatching operations (marker checked first; its error answered unchanged) ----

Result<void> remove_garden_file(const GardenRoot& root, std::string_view path);
// Creates the directory and its missing parents; an existing directory is success.
Result<void> ensure_garden_dir(const GardenRoot& root, std::string_view path);
// Never replaces an existing destination ("Garden destination already exists: {}").
Result<void> move_garden_file(const GardenRoot& root, std::string_view from, std::string_view to);
// The directory must be empty.
Result<void> remove_garden_dir(const GardenRoot& root, std::string_view path);
// Writes durably, reads back and compares ("Garden write verification failed for {}").
Result<void> write_garden_file(const GardenRoot& root, std::string_view path,
                               std::string_view bytes);

// Names a copy by the lower-case hex BLAKE3 of the bytes copied: answers the copy's Garden path,
// which must lie in the folder of the file copied.
using CopyNamer = std::function<Result<std::string>(std::string_view digest)>;
// Copies the file `from` byte for byte, a piece at a time (a file of any size, never held whole),
// to the path `name_copy` gives for its digest, durably; the copy is read back and its digest
// compared ("Garden write verification failed for {}"). Answers the copy's path. The file
// itself is not touched. On a scoped Garden the service makes the copy and it is digested a
// piece at a time.
Result<std::string> copy_garden_file_aside(const GardenRoot& root, std::string_view from,
                                           const CopyNamer& name_copy);

// write_garden_file in two halves, so that flushing the bytes, the slow part of a durable write,
// can run ahead of the moment the file may change (beside a write that must land first).
// stage_garden_file puts the bytes in a flushed temporary sibling of the file, which nothing
// reads; publish_garden_file renames it over the path, flushes the folder and reads the file
// back, as write_garden_file does after its own marker check. Staging is only a head start and
// never fails: without it (a scoped Garden, a folder that does not exist yet, any error on the
// way) or when the folder is no longer the one the bytes were staged in, publish_garden_file
// makes the whole write_garden_file, with its errors. A staged file that is never published is
// removed when its StagedGardenFile goes. The file a publish replaced stays open until then, so
// that freeing its blocks happens wherever the owner lets it go (a helper thread) instead of
// inside the rename.
class StagedGardenFile {
 public:
  StagedGardenFile() = default;
  StagedGardenFile(std::string path, std::string bytes)
      : path_(std::move(path)), bytes_(std::move(bytes)) {}
  StagedGardenFile(StagedGardenFile&& other) noexcept
      : path_(std::move(other.path_)),
        bytes_(std::move(other.bytes_)),
        borrowed_(std::exchange(other.borrowed_, std::nullopt)),
        pieces_(std::move(other.pieces_)),
        pieces_size_(other.pieces_size_),
        pieces_digest_(other.pieces_digest_),
        dir_(std::move(other.dir_)),
        temp_(std::exchange(other.temp_, {})),
        replaced_(std::move(other.replaced_)) {}
  StagedGardenFile& operator=(StagedGardenFile&& other) noexcept;
  StagedGardenFile(const StagedGardenFile&) = delete;
  StagedGardenFile& operator=(const StagedGardenFile&) = delete;
  ~StagedGardenFile() { discard(); }

  // The bytes staged from where their owner keeps them (a note's text is not copied to be
  // written): they must stay there, unchanged, until the file is published or dropped.
  static StagedGardenFile borrowing(std::string path, std::string_view bytes) {
    StagedGardenFile staged(std::move(path), std::string());
    staged.borrowed_ = bytes;
    return staged;
  }

  // The bytes made a piece at a time, in order, by `write` (it may be called more than once and
  // must make the same bytes each time), so that they are never held whole: staged, they go to
  // the temporary file as they are made, and the publish checks the file it put in place by its
  // length and digest against theirs. Only a write that has no staged file to publish (a scoped
  // Garden, a staging that failed) holds them whole, made again.
  using PieceSink = std::function<void(std::string_view piece)>;
  using PieceWriter = std::function<void(const PieceSink& sink)>;
  static StagedGardenFile in_pieces(std::string path, PieceWriter write) {
    StagedGardenFile staged(std::move(path), std::string());
    staged.pieces_ = std::move(write);
    return staged;
  }

  const std::string& path() const { return path_; }
  // The bytes' length (bytes made a piece at a time are counted as staged; held, if they were not).
  std::size_t size() {
    if (pieces_ && !staged()) hold_pieces();
    return pieces_ ? pieces_size_ : bytes().size();
  }
  bool made_in_pieces() const { return static_cast<bool>(pieces_); }
  // The bytes, when held (made a piece at a time and not held: empty).
  std::string_view bytes() const { return borrowed_ ? *borrowed_ : std::string_view(bytes_); }
  // The bytes, taken out: once the file is published nothing reads them again, and a note-sized
  // text need not wait for the save's end to be freed. Borrowed bytes are only let go.
  std::string take_bytes() {
    borrowed_.reset();
    return std::exchange(bytes_, {});
  }
  bool staged() const { return !temp_.empty(); }

 private:
  friend void stage_garden_file_fs(const std::filesystem::path& root, StagedGardenFile& staged);
  friend Result<void> publish_garden_file_fs(const std::filesystem::path& root,
                                             StagedGardenFile& staged);
  // Removes the temporary file, if any.
  void discard();
  // Makes the bytes of `pieces_` and holds them: the bytes are then what they are for any other.
  void hold_pieces();

  std::string path_;
  std::string bytes_;
  std::optional<std::string_view> borrowed_;      // instead of bytes_
  PieceWriter pieces_;                            // instead of bytes_, until held
  std::size_t pieces_size_ = 0;                   // of the bytes staged from `pieces_`
  std::array<std::uint8_t, 32> pieces_digest_{};  // their BLAKE3
  UniqueFd dir_;                                  // the folder the temporary file was made in
  std::string temp_;                              // its name there; empty: nothing staged
  UniqueFd replaced_;
};
StagedGardenFile stage_garden_file(const GardenRoot& root, std::string_view path,
                                   std::string bytes);
// The same with the bytes borrowed (StagedGardenFile::borrowing).
StagedGardenFile stage_borrowed_garden_file(const GardenRoot& root, std::string_view path,
                                            std::string_view bytes);
// The same with the bytes made a piece at a time (StagedGardenFile::in_pieces).
StagedGardenFile stage_garden_file_in_pieces(const GardenRoot& root, std::string_view path,
                                             StagedGardenFile::PieceWriter write);
Result<void> publish_garden_file(const GardenRoot& root, StagedGardenFile& staged);

// Entries in the order the storage yields them; the first bad entry fails the whole listing.
Result<std::vector<GardenEntry>> list_garden_dir(const GardenRoot& root, std::string_view dir);
// The same listing, going on past bad entries: each becomes a refused entry, so that one stray
// file does not hide the others. Only the listing of the directory itself can fail.
Result<GardenDirListing> list_garden_dir_tolerant(const GardenRoot& root, std::string_view dir);
// At most limit.max_bytes; a scoped file is refused after it was read when it holds more.
Result<std::string> read_garden_file(const GardenRoot& root, std::string_view path,
                                     const FileReadLimit& limit);
// The entry's own kind; a symbolic link is refused.
Result<GardenEntry> garden_entry_kind(const GardenRoot& root, std::string_view path);
// Follows symbolic links: a link to an existing file is true, a link to nothing false.
Result<bool> garden_path_exists(const GardenRoot& root, std::string_view path);
// Whether the file `path` is there and holds exactly `bytes`, after the marker check, read and
// compared a piece at a time: a note-sized text is checked against the file without a second
// copy of it. False whenever that cannot be told as well (no file, a failed check or read, a
// scoped Garden): a caller that needs the file's own answer then reads it whole, with its errors.
bool garden_file_holds(const GardenRoot& root, std::string_view path, std::string_view bytes);

// The root's entries (names as their paths); no marker check, since it serves the opening of
// folders that have no marker yet.
Result<std::vector<GardenEntry>> list_garden_root(const GardenLocation& location);

// Removes `path` and everything below it, in listing order, stopping at the first error. No
// marker check: the Garden move checks the marker itself.
Result<void> remove_garden_tree(const GardenLocation& location, std::string_view path);

// ---- marker ----

// `error` as a Garden out of reach: of kind unavailable, its message led by "Garden unavailable: "
// unless it was of that kind already.
std::unexpected<Error> garden_unavailable(Error error);

// Nothing, or "Garden unavailable: ..." (of kind unavailable) when the marker cannot be read, is
// invalid, is missing
// ("its identity marker cannot be reached") or names another identity ("its identity does not
// match the selected Garden").
Result<void> verify_garden_marker(const GardenRoot& root);
// The marker at `marker_path`, or nothing when there is none. Errors begin "Garden unavailable:"
// and are of kind unavailable.
Result<std::optional<records::GardenMarker>> read_garden_marker(const GardenLocation& location,
                                                                std::string_view marker_path);

// ---- file-system variants (root = the Garden's root directory) ----

// "Garden unavailable: its root folder cannot be reached" when the root's own metadata cannot be
// read; "Garden unavailable: its root is no longer the selected folder" when it is not a
// directory (a symbolic link included). Both are of kind unavailable. Guards the operations that
// would recreate a vanished Garden.
Result<void> check_filesystem_garden_root(const std::filesystem::path& root);

Result<void> remove_garden_file_fs(const std::filesystem::path& root, std::string_view path);
Result<void> remove_garden_dir_fs(const std::filesystem::path& root, std::string_view path);
Result<void> ensure_garden_dir_fs(const std::filesystem::path& root, std::string_view path);
Result<std::string> read_garden_file_fs(const std::filesystem::path& root, std::string_view path,
                                        const FileReadLimit& limit);
Result<void> write_garden_file_fs(const std::filesystem::path& root, std::string_view path,
                                  std::string_view bytes);
Result<std::string> copy_garden_file_aside_fs(const std::filesystem::path& root,
                                              std::string_view from, const CopyNamer& name_copy);
// The halves of StagedGardenFile on a file-system Garden (no marker check).
void stage_garden_file_fs(const std::filesystem::path& root, StagedGardenFile& staged);
Result<void> publish_garden_file_fs(const std::filesystem::path& root, StagedGardenFile& staged);
Result<bool> garden_path_exists_fs(const std::filesystem::path& root, std::string_view path);
bool garden_file_holds_fs(const std::filesystem::path& root, std::string_view path,
                          std::string_view bytes);
Result<GardenEntry> garden_entry_kind_fs(const std::filesystem::path& root, std::string_view path);
Result<std::vector<GardenEntry>> list_garden_dir_fs(const std::filesystem::path& root,
                                                    std::string_view dir);
Result<GardenDirListing> list_garden_dir_tolerant_fs(const std::filesystem::path& root,
                                                     std::string_view dir);
Result<std::vector<GardenEntry>> list_garden_root_fs(const std::filesystem::path& root);
// A run of a directory's entries as the storage yielded them: names and kinds copied out of the
// directory, not yet checked nor made into paths. build_garden_dir_piece turns it into its part of
// list_garden_dir_tolerant_fs on any thread, so that the thread reading the directory does no more
// than read it. A piece made from a listing (`built`) hands that listing on unchanged.
struct GardenDirPiece {
  std::string dir;  // the listed Garden path
  // Per entry: its kind (a d_type, links and the rest resolved where the directory did not
  // say), the name's length in one byte (names have at most 255), the name's bytes.
  std::string records;
  // The entries (by their place in `records`) whose kind could not be learnt, with errno.
  std::vector<std::pair<std::uint32_t, int>> kind_errors;
  std::optional<GardenDirListing> built;
};
GardenDirListing build_garden_dir_piece(GardenDirPiece&& piece);

// list_garden_dir_tolerant_fs handed on in pieces of `piece` entries (refused ones counted), each
// as soon as the directory has yielded it, so that a caller can work on the first pieces while
// the rest are listed. `take` runs on the calling thread, in the directory's order; a failure
// after some pieces is answered once they were taken.
using GardenDirPieceTaker = std::function<void(GardenDirPiece&&)>;
Result<void> list_garden_dir_in_pieces_fs(const std::filesystem::path& root, std::string_view dir,
                                          std::size_t piece, const GardenDirPieceTaker& take);
// Hard link, flush of the destination folder, unlink of the source, flush of the source folder:
// an existing destination is never replaced, and a failed unlink leaves the file under both
// names.
Result<void> move_garden_file_fs(const std::filesystem::path& root, std::string_view from,
                                 std::string_view to);
// Removes `path` and everything below it, in listing order, relative to descriptors opened beneath
// the root; the first error stops it and the rest stays.
Result<void> remove_garden_tree_fs(const std::filesystem::path& root, std::string_view path);
// rename(2) after the existence check, never over an entry that appeared since; parents are not
// created.
Result<void> rename_garden_entry_fs(const std::filesystem::path& root, std::string_view from,
                                    std::string_view to);

// Tests only: resolve paths with the canonical-path comparison used where openat2(2) is missing.
void use_portable_garden_path_checks_for_testing(bool on);

}  // namespace tavlo::app
