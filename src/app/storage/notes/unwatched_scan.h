#pragma once
// A listing that reads every note file before the note folders' watch (NoteDirWatch) starts,
// and the look after the watch started that tells which of the files it read may have changed
// since their read. A Garden's first listing of all (no saved index to take parses from) reads
// every file anyway; with the watch in place first, every open, read and close of its files
// would pay the kernel's look at the watched folder, and a stamp per file taken before its read
// (for the saved index) would cost a call per file more. Both move after the answer.
//
// Why the look never keeps a stale note. The scan takes its start S from the clock the kernel
// stamps inode change times (ctime) with, before anything is listed or read; every read comes
// after S. The look starts the watch first, then stamps each file read: a change after the watch
// started is an event of the watch, as for any listing. A change between a file's read and the
// watch's start sets the file's ctime to the time of that change, which is after S: writing,
// truncating, renaming the file or another over its name, linking it in, changing its rights or
// times all set ctime, and nobody can set ctime back (utimensat sets only the access and
// modification times). So a file whose ctime is before S - kScanMargin was not changed after its
// read, and its stamp describes the bytes read; any other file is taken as changed. The margin
// covers file systems that keep coarse times (ctime truncated to a tick). What the argument
// needs of the clock is checked too: the note folders must lie on a local file system whose
// times come from this machine's clock (not a network or user-space file system, whose times
// come from elsewhere), and the clock must not have been set back between the start and the
// look (the distance between the real-time and the monotonic clock shrank): then nothing the
// scan read is kept. A folder made, removed or replaced since the start (another inode in its
// place) also keeps nothing; entries made or removed in a note folder since the start (its
// ctime moved) leave the parses of the files that are still unchanged, but the folder must be
// listed again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_stamp.h"
#include "base/unique_fd.h"

namespace tavlo::app {

class UnwatchedScan {
 public:
  // How much earlier than the start a file's ctime must lie for its read to be trusted.
  static constexpr std::int64_t kScanMarginNs = 2'000'000'000;

  // Taken just before the listing of the folders `dirs` of `root`. Nothing where the argument
  // above does not hold: a note folder that is no plain folder (a link) or lies on a file system
  // that is not known to stamp times with this machine's clock. A missing folder is fine.
  static std::optional<UnwatchedScan> begin(const std::filesystem::path& root,
                                            const std::vector<std::string>& dirs);

  // The note folders as they are now, opened, once the watch started: each folder's descriptor
  // (invalid when it is missing, as it was at the start), in the order of `dirs`.
  struct Folders {
    bool keep_nothing = false;     // a folder made, removed or replaced, or the clock set back
    bool entries_changed = false;  // entries made or removed in a note folder since the start
    std::vector<UniqueFd> dirs;
  };
  Folders reopen() const;

  // The stamp of the entry `name` of the folder `dir_fd` (from reopen) when its read can be
  // trusted: it is a regular file whose ctime lies before the start, less the margin. Nothing
  // when it may have changed since the read (or went, or is no regular file).
  std::optional<FileStamp> stamp_if_unchanged(int dir_fd, const std::string& name) const;

  std::int64_t started_ns() const { return started_ns_; }

 private:
  struct Folder {
    bool present = false;
    std::uint64_t device = 0, inode = 0;
  };
  UnwatchedScan() = default;

  std::filesystem::path root_;
  std::vector<std::string> dir_names_;
  std::vector<Folder> folders_;
  std::int64_t started_ns_ = 0;
  std::int64_t clock_distance_ns_ = 0;  // the real-time clock less the monotonic one, at start
};

}  // namespace tavlo::app
