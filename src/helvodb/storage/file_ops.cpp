/*
 * Wraps the Linux file calls a store needs, turning errno into IoError values and finishing
 * interrupted or partial transfers. Calls such as write, rename and mmap first ask due whether a
 * test wants them to fail, and then report errno without touching the file. Making a new file
 * durable takes two steps: its contents through fsync_file, then its name through fsync_directory
 * on the folder. Mapping owns one memory mapping and unmaps it when destroyed or overwritten by a
 * move.
 */
#include "helvodb/storage/file_ops.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/file_read.h"
#include "base/fs_fault_injection.h"
#include "helvodb/core/log.h"

namespace helvodb::file_ops {
namespace {

using tavlo::FsCall;
using tavlo::FsCallSite;

// A true answer makes the caller fail with whatever errno holds, so nothing that could alter errno
// may come between this call and the error being built.
bool due(FsCall call, int fd, const char* path = nullptr, const char* target = nullptr) {
  return tavlo::fs_fault_due(FsCallSite{call, fd, path, target});
}

}  // namespace

namespace {

// Only the message changes. The os_code stays as it was, and read_whole_file relies on that to
// recognise ENOENT.
IoError named(IoError error, const fs::path& path) {
  error.message += ": " + path.string();
  return error;
}

IoError not_regular(const fs::path& path) {
  return IoError::invalid_input("Not a regular file: " + path.string());
}

}  // namespace

// Opens regular files only. The mode matters when O_CREAT makes the file, and the process umask
// still applies to it.
IoResult<UniqueFd> open_file(const fs::path& path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0 && due(FsCall::create, -1, path.c_str())) {
    return io_fail(named(IoError::last(), path));
  }
  // Whatever stands in a store file's place must not block the open (a FIFO without a writer
  // or reader, a device) nor lead out of the folder (a final symbolic link): O_NONBLOCK has no
  // effect on a regular file, and anything else is refused below.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // The lstat calls below may overwrite errno, so the code is saved first.
    const int code = errno;
    struct stat st {};
    // ELOOP can also come from too many links among the parent folders, so lstat confirms that the
    // last component itself is a link.
    if (code == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return io_fail(IoError::invalid_input("Symbolic links are not followed: " + path.string()));
    }
    // A FIFO opened for writing without a reader answers ENXIO.
    if (code == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return io_fail(not_regular(path));
    }
    return io_fail(named(IoError::from_errno(code), path));
  }
  // Ownership is taken before the type checks so that each refusal below closes the descriptor.
  UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_fail(named(IoError::last(), path));
  // A directory can be opened for reading without error; it is refused here with EISDIR, the code
  // that opening it for writing gives.
  if (S_ISDIR(st.st_mode)) return io_fail(named(IoError::from_errno(EISDIR), path));
  if (!S_ISREG(st.st_mode)) return io_fail(not_regular(path));
  return owner;
}

// Writes at the descriptor's position until nothing is left: if write takes 6 of 10 bytes, the
// next turn offers the remaining 4. On failure, part of the bytes may already be in the file.
IoResult<void> append_all(int fd, std::string_view bytes) {
  if (due(FsCall::append, fd)) return io_fail_errno();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno();
    }
    // Without this, a write that accepts nothing would repeat forever.
    if (n == 0) return io_fail(IoError::from_errno(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Like append_all, but at an explicit offset that advances with each partial write; the
// descriptor's own position does not move.
IoResult<void> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  if (due(FsCall::pwrite, fd)) return io_fail_errno();
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno();
    }
    if (n == 0) return io_fail(IoError::from_errno(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

IoResult<void> pread_exact(int fd, char* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno();
    }
    // Zero means the file ended before size bytes were read. That is reported as invalid data, not
    // as a system error, and out may be partly filled.
    if (n == 0) return io_fail(IoError::invalid_data("failed to fill whole buffer"));
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

IoResult<void> fsync_file(int fd) {
  if (due(FsCall::fsync, fd)) return io_fail_errno();
  // fdatasync flushes the contents and the metadata needed to read them back, such as a changed
  // length, but need not flush timestamps.
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return io_fail_errno();
  }
  return {};
}

// Truncates an existing file in place and syncs its contents, not its folder. The name of a newly
// created file needs fsync_directory as well.
IoResult<void> write_synced_file(const fs::path& path, std::string_view bytes) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return io_fail(fd.error());
  if (auto r = append_all(fd->get(), bytes); !r) return r;
  return fsync_file(fd->get());
}

// Returns how many leading parts were written whole; a result below count means the write stopped
// early. The offset moves past all bytes written, including those of a part left incomplete, and
// the iovec entries are altered along the way.
std::size_t write_parts_at(int fd, iovec* parts, std::size_t count, std::uint64_t& offset) {
  if (due(FsCall::pwrite, fd)) return 0;
  std::size_t first = 0;
  while (first < count) {
    // The kernel refuses more than IOV_MAX entries in one call, so longer lists go out in batches.
    const int batch = static_cast<int>(std::min<std::size_t>(count - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, parts + first, batch, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    // Steps over what was written. With parts of 4 and 6 bytes and n = 7, the first part is done
    // and 3 bytes remain, so the second part's base moves on by 3 and its length drops to 3.
    while (left > 0 && first < count) {
      if (left >= parts[first].iov_len) {
        left -= parts[first].iov_len;
        ++first;
      } else {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return first;
}

void advise_sequential(int fd) {
  // A hint for the whole file, since length 0 means up to its end; a failure only costs
  // read-ahead.
  if (fd >= 0) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Starts writing dirty pages out without waiting for them. It gives no durability, so fsync_file
// is still needed, and errors are ignored.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  if (fd < 0 || offset > static_cast<std::uint64_t>(INT64_MAX) ||
      length > static_cast<std::uint64_t>(INT64_MAX)) {
    return;
  }
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

IoResult<void> set_length(int fd, std::uint64_t length) {
  if (due(FsCall::ftruncate, fd)) return io_fail_errno();
  // off_t is signed, so a larger value would turn negative in the cast.
  if (length > static_cast<std::uint64_t>(INT64_MAX)) return io_fail(IoError::from_errno(EFBIG));
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return io_fail_errno();
  }
  return {};
}

IoResult<std::uint64_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_fail_errno();
  return static_cast<std::uint64_t>(st.st_size);
}

// Replaces an existing target atomically. The new name survives a crash only once the folder has
// been synced.
IoResult<void> rename_file(const fs::path& from, const fs::path& to) {
  if (due(FsCall::rename, -1, from.c_str(), to.c_str())) return io_fail_errno();
  if (::rename(from.c_str(), to.c_str()) != 0) return io_fail_errno();
  return {};
}

IoResult<void> remove_file(const fs::path& path) {
  if (due(FsCall::unlink, -1, path.c_str())) return io_fail_errno();
  if (::unlink(path.c_str()) != 0) return io_fail_errno();
  return {};
}

IoResult<void> fsync_directory(const fs::path& dir) {
  // The parent_path of a bare file name is empty, and open would reject an empty path.
  const fs::path name = dir.empty() ? fs::path(".") : dir;
  if (due(FsCall::fsync_dir, -1, name.c_str())) return io_fail_errno();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_fail_errno();
  UniqueFd owner(fd);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return io_fail_errno();
  }
  return {};
}

IoResult<void> make_directories(const fs::path& dir) {
  std::error_code ec;
  // An existing folder returns before the fault check, so an injected mkdir failure hits only
  // calls that have something to create. An error in ec is ignored here because create_directories
  // will report its own.
  if (fs::is_directory(dir, ec)) return {};
  if (due(FsCall::mkdir, -1, dir.c_str())) return io_fail_errno();
  fs::create_directories(dir, ec);
  if (ec) return io_fail(IoError::from_errno(ec.value()));
  return {};
}

IoResult<std::optional<std::string>> read_whole_file(const fs::path& path,
                                                     std::uint64_t max_bytes) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) {
    // A file that does not exist is a successful answer with an empty optional, which callers can
    // tell from an existing file of zero bytes.
    if (fd.error().os_code == ENOENT) return std::optional<std::string>{};
    return io_fail(fd.error());
  }
  auto bytes = tavlo::read_open_file(fd->get(), path.string(),
                                     tavlo::FileReadLimit{max_bytes, "database files"});
  if (!bytes) {
    // A nonzero os_code marks a failed system call and is carried over; other read failures become
    // invalid data.
    if (bytes.error().os_code != 0) {
      IoError e = IoError::from_errno(bytes.error().os_code);
      e.message = bytes.error().message;
      return io_fail(std::move(e));
    }
    return io_fail(IoError::invalid_data(bytes.error().message));
  }
  return std::optional<std::string>(std::move(*bytes));
}

bool exists(const fs::path& path) {
  struct stat st {};
  // Follows symbolic links, so a dangling link counts as absent, and so does a path that stat
  // cannot reach for another reason.
  return ::stat(path.c_str(), &st) == 0;
}

// Best effort: a file that cannot be removed is skipped and not counted, and an error while
// listing ends the loop with the count so far.
std::size_t remove_with_prefix(const fs::path& dir, std::string_view prefix) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !it->is_regular_file(ec)) continue;
    if (remove_file(it->path())) ++removed;
  }
  return removed;
}

Mapping::Mapping(Mapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

Mapping::~Mapping() { release(); }

// Resetting both fields makes a second call harmless and leaves the object as an empty mapping.
void Mapping::release() {
  if (address_ != nullptr) ::munmap(address_, static_cast<std::size_t>(length_));
  address_ = nullptr;
  length_ = 0;
}

// Maps the file from its start for reading and writing. MAP_SHARED carries the writes to the file,
// and sync forces them out. The file must be at least length bytes long, because touching pages
// wholly past its end raises SIGBUS. The descriptor may be closed afterwards.
IoResult<Mapping> Mapping::map(int fd, std::uint64_t length) {
  if (due(FsCall::mmap, fd)) return io_fail_errno();
  if (length == 0 || length > SIZE_MAX) return io_fail(IoError::from_errno(EINVAL));
  void* p =
      ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return io_fail_errno();
  Mapping m;
  m.address_ = p;
  m.length_ = length;
  return m;
}

IoResult<Mapping> Mapping::map_read_only(int fd, std::uint64_t length) {
  if (due(FsCall::mmap, fd)) return io_fail_errno();
  if (length == 0 || length > SIZE_MAX) return io_fail(IoError::from_errno(EINVAL));
  // Same as map but without PROT_WRITE, so storing through this address faults.
  void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return io_fail_errno();
  Mapping m;
  m.address_ = p;
  m.length_ = length;
  return m;
}

// One private byte backed by no file, giving a Mapping with a valid address where there is nothing
// to map.
IoResult<Mapping> Mapping::placeholder() {
  if (due(FsCall::mmap, -1)) return io_fail_errno();
  void* p = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return io_fail_errno();
  Mapping m;
  m.address_ = p;
  m.length_ = 1;
  return m;
}

IoResult<void> Mapping::sync(int fd) const {
  if (due(FsCall::msync, fd)) return io_fail_errno();
  // MS_SYNC waits for the write to finish. An empty mapping has nothing to flush and succeeds; fd
  // serves only the fault check.
  if (address_ != nullptr && ::msync(address_, static_cast<std::size_t>(length_), MS_SYNC) != 0) {
    return io_fail_errno();
  }
  return {};
}

// Copies the bytes from offset up to end into a new file, and returns success only after the copy
// and its folder entry are synced, so a caller can then cut the log. For a log named x.log and
// offset 4096 the copy is x.log.damaged-4096; a repeat with the same offset overwrites it.
// Requires end >= offset, and holds the whole tail in memory.
IoResult<void> keep_damaged_tail(const fs::path& log, int fd, std::uint64_t offset,
                                 std::uint64_t end) {
  fs::path target = log;
  target += ".damaged-" + std::to_string(offset);
  std::string bytes(static_cast<std::size_t>(end - offset), '\0');
  if (auto r = pread_exact(fd, bytes.data(), bytes.size(), offset); !r) return r;
  log_warn("log has a damaged tail; its bytes are kept beside it",
           {{"log", log.string()}, {"offset", offset}, {"copy", target.string()}});
  auto out = open_file(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) return io_fail(out.error());
  if (auto r = append_all(out->get(), bytes); !r) return r;
  if (auto r = fsync_file(out->get()); !r) return r;
  return fsync_directory(log.parent_path());
}

IoResult<void> reserve_range(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return {};
  // Subtracting from the limit tests the end of the range without letting offset + length
  // overflow.
  if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
      length > static_cast<std::uint64_t>(INT64_MAX) - offset) {
    return io_fail(IoError::from_errno(EFBIG));
  }
  if (due(FsCall::fallocate, fd)) return io_fail_errno();
  // Allocates blocks ahead of later writes while FALLOC_FL_KEEP_SIZE leaves the file length alone.
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length)) != 0) {
    if (errno == EINTR) continue;
    // Reserving is optional on file systems without support, so success does not prove that the
    // space is there.
    if (errno == EOPNOTSUPP) return {};
    return io_fail_errno();
  }
  return {};
}

// Makes the range read as zeros and gives its blocks back where holes are supported. Elsewhere
// zeros are written over it, which reads the same but frees no space.
IoResult<void> release_range(int fd, std::uint64_t offset, std::uint64_t length) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
      length > static_cast<std::uint64_t>(INT64_MAX)) {
    return {};
  }
  if (due(FsCall::fallocate, fd)) return io_fail_errno();
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0) {
    return {};
  }
  if (errno != EOPNOTSUPP) return io_fail_errno();
  static const std::string zeros(65536, '\0');
  while (length > 0) {
    // A range of 150000 bytes goes out as 65536, 65536 and 18928.
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
    if (auto w = pwrite_all(fd, std::string_view(zeros.data(), chunk), offset); !w) return w;
    offset += chunk;
    length -= chunk;
  }
  return {};
}

}  // namespace helvodb::file_ops
