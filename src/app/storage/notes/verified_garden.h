#pragma once
// One note operation's view of a Garden whose marker it verified at its start. Listing 10,000
// notes must not pay the marker check (a stat and a small read) for every file, so the reads of
// one operation share one check. On a file-system Garden the operations go straight to the
// file-system variants (which still refuse symbolic links out of the Garden); on a scoped Garden
// they keep going through the dispatching operations.
//
// A VerifiedGarden is meant to live for one operation only: the marker may change afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "base/file_stamp.h"
#include "base/unique_fd.h"

namespace tavlo::app {

class VerifiedGarden {
 public:
  // Verifies the marker; its error is answered unchanged.
  static Result<VerifiedGarden> open(const GardenRoot& root);

  const GardenRoot& root() const { return *root_; }

  Result<bool> exists(std::string_view path) const;
  Result<std::string> read(std::string_view path, const FileReadLimit& limit) const;
  // Goes on past bad entries (list_garden_dir_tolerant), handing the listing on in pieces
  // (list_garden_dir_in_pieces_fs); a Garden not in a folder hands it on as one piece.
  Result<void> list_in_pieces(std::string_view dir, std::size_t piece,
                              const GardenDirPieceTaker& take) const;

 private:
  explicit VerifiedGarden(const GardenRoot& root) : root_(&root) {}
  const GardenRoot* root_;  // outlives this view
};

// Reads the files that a listing of one Garden directory named, through one handle of that
// directory: on a file-system Garden each file is opened relative to the directory (one path
// component, never following a symbolic link), which spares resolving the whole path from the
// root for every file. Where the directory cannot be held that way (a scoped Garden, or a
// directory reached through a link inside the Garden), reads go through VerifiedGarden::read.
// `read` may be called from several threads at once.
class GardenDirReader {
 public:
  GardenDirReader(const VerifiedGarden& garden, std::string_view dir);
  GardenDirReader(const GardenDirReader&) = delete;
  GardenDirReader& operator=(const GardenDirReader&) = delete;
  using FileStamp = ::tavlo::FileStamp;

  // The bytes of `entry`, an entry of the directory, read as read_garden_file_fs reads: a
  // symbolic link is refused with "Garden entries must not be symbolic links: {path}", anything
  // but a regular file of at most `limit` at once.
  // With `stamp_before`, it is given the stamp (see stamp()) the file had before its bytes were
  // read, from the descriptor read: no second look-up of the name. Left as it was when the
  // directory is not held.
  Result<std::string> read(const GardenEntry& entry, const FileReadLimit& limit,
                           FileStamp* stamp_before = nullptr) const;

  // The same without looking at the file's kind and size first (read_open_listed_file), for a
  // caller that stamps `entry` afterwards and reads it again by `read` unless it is unchanged.
  Result<std::string> read_listed(const GardenEntry& entry, const FileReadLimit& limit) const;

  // What identifies one state of a file's bytes without reading them: a file replaced (our
  // writes rename a new file over the old) gets another inode, one changed in place another
  // change time. Nothing when the directory is not held or the entry is no regular file.
  std::optional<FileStamp> stamp(const GardenEntry& entry) const;

 private:
  const VerifiedGarden& garden_;
  UniqueFd dir_;  // the directory; not valid: read through garden_
};

}  // namespace tavlo::app
