// Garden directories opened beneath the root by descriptor.

#include "app/storage/garden/garden_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/fs_fault_injection.h"

namespace tavlo::app {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kOpenat2Retries = 8;  // EAGAIN: a rename raced the kernel's beneath check

// Set once openat2(2) was found missing or filtered (or by tests); part-by-part from then on.
std::atomic<bool> g_portable{false};

// One part below `dir_fd`, never through a link. ELOOP for a link: openat answers ENOTDIR for a
// link opened with O_DIRECTORY | O_NOFOLLOW, so the entry is looked at to tell the two apart; one
// that is a directory by then was swapped meanwhile, and counts as the link it just was.
std::expected<UniqueFd, int> open_part(int dir_fd, const std::string& part) {
  UniqueFd fd(::openat(dir_fd, part.c_str(), kDirFlags | O_NOFOLLOW));
  if (fd.valid()) return fd;
  const int code = errno;
  struct stat st {};
  if (code == ENOTDIR && ::fstatat(dir_fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
    return std::unexpected(ELOOP);
  }
  return std::unexpected(code);
}

// Makes the directory `part` in `dir_fd` and flushes `dir_fd`. Answers 0, or the errno; an
// existing entry of any kind is left to the open that follows. The caller only gets here when
// the part was missing a moment ago, so an existing entry was made meanwhile by another writer,
// which may still be flushing it: `dir_fd` is flushed here too, so that what this writer puts
// inside never reaches the device before the directory's own entry.
int make_part(int dir_fd, const std::string& part) {
  if (fs_fault_due(FsCall::mkdir)) return errno;
  if (::mkdirat(dir_fd, part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  auto flushed = flush_directory(dir_fd);
  return flushed ? 0 : flushed.error().os_code;
}

std::expected<UniqueFd, int> walk_parts(int root_fd, std::string_view dir, bool create) {
  UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return std::unexpected(errno);
  while (!dir.empty()) {
    const std::size_t slash = dir.find('/');
    const std::string part(dir.substr(0, slash));
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(slash + 1);
    auto next = open_part(current.get(), part);
    if (!next && next.error() == ENOENT && create) {
      if (const int made = make_part(current.get(), part); made != 0) {
        return std::unexpected(made);
      }
      next = open_part(current.get(), part);
    }
    if (!next) {
      // The last part in the way as a file: the directory "exists" as something else.
      if (next.error() == ENOTDIR && create && dir.empty()) return std::unexpected(EEXIST);
      return std::unexpected(next.error());
    }
    current = std::move(*next);
  }
  return current;
}

// openat2(2) of `dir`; nothing when the call is unavailable (the caller walks part by part).
std::optional<std::expected<UniqueFd, int>> open_with_openat2(int root_fd, std::string_view dir) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kDirFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const std::string path(dir);
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    const int code = errno;
    if (code == ENOSYS || code == EPERM || code == E2BIG) {
      g_portable.store(true, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (code == EAGAIN && attempt < kOpenat2Retries) continue;
    return std::unexpected(code == EXDEV ? ELOOP : code);
  }
}

}  // namespace

void use_portable_beneath_resolution(bool on) { g_portable.store(on); }

std::expected<UniqueFd, int> open_garden_root_fd(const std::filesystem::path& root) {
  UniqueFd fd(::open(root.c_str(), kDirFlags | O_NOFOLLOW));
  if (fd.valid()) return fd;
  const int code = errno;
  struct stat st {};
  if (code == ENOTDIR && ::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(ELOOP);
  }
  return std::unexpected(code);
}

std::expected<UniqueFd, int> open_garden_dir_fd(int root_fd, std::string_view dir, bool create) {
  if (!dir.empty() && !g_portable.load(std::memory_order_relaxed)) {
    auto opened = open_with_openat2(root_fd, dir);
    // A missing or blocked part is made, or reported precisely, by the walk.
    if (opened && (*opened || !create || (opened->error() != ENOENT && opened->error() != ENOTDIR)))
      return std::move(*opened);
  }
  return walk_parts(root_fd, dir, create);
}

std::unexpected<Error> garden_resolution_error(int code, std::string_view path) {
  if (code == ELOOP) {
    return fail(ErrorKind::invalid_input,
                "Garden entries must not be symbolic links: " + std::string(path));
  }
  return std::unexpected(io_error_at(code, path));
}

std::unexpected<Error> garden_root_error(int code, std::string_view path) {
  if (code == ELOOP || code == ENOTDIR) {
    return fail(ErrorKind::unavailable,
                "Garden unavailable: its root is no longer the selected folder");
  }
  if (code == ENOENT) {
    return fail(ErrorKind::unavailable, "Garden unavailable: its root folder cannot be reached");
  }
  return std::unexpected(io_error_at(code, path));
}

Result<GardenParentDir> open_garden_parent(const std::filesystem::path& root, std::string_view path,
                                           bool create) {
  auto root_fd = open_garden_root_fd(root);
  if (!root_fd) return garden_root_error(root_fd.error(), path);
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
  auto dir_fd = open_garden_dir_fd(root_fd->get(), dir, create);
  if (!dir_fd) return garden_resolution_error(dir_fd.error(), path);
  return GardenParentDir{std::move(*dir_fd), std::string(path.substr(slash + 1))};
}

Result<void> refuse_link_entry(int dir_fd, const std::string& name, std::string_view path) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return garden_resolution_error(ELOOP, path);
  }
  return {};
}

}  // namespace tavlo::app
