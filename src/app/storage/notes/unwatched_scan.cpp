#include "app/storage/notes/unwatched_scan.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>

#include <cerrno>

#include "app/storage/garden/garden_beneath.h"

namespace tavlo::app {

namespace {

std::int64_t clock_ns(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return timespec_ns(t);
}

// Whether files on the file system of `fd` get their times from this machine's clock, as the
// kernel's own local file systems stamp them. Network and user-space file systems take the
// times their server gives, which may run behind.
bool stamps_with_this_clock(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<std::uint64_t>(info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The folder `dir` beneath `root`, opened without following links: its descriptor, an invalid
// one when it is missing, or nothing when it cannot be held (a link, no folder, another error).
std::optional<UniqueFd> open_note_folder(const std::filesystem::path& root,
                                         const std::string& dir) {
  auto root_fd = open_garden_root_fd(root);
  if (!root_fd) return std::nullopt;
  auto opened = open_garden_dir_fd(root_fd->get(), dir, false);
  if (!opened) return opened.error() == ENOENT ? std::optional<UniqueFd>(UniqueFd()) : std::nullopt;
  return std::move(*opened);
}

}  // namespace

std::optional<UnwatchedScan> UnwatchedScan::begin(const std::filesystem::path& root,
                                                  const std::vector<std::string>& dirs) {
  UnwatchedScan scan;
  // Coarse: the clock the kernel stamps inode times with, which never runs ahead of them.
  scan.started_ns_ = clock_ns(CLOCK_REALTIME_COARSE);
  scan.clock_distance_ns_ = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);
  scan.root_ = root;
  scan.dir_names_ = dirs;
  for (const std::string& dir : dirs) {
    std::optional<UniqueFd> fd = open_note_folder(root, dir);
    if (!fd) return std::nullopt;
    Folder folder;
    if (fd->valid()) {
      struct stat st {};
      if (::fstat(fd->get(), &st) != 0 || !stamps_with_this_clock(fd->get())) return std::nullopt;
      folder = Folder{true, static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino)};
    }
    scan.folders_.push_back(folder);
  }
  return scan;
}

UnwatchedScan::Folders UnwatchedScan::reopen() const {
  Folders now;
  // The clock set back since the start (by more than its own adjustments could move it): a
  // change after a read may carry a time before the start.
  constexpr std::int64_t kClockSetBackNs = 100'000'000;
  if (clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC) < clock_distance_ns_ - kClockSetBackNs)
    now.keep_nothing = true;
  for (std::size_t d = 0; d < dir_names_.size(); ++d) {
    std::optional<UniqueFd> fd = open_note_folder(root_, dir_names_[d]);
    if (!fd) {
      now.keep_nothing = true;
      now.dirs.emplace_back();
      continue;
    }
    struct stat st {};
    const bool present = fd->valid() && ::fstat(fd->get(), &st) == 0;
    if (present != folders_[d].present ||
        (present && (static_cast<std::uint64_t>(st.st_dev) != folders_[d].device ||
                     static_cast<std::uint64_t>(st.st_ino) != folders_[d].inode)))
      now.keep_nothing = true;
    if (present && timespec_ns(st.st_ctim) >= started_ns_ - kScanMarginNs)
      now.entries_changed = true;
    now.dirs.push_back(std::move(*fd));
  }
  return now;
}

std::optional<FileStamp> UnwatchedScan::stamp_if_unchanged(int dir_fd,
                                                           const std::string& name) const {
  struct stat st {};
  if (dir_fd < 0 || ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || timespec_ns(st.st_ctim) >= started_ns_ - kScanMarginNs)
    return std::nullopt;
  return file_stamp_of(st);
}

}  // namespace tavlo::app
