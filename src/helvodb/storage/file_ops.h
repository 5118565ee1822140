#pragma once
// The system calls of the stores, each behind the file-system fault seam
// (base/fs_fault_injection.h) with what it concerns, retried when a signal interrupts it, and
// answered as IoError. Paths are passed whole; no call follows the current directory.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/little_endian.h"
#include "base/unique_fd.h"
#include "helvodb/core/error.h"

namespace helvodb::file_ops {

using tavlo::UniqueFd;
namespace fs = std::filesystem;

// Opens `path` with `flags` (O_CLOEXEC added); with O_CREAT it is a create call of the seam.
// Only a regular file opens, and nothing blocks: a FIFO, device or socket is "Not a regular
// file: {path}", a final symbolic link "Symbolic links are not followed: {path}", a directory
// EISDIR; every other failure is the system's text followed by ": {path}" (os_code kept).
IoResult<UniqueFd> open_file(const fs::path& path, int flags, mode_t mode = 0666);
// Writes all of `bytes` at the file's end (descriptor opened with O_APPEND) or its offset.
IoResult<void> append_all(int fd, std::string_view bytes);
// Writes all of `bytes` at `offset`.
IoResult<void> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset);
// Reads exactly `size` bytes at `offset`; fewer is "failed to fill whole buffer" (invalid data).
IoResult<void> pread_exact(int fd, char* out, std::size_t size, std::uint64_t offset);
// Makes a file's data durable, with the metadata needed to read it back (its length), as
// fdatasync does; timestamps are left to the next full sync. Directories use fsync_directory.
IoResult<void> fsync_file(int fd);
// Creates or truncates `path` (0666 less the umask), writes `bytes` and fsyncs it: the synced
// temporary that install_temporary (frame_log.h) then puts in place.
IoResult<void> write_synced_file(const fs::path& path, std::string_view bytes);
IoResult<void> set_length(int fd, std::uint64_t length);
// Writes `count` parts back to back from `offset` with pwritev, short writes continued; stops at
// the first error. Answers the index of the first part not wholly written (that part advanced
// past what was) and moves `offset` past the bytes written. Not announced to the fault seam: it
// stands in for a copy through a shared mapping of the same file, which the caller completes
// the write with when it stops early.
std::size_t write_parts_at(int fd, iovec* parts, std::size_t count, std::uint64_t& offset);
// Tells the kernel a file is about to be read once from start to end (a hint; errors ignored).
void advise_sequential(int fd);
// Starts writing a file's dirty pages (all, or `length` bytes from `offset`) to the device
// without waiting: a hint that lets device writes overlap other work or another file's writes
// before the sync. Makes nothing durable; errors are left to the sync that follows.
void start_writeback(int fd, std::uint64_t offset = 0, std::uint64_t length = 0);
IoResult<std::uint64_t> file_length(int fd);
IoResult<void> rename_file(const fs::path& from, const fs::path& to);
IoResult<void> remove_file(const fs::path& path);
// Opens the directory read-only and flushes it.
IoResult<void> fsync_directory(const fs::path& dir);
// Creates `dir` and its missing parents (0777 before the umask).
IoResult<void> make_directories(const fs::path& dir);
// The largest file read whole: a sidecar or a configuration, never a log or the data file.
inline constexpr std::uint64_t kMaxWholeFileBytes = std::uint64_t{4} << 30;
// The whole content of `path`, or nothing when it does not exist; opened as open_file does and
// read through the one bounded reader (base/file_read.h), so a file over `max_bytes` is refused
// unread ("File too large: ...", invalid data) and every error names the path.
IoResult<std::optional<std::string>> read_whole_file(const fs::path& path,
                                                     std::uint64_t max_bytes = kMaxWholeFileBytes);
// Whether a status query of `path` succeeds.
bool exists(const fs::path& path);
// Removes regular files of `dir` whose names start with `prefix` (stale temporaries); answers how
// many were removed. Errors of single removals are ignored.
std::size_t remove_with_prefix(const fs::path& dir, std::string_view prefix);

// Copies the bytes [offset, end) of the open log `fd` into "{log}.damaged-{offset}" durably and
// logs a warning naming it: a log tail that open cuts off and that is not a torn record.
IoResult<void> keep_damaged_tail(const fs::path& log, int fd, std::uint64_t offset,
                                 std::uint64_t end);

// Little-endian integers of the stores' record formats (base/little_endian.h).
inline void put_le32(std::string& out, std::uint32_t v) { tavlo::le::append_u32(out, v); }
inline void put_le64(std::string& out, std::uint64_t v) { tavlo::le::append_u64(out, v); }

// A shared read-write mapping of a whole file, released when its owner goes.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  // Maps `length` bytes of `fd` shared, readable and writable.
  static IoResult<Mapping> map(int fd, std::uint64_t length);
  // Maps `length` bytes of `fd` (which may be opened read-only) for reading only.
  static IoResult<Mapping> map_read_only(int fd, std::uint64_t length);
  // An anonymous mapping of one byte: a placeholder while no file is mapped.
  static IoResult<Mapping> placeholder();
  // msync of the whole mapping, synchronously; `fd` names the file for the seam.
  IoResult<void> sync(int fd) const;

  char* data() const { return static_cast<char*>(address_); }
  std::uint64_t length() const { return length_; }

 private:
  void release();
  void* address_ = nullptr;
  std::uint64_t length_ = 0;
};

// Releases [offset, offset + length) of `fd` with a punched hole (size kept); on a file system
// without hole punching writes zeros instead. Answers the error of either path.
IoResult<void> release_range(int fd, std::uint64_t offset, std::uint64_t length);
// Gives [offset, offset + length) of `fd` its blocks now (size kept), so that writes into the
// range find room: a full disk answers here, before anything depends on them. A file system
// without block reservation answers success and leaves the room to the writes.
IoResult<void> reserve_range(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace helvodb::file_ops
