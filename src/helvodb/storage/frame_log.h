#pragma once
// The frame logs ("bm25.wal", "edges.wal", "sparse.wal", "sparse-{name}.wal") and whole-file
// sidecar writes.
//
// A frame log is an 8-byte header, "HVLG", version 1, flags (bit 0: a checkpoint file holds what
// came before the log's first record), two zero bytes; then records, each a u32 little-endian
// body length, the CRC-32 of those 4 bytes and the body, and the body, which belongs to the
// log's owner. One replay loop reads every log (scan_log_records): a record whose checksum fails
// never hides the ones after it (the scan goes on at the next whole record); what follows the
// last whole record is the tail, cut off by the open. Each such loss is reported with the
// file's name (open_report.h). The earlier form, with no header and records of a u32 length and
// the body alone, is still read, and rewritten in the current form when the open finds it.
//
// Every error of the frame operations is HelvoError::Index with "{label} {step}: {system text}";
// labels in use are "BM25 WAL" and "Edge WAL".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/little_endian.h"
#include "base/unique_fd.h"
#include "helvodb/core/error.h"

namespace helvodb {

inline constexpr std::string_view kLogMagic = "HVLG";
inline constexpr std::size_t kLogHeaderBytes = 8;
inline constexpr std::size_t kLogRecordOverhead = 8;  // length, CRC
inline constexpr std::uint8_t kLogCheckpointed = 1;   // header flag

// The header of a log in the current form.
std::string log_header(bool checkpointed);
// Appends one record of `body` to `out`; begin/finish encode one in place, the body appended
// between them.
void append_log_record(std::string& out, std::string_view body);
std::size_t begin_log_record(std::string& out);
void finish_log_record(std::string& out, std::size_t start);

// What a scan of one log found.
struct LogScan {
  bool current_form = false;  // the log has the header
  bool checkpointed = false;  // the header says a checkpoint file came before
  std::uint64_t records = 0;  // whole records visited
  std::uint64_t skipped = 0;  // damaged stretches passed over before the last whole record
  std::size_t whole_end = 0;  // where the last whole record ends (the header's end at least)
};
// Calls `visit(body, offset)` for every whole record of `data` in order, in either form; each
// loss is reported naming `file` ("edges.wal: ...").
template <class Visit>
LogScan scan_log_records(std::string_view data, std::string_view file, Visit&& visit);
// Makes the log at `path` when it is missing: the header alone, durable with its folder entry.
// A checkpoint's writer calls it before it installs the checkpoint file, so that the file is
// never found without its log, even after a power cut; "{label} open: {}" / "{label} fsync: {}".
HelvoResult<void> ensure_log_exists(const std::filesystem::path& path, std::string_view label);
// A log that a checkpoint file needs beside it and that is gone: "No such file or directory
// (os error 2): {path}", with "{why}" after it.
IoError missing_log_error(const std::filesystem::path& path, std::string_view why);
// Reads the log at `path` (a missing file is an empty log), scans it, cuts off a tail that holds
// no whole record and rewrites a log of the earlier form in the current form (keeping the
// checkpoint flag off). Errors: "{label} read: {}", "{label} upgrade: {}", "{label} truncate: {}".
template <class Visit>
HelvoResult<LogScan> replay_log_file(const std::filesystem::path& path, std::string_view label,
                                     Visit&& visit);

// The frame logs' append: whole records (append_log_record) appended to the log at `path`
// through the one log appender (log_writer.h), the header first when the log is empty, and
// synced (a new log's directory too). On any failure the log is cut back to its length before
// the call, so a partial record can neither swallow records appended later nor come back at the
// next open.
// With `sync` false the records are written out but not synced, for an owner whose log is
// rebuilt from another, durable one when it loses them (a new log is still made durable, so that
// its checkpoint file is never found without it).
HelvoResult<void> append_wal_frames(const std::filesystem::path& path, std::string_view label,
                                    std::string_view frames, bool sync = true);
// The appender itself, for an owner with errors of its own: the failing step ("open", "write"
// or "fsync") and the system error.
struct LogAppendError {
  std::string_view step;
  IoError error;
};
std::expected<void, LogAppendError> append_log_records(const std::filesystem::path& path,
                                                       std::string_view records, bool sync = true);
// "{} write: {}".
HelvoError wal_write_error(std::string_view label, const IoError& error);
// Empties the log durably (fsynced), once the file holding its effects is durable: what is
// left is the header with the checkpoint flag. A missing log is created so (its folder synced);
// "{} truncate open: {}" / "{} truncate: {}".
HelvoResult<void> truncate_wal_file(const std::filesystem::path& path, std::string_view label);

// The one install of the engine's files: renames `temp` (written and synced by its owner) over
// `target` and syncs the folder, so that the new content is the target's once this returns and
// the old one until the rename. On failure the temporary is left for its owner, whose recovery
// may need it (a compaction's files), or who removes it.
IoResult<void> install_temporary(const std::filesystem::path& temp,
                                 const std::filesystem::path& target);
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
// A fresh temporary beside `path` ("{name}.tmp.{pid}.{thread}.{counter}"), for a writer that
// streams a whole file itself before installing it with install_atomic_temporary.
AtomicTemporary next_atomic_temporary(const std::filesystem::path& path);
// The temporary name atomic_write_file would use next for `path`'s file name with `counter`.
std::string atomic_temp_name(std::string_view file_name, std::uint64_t counter);
// Removes the stale temporaries of atomic_write_file for `path` ("{name}.tmp.*" in its
// directory); a store's open calls it for the files it owns.
std::size_t remove_stale_atomic_temporaries(const std::filesystem::path& path);

namespace log_detail {
// One scan step: the length of the record of the current form at `at` when it is whole and its
// checksum holds, else 0.
std::size_t checked_record(std::string_view data, std::size_t at);
// Reports a loss of `file` (open_report.h).
void report(std::string_view file, std::string text);
HelvoResult<std::optional<std::string>> read_log(const std::filesystem::path& path,
                                                 std::string_view label);
HelvoResult<void> finish_replay(const std::filesystem::path& path, std::string_view label,
                                std::string_view data, const LogScan& scan);
}  // namespace log_detail

template <class Visit>
LogScan scan_log_records(std::string_view data, std::string_view file, Visit&& visit) {
  LogScan scan;
  auto le32 = [&data](std::size_t at) { return tavlo::le::load_u32(data.data() + at); };
  std::size_t at = 0;
  if (data.size() >= kLogHeaderBytes && data.starts_with(kLogMagic)) {
    scan.current_form = true;
    scan.checkpointed = (static_cast<std::uint8_t>(data[5]) & kLogCheckpointed) != 0;
    at = kLogHeaderBytes;
    scan.whole_end = at;
    while (at < data.size()) {
      const std::size_t whole = log_detail::checked_record(data, at);
      if (whole == 0) {
        std::size_t next = at + 1;
        while (next < data.size() && log_detail::checked_record(data, next) == 0) ++next;
        if (next >= data.size()) break;
        ++scan.skipped;
        log_detail::report(file, "damaged bytes skipped at offset " + std::to_string(at) + " (" +
                                     std::to_string(next - at) +
                                     " bytes); the changes they held are lost");
        at = next;
        continue;
      }
      visit(data.substr(at + kLogRecordOverhead, whole - kLogRecordOverhead), at);
      ++scan.records;
      at += whole;
      scan.whole_end = at;
    }
  } else {
    // The earlier form: no header, no checksum; read up to the first record that is not whole.
    while (at < data.size()) {
      if (data.size() - at < 4) break;
      const std::uint32_t len = le32(at);
      if (len == 0 || len > data.size() - at - 4) break;
      visit(data.substr(at + 4, len), at);
      ++scan.records;
      at += 4 + std::size_t{len};
      scan.whole_end = at;
    }
  }
  if (scan.whole_end < data.size()) {
    log_detail::report(file, std::to_string(data.size() - scan.whole_end) +
                                 " bytes after the last whole record at offset " +
                                 std::to_string(scan.whole_end) +
                                 " were cut off; the changes they held are lost");
  }
  return scan;
}

template <class Visit>
HelvoResult<LogScan> replay_log_file(const std::filesystem::path& path, std::string_view label,
                                     Visit&& visit) {
  auto bytes = log_detail::read_log(path, label);
  if (!bytes) return helvo_fail(bytes.error());
  if (!*bytes) return LogScan{};
  const LogScan scan = scan_log_records(**bytes, path.filename().string(), visit);
  if (auto r = log_detail::finish_replay(path, label, **bytes, scan); !r) {
    return helvo_fail(r.error());
  }
  return scan;
}

}  // namespace helvodb
