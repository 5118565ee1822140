#pragma once
// Reading a whole file that another program may have replaced: the one reader of every Garden
// and application-data file. Whatever stands in the file's place (a FIFO, a device, a directory,
// a symbolic link, a file of gigabytes) gives an error naming the file at once; nothing blocks,
// follows a final link or reads more than the limit of the file's kind.
//
// Messages (the name is a Garden path or a file path, as the caller gives it):
//   "{io text}: {name}"                                      a system call failed (kind os)
//   "Is a directory (os error 21): {name}"                   a directory (kind invalid_input)
//   "Not a regular file: {name}"                             a FIFO, device or socket
//                                                            (kind invalid_input)
//   "Symbolic links are not followed: {name}"                read_file* on a link
//                                                            (kind invalid_input)
//   "File too large: {name} exceeds the {limit} limit for {what}"   (kind limit_exceeded)

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo {

struct FileStamp;

// The size limit of one kind of file.
struct FileReadLimit {
  std::uint64_t max_bytes;  // bytes; a longer file is refused without being read whole
  std::string_view what;    // the kind, as the refusal names it: "note files"
};

// The longest note file Tavlo reads or writes (kNoteFileLimit in app/storage/notes/note_file.h).
// Kept here, below every layer, because the bounds of whatever carries a note's text derive from
// it: the files that hold note texts, and the request text of a command (app/commands), which
// sits beside the storage and does not see it.
inline constexpr std::uint64_t kNoteFileBytes = 16 * 1024 * 1024;

// How a file to be read is opened: a final symbolic link is refused (ELOOP), a FIFO or device
// opens without waiting for a writer or a carrier and never becomes the controlling terminal,
// and the descriptor is not inherited.
inline constexpr int kFileReadOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The whole content of the open file `fd`, from its current offset. Refused before any byte is
// read unless fstat shows a regular file of at most limit.max_bytes; a file that grows past the
// limit while it is read is refused too. The descriptor stays open.
Result<std::string> read_open_file(int fd, std::string_view name, const FileReadLimit& limit);
// The same, with the stamp the file had before any byte was read (from the same fstat) put in
// `stamp_before` once the file is found to be a regular file.
Result<std::string> read_open_file(int fd, std::string_view name, const FileReadLimit& limit,
                                   FileStamp* stamp_before);
// The same for a file that a directory listing has just named a regular file, read by a caller
// that looks at the file's stamp afterwards (and reads it again if it changed or is no regular
// file then): no fstat. Without the size, a read that comes back short is taken as the end; on a
// regular file that holds unless the file grows meanwhile, which changes its stamp. A directory
// gives read_open_file's refusal; anything else that is no regular file answers what reading it
// gave, which that later look finds out.
Result<std::string> read_open_listed_file(int fd, std::string_view name,
                                          const FileReadLimit& limit);
// Whether the open file `fd` holds exactly `bytes`, read and compared a piece at a time (at most
// 1 MiB held, however long the file): a file written is checked without a second copy of it. The
// refusals of read_open_file for what is not a regular file and its read errors; a file of
// another length answers false unread.
Result<bool> open_file_holds(int fd, std::string_view name, std::string_view bytes);

// Opens `path` with kFileReadOpenFlags and reads it as read_open_file does; messages name the
// path (invalid UTF-8 replaced).
Result<std::string> read_file(const std::filesystem::path& path, const FileReadLimit& limit);
// Like read_file, but a missing file (ENOENT) answers nothing instead of an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       const FileReadLimit& limit);

// The refusal of a file over `limit`.
// A whole file mapped read-only instead of copied, for a large file of Tavlo's own data read
// briefly (the saved note index at a run's start): its pages come straight from the page cache.
// The bytes stay what they were only while no program writes the file in place; Tavlo replaces
// its files (write_file_durably), never writes them in place, and a file cut short under the
// mapping would fault its reader, so nothing else may be mapped. Move-only; unmapped when it goes.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view bytes() const { return {data_, size_}; }

 private:
  friend Result<std::optional<MappedFile>> map_file_if_exists(const std::filesystem::path& path,
                                                              const FileReadLimit& limit);
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapped_ = nullptr;  // null for an empty file
};
// read_file_if_exists, mapped: the same refusals (and messages), nothing for a missing file.
Result<std::optional<MappedFile>> map_file_if_exists(const std::filesystem::path& path,
                                                     const FileReadLimit& limit);

Error file_too_large(std::string_view name, const FileReadLimit& limit);

// Nothing, or the refusal of writing `size` bytes to `name`, which reading would refuse:
// "File too large to write: {name} would exceed the {limit} limit for {what}" (kind
// limit_exceeded). Writers of files read with a limit check it first, so that nothing they write
// becomes unreadable.
Result<void> check_write_within(std::string_view name, std::uint64_t size,
                                const FileReadLimit& limit);

// A size as the refusals name it: "16 MiB", "64 KiB" or "1000 bytes".
std::string file_limit_text(std::uint64_t bytes);

}  // namespace tavlo
