// The file-system variants of the Garden file operations.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "app/storage/garden/garden_files.h"
#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/file_read.h"
#include "base/utf8.h"

namespace tavlo::app {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::unexpected<Error> symlink_refusal(std::string_view path) {
  return fail(ErrorKind::invalid_input,
              "Garden entries must not be symbolic links: " + std::string(path));
}

// openat2(2) with RESOLVE_BENEATH lets the kernel refuse (EXDEV) any resolution that leaves the
// root; where the call is missing or filtered, a canonical-path comparison stands in.
std::atomic<bool> g_openat2_unavailable{false};

// The path lexically resolved through every existing symbolic link stays below the root.
bool resolves_inside(const fs::path& root, std::string_view path) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return true;  // the operation itself reports an unreachable root
  const fs::path full = fs::weakly_canonical(root / fs::path(path), ec);
  if (ec) return true;
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (f == full.end() || *b != *f) return false;
  }
  return true;
}

// Opens `path` below `root` with `flags`, following links only while they stay inside. Answers
// the descriptor, or -1 with errno set; errno EXDEV means the path leaves the Garden.
int open_beneath(const fs::path& root, std::string_view path, int flags) {
  if (!g_openat2_unavailable.load(std::memory_order_relaxed)) {
    Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return -1;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string rel(path);
    const long fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
    g_openat2_unavailable.store(true, std::memory_order_relaxed);
  }
  if (!resolves_inside(root, path)) {
    errno = EXDEV;
    return -1;
  }
  return ::open((root / fs::path(path)).c_str(), flags | O_CLOEXEC);
}

// Refuses a path that leads out of the Garden through a symbolic link. Missing parts are fine:
// whatever exists before them was resolved inside. Other failures are left to the operation.
Result<void> check_stays_inside(const fs::path& root, std::string_view path) {
  const int fd = open_beneath(root, path, O_PATH);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EXDEV) return symlink_refusal(path);
  return {};
}

std::string_view last_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

fs::path full_path(const fs::path& root, std::string_view path) { return root / fs::path(path); }

std::unexpected<Error> path_error(int os_code, std::string_view path) {
  return std::unexpected(file_io_error(os_code, path));
}

// "{dir}/{name}" (the name alone for the root) as the user reads it, whatever the name's bytes.
std::string shown_path(std::string_view dir, std::string_view name) {
  std::string shown(dir);
  if (!shown.empty()) shown += '/';
  shown += lossy_utf8(name);
  return shown;
}

// Lists the open directory `dir_fd` (taken over). `dir` is the listed Garden path; empty for the
// root, whose entries are named by their normalised names alone. A bad entry is refused and the
// listing goes on; a failure to read the directory itself fails it, naming `shown_dir`.
Result<GardenDirListing> list_open_dir(int dir_fd, std::string_view dir,
                                       std::string_view shown_dir) {
  DIR* stream = ::fdopendir(dir_fd);
  if (stream == nullptr) {
    const int code = errno;
    ::close(dir_fd);
    return path_error(code, shown_dir);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};

  GardenDirListing listing;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(stream);
    if (item == nullptr) {
      if (errno != 0) return path_error(errno, shown_dir);
      break;
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    auto refuse = [&](Error error) {
      listing.refused.push_back(
          RefusedGardenEntry{lossy_utf8(name), shown_path(dir, name), std::move(error)});
    };
    if (!is_valid_utf8(name)) {
      refuse(Error{"Garden filename must be UTF-8", 0, ErrorKind::invalid_input});
      continue;
    }
    auto path =
        dir.empty() ? normalize_garden_path(name) : join_garden_path_owned(dir, std::string(name));
    if (!path) {
      refuse(std::move(path.error()));
      continue;
    }

    unsigned char type = item->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(stream), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        refuse(file_io_error(errno, *path));
        continue;
      }
      type = S_ISLNK(st.st_mode)   ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
                                   : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      refuse(symlink_refusal(*path).error());
      continue;
    }
    listing.entries.push_back(
        GardenEntry{std::string(name), std::move(*path), type == DT_REG, type == DT_DIR});
  }
  return listing;
}

// The listing, or the error of its first refused entry.
Result<std::vector<GardenEntry>> strict(Result<GardenDirListing> listing) {
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (!listing->refused.empty()) return std::unexpected(std::move(listing->refused.front().error));
  return std::move(listing->entries);
}

}  // namespace

void use_portable_garden_path_checks_for_testing(bool on) { g_openat2_unavailable.store(on); }

Result<void> check_filesystem_garden_root(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return fail(ErrorKind::unavailable, "Garden unavailable: its root folder cannot be reached");
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(ErrorKind::unavailable,
                "Garden unavailable: its root is no longer the selected folder");
  }
  return {};
}

Result<void> remove_garden_file_fs(const fs::path& root, std::string_view path) {
  TAVLO_TRY(check_stays_inside(root, path));
  if (::unlink(full_path(root, path).c_str()) != 0) return fail_errno();
  return {};
}

Result<void> remove_garden_dir_fs(const fs::path& root, std::string_view path) {
  TAVLO_TRY(check_stays_inside(root, path));
  if (::rmdir(full_path(root, path).c_str()) != 0) return fail_errno();
  return {};
}

Result<void> ensure_garden_dir_fs(const fs::path& root, std::string_view path) {
  TAVLO_TRY(check_filesystem_garden_root(root));
  TAVLO_TRY(check_stays_inside(root, path));
  return make_directories(full_path(root, path));
}

Result<std::string> read_garden_file_fs(const fs::path& root, std::string_view path,
                                        const FileReadLimit& limit) {
  Fd fd(open_beneath(root, path, kFileReadOpenFlags));
  if (fd.get() < 0) {
    // EXDEV: a link leads out of the Garden; ELOOP: the file itself is a link.
    if (errno == EXDEV || errno == ELOOP) return symlink_refusal(path);
    return path_error(errno, path);
  }
  return read_open_file(fd.get(), path, limit);
}

Result<void> write_garden_file_fs(const fs::path& root, std::string_view path,
                                  std::string_view bytes) {
  TAVLO_TRY(check_filesystem_garden_root(root));
  TAVLO_TRY(check_stays_inside(root, path));
  TAVLO_TRY(write_file_durably(full_path(root, path), bytes));
  // Read back no more than was written: a longer file fails the comparison all the same.
  auto back = read_garden_file_fs(root, path, FileReadLimit{bytes.size(), "the file written"});
  if (!back && back.error().kind != ErrorKind::limit_exceeded) {
    return std::unexpected(std::move(back.error()));
  }
  if (!back || *back != bytes) {
    return fail("Garden write verification failed for " + std::string(path));
  }
  return {};
}

Result<bool> garden_path_exists_fs(const fs::path& root, std::string_view path) {
  struct stat st {};
  if (::stat(full_path(root, path).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return path_error(errno, path);
}

Result<GardenEntry> garden_entry_kind_fs(const fs::path& root, std::string_view path) {
  TAVLO_TRY(check_stays_inside(root, path));
  struct stat st {};
  if (::lstat(full_path(root, path).c_str(), &st) != 0) return path_error(errno, path);
  if (S_ISLNK(st.st_mode)) return symlink_refusal(path);
  return GardenEntry{std::string(last_part(path)), std::string(path), S_ISREG(st.st_mode),
                     S_ISDIR(st.st_mode)};
}

Result<GardenDirListing> list_garden_dir_tolerant_fs(const fs::path& root, std::string_view dir) {
  const int fd = open_beneath(root, dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    if (errno == EXDEV) return symlink_refusal(dir);
    return path_error(errno, dir);
  }
  return list_open_dir(fd, dir, dir);
}

Result<std::vector<GardenEntry>> list_garden_dir_fs(const fs::path& root, std::string_view dir) {
  return strict(list_garden_dir_tolerant_fs(root, dir));
}

Result<std::vector<GardenEntry>> list_garden_root_fs(const fs::path& root) {
  const std::string shown = lossy_utf8(root.native());
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return path_error(errno, shown);
  return strict(list_open_dir(fd, {}, shown));
}

namespace {

Result<void> refuse_existing_destination(const fs::path& root, std::string_view to) {
  auto exists = TAVLO_TRY(garden_path_exists_fs(root, to));
  if (exists) return fail("Garden destination already exists: " + std::string(to));
  return {};
}

}  // namespace

Result<void> move_garden_file_fs(const fs::path& root, std::string_view from, std::string_view to) {
  TAVLO_TRY(refuse_existing_destination(root, to));
  if (const std::size_t slash = to.rfind('/'); slash != std::string_view::npos) {
    TAVLO_TRY(ensure_garden_dir_fs(root, to.substr(0, slash)));
  }
  TAVLO_TRY(check_stays_inside(root, from));
  TAVLO_TRY(check_stays_inside(root, to));
  // link(2) fails with EEXIST when the destination appeared meanwhile: nothing is replaced.
  if (::link(full_path(root, from).c_str(), full_path(root, to).c_str()) != 0) return fail_errno();
  return remove_garden_file_fs(root, from);
}

Result<void> rename_garden_entry_fs(const fs::path& root, std::string_view from,
                                    std::string_view to) {
  TAVLO_TRY(refuse_existing_destination(root, to));
  TAVLO_TRY(check_stays_inside(root, from));
  TAVLO_TRY(check_stays_inside(root, to));
  if (::rename(full_path(root, from).c_str(), full_path(root, to).c_str()) != 0) {
    return fail_errno();
  }
  return {};
}

}  // namespace tavlo::app
