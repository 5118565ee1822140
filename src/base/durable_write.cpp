#include "base/durable_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error_text.h"
#include "base/random.h"
#include "base/uuid.h"

namespace tavlo {
namespace {

constexpr int kTempNameAttempts = 128;  // exclusive-create draws before giving up

// Closes on scope exit unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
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

Result<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno();
  }
  return {};
}

Result<void> fsync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  FileDescriptor guard(fd);
  return fsync_fd(fd);
}

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory that holds `target`'s entry; "." for a bare relative file name.
std::filesystem::path directory_of(const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Result<void> make_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int code = errno;
  if (code != ENOENT) {
    // An existing directory (also one made by a concurrent creator) is success.
    if (is_existing_directory(dir)) return {};
    return std::unexpected(io_error(code));
  }
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return std::unexpected(io_error(code));
  TAVLO_TRY(make_directories(parent));
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  code = errno;
  if (is_existing_directory(dir)) return {};
  return std::unexpected(io_error(code));
}

Result<void> write_file_durably(const std::filesystem::path& target, std::string_view bytes) {
  if (target.empty() || !target.has_relative_path()) return fail("Missing history parent");
  const std::filesystem::path dir = directory_of(target);
  TAVLO_TRY(make_directories(target.parent_path()));

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    temp = dir / (".tmp" + random_alphanumeric(6));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail_errno();
  }
  if (fd < 0) return fail("too many temporary files exist", EEXIST);
  FileDescriptor file(fd);

  auto written = write_all(fd, bytes);
  if (written) written = fsync_fd(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail("failed to persist temporary file: " + io_error_text(code), code);
  }
  return fsync_directory(dir);
}

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  TAVLO_TRY(make_directories(target.parent_path()));

  std::filesystem::path temp = target;
  temp.replace_extension("tmp-" + new_time_uuid_text());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno();
  {
    FileDescriptor file(fd);
    // The data reach the device before the rename publishes them, so a crash leaves either the
    // old content or the new, never an empty or truncated file.
    TAVLO_TRY(write_all(fd, bytes));
    TAVLO_TRY(fsync_fd(fd));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail_errno();
  return fsync_directory(directory_of(target));
}

Result<std::filesystem::path> app_data_dir_from(std::optional<std::string_view> xdg_data_home,
                                                std::optional<std::string_view> home) {
  std::filesystem::path data_dir;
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
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  return app_data_dir_from(env("XDG_DATA_HOME"), env("HOME"));
}

}  // namespace tavlo
