#include "base/file_read.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "base/error_text.h"
#include "base/file_stamp.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace tavlo {
namespace {

constexpr std::size_t kFirstBuffer = 4096;      // bytes, for a file whose fstat size is 0
constexpr std::size_t kComparePiece = 1 << 20;  // bytes read at once by open_file_holds
// Bytes of a listed file read at once before its size is known: a note of a few kilobytes whole.
constexpr std::size_t kListedFirstRead = 16 * 1024;

}  // namespace

std::string file_limit_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  if (bytes >= kKiB * kKiB * kKiB && bytes % (kKiB * kKiB * kKiB) == 0) {
    return std::to_string(bytes / (kKiB * kKiB * kKiB)) + " GiB";
  }
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) {
    return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  }
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

namespace {

std::unexpected<Error> refuse(ErrorKind kind, std::string text, std::string_view name,
                              int os_code = 0) {
  text += name;
  return std::unexpected(Error{std::move(text), os_code, kind});
}

// Opens `path` to read it, or answers the open's errno.
std::expected<int, int> open_to_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), kFileReadOpenFlags);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::unexpected<Error> open_error(int code, const std::string& name) {
  // O_NOFOLLOW reports a final symbolic link as ELOOP.
  if (code == ELOOP) {
    return refuse(ErrorKind::invalid_input, "Symbolic links are not followed: ", name);
  }
  return std::unexpected(io_error_at(code, name));
}

}  // namespace

namespace {

// "{lead}{name}{verb}the {limit} limit for {what}", of kind limit_exceeded.
Error file_over_limit(std::string_view lead, std::string_view name, std::string_view verb,
                      const FileReadLimit& limit) {
  std::string text(lead);
  text += name;
  text += verb;
  text += file_limit_text(limit.max_bytes);
  text += " limit for ";
  text += limit.what;
  return Error{std::move(text), 0, ErrorKind::limit_exceeded};
}

}  // namespace

Error file_too_large(std::string_view name, const FileReadLimit& limit) {
  return file_over_limit("File too large: ", name, " exceeds the ", limit);
}

Result<void> check_write_within(std::string_view name, std::uint64_t size,
                                const FileReadLimit& limit) {
  if (size <= limit.max_bytes) return {};
  return std::unexpected(
      file_over_limit("File too large to write: ", name, " would exceed the ", limit));
}

namespace {

// The buffer grows without being zeroed first: only the bytes read() fills are kept.
void grow_without_zeros(std::string& out, std::uint64_t bytes) {
  out.resize_and_overwrite(static_cast<std::size_t>(bytes), [](char*, std::size_t n) { return n; });
}

// Reads `fd` on into `out`, whose first `used` bytes are read already, until the end of the file
// or a byte past the limit. `size` is the size fstat gave, or 0 when it is not known.
Result<std::string> read_to_end(int fd, std::string_view name, const FileReadLimit& limit,
                                std::string out, std::size_t used, std::uint64_t size) {
  // Room for one byte more than the limit: a read that fills it shows a file grown past it.
  const std::uint64_t room = limit.max_bytes + 1;
  for (;;) {
    if (used == out.size()) grow_without_zeros(out, std::min<std::uint64_t>(out.size() * 2, room));
    const ssize_t n = plain_read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_at(errno, name));
    }
    if (n == 0) break;
    const bool short_read = static_cast<std::size_t>(n) < out.size() - used;
    used += static_cast<std::size_t>(n);
    if (used > limit.max_bytes) return std::unexpected(file_too_large(name, limit));
    // The size fstat gave, reached by a read that asked for more: the file ends there (one
    // grown since would have filled the room), so the read that would answer 0 is spared.
    if (short_read && size > 0 && used == size) break;
  }
  out.resize(used);
  return out;
}

}  // namespace

Result<std::string> read_open_file(int fd, std::string_view name, const FileReadLimit& limit) {
  return read_open_file(fd, name, limit, nullptr);
}

Result<std::string> read_open_file(int fd, std::string_view name, const FileReadLimit& limit,
                                   FileStamp* stamp_before) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_at(errno, name));
  if (S_ISDIR(st.st_mode)) {
    return refuse(ErrorKind::invalid_input, io_error_text(EISDIR) + ": ", name, EISDIR);
  }
  if (!S_ISREG(st.st_mode)) return refuse(ErrorKind::invalid_input, "Not a regular file: ", name);
  if (stamp_before != nullptr) *stamp_before = file_stamp_of(st);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > limit.max_bytes) return std::unexpected(file_too_large(name, limit));

  std::string out;
  grow_without_zeros(
      out, std::min<std::uint64_t>(size > 0 ? size + 1 : kFirstBuffer, limit.max_bytes + 1));
  return read_to_end(fd, name, limit, std::move(out), 0, size);
}

Result<std::string> read_open_listed_file(int fd, std::string_view name,
                                          const FileReadLimit& limit) {
  // Most notes fit the first read: a buffer on the stack, copied into a string of their size.
  std::array<char, kListedFirstRead> first;
  ssize_t n = 0;
  while ((n = plain_read(fd, first.data(), first.size())) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    if (errno == EISDIR)
      return refuse(ErrorKind::invalid_input, io_error_text(EISDIR) + ": ", name, EISDIR);
    return std::unexpected(io_error_at(errno, name));
  }
  if (static_cast<std::uint64_t>(n) > limit.max_bytes)
    return std::unexpected(file_too_large(name, limit));
  std::string out(first.data(), static_cast<std::size_t>(n));
  if (static_cast<std::size_t>(n) < first.size()) return out;
  // A longer file: read on until the end, as read_open_file does without a size.
  const std::size_t used = out.size();
  return read_to_end(fd, name, limit, std::move(out), used, 0);
}

Result<bool> open_file_holds(int fd, std::string_view name, std::string_view bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_at(errno, name));
  if (S_ISDIR(st.st_mode)) {
    return refuse(ErrorKind::invalid_input, io_error_text(EISDIR) + ": ", name, EISDIR);
  }
  if (!S_ISREG(st.st_mode)) return refuse(ErrorKind::invalid_input, "Not a regular file: ", name);
  if (static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) != bytes.size()) return false;
  // One byte more than is left is asked for: a read that gets it shows a file grown since.
  std::string piece(std::min<std::size_t>(bytes.size() + 1, kComparePiece), '\0');
  std::size_t compared = 0;
  for (;;) {
    const std::size_t want = std::min(piece.size(), bytes.size() - compared + 1);
    const ssize_t n = ::read(fd, piece.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_at(errno, name));
    }
    if (n == 0) return compared == bytes.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > bytes.size() - compared ||
        std::string_view(piece.data(), got) != bytes.substr(compared, got)) {
      return false;
    }
    compared += got;
  }
}

Result<std::string> read_file(const std::filesystem::path& path, const FileReadLimit& limit) {
  const std::string name = lossy_utf8(path.native());
  const auto fd = open_to_read(path);
  if (!fd) return open_error(fd.error(), name);
  const UniqueFd closer(*fd);
  return read_open_file(*fd, name, limit);
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       const FileReadLimit& limit) {
  const auto fd = open_to_read(path);
  if (!fd && fd.error() == ENOENT) return std::optional<std::string>();
  const std::string name = lossy_utf8(path.native());
  if (!fd) return open_error(fd.error(), name);
  const UniqueFd closer(*fd);
  return std::optional<std::string>(TAVLO_TRY(read_open_file(*fd, name, limit)));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, nullptr)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    MappedFile gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, nullptr);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (mapped_ != nullptr) ::munmap(mapped_, size_);
}

Result<std::optional<MappedFile>> map_file_if_exists(const std::filesystem::path& path,
                                                     const FileReadLimit& limit) {
  const auto fd = open_to_read(path);
  if (!fd && fd.error() == ENOENT) return std::optional<MappedFile>();
  const std::string name = lossy_utf8(path.native());
  if (!fd) return open_error(fd.error(), name);
  const UniqueFd closer(*fd);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return std::unexpected(io_error_at(errno, name));
  if (S_ISDIR(st.st_mode)) {
    return refuse(ErrorKind::invalid_input, io_error_text(EISDIR) + ": ", name, EISDIR);
  }
  if (!S_ISREG(st.st_mode)) return refuse(ErrorKind::invalid_input, "Not a regular file: ", name);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > limit.max_bytes) return std::unexpected(file_too_large(name, limit));
  MappedFile out;
  if (size == 0) return std::optional<MappedFile>(std::move(out));
  // Populated at once: the reader goes through every page, and one fault per page would cost
  // more than the copy the mapping spares.
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                    *fd, 0);
  if (at == MAP_FAILED) return std::unexpected(io_error_at(errno, name));
  out.mapped_ = at;
  out.data_ = static_cast<const char*>(at);
  out.size_ = static_cast<std::size_t>(size);
  return std::optional<MappedFile>(std::move(out));
}

}  // namespace tavlo
