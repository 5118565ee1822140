#pragma once
// The one appender of the engine's logs ("vectors.wal", "payloads.log" and the frame logs of
// frame_log.h), with rollback: bytes are buffered (written out once 8 KiB are waiting) and kept
// until an fsync has made them durable, so that a failed write-out or sync cuts the file back to
// where it was and the call changes nothing. When that cut fails the log is broken: every later
// call fails until the store is reopened.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "helvodb/core/error.h"

namespace helvodb {

class LogWriter {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  // Bytes kept for rollback beyond which an append is made durable at once.
  static constexpr std::size_t kMaxUnsyncedBytes = 64u << 20;

  LogWriter() = default;
  // `fd` is opened for appending; `length` is the file's current length.
  LogWriter(tavlo::UniqueFd fd, std::uint64_t length) : fd_(std::move(fd)), durable_(length) {}

  // Buffers `bytes`, writing out when more than 8 KiB wait. Not durable.
  IoResult<void> append(std::string_view bytes) {
    return append_with([bytes](std::string& out) { out.append(bytes); });
  }
  // Appends `bytes` and makes everything appended so far durable.
  IoResult<void> append_durable(std::string_view bytes) {
    return append_durable_with([bytes](std::string& out) { out.append(bytes); });
  }
  // As append and append_durable, with the bytes written by `encode(std::string&)` straight onto
  // the end of the buffer: records are encoded in place, without a copy or an allocation of
  // their own.
  template <class Encode>
  IoResult<void> append_with(Encode&& encode) {
    return append_buffering(kBufferBytes, encode);
  }
  // As append_with, and everything appended is written out at once (readable through another
  // descriptor), not synced; on failure this call's bytes are dropped and the file is cut back.
  template <class Encode>
  IoResult<void> append_written_with(Encode&& encode) {
    return append_buffering(0, encode);
  }
  template <class Encode>
  IoResult<void> append_durable_with(Encode&& encode) {
    if (broken_) return io_fail(broken_error());
    const std::size_t old_pending = pending_.size();
    encode(pending_);
    return after_durable_append(old_pending);
  }
  // As append_durable_with, and `written()` runs once everything appended is written out, just
  // before the fsync: a caller may start work of its own beside the sync there. On a failed
  // write it never runs and nothing is left of this call's bytes.
  template <class Encode, class Written>
  IoResult<void> append_durable_with(Encode&& encode, Written&& written) {
    if (broken_) return io_fail(broken_error());
    const std::size_t old_pending = pending_.size();
    const std::size_t old_written = written_;
    encode(pending_);
    if (auto r = write_pending(); !r) {
      roll_back(old_pending, old_written);
      return r;
    }
    written_ = pending_.size();
    written();
    return after_durable_append(old_pending);
  }
  // A durable append written out in parts while the caller still works out the next ones, so
  // that the copies into the page cache are made meanwhile: begin_parts marks where it starts,
  // write_part encodes a part (and writes out once kPartBytes wait), write_out_parts writes out
  // the rest, end_parts syncs. (Starting each part's write-back to the device early was
  // measured: the final sync took as long or longer.) A failed write cuts the file and the
  // buffer back to the mark, as does drop_parts, and end_parts's failed sync leaves nothing of
  // the parts; after a failure the caller writes no further part.
  static constexpr std::size_t kPartBytes = 32768;
  struct PartsMark {
    std::size_t pending = 0;
    std::size_t written = 0;
  };
  PartsMark begin_parts() const { return {pending_.size(), written_}; }
  template <class Encode>
  IoResult<void> write_part(const PartsMark& mark, Encode&& encode) {
    if (broken_) return io_fail(broken_error());
    encode(pending_);
    if (pending_.size() - written_ < kPartBytes) return {};
    return write_parts_out(mark);
  }
  // Writes out what the parts left buffered (no sync).
  IoResult<void> write_out_parts(const PartsMark& mark) {
    if (broken_) return io_fail(broken_error());
    return written_ == pending_.size() ? IoResult<void>{} : write_parts_out(mark);
  }
  IoResult<void> end_parts(const PartsMark& mark);
  void drop_parts(const PartsMark& mark);
  // Whether anything was appended since `mark`.
  bool holds_parts(const PartsMark& mark) const { return pending_.size() > mark.pending; }
  // Writes out and fsyncs everything appended.
  IoResult<void> sync();
  // Writes out what is buffered, without a sync (the drop path).
  IoResult<void> write_out();
  // After the file was cut to `length` durable bytes by its owner: forget every other byte.
  void reset_after_truncate(std::uint64_t length = 0) {
    pending_.clear();
    written_ = 0;
    durable_ = length;
  }

  bool broken() const { return broken_; }
  // The step of the last failure: "write" or "fsync".
  std::string_view failed_step() const { return failed_step_; }
  int fd() const { return fd_.get(); }
  // Bytes appended and not yet durable.
  std::size_t unsynced_bytes() const { return pending_.size(); }
  // The file's length once everything appended is written.
  std::uint64_t logical_length() const { return durable_ + pending_.size(); }

  static IoError broken_error();

 private:
  // A buffer that grew past this is let go once synced, not kept for the next records.
  static constexpr std::size_t kKeptCapacity = 8u << 20;

  // Encodes, then writes out once more than `buffered` bytes wait.
  template <class Encode>
  IoResult<void> append_buffering(std::size_t buffered, Encode& encode) {
    if (broken_) return io_fail(broken_error());
    const std::size_t old_pending = pending_.size();
    const std::size_t old_written = written_;
    encode(pending_);
    return after_append(old_pending, old_written, buffered);
  }
  IoResult<void> after_append(std::size_t old_pending, std::size_t old_written,
                              std::size_t buffered);
  IoResult<void> after_durable_append(std::size_t old_pending);
  // append_all of the bytes not yet written; a failure sets failed_step_.
  IoResult<void> write_pending();
  IoResult<void> write_parts_out(const PartsMark& mark);
  // Cuts the file back to `durable_ + keep_written` and pending_ to `keep_pending` bytes.
  void roll_back(std::size_t keep_pending, std::size_t keep_written);

  tavlo::UniqueFd fd_;
  std::string pending_;        // appended since the last successful fsync
  std::size_t written_ = 0;    // how many of pending_ are in the file
  std::uint64_t durable_ = 0;  // file length at the last successful fsync (or open)
  bool broken_ = false;
  std::string_view failed_step_ = "write";
};

}  // namespace helvodb
