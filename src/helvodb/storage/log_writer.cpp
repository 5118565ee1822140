#include "helvodb/storage/log_writer.h"

#include "helvodb/storage/file_ops.h"

namespace helvodb {

IoError LogWriter::broken_error() {
  return IoError::other(
      "the log could not be cut back after a failed write; reopen the store to write again");
}

void LogWriter::roll_back(std::size_t keep_pending, std::size_t keep_written) {
  if (!file_ops::set_length(fd_.get(), durable_ + keep_written)) {
    broken_ = true;
    return;
  }
  // The shorter length is made durable where it can be, so that a record the caller was told
  // failed does not come back whole after a power cut.
  (void)file_ops::fsync_file(fd_.get());
  pending_.resize(keep_pending);
  written_ = keep_written;
}

IoResult<void> LogWriter::write_pending() {
  if (auto r = file_ops::append_all(fd_.get(), std::string_view(pending_).substr(written_)); !r) {
    failed_step_ = "write";
    return r;
  }
  return {};
}

IoResult<void> LogWriter::write_out() {
  if (broken_) return io_fail(broken_error());
  if (written_ == pending_.size()) return {};
  const std::size_t before = written_;
  if (auto r = write_pending(); !r) {
    roll_back(pending_.size(), before);
    return r;
  }
  written_ = pending_.size();
  return {};
}

IoResult<void> LogWriter::write_parts_out(const PartsMark& mark) {
  if (auto r = write_pending(); !r) {
    roll_back(mark.pending, mark.written);
    return r;
  }
  written_ = pending_.size();
  return {};
}

IoResult<void> LogWriter::end_parts(const PartsMark& mark) {
  if (broken_) return io_fail(broken_error());
  return after_durable_append(mark.pending);
}

void LogWriter::drop_parts(const PartsMark& mark) {
  if (broken_ || !holds_parts(mark)) return;
  roll_back(mark.pending, mark.written);
}

IoResult<void> LogWriter::after_append(std::size_t old_pending, std::size_t old_written,
                                       std::size_t buffered) {
  if (pending_.size() - written_ <= buffered) return {};
  if (pending_.size() > kMaxUnsyncedBytes) {
    if (auto r = sync(); !r) {
      if (!broken_) roll_back(old_pending, 0);
      return r;
    }
    return {};
  }
  if (auto r = write_pending(); !r) {
    roll_back(old_pending, old_written);
    return r;
  }
  written_ = pending_.size();
  return {};
}

IoResult<void> LogWriter::sync() {
  if (broken_) return io_fail(broken_error());
  if (written_ != pending_.size()) {
    if (auto r = write_pending(); !r) {
      // Everything since the last sync is written again next time.
      roll_back(pending_.size(), 0);
      return r;
    }
    written_ = pending_.size();
  }
  if (auto r = file_ops::fsync_file(fd_.get()); !r) {
    failed_step_ = "fsync";
    // After a failed fsync the kernel may have dropped the pages: write them again next time.
    roll_back(pending_.size(), 0);
    return r;
  }
  durable_ += pending_.size();
  // The buffer's memory is kept for the next records unless a large batch grew it.
  if (pending_.capacity() > kKeptCapacity) {
    pending_ = std::string();
  } else {
    pending_.clear();
  }
  written_ = 0;
  return {};
}

IoResult<void> LogWriter::after_durable_append(std::size_t old_pending) {
  if (auto r = sync(); !r) {
    if (!broken_) pending_.resize(old_pending);
    return r;
  }
  return {};
}

}  // namespace helvodb
