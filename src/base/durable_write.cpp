/*
 * Replaces whole files by writing a temporary sibling, flushing it, renaming it over the target
 * and flushing the directory, in that order. write_file_durably builds this from a staging half
 * and a publishing half that callers can also run apart, while replace_file_atomically does the
 * same steps with other names and permissions. The helpers work on open descriptors and report
 * errors without a path; the path-taking functions add it once at the end. System calls that
 * change the disk are preceded by a fault check that can make the step fail.
 */
#include "base/durable_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error_text.h"
#include "base/fs_fault_injection.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "base/uuid.h"

namespace tavlo {
namespace {

constexpr int kTempNameAttempts = 128;  // exclusive-create draws before giving up

using FileDescriptor = UniqueFd;

// One write may take only part of the bytes, so the loop continues from where it stopped. Empty
// input succeeds without a write.
Result<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (fs_fault_due(FsCall::write)) return fail_errno();
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// `call` only tells the fault check whether a file or a directory is being flushed.
Result<void> fsync_fd(int fd, FsCall call) {
  if (fs_fault_due(call)) return fail_errno();
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno();
  }
  return {};
}

// stat follows links, so a link to a directory counts as one.
bool is_existing_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory that holds `target`'s entry; "." for a bare relative file name.
std::filesystem::path directory_of(const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Result<FileDescriptor> open_directory(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail_errno();
  return fd;
}

// Puts the entry of a directory just made on the device: without it, a file written durably
// inside the new directory can vanish with it after a power loss.
Result<void> flush_parent_of(const std::filesystem::path& dir) {
  const FileDescriptor parent = TAVLO_TRY(open_directory(directory_of(dir)));
  return fsync_fd(parent.get(), FsCall::fsync_dir);
}

// make_directories without the directory's name in its errors.
Result<void> make_directories_unnamed(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  auto make = [&dir] { return !fs_fault_due(FsCall::mkdir) && ::mkdir(dir.c_str(), 0777) == 0; };
  if (make()) return flush_parent_of(dir);
  // Saved at once, because the stat in is_existing_directory can overwrite errno.
  int code = errno;
  if (code != ENOENT) {
    // An existing directory (also one made by a concurrent creator) is success.
    if (is_existing_directory(dir)) return {};
    return std::unexpected(io_error(code));
  }
  const std::filesystem::path parent = dir.parent_path();
  // Nothing is left to climb to: a bare name has an empty parent, and a root is its own parent.
  if (parent.empty() || parent == dir) return std::unexpected(io_error(code));
  TAVLO_TRY(make_directories_unnamed(parent));
  if (make()) return flush_parent_of(dir);
  code = errno;
  // Another creator may have made it between the two attempts.
  if (is_existing_directory(dir)) return {};
  return std::unexpected(io_error(code));
}

}  // namespace

std::string durable_temp_name() {
  return std::string(kDurableTempPrefix) + random_alphanumeric(kDurableTempRandomLength);
}

std::string atomic_temp_name(std::string_view target_name) {
  std::filesystem::path temp(target_name);
  // replace_extension adds the dot itself and drops only the last extension, so "a.tar.gz" becomes
  // "a.tar.tmp-" and the UUID.
  temp.replace_extension(std::string(kAtomicTempExtension) + new_time_uuid_text());
  return temp.string();
}

bool is_durable_temp_name(std::string_view name) {
  // The exact length, 4 + 6 = 10, is checked first, so a longer name that merely starts with the
  // prefix is not taken for a temporary file.
  if (name.size() != kDurableTempPrefix.size() + kDurableTempRandomLength ||
      !name.starts_with(kDurableTempPrefix)) {
    return false;
  }
  for (const char c : name.substr(kDurableTempPrefix.size())) {
    const bool alphanumeric =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric) return false;
  }
  return true;
}

bool is_atomic_temp_name(std::string_view name) {
  constexpr std::size_t kUuidLength = 36;
  // A stem of at least one byte, ".", the extension, the UUID.
  const std::size_t tail = 1 + kAtomicTempExtension.size() + kUuidLength;
  // The tail is 1 + 4 + 36 = 41 bytes, so the shortest match has 42. This test also keeps the
  // subtractions below from wrapping.
  if (name.size() <= tail) return false;
  const std::string_view suffix = name.substr(name.size() - tail);
  return suffix[0] == '.' && suffix.substr(1).starts_with(kAtomicTempExtension) &&
         is_lower_hyphenated_uuid_text(name.substr(name.size() - kUuidLength));
}

Result<void> make_directories(const std::filesystem::path& dir) {
  auto made = make_directories_unnamed(dir);
  // Names the directory asked for, even when making one of its ancestors failed.
  if (!made) return std::unexpected(with_path(std::move(made.error()), dir.string()));
  return {};
}

Result<void> write_all_to(int fd, std::string_view bytes) { return write_all(fd, bytes); }

Result<std::string> stage_file_durably_at(int dir_fd, std::string_view bytes) {
  return stage_filled_durably_at(dir_fd, [bytes](int fd) { return write_all(fd, bytes); });
}

Result<std::string> stage_copy_durably_at(int dir_fd, int from_fd,
                                          const std::function<void(std::string_view)>& seen) {
  return stage_filled_durably_at(dir_fd, [&](int fd) -> Result<void> {
    constexpr std::size_t kPiece = 1 << 20;
    std::string piece(kPiece, '\0');
    for (;;) {
      // Reading moves the offset of `from_fd`, which the caller shares. A return of 0 is the end
      // of the file, and an empty source gives an empty staged file.
      const ssize_t n = ::read(from_fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno();
      }
      if (n == 0) return {};
      const std::string_view got(piece.data(), static_cast<std::size_t>(n));
      // Called before the piece is written, so `seen` may have had bytes of a copy that then
      // fails. The view is good only during the call, as the next read reuses the buffer.
      seen(got);
      TAVLO_TRY(write_all(fd, got));
    }
  });
}

Result<std::string> stage_filled_durably_at(int dir_fd,
                                            const std::function<Result<void>(int fd)>& fill) {
  std::string temp;
  FileDescriptor file;
  // O_EXCL makes a taken name fail with EEXIST, which only leads to a new draw; any other error
  // ends the search at once.
  for (int attempt = 0; attempt < kTempNameAttempts && !file.valid(); ++attempt) {
    temp = durable_temp_name();
    if (fs_fault_due(FsCall::create)) return fail_errno();
    file = FileDescriptor(
        ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() && errno != EEXIST) return fail_errno();
  }
  if (!file.valid()) return fail("too many temporary files exist", EEXIST);

  // The flush happens only after a complete fill, and the name is answered only after the flush,
  // so a staged file has its full content on the device before anyone can publish it.
  auto written = fill(file.get());
  if (written) written = fsync_fd(file.get(), FsCall::fsync);
  if (!written) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(std::move(written.error()));
  }
  return temp;
}

Result<void> publish_staged_file_at(int dir_fd, const std::string& temp, std::string_view name) {
  const std::string target(name);
  if (fs_fault_due(FsCall::rename) ||
      ::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0) {
    // Kept before the unlink, which can change errno.
    const int code = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return fail("failed to persist temporary file: " + io_error_text(code), code);
  }
  // The rename has already taken effect, so a failure from here on does not bring the old content
  // back.
  return flush_directory(dir_fd);
}

Result<void> write_file_durably_at(int dir_fd, std::string_view name, std::string_view bytes) {
  const std::string temp = TAVLO_TRY(stage_file_durably_at(dir_fd, bytes));
  return publish_staged_file_at(dir_fd, temp, name);
}

Result<void> flush_directory(int dir_fd) { return fsync_fd(dir_fd, FsCall::fsync_dir); }

Result<void> write_file_durably(const std::filesystem::path& target, std::string_view bytes) {
  // A path without a relative part, such as "/", names no file to replace.
  if (target.empty() || !target.has_relative_path()) return fail("Missing history parent");
  // Run in a lambda so that every early return inside gets the target's name added in one place.
  auto written = [&]() -> Result<void> {
    TAVLO_TRY(make_directories_unnamed(target.parent_path()));
    // Opened once and used for the create, the rename and the flush, so all three act on the same
    // directory. A bare file name has an empty parent, which opens as ".".
    const FileDescriptor dir = TAVLO_TRY(open_directory(directory_of(target)));
    return write_file_durably_at(dir.get(), target.filename().string(), bytes);
  }();
  if (!written) return std::unexpected(with_path(std::move(written.error()), target.string()));
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto replaced = [&]() -> Result<void> {
    TAVLO_TRY(make_directories_unnamed(target.parent_path()));
    const FileDescriptor dir = TAVLO_TRY(open_directory(directory_of(target)));
    const std::string name = target.filename().string();
    const std::string temp = atomic_temp_name(name);
    if (fs_fault_due(FsCall::create)) return fail_errno();
    // The fresh UUID in the name keeps writers apart, where the durable form relies on O_EXCL and
    // new draws.
    FileDescriptor file(::openat(dir.get(), temp.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) return fail_errno();
    // The data reach the device before the rename publishes them, so a crash leaves either the
    // old content or the new, never an empty or truncated file.
    TAVLO_TRY(write_all(file.get(), bytes));
    TAVLO_TRY(fsync_fd(file.get(), FsCall::fsync));
    file.reset();
    if (fs_fault_due(FsCall::rename) ||
        ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
      return fail_errno();
    }
    return flush_directory(dir.get());
  }();
  if (!replaced) return std::unexpected(with_path(std::move(replaced.error()), target.string()));
  return {};
}

Result<std::filesystem::path> app_data_dir_from(std::optional<std::string_view> xdg_data_home,
                                                std::optional<std::string_view> home) {
  std::filesystem::path data_dir;
  // A relative XDG_DATA_HOME is ignored rather than resolved: "data" with HOME "/home/u" gives
  // "/home/u/.local/share/com.tavlo", while "/data" gives "/data/com.tavlo".
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
    data_dir = std::filesystem::path(*xdg_data_home);
  } else if (home && !home->empty()) {
    data_dir = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return fail("Could not find the user data directory: neither XDG_DATA_HOME nor HOME is set");
  }
  return data_dir / kApplicationIdentifier;
}

Result<std::filesystem::path> app_data_dir() {
  // The views point into the process environment and are copied only when the path is built, so
  // the environment must not change during the call.
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  return app_data_dir_from(env("XDG_DATA_HOME"), env("HOME"));
}

}  // namespace tavlo
