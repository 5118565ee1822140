#include "helvodb/storage/frame_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"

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

WalWriter::~WalWriter() {
  if (fd_.valid() && !buffer_.empty()) (void)write_out();
}

IoResult<void> WalWriter::write_out() {
  if (buffer_.empty()) return {};
  auto r = file_ops::append_all(fd_.get(), buffer_);
  if (r) buffer_.clear();
  return r;
}

IoResult<void> WalWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kWalWriterBufferBytes) {
    if (auto r = write_out(); !r) return r;
    if (bytes.size() >= kWalWriterBufferBytes) return file_ops::append_all(fd_.get(), bytes);
  }
  buffer_.append(bytes);
  return {};
}

HelvoResult<WalWriter> open_wal_writer(const fs::path& path, std::string_view label) {
  auto fd = file_ops::open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return helvo_fail(labelled(label, "open", fd.error()));
  WalWriter w(std::move(*fd));
  w.buffer_.reserve(kWalWriterBufferBytes);
  return w;
}

HelvoResult<void> append_wal_frames(const fs::path& path, std::string_view label,
                                    std::string_view frames) {
  std::error_code ec;
  const auto before = fs::file_size(path, ec);
  const std::uint64_t old_length = ec ? 0 : before;
  HelvoResult<void> result;
  {
    auto writer = open_wal_writer(path, label);
    if (!writer) return helvo_fail(writer.error());
    if (auto w = writer->write(frames); !w) {
      result = helvo_fail(wal_write_error(label, w.error()));
    } else {
      result = sync_wal_writer(*writer, label);
    }
  }
  // A new log's name must be durable too, or an acknowledged frame vanishes with it.
  if (result && ec) {
    if (auto d = file_ops::fsync_directory(path.parent_path()); !d) {
      result = helvo_fail(labelled(label, "fsync", d.error()));
    }
  }
  if (!result) {
    if (auto fd = file_ops::open_file(path, O_WRONLY); fd) {
      (void)file_ops::set_length(fd->get(), old_length);
      (void)file_ops::fsync_file(fd->get());
    }
  }
  return result;
}

HelvoResult<void> sync_wal_writer(WalWriter& writer, std::string_view label) {
  if (auto r = writer.write_out(); !r) return helvo_fail(labelled(label, "flush", r.error()));
  if (auto r = file_ops::fsync_file(writer.fd_.get()); !r) {
    return helvo_fail(labelled(label, "fsync", r.error()));
  }
  return {};
}

HelvoError wal_write_error(std::string_view label, const IoError& error) {
  return labelled(label, "write", error);
}

std::optional<std::pair<std::size_t, std::uint32_t>> read_wal_frame_len(std::string_view data,
                                                                        std::size_t offset,
                                                                        std::string_view label) {
  if (offset <= data.size() && data.size() - offset >= 4) {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) {
      len |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[offset + i])) << (8 * i);
    }
    return std::pair{offset + 4, len};
  }
  log_warn(std::string(label) + " truncated at offset " + std::to_string(offset) +
           ": not enough bytes for length prefix");
  return std::nullopt;
}

HelvoResult<void> truncate_wal_file(const fs::path& path, std::string_view label) {
  if (!file_ops::exists(path)) return {};
  auto fd = file_ops::open_file(path, O_WRONLY);
  if (!fd) return helvo_fail(labelled(label, "truncate open", fd.error()));
  if (auto r = file_ops::set_length(fd->get(), 0); !r) {
    return helvo_fail(labelled(label, "truncate", r.error()));
  }
  // The emptied log must be durable before the next frame goes in: otherwise a cut could keep
  // the new, shorter length over the old bytes, a stale frame that would replay over the newer
  // file holding its effects.
  if (auto r = file_ops::fsync_file(fd->get()); !r) {
    return helvo_fail(labelled(label, "truncate", r.error()));
  }
  return {};
}

std::string atomic_temp_name(std::string_view file_name, std::uint64_t counter) {
  return std::string(file_name) + ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(thread_number()) + "." + std::to_string(counter);
}

IoResult<AtomicTemporary> write_atomic_temporary(const fs::path& path, std::string_view bytes) {
  const std::uint64_t counter = g_temp_counter.fetch_add(1);
  AtomicTemporary out;
  out.target = path;
  out.temp = path.parent_path() / atomic_temp_name(path.filename().string(), counter);
  auto fail = [&out](IoError e) -> IoResult<AtomicTemporary> {
    discard_atomic_temporary(out);
    return io_fail(std::move(e));
  };
  auto fd = file_ops::open_file(out.temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return io_fail(fd.error());
  if (auto r = file_ops::append_all(fd->get(), bytes); !r) return fail(r.error());
  if (auto r = file_ops::fsync_file(fd->get()); !r) return fail(r.error());
  return out;
}

IoResult<void> install_atomic_temporary(const AtomicTemporary& temporary) {
  if (auto r = file_ops::rename_file(temporary.temp, temporary.target); !r) {
    discard_atomic_temporary(temporary);
    return io_fail(r.error());
  }
  // The rename installs the new content only once the directory entry is durable.
  return file_ops::fsync_directory(temporary.target.parent_path());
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
  return file_ops::remove_with_prefix(path.parent_path(), path.filename().string() + ".tmp.");
}

}  // namespace helvodb
