#include "helvodb/storage/frame_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/hash.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/log_writer.h"
#include "helvodb/storage/open_report.h"

namespace helvodb {
namespace fs = std::filesystem;
namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

HelvoError labelled(std::string_view label, std::string_view step, const IoError& e) {
  return herr::Index{std::string(label) + " " + std::string(step) + ": " + e.message};
}

// The kernel's thread id: unique among the process's live threads, digits only.
std::uint64_t thread_number() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

}  // namespace

std::expected<void, LogAppendError> append_log_records(const fs::path& path,
                                                       std::string_view records, bool sync) {
  auto fd = file_ops::open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return std::unexpected(LogAppendError{"open", fd.error()});
  auto before = file_ops::file_length(fd->get());
  if (!before) return std::unexpected(LogAppendError{"open", before.error()});
  const bool created = *before == 0;
  // The one appender: a failed write or sync cuts the log back to its length before the call.
  LogWriter log(std::move(*fd), *before);
  const auto encode = [&](std::string& out) {
    // A log starts with its header, written with its first records.
    if (created) out += log_header(false);
    out += records;
  };
  auto appended =
      sync || created ? log.append_durable_with(encode) : log.append_written_with(encode);
  if (!appended) return std::unexpected(LogAppendError{log.failed_step(), appended.error()});
  if (created) {
    // A new log's name must be durable too, or an acknowledged record vanishes with it.
    if (auto d = file_ops::fsync_directory(path.parent_path()); !d) {
      (void)file_ops::set_length(log.fd(), 0);
      (void)file_ops::fsync_file(log.fd());
      return std::unexpected(LogAppendError{"fsync", d.error()});
    }
  }
  return {};
}

HelvoResult<void> append_wal_frames(const fs::path& path, std::string_view label,
                                    std::string_view frames, bool sync) {
  auto r = append_log_records(path, frames, sync);
  if (!r) return helvo_fail(labelled(label, r.error().step, r.error().error));
  return {};
}

HelvoError wal_write_error(std::string_view label, const IoError& error) {
  return labelled(label, "write", error);
}

HelvoResult<void> truncate_wal_file(const fs::path& path, std::string_view label) {
  // A missing log is made too, with the flagged header alone: from now on its checkpoint file
  // and the log are found together, and an open that finds one without the other knows that
  // something took a file away.
  const bool created = !file_ops::exists(path);
  auto fd = file_ops::open_file(path, created ? O_WRONLY | O_CREAT : O_WRONLY, 0666);
  if (!fd) return helvo_fail(labelled(label, "truncate open", fd.error()));
  // The header stays, flagged: a later open knows that a checkpoint file must be there.
  if (auto r = file_ops::pwrite_all(fd->get(), log_header(true), 0); !r) {
    return helvo_fail(labelled(label, "truncate", r.error()));
  }
  if (auto r = file_ops::set_length(fd->get(), kLogHeaderBytes); !r) {
    return helvo_fail(labelled(label, "truncate", r.error()));
  }
  // The emptied log must be durable before the next frame goes in: otherwise a cut could keep
  // the new, shorter length over the old bytes, a stale frame that would replay over the newer
  // file holding its effects.
  if (auto r = file_ops::fsync_file(fd->get()); !r) {
    return helvo_fail(labelled(label, "truncate", r.error()));
  }
  if (created) {
    if (auto r = file_ops::fsync_directory(path.parent_path()); !r) {
      return helvo_fail(labelled(label, "truncate", r.error()));
    }
  }
  return {};
}

std::string log_header(bool checkpointed) {
  std::string out(kLogMagic);
  out.push_back('\1');
  out.push_back(static_cast<char>(checkpointed ? kLogCheckpointed : 0));
  out.append(2, '\0');
  return out;
}

std::size_t begin_log_record(std::string& out) {
  const std::size_t start = out.size();
  out.append(kLogRecordOverhead, '\0');
  return start;
}

void finish_log_record(std::string& out, std::size_t start) {
  const auto len = static_cast<std::uint32_t>(out.size() - start - kLogRecordOverhead);
  tavlo::le::store_u32(out.data() + start, len);
  std::uint32_t crc = tavlo::crc32(std::string_view(out).substr(start, 4));
  crc = tavlo::crc32(std::string_view(out).substr(start + kLogRecordOverhead), crc);
  tavlo::le::store_u32(out.data() + start + 4, crc);
}

void append_log_record(std::string& out, std::string_view body) {
  const std::size_t start = begin_log_record(out);
  out += body;
  finish_log_record(out, start);
}

HelvoResult<void> ensure_log_exists(const fs::path& path, std::string_view label) {
  if (file_ops::exists(path)) return {};
  return append_wal_frames(path, label, {});
}

IoError missing_log_error(const fs::path& path, std::string_view why) {
  IoError e = IoError::from_errno(ENOENT);
  e.message += ": " + path.string() + " (" + std::string(why) + ")";
  return e;
}

namespace log_detail {

std::size_t checked_record(std::string_view data, std::size_t at) {
  if (at > data.size() || data.size() - at < kLogRecordOverhead) return 0;
  auto le32 = [&data](std::size_t from) { return tavlo::le::load_u32(data.data() + from); };
  const std::uint32_t len = le32(at);
  if (len > data.size() - at - kLogRecordOverhead) return 0;
  std::uint32_t crc = tavlo::crc32(data.substr(at, 4));
  crc = tavlo::crc32(data.substr(at + kLogRecordOverhead, len), crc);
  return crc == le32(at + 4) ? kLogRecordOverhead + len : 0;
}

void report(std::string_view file, std::string text) {
  report_open_loss(std::string(file) + ": " + text);
}

HelvoResult<std::optional<std::string>> read_log(const fs::path& path, std::string_view label) {
  auto bytes = file_ops::read_whole_file(path);
  if (!bytes) return helvo_fail(labelled(label, "read", bytes.error()));
  return std::move(*bytes);
}

HelvoResult<void> finish_replay(const fs::path& path, std::string_view label, std::string_view data,
                                const LogScan& scan) {
  // A read-only open leaves the log as it found it: the next writable open does this.
  if (open_is_read_only()) return {};
  if (!scan.current_form && !data.empty()) {
    // An earlier log: its whole records again, in the current form, so that later records
    // follow them in one form.
    std::string upgraded = log_header(false);
    (void)scan_log_records(
        data.substr(0, scan.whole_end), path.filename().string(),
        [&upgraded](std::string_view body, std::size_t) { append_log_record(upgraded, body); });
    if (auto r = atomic_write_file(path, upgraded); !r) {
      return helvo_fail(labelled(label, "upgrade", r.error()));
    }
    return {};
  }
  if (scan.whole_end < data.size()) {
    // Later records must follow the last whole one, or the next open could not tell them apart
    // from the tail.
    auto fd = file_ops::open_file(path, O_WRONLY);
    if (!fd) return helvo_fail(labelled(label, "truncate", fd.error()));
    if (auto r = file_ops::set_length(fd->get(), scan.whole_end); !r) {
      return helvo_fail(labelled(label, "truncate", r.error()));
    }
    if (auto r = file_ops::fsync_file(fd->get()); !r) {
      return helvo_fail(labelled(label, "truncate", r.error()));
    }
  }
  return {};
}

}  // namespace log_detail

std::string atomic_temp_name(std::string_view file_name, std::uint64_t counter) {
  return std::string(file_name) + ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(thread_number()) + "." + std::to_string(counter);
}

AtomicTemporary next_atomic_temporary(const fs::path& path) {
  const std::uint64_t counter = g_temp_counter.fetch_add(1);
  return {path.parent_path() / atomic_temp_name(path.filename().string(), counter), path};
}

IoResult<AtomicTemporary> write_atomic_temporary(const fs::path& path, std::string_view bytes) {
  AtomicTemporary out = next_atomic_temporary(path);
  auto fail = [&out](IoError e) -> IoResult<AtomicTemporary> {
    discard_atomic_temporary(out);
    return io_fail(std::move(e));
  };
  if (auto r = file_ops::write_synced_file(out.temp, bytes); !r) return fail(r.error());
  return out;
}

IoResult<void> install_temporary(const fs::path& temp, const fs::path& target) {
  if (auto r = file_ops::rename_file(temp, target); !r) return r;
  // The rename installs the new content only once the directory entry is durable.
  return file_ops::fsync_directory(target.parent_path());
}

IoResult<void> install_atomic_temporary(const AtomicTemporary& temporary) {
  auto installed = install_temporary(temporary.temp, temporary.target);
  // Gone already when the rename happened and only the folder's sync failed.
  if (!installed) discard_atomic_temporary(temporary);
  return installed;
}

void discard_atomic_temporary(const AtomicTemporary& temporary) {
  ::unlink(temporary.temp.c_str());
}

IoResult<void> atomic_write_file(const fs::path& path, std::string_view bytes) {
  auto temporary = write_atomic_temporary(path, bytes);
  if (!temporary) return io_fail(temporary.error());
  return install_atomic_temporary(*temporary);
}

std::size_t remove_stale_atomic_temporaries(const fs::path& path) {
  if (open_is_read_only()) return 0;
  return file_ops::remove_with_prefix(path.parent_path(), path.filename().string() + ".tmp.");
}

}  // namespace helvodb
