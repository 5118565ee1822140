#pragma once
// Logs of length-prefixed frames ("bm25.wal", "edges.wal": a u32 little-endian body length, then
// the body, which belongs to the log's owner) and whole-file sidecar writes.
//
// Every error of the frame operations is HelvoError::Index with "{label} {step}: {system text}";
// labels in use are "BM25 WAL" and "Edge WAL".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"
#include "helvodb/core/error.h"

namespace helvodb {

inline constexpr std::size_t kWalWriterBufferBytes = 8192;

// An append handle on one frame log with an 8 KiB write buffer. Dropping it writes out what is
// still buffered (errors ignored) and closes the file.
class WalWriter {
 public:
  WalWriter(WalWriter&&) = default;
  WalWriter& operator=(WalWriter&&) = default;
  ~WalWriter();

  // Buffers `bytes` (a frame's prefix or a piece of its body); a full buffer is written out.
  // Fails with the system error; the caller maps it with wal_write_error.
  IoResult<void> write(std::string_view bytes);

 private:
  friend HelvoResult<WalWriter> open_wal_writer(const std::filesystem::path& path,
                                                std::string_view label);
  friend HelvoResult<void> sync_wal_writer(WalWriter& writer, std::string_view label);
  explicit WalWriter(tavlo::UniqueFd fd) : fd_(std::move(fd)) {}
  IoResult<void> write_out();

  tavlo::UniqueFd fd_;
  std::string buffer_;
};

// Opens the log for appending (created 0666 when missing); "{} open: {}".
HelvoResult<WalWriter> open_wal_writer(const std::filesystem::path& path, std::string_view label);
// Writes out the buffer ("{} flush: {}") and fsyncs the file ("{} fsync: {}").
HelvoResult<void> sync_wal_writer(WalWriter& writer, std::string_view label);
// Appends whole frames to the log at `path` and syncs them (a new log's directory too). On any
// failure the log is cut back to its length before the call, so a partial frame can neither
// swallow frames appended later nor come back at the next open.
HelvoResult<void> append_wal_frames(const std::filesystem::path& path, std::string_view label,
                                    std::string_view frames);
// "{} write: {}".
HelvoError wal_write_error(std::string_view label, const IoError& error);
// The body offset and length of the frame at `offset`, or nothing (with the warning "{} truncated
// at offset {}: not enough bytes for length prefix") when fewer than 4 bytes are left.
std::optional<std::pair<std::size_t, std::uint32_t>> read_wal_frame_len(std::string_view data,
                                                                        std::size_t offset,
                                                                        std::string_view label);
// Empties the log durably (fsynced), once the file holding its effects is durable. A missing
// file is success and is not created; "{} truncate open: {}" / "{} truncate: {}".
HelvoResult<void> truncate_wal_file(const std::filesystem::path& path, std::string_view label);

// Replaces the whole content of `path`: the bytes go to a sibling "{name}.tmp.{pid}.{thread}.
// {counter}" (0666), which is fsynced, renamed over the target, and the directory is fsynced.
// Until the rename the target keeps its old content; after a failure the temporary is gone.
IoResult<void> atomic_write_file(const std::filesystem::path& path, std::string_view bytes);
// atomic_write_file in two halves, for a caller that puts the new content in place later: the
// temporary written and synced; then renamed over the target with the directory synced. A
// temporary that is not installed is removed with discard_atomic_temporary (a failed install
// removes it itself).
struct AtomicTemporary {
  std::filesystem::path temp;
  std::filesystem::path target;
};
IoResult<AtomicTemporary> write_atomic_temporary(const std::filesystem::path& path,
                                                 std::string_view bytes);
IoResult<void> install_atomic_temporary(const AtomicTemporary& temporary);
void discard_atomic_temporary(const AtomicTemporary& temporary);
// The temporary name atomic_write_file would use next for `path`'s file name with `counter`.
std::string atomic_temp_name(std::string_view file_name, std::uint64_t counter);
// Removes the stale temporaries of atomic_write_file for `path` ("{name}.tmp.*" in its
// directory); a store's open calls it for the files it owns.
std::size_t remove_stale_atomic_temporaries(const std::filesystem::path& path);

}  // namespace helvodb
