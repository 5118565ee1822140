#include "helvodb/storage/mmap_storage.h"

#include <fcntl.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <limits>

#include "base/file_read.h"
#include "base/hash.h"
#include "base/little_endian.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/frame_log.h"
#include "helvodb/storage/id_records.h"
#include "helvodb/storage/open_report.h"

namespace helvodb {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDataName = "vectors.dat";
constexpr const char* kWalName = "vectors.wal";
constexpr const char* kIndexName = "vectors.idx";
constexpr const char* kDataTempName = "vectors.dat.tmp";
constexpr const char* kIndexTempName = "vectors.idx.tmp";
constexpr const char* kDataBackupName = "vectors.dat.bak";

IoError dimension_error(std::size_t expected, std::size_t got) {
  return IoError::invalid_input("Vector dimension mismatch: expected " + std::to_string(expected) +
                                ", got " + std::to_string(got));
}

bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return add_overflows(a, b, r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Sequential reads of a log through a large buffer, with the logical position.
class ChunkReader {
 public:
  ChunkReader(int fd, std::uint64_t length) : fd_(fd), length_(length) {}

  std::uint64_t position() const { return base_ + pos_; }
  std::uint64_t left() const { return length_ - std::min(length_, position()); }

  // Reads exactly `n` bytes; false when the log ends first (a torn tail) or a read fails.
  bool read(char* out, std::size_t n) {
    while (n > 0) {
      if (pos_ == buffer_.size() && !fill()) return false;
      const std::size_t take = std::min(n, buffer_.size() - pos_);
      std::memcpy(out, buffer_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
    return true;
  }
  // The next `n` bytes when the buffer holds them, without consuming them.
  bool peek(std::size_t n, const char*& out) const {
    if (buffer_.size() - pos_ < n) return false;
    out = buffer_.data() + pos_;
    return true;
  }
  // Consumes `n` bytes that peek has shown.
  void skip(std::size_t n) { pos_ += n; }
  // Goes on reading at `position`.
  void seek(std::uint64_t position) {
    base_ = position;
    buffer_.clear();
    pos_ = 0;
  }
  // A view of the next `n` bytes when they are in the buffer, else reads them into `scratch`.
  bool view(std::size_t n, std::string& scratch, const char*& out) {
    if (buffer_.size() - pos_ >= n) {
      out = buffer_.data() + pos_;
      pos_ += n;
      return true;
    }
    scratch.resize(n);
    if (!read(scratch.data(), n)) return false;
    out = scratch.data();
    return true;
  }

 private:
  bool fill() {
    base_ += buffer_.size();
    pos_ = 0;
    // Never more than the file holds, so a short log costs a short buffer.
    const std::uint64_t want = std::min<std::uint64_t>(kChunk, left_in_file());
    if (want == 0) {
      buffer_.clear();
      return false;
    }
    buffer_.resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, buffer_.data() + got, static_cast<std::size_t>(want) - got,
                                static_cast<off_t>(base_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    buffer_.resize(got);
    return got > 0;
  }
  std::uint64_t left_in_file() const { return length_ > base_ ? length_ - base_ : 0; }

  static constexpr std::size_t kChunk = 1 << 20;
  int fd_;
  std::uint64_t length_;
  std::uint64_t base_ = 0;  // file offset of buffer_[0]
  std::string buffer_;
  std::size_t pos_ = 0;
};

enum class EntryKind { store, remove, skip, torn, unknown };

struct Entry {
  EntryKind kind = EntryKind::torn;
  std::uint64_t id = 0;
  const char* payload = nullptr;
  std::uint32_t length = 0;
  std::uint32_t crc = 0;  // as stored
  bool crc_valid = false;
};

Entry read_entry(ChunkReader& r, std::string& scratch) {
  Entry e;
  // The common case, a whole store entry in the buffer: checked in one pass over its bytes.
  const char* p = nullptr;
  if (r.peek(13, p) && static_cast<std::uint8_t>(p[0]) == kVectorWalStore) {
    e.id = tavlo::le::load_u64(p + 1);
    e.length = tavlo::le::load_u32(p + 9);
    const std::size_t whole = std::size_t{e.length} + kVectorWalStoreOverhead;
    if (r.left() >= whole && r.peek(whole, p)) {
      const std::uint32_t crc = tavlo::le::load_u32(p + 13 + e.length);
      e.crc = crc;
      e.crc_valid = tavlo::crc32(std::string_view(p, 13 + std::size_t{e.length})) == crc;
      e.payload = p + 13;
      e.kind = EntryKind::store;
      r.skip(whole);
      return e;
    }
  }
  char marker = 0;
  if (!r.read(&marker, 1)) return e;
  const auto m = static_cast<std::uint8_t>(marker);
  if (m == kVectorWalSkip) {
    e.kind = EntryKind::skip;
    return e;
  }
  if (m == kVectorWalStore) {
    char head[12];
    if (!r.read(head, 12)) return e;
    e.id = tavlo::le::load_u64(head);
    e.length = tavlo::le::load_u32(head + 8);
    if (r.left() < std::uint64_t{e.length} + 4) return e;
    // Payload and checksum together; the view stays valid until the next read.
    const char* p = nullptr;
    if (!r.view(std::size_t{e.length} + 4, scratch, p)) return e;
    const std::uint32_t crc = tavlo::le::load_u32(p + e.length);
    e.crc = crc;
    e.crc_valid = verify_vector_wal_store_crc(e.id, e.length, std::string_view(p, e.length), crc);
    e.payload = p;
    e.kind = EntryKind::store;
    return e;
  }
  if (m == kVectorWalDelete) {
    if (r.left() < 12) return e;
    char body[12];
    if (!r.read(body, 12)) return e;
    e.id = tavlo::le::load_u64(body);
    const std::uint32_t stored = tavlo::le::load_u32(body + 8);
    char head[9];
    head[0] = static_cast<char>(kVectorWalDelete);
    tavlo::le::store<std::uint64_t>(head + 1, e.id);
    e.crc_valid = tavlo::crc32(std::string_view(head, 9)) == stored;
    e.kind = EntryKind::remove;
    return e;
  }
  e.kind = EntryKind::unknown;
  return e;
}

// The offset of the first whole entry with a valid checksum at or after `from`, or nothing: where
// the replay goes on after damage. Reads the rest of the log whole (only damage comes here).
IoResult<std::optional<std::uint64_t>> next_whole_entry(int fd, std::uint64_t from,
                                                        std::uint64_t length) {
  if (from >= length) return std::optional<std::uint64_t>{};
  std::string rest(static_cast<std::size_t>(length - from), '\0');
  if (auto r = file_ops::pread_exact(fd, rest.data(), rest.size(), from); !r) {
    return io_fail(r.error());
  }
  for (std::size_t at = 0; at + 13 <= rest.size(); ++at) {
    const auto marker = static_cast<std::uint8_t>(rest[at]);
    if (marker != kVectorWalStore && marker != kVectorWalDelete) continue;
    ChunkReader r(fd, length);
    r.seek(from + at);
    std::string scratch;
    const Entry e = read_entry(r, scratch);
    if ((e.kind == EntryKind::store || e.kind == EntryKind::remove) && e.crc_valid) {
      return std::optional<std::uint64_t>{from + at};
    }
  }
  return std::optional<std::uint64_t>{};
}

// The files the store cannot open without, checked before anything is created: the log is made
// with the data file and only ever emptied, so a data file without it lost the writes since the
// last checkpoint; an index naming vectors needs the data file that holds them; and a log that
// carries the checkpoint mark (restart_vector_log) had an index written before it.
IoResult<void> check_store_files(const fs::path& dir) {
  const fs::path data = dir / kDataName;
  const fs::path wal = dir / kWalName;
  const fs::path index = dir / kIndexName;
  const bool has_data = file_ops::exists(data);
  const bool has_wal = file_ops::exists(wal);
  const bool has_index = file_ops::exists(index);
  if (has_data && !has_wal) return io_fail(missing_log_error(wal, "missing beside vectors.dat"));
  if (!has_data && has_index) {
    auto bytes = file_ops::read_whole_file(index, std::uint64_t{4} << 30);
    if (!bytes) return io_fail(bytes.error());
    auto map = bytes->has_value() ? decode_offset_index(**bytes) : OffsetMap{};
    if (!map) return io_fail(IoError::invalid_data(index.string() + ": " + map.error().message));
    if (!map->empty()) return io_fail(missing_log_error(data, "missing beside vectors.idx"));
  }
  if (!has_index && has_wal) {
    auto fd = file_ops::open_file(wal, O_RDONLY);
    if (!fd) return io_fail(fd.error());
    auto length = file_ops::file_length(fd->get());
    if (!length) return io_fail(length.error());
    char first = 0;
    if (*length > 0) {
      if (auto r = file_ops::pread_exact(fd->get(), &first, 1, 0); !r) return r;
    }
    if (static_cast<std::uint8_t>(first) == kVectorWalSkip) {
      return io_fail(
          missing_log_error(index, "missing beside vectors.wal, which a checkpoint emptied"));
    }
  }
  return {};
}

}  // namespace

MmapStorage::MmapStorage(fs::path dir, std::size_t dimension)
    : dir_(std::move(dir)),
      dimension_(dimension),
      vector_bytes_(std::uint64_t{dimension} * 4),
      row_checks_(vector_bytes_) {}

IoResult<std::unique_ptr<MmapStorage>> MmapStorage::open(const fs::path& dir, std::size_t dimension,
                                                         const LogDeletions& deletions) {
  std::unique_ptr<MmapStorage> store(new MmapStorage(dir, dimension));
  store->deletions_ = deletions;
  if (open_is_read_only()) {
    if (auto r = store->open_read_only(); !r) return io_fail(r.error());
    return store;
  }
  if (auto r = file_ops::make_directories(dir); !r) return io_fail(r.error());
  if (auto r = store->recover_interrupted_compaction(); !r) return io_fail(r.error());
  fs::path stale = dir / kIndexName;
  stale += ".new";
  if (file_ops::exists(stale)) (void)file_ops::remove_file(stale);
  remove_stale_atomic_temporaries(dir / kIndexName);
  if (auto r = check_store_files(dir); !r) return io_fail(r.error());
  if (auto r = store->open_files(); !r) return io_fail(r.error());
  auto furthest = store->load_index();
  if (!furthest) return io_fail(furthest.error());
  store->write_cursor_ = *furthest;
  if (auto r = store->replay_log(); !r) return io_fail(r.error());
  store->deletions_ = {};
  return store;
}

IoResult<void> MmapStorage::open_read_only() {
  read_only_ = true;
  for (const std::string_view leftover : {kDataBackupName, kDataTempName, kIndexTempName}) {
    if (file_ops::exists(dir_ / leftover)) {
      return io_fail(IoError::other(
          (dir_ / leftover).string() +
          ": an interrupted compaction must be finished first, which needs room to write"));
    }
  }
  if (auto r = check_store_files(dir_); !r) return r;
  auto data = file_ops::open_file(dir_ / kDataName, O_RDONLY);
  if (data) {
    data_fd_ = std::move(*data);
    auto length = file_ops::file_length(data_fd_.get());
    if (!length) return io_fail(length.error());
    auto mapping = *length == 0 ? file_ops::Mapping::placeholder()
                                : file_ops::Mapping::map_read_only(data_fd_.get(), *length);
    if (!mapping) return io_fail(mapping.error());
    mapping_ = std::move(*mapping);
  } else if (data.error().os_code == ENOENT) {
    auto mapping = file_ops::Mapping::placeholder();
    if (!mapping) return io_fail(mapping.error());
    mapping_ = std::move(*mapping);
  } else {
    return io_fail(data.error());
  }
  if (data_fd_.valid()) {
    auto furthest = load_index();
    if (!furthest) return io_fail(furthest.error());
    write_cursor_ = *furthest;
  }
  if (!file_ops::exists(dir_ / kWalName)) return verify_rows();
  auto replayed = replay_log();
  deletions_ = {};
  return replayed;
}

IoResult<void> MmapStorage::recover_interrupted_compaction() {
  const fs::path data = dir_ / kDataName;
  const fs::path backup = dir_ / kDataBackupName;
  const fs::path data_temp = dir_ / kDataTempName;
  const fs::path index_temp = dir_ / kIndexTempName;
  if (file_ops::exists(backup)) {
    if (!file_ops::exists(data)) {
      if (auto r = file_ops::rename_file(backup, data); !r) return r;
    } else if (auto r = file_ops::remove_file(backup); !r) {
      return r;
    }
  }
  if (file_ops::exists(data_temp)) {
    // Compaction stopped before its data file was installed: its index goes with it.
    if (auto r = file_ops::remove_file(data_temp); !r) return r;
    if (file_ops::exists(index_temp)) {
      if (auto r = file_ops::remove_file(index_temp); !r) return r;
    }
  } else if (file_ops::exists(index_temp)) {
    // The compacted data file is in place but its index was not installed yet.
    if (auto r = install_temporary(index_temp, dir_ / kIndexName); !r) return r;
  } else {
    return {};
  }
  return file_ops::fsync_directory(dir_);
}

IoResult<void> MmapStorage::open_files() {
  auto data = file_ops::open_file(dir_ / kDataName, O_RDWR | O_CREAT, 0666);
  if (!data) return io_fail(data.error());
  data_fd_ = std::move(*data);
  auto length = file_ops::file_length(data_fd_.get());
  if (!length) return io_fail(length.error());
  if (*length == 0) {
    if (auto r = file_ops::set_length(data_fd_.get(), kInitialDataFileBytes); !r) return r;
    *length = kInitialDataFileBytes;
  }
  auto mapping = file_ops::Mapping::map(data_fd_.get(), *length);
  if (!mapping) return io_fail(mapping.error());
  mapping_ = std::move(*mapping);
  auto wal = file_ops::open_file(dir_ / kWalName, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!wal) return io_fail(wal.error());
  auto wal_length = file_ops::file_length(wal->get());
  if (!wal_length) return io_fail(wal_length.error());
  log_ = LogWriter(std::move(*wal), *wal_length);
  return {};
}

IoResult<std::uint64_t> MmapStorage::load_index() {
  const fs::path path = dir_ / kIndexName;
  auto data_length = file_ops::file_length(data_fd_.get());
  if (!data_length) return io_fail(data_length.error());
  // A store of dimension 0 may index any number of ids, so only a plain bound applies.
  const tavlo::FileReadLimit limit{std::uint64_t{4} << 30, "vector index files"};
  auto bytes = tavlo::read_file_if_exists(path, limit);
  if (!bytes) {
    if (bytes.error().kind == tavlo::ErrorKind::os)
      return io_fail(IoError::from_errno(bytes.error().os_code));
    return io_fail(IoError::invalid_data(bytes.error().message));
  }
  if (!bytes->has_value()) return 0;
  // The index is the only copy of where each vector lies (the log is emptied once it is
  // written), so an index that does not read back whole fails the open, naming the file.
  auto damaged = [&path](const std::string& why) {
    return io_fail(IoError::invalid_data(path.string() + ": " + why));
  };
  if ((*bytes)->empty()) return damaged("the file is empty");
  auto rows = decode_offset_index_file(**bytes);
  if (!rows) return damaged(rows.error().message);
  std::uint64_t furthest = 0;
  for (const IndexedRow& row : *rows) {
    std::uint64_t end = 0;
    if (add_overflows(row.offset, vector_bytes_, end))
      return damaged("index offset arithmetic overflow");
    furthest = std::max(furthest, end);
  }
  if (furthest > *data_length) {
    // The index was written after the data file was synced at its length, so a shorter one
    // lost rows.
    return io_fail(IoError::invalid_data(
        (dir_ / kDataName).string() + ": the file ends at byte " + std::to_string(*data_length) +
        ", before the end of the rows vectors.idx names (byte " + std::to_string(furthest) + ")"));
  }
  for (const IndexedRow& row : *rows) {
    index_.insert(row.id, row.offset);
    if (row.crc) {
      row_checks_.set(row.offset, *row.crc, true);
      rows_to_verify_ = true;
    }
  }
  return furthest;
}

IoResult<void> MmapStorage::replay_log() {
  const fs::path path = dir_ / kWalName;
  auto fd = file_ops::open_file(path, O_RDONLY);
  if (!fd) return io_fail(fd.error());
  auto length = file_ops::file_length(fd->get());
  if (!length) return io_fail(length.error());
  if (*length == 0) return verify_rows();
  // The log is read once from start to end.
  file_ops::advise_sequential(fd->get());

  std::string scratch;
  std::vector<std::uint64_t> deleted;  // the ids of the delete entries replayed
  std::uint64_t consumed = 0;
  std::uint64_t stop = 0;     // where the last whole entry ends
  bool damaged_tail = false;  // the bytes after `stop` are not just a torn entry
  // Replayed vectors bound for adjacent slots are gathered and written in large pieces (the
  // log's read buffer they come from is reused as it is read), each sent on to the device at
  // once so that the sync at the end finds little left to write.
  constexpr std::size_t kStagedBytes = 4u << 20;
  std::string staged;
  std::uint64_t staged_at = 0;
  // Checked writes, never a copy through the mapping: on a full disk a page of the mapping
  // that the file system cannot back ends the process, where a write answers ENOSPC and the
  // collection opens read-only instead.
  auto write_staged = [&]() -> IoResult<void> {
    if (staged.empty()) return {};
    if (auto r = file_ops::pwrite_all(data_fd_.get(), staged, staged_at); !r) return r;
    file_ops::start_writeback(data_fd_.get(), staged_at, staged.size());
    staged.clear();
    return {};
  };
  {
    ChunkReader r(fd->get(), *length);
    const std::uint64_t expected = vector_bytes_;
    staged.reserve(std::min<std::uint64_t>(*length, kStagedBytes + expected));
    // Room for every store the log can hold, made once: the index without rehashing, the data
    // file without growing (and syncing and remapping) as the replay goes.
    const std::uint64_t most_entries = *length / (kVectorWalStoreOverhead + expected);
    index_.reserve(static_cast<std::size_t>(most_entries / ShardedOffsetIndex::kShards + 1));
    replayed_ids_.reserve(static_cast<std::size_t>(most_entries));
    const std::uint64_t most_end = saturating_add(write_cursor_, most_entries * expected);
    if (!read_only_ && most_end > mapping_.length()) {
      if (auto g = file_ops::set_length(data_fd_.get(), saturating_add(most_end, kGrowthStepBytes));
          !g)
        return g;
      auto length_now = file_ops::file_length(data_fd_.get());
      if (!length_now) return io_fail(length_now.error());
      auto mapped = file_ops::Mapping::map(data_fd_.get(), *length_now);
      if (!mapped) return io_fail(mapped.error());
      mapping_ = std::move(*mapped);
    }
    while (r.position() < *length) {
      const std::uint64_t start = r.position();
      Entry e = read_entry(r, scratch);
      if (e.kind == EntryKind::skip) {
        stop = r.position();
        continue;
      }
      const bool torn = e.kind == EntryKind::torn;
      if (torn || e.kind == EntryKind::unknown || !e.crc_valid) {
        // A damaged entry never hides the ones after it: the replay goes on at the next whole
        // entry with a valid checksum (a damaged length is not trusted to skip by). With none
        // left this is the tail: a crash tears at most the one entry being appended, so more
        // bytes than a whole entry are damage, and are kept.
        auto next = next_whole_entry(fd->get(), start + 1, *length);
        if (!next) return io_fail(next.error());
        if (!log_lost_at_) log_lost_at_ = start;
        if (*next) {
          report_open_loss("vectors.wal: damaged bytes skipped at offset " + std::to_string(start) +
                           " (" + std::to_string(**next - start) +
                           " bytes); the vector writes they held are lost");
          r.seek(**next);
          stop = **next;
          continue;
        }
        damaged_tail = !torn || *length - start >= kVectorWalStoreOverhead + expected;
        stop = start;
        report_open_loss(
            "vectors.wal: " + std::to_string(*length - start) +
            " bytes after the last whole entry at offset " + std::to_string(start) +
            (damaged_tail ? " were damaged and cut off" : " were a torn entry, cut off"));
        break;
      }
      ++consumed;
      stop = r.position();
      replayed_ids_.push_back(e.id);
      if (e.kind == EntryKind::remove) {
        index_.remove(e.id);
        overlay_.erase(e.id);
        if (deletions_) deleted.push_back(e.id);
        continue;
      }
      if (e.length != expected) {
        log_warn(
            "WAL replay: skipping CRC-valid store entry with payload length mismatch",
            {{"id", e.id}, {"expected_len", expected}, {"actual_len", std::uint64_t{e.length}}});
        continue;
      }
      if (read_only_) {
        // Nothing may be written: the log's vectors are held in memory, the log kept as it is.
        std::vector<float>& held = overlay_[e.id];
        held.resize(dimension_);
        if (expected != 0) std::memcpy(held.data(), e.payload, expected);
        index_.insert(e.id, kOverlaySlot);
        continue;
      }
      // A failure below fails the open, so the index may take the id first.
      const auto [offset, inserted] = index_.try_insert(e.id, write_cursor_);
      row_checks_.set(offset, e.crc);  // the entry's CRC is the row's checksum
      std::uint64_t end = 0;
      if (add_overflows(offset, expected, end))
        return io_fail(IoError::invalid_data("WAL replay offset overflow"));
      if (end > mapping_.length()) {
        if (auto s = mapping_.sync(data_fd_.get()); !s) return s;
        if (auto s = file_ops::set_length(data_fd_.get(), saturating_add(end, kGrowthStepBytes));
            !s)
          return s;
        auto length_now = file_ops::file_length(data_fd_.get());
        if (!length_now) return io_fail(length_now.error());
        auto mapped = file_ops::Mapping::map(data_fd_.get(), *length_now);
        if (!mapped) return io_fail(mapped.error());
        mapping_ = std::move(*mapped);
      }
      if (expected != 0) {
        if (staged.empty() || offset != staged_at + staged.size() ||
            staged.size() >= kStagedBytes) {
          if (auto w = write_staged(); !w) return w;
          staged_at = offset;
        }
        staged.append(e.payload, expected);
      }
      if (inserted) write_cursor_ = end;
    }
  }
  auto sort_replayed = [this] {
    std::sort(replayed_ids_.begin(), replayed_ids_.end());
    replayed_ids_.erase(std::unique(replayed_ids_.begin(), replayed_ids_.end()),
                        replayed_ids_.end());
  };
  // Before the checkpoint: the rows the log did not rewrite must hold what the index says.
  if (auto v = verify_rows(); !v) return v;
  // The deletions go to the other stores before the log that holds them is emptied.
  std::ranges::sort(deleted);
  deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
  std::erase_if(deleted, [this](std::uint64_t id) { return index_.get(id).has_value(); });
  if (!deleted.empty()) {
    if (auto r = deletions_(deleted); !r) return r;
  }
  if (read_only_ || (consumed == 0 && stop == *length)) {
    // Nothing to checkpoint (a log holding its checkpoint mark alone stays as it is).
    sort_replayed();
    return {};
  }
  if (damaged_tail) {
    if (auto r = file_ops::keep_damaged_tail(path, fd->get(), stop, *length); !r) return r;
  }
  if (auto r = write_staged(); !r) return r;
  if (consumed > 0) {
    // The replay wrote through the descriptor, never the mapping: the file's sync covers it (an
    // msync of the shared mapping would sync the file once more).
    if (auto r = file_ops::fsync_file(data_fd_.get()); !r) return r;
    if (auto r = write_index_file_atomically(dir_ / kIndexName, checkpoint_rows()); !r) return r;
  }
  // The log now holds nothing that the data file and the index do not: start it again, with the
  // checkpoint mark once an index stands for what it held.
  auto restarted = restart_vector_log(path, file_ops::exists(dir_ / kIndexName));
  if (!restarted) return io_fail(restarted.error());
  log_.reset_after_truncate(*restarted);
  sort_replayed();
  return {};
}

std::vector<std::uint64_t> MmapStorage::take_replayed_ids() {
  return std::exchange(replayed_ids_, {});
}

std::uint64_t MmapStorage::mapping_length() const {
  std::shared_lock lock(map_lock_);
  return mapping_.length();
}

IoResult<void> MmapStorage::write_data(iovec* parts, std::size_t count, std::uint64_t offset) {
  if (file_ops::write_parts_at(data_fd_.get(), parts, count, offset) == count) return {};
  const int code = errno != 0 ? errno : EIO;
  return io_fail(IoError::from_errno(code));
}

IoResult<void> MmapStorage::reserve_slots(std::uint64_t offset, std::uint64_t end) {
  if (end <= offset) return {};
  return file_ops::reserve_range(data_fd_.get(), offset, end - offset);
}

IoResult<void> MmapStorage::check_dimension(std::size_t length) const {
  if (length != dimension_) return io_fail(dimension_error(dimension_, length));
  return {};
}

IoResult<void> MmapStorage::check_writable() const {
  if (read_only_) {
    return io_fail(
        IoError::other("the vector store was opened read-only; open it again with room to write"));
  }
  if (unusable_) {
    return io_fail(IoError::other(
        "the vector store lost its data file during compaction; reopen the store to write again"));
  }
  return {};
}

IoResult<void> MmapStorage::grow_locked(std::uint64_t required_end) {
  if (mapping_.length() >= required_end) return {};
  if (auto r = mapping_.sync(data_fd_.get()); !r) return r;
  const std::uint64_t current = mapping_.length();
  // Doubling, or 64 MiB more while the file is small (16 -> 80 -> 160 MiB); a required end beyond
  // both gets 64 MiB of room past it.
  std::uint64_t target =
      std::max(saturating_add(current, current), saturating_add(current, kGrowthStepBytes));
  if (target < required_end) target = saturating_add(required_end, kGrowthStepBytes);
  if (auto r = file_ops::set_length(data_fd_.get(), target); !r) return r;
  auto length = file_ops::file_length(data_fd_.get());
  if (!length) return io_fail(length.error());
  auto mapped = file_ops::Mapping::map(data_fd_.get(), *length);
  if (!mapped) return io_fail(mapped.error());
  mapping_ = std::move(*mapped);
  remap_count_.fetch_add(1);
  return {};
}

IoResult<void> MmapStorage::ensure_capacity(std::uint64_t required_end) {
  std::unique_lock lock(map_lock_);
  return grow_locked(required_end);
}

IoResult<void> MmapStorage::store(std::uint64_t id, std::span<const float> vector) {
  if (auto r = check_dimension(vector.size()); !r) return r;
  if (auto r = check_writable(); !r) return r;
  const std::optional<std::uint64_t> existing = index_.get(id);
  const std::uint64_t target = existing.value_or(write_cursor_);
  std::uint64_t end = 0;
  if (add_overflows(target, vector_bytes_, end))
    return io_fail(IoError::invalid_data("store offset overflow"));
  // Room first, the file's length and a new slot's blocks, so that a full disk leaves no log
  // entry behind (an existing slot has its blocks).
  if (auto r = ensure_capacity(end); !r) return r;
  if (!existing) {
    if (auto r = reserve_slots(target, end); !r) return r;
  }
  std::uint32_t crc = 0;
  {
    std::lock_guard lock(log_lock_);
    auto logged = log_.append_durable_with([&](std::string& out) {
      crc = append_vector_wal_store_entry(out, id, vector.data(), vector.size());
    });
    if (!logged) return logged;
  }
  {
    std::unique_lock lock(map_lock_);
    // A write that still fails (an I/O error) leaves the store as it was in memory; the logged
    // entry comes back on the next open's replay.
    if (vector_bytes_ != 0) {
      const std::string_view bytes(reinterpret_cast<const char*>(vector.data()), vector_bytes_);
      if (auto r = file_ops::pwrite_all(data_fd_.get(), bytes, target); !r) return r;
    }
  }
  row_checks_.set(target, crc);
  if (!existing) {
    write_cursor_ = end;
    index_.insert(id, target);
  }
  return {};
}

IoResult<std::size_t> MmapStorage::store_batch(const std::vector<VectorItem>& items) {
  for (const auto& [id, vector] : items) {
    if (auto r = check_dimension(vector.size()); !r) return io_fail(r.error());
  }
  if (items.empty()) return 0;
  if (auto r = check_writable(); !r) return io_fail(r.error());
  // Plan the offsets of new ids: a later item for the same id takes a fresh slot.
  OffsetMap planned;
  std::uint64_t running = 0;
  bool rewrites = false;
  for (const auto& [id, vector] : items) {
    if (index_.get(id)) {
      rewrites = true;
      continue;
    }
    std::uint64_t at = 0;
    if (add_overflows(write_cursor_, running, at))
      return io_fail(IoError::invalid_data("batch store offset overflow"));
    planned[id] = at;
    if (add_overflows(running, vector_bytes_, running))
      return io_fail(IoError::invalid_data("batch store size overflow"));
  }
  std::uint64_t new_cursor = write_cursor_;
  if (running > 0) {
    if (add_overflows(write_cursor_, running, new_cursor)) {
      return io_fail(IoError::invalid_data("batch store offset overflow"));
    }
    if (auto r = ensure_capacity(new_cursor); !r) return io_fail(r.error());
    if (auto r = reserve_slots(write_cursor_, new_cursor); !r) return io_fail(r.error());
  }
  std::vector<std::uint32_t> crcs(items.size());
  {
    const auto encode = [&](std::string& out) {
      out.reserve(out.size() + items.size() * (vector_bytes_ + kVectorWalStoreOverhead));
      for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& [id, vector] = items[i];
        crcs[i] = append_vector_wal_store_entry(out, id, vector.data(), vector.size());
      }
    };
    // A stored id's row is rewritten in place, so its entry is made durable first: a crash
    // between the two must not leave that row holding a vector, or part of one, that the log
    // does not know, where the acknowledged vector was. New ids take fresh rows, which nothing
    // durable names until their entries are synced, so those entries wait for the flush.
    std::lock_guard lock(log_lock_);
    auto logged = rewrites ? log_.append_durable_with(encode) : log_.append_with(encode);
    if (!logged) return io_fail(logged.error());
  }
  std::vector<std::uint64_t> offsets(items.size());
  {
    // Vectors bound for adjacent slots (the new ids, in order) go in one write.
    std::vector<iovec> run;
    run.reserve(std::min<std::size_t>(items.size(), IOV_MAX));
    std::uint64_t run_at = 0, run_end = 0;
    std::unique_lock lock(map_lock_);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& [id, vector] = items[i];
      std::optional<std::uint64_t> at = index_.get(id);
      if (!at) {
        auto it = planned.find(id);
        if (it == planned.end())
          return io_fail(IoError::invalid_data("ID not found in new_vector_offsets"));
        at = it->second;
      }
      std::uint64_t end = 0;
      if (add_overflows(*at, vector_bytes_, end) || end > mapping_.length()) {
        return io_fail(IoError::invalid_data("batch store offset overflow"));
      }
      offsets[i] = *at;
      if (vector_bytes_ == 0) continue;
      if (!run.empty() && (*at != run_end || run.size() == IOV_MAX)) {
        if (auto r = write_data(run.data(), run.size(), run_at); !r) return io_fail(r.error());
        run.clear();
      }
      if (run.empty()) run_at = *at;
      run.push_back(iovec{const_cast<float*>(vector.data()), vector_bytes_});
      run_end = end;
    }
    if (!run.empty()) {
      if (auto r = write_data(run.data(), run.size(), run_at); !r) return io_fail(r.error());
    }
  }
  // In item order: a row written twice by the batch holds its later vector.
  for (std::size_t i = 0; i < items.size(); ++i) row_checks_.set(offsets[i], crcs[i]);
  write_cursor_ = new_cursor;
  for (const auto& [id, offset] : planned) index_.insert(id, offset);
  return items.size();
}

IoResult<std::optional<std::vector<float>>> MmapStorage::retrieve(std::uint64_t id) const {
  const std::optional<std::uint64_t> offset = index_.get(id);
  if (!offset) return std::optional<std::vector<float>>();
  if (*offset == kOverlaySlot) {
    auto held = overlay_.find(id);
    if (held == overlay_.end()) return io_fail(IoError::invalid_data("Offset out of bounds"));
    return std::optional<std::vector<float>>(held->second);
  }
  std::shared_lock lock(map_lock_);
  std::uint64_t end = 0;
  if (add_overflows(*offset, vector_bytes_, end)) {
    return io_fail(IoError::invalid_data("Offset arithmetic overflow while reading vector"));
  }
  if (end > mapping_.length()) return io_fail(IoError::invalid_data("Offset out of bounds"));
  std::vector<float> out(dimension_);
  if (vector_bytes_ != 0) std::memcpy(out.data(), mapping_.data() + *offset, vector_bytes_);
  return std::optional<std::vector<float>>(std::move(out));
}

IoResult<void> MmapStorage::remove(std::uint64_t id) {
  if (auto r = check_writable(); !r) return r;
  {
    std::lock_guard lock(log_lock_);
    auto logged = log_.append_durable_with(
        [id](std::string& out) { append_vector_wal_delete_entry(out, id); });
    if (!logged) return logged;
    note_deleted(std::span<const std::uint64_t>(&id, 1));
  }
  const std::optional<std::uint64_t> offset = index_.get(id);
  index_.remove(id);
  if (offset && vector_bytes_ > 0) {
    // Once the id is out of the index the delete has succeeded; releasing space is a courtesy.
    (void)file_ops::release_range(data_fd_.get(), *offset, vector_bytes_);
  }
  return {};
}

IoResult<void> MmapStorage::remove_batch(std::span<const std::uint64_t> ids,
                                         const std::function<void()>& logged,
                                         const std::function<void()>& written) {
  if (ids.empty()) return check_writable();
  StreamedRemoval removal = begin_removal();
  removal.write(ids);
  return removal.commit(ids, logged, written);
}

MmapStorage::StreamedRemoval::StreamedRemoval(MmapStorage& store)
    : store_(&store), lock_(store.log_lock_), mark_(store.log_.begin_parts()) {
  status_ = store.check_writable();
  open_ = status_.has_value();
}

MmapStorage::StreamedRemoval::~StreamedRemoval() {
  if (open_ && lock_.owns_lock()) store_->log_.drop_parts(mark_);
}

void MmapStorage::StreamedRemoval::write(std::span<const std::uint64_t> ids) {
  if (!open_ || ids.empty()) return;
  written_ids_ += ids.size();
  status_ = store_->log_.write_part(
      mark_, [&](std::string& out) { append_id_records(out, kVectorWalDelete, ids); });
  open_ = status_.has_value();
}

IoResult<void> MmapStorage::StreamedRemoval::commit(std::span<const std::uint64_t> ids,
                                                    const std::function<void()>& logged,
                                                    const std::function<void()>& written) {
  if (!open_) return status_;
  open_ = false;
  if (ids.size() != written_ids_) {
    store_->log_.drop_parts(mark_);
    return io_fail(IoError::other("a streamed removal committed other ids than it wrote"));
  }
  if (ids.empty()) return {};
  MmapStorage& store = *store_;
  if (status_ = store.log_.write_out_parts(mark_); !status_) return status_;
  // A large removal works out the index's part beside the log's fsync and installs it once the
  // log holds the removal; a failed sync drops it unseen.
  SideTask<ShardedOffsetIndex::Removal> prepared;
  if (ids.size() >= kPreparedRemoval) {
    prepared = on_side_thread([&] { return store.index_.prepare_removal(ids); });
  }
  if (written) written();
  if (auto synced = store.log_.end_parts(mark_); !synced) {
    if (prepared.valid()) prepared.wait();
    return synced;
  }
  store.note_deleted(ids);
  lock_.unlock();
  if (logged) logged();
  std::vector<std::uint64_t> offsets = prepared.valid()
                                           ? store.index_.install_removal(prepared.get())
                                           : store.index_.remove_batch(ids);
  if (store.vector_bytes_ == 0 || offsets.empty()) return {};
  store.release_in_background(std::move(offsets));
  return {};
}

namespace {

// The rows at `offsets` as runs of adjacent rows (offset, length), one release each.
std::vector<std::pair<std::uint64_t, std::uint64_t>> row_runs(std::vector<std::uint64_t> offsets,
                                                              std::uint64_t row_bytes) {
  std::ranges::sort(offsets);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::size_t i = 0; i < offsets.size();) {
    std::size_t j = i + 1;
    while (j < offsets.size() && offsets[j] == offsets[j - 1] + row_bytes) ++j;
    runs.emplace_back(offsets[i], (j - i) * row_bytes);
    i = j;
  }
  return runs;
}

}  // namespace

void MmapStorage::release_in_background(std::vector<std::uint64_t> offsets) {
  wait_for_release();
  // A descriptor of its own: the store may close or replace its own before the release ends.
  tavlo::UniqueFd fd(::fcntl(data_fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) {
    for (const auto& [offset, length] : row_runs(std::move(offsets), vector_bytes_)) {
      (void)file_ops::release_range(data_fd_.get(), offset, length);
    }
    return;
  }
  releasing_ = on_side_thread(
      [fd = std::move(fd), offsets = std::move(offsets), row_bytes = vector_bytes_]() mutable {
        for (const auto& [offset, length] : row_runs(std::move(offsets), row_bytes))
          (void)file_ops::release_range(fd.get(), offset, length);
      });
}

void MmapStorage::wait_for_release() {
  if (releasing_.valid()) releasing_.get();
}

IoResult<void> MmapStorage::flush() {
  if (auto r = check_writable(); !r) return r;
  wait_for_release();  // after a flush the data file shows every removal
  {
    // Both files' pages go to the device together; the syncs below then mostly wait for writes
    // already under way.
    std::lock_guard lock(log_lock_);
    file_ops::start_writeback(log_.fd());
  }
  {
    std::unique_lock lock(map_lock_);
    file_ops::start_writeback(data_fd_.get());
    if (auto r = mapping_.sync(data_fd_.get()); !r) return r;
  }
  std::lock_guard lock(log_lock_);
  return log_.sync();
}

IoResult<void> MmapStorage::write_index_file() {
  if (auto r = check_writable(); !r) return r;
  {
    // Every offset the index names lies in a file whose length is durable.
    std::unique_lock lock(map_lock_);
    if (auto r = mapping_.sync(data_fd_.get()); !r) return r;
    if (auto r = file_ops::fsync_file(data_fd_.get()); !r) return r;
  }
  return write_index_file_atomically(dir_ / kIndexName, checkpoint_rows());
}

std::uint32_t MmapStorage::row_check(std::uint64_t id, std::uint64_t offset) const {
  if (auto known = row_checks_.get(offset)) return *known;
  // A row of an earlier index form, which carried no checksums, or one of dimension 0: the
  // checksum of the row as the data file holds it (synced by the caller).
  std::string_view row;
  if (vector_bytes_ != 0 && offset + vector_bytes_ <= mapping_.length()) {
    row = std::string_view(mapping_.data() + offset, vector_bytes_);
  }
  return vector_row_crc(id, row);
}

std::vector<IndexedRow> MmapStorage::checkpoint_rows() {
  const OffsetMap map = index_.merged_copy();
  std::vector<IndexedRow> rows;
  rows.reserve(map.size());
  std::shared_lock lock(map_lock_);
  for (const auto& [id, offset] : map) {
    const std::uint32_t crc = row_check(id, offset);
    // Computed once: the next checkpoint takes it from memory.
    if (!row_checks_.get(offset)) row_checks_.set(offset, crc);
    rows.push_back(IndexedRow{id, offset, crc});
  }
  return rows;
}

IoResult<void> MmapStorage::verify_rows() const {
  if (vector_bytes_ == 0 || !rows_to_verify_) return {};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> due;  // (offset, id)
  for (const auto& [id, offset] : index_.merged_copy()) {
    if (offset != kOverlaySlot && row_checks_.unverified(offset)) due.emplace_back(offset, id);
  }
  if (due.empty()) return {};
  // In file order, in pieces read side by side: the check reads the whole data file once.
  std::ranges::sort(due);
  std::shared_lock lock(map_lock_);
  constexpr std::size_t kPiece = 1024;
  std::vector<std::uint8_t> bad((due.size() + kPiece - 1) / kPiece, 0);
  std::atomic<std::size_t> first_bad{SIZE_MAX};
  std::atomic<std::size_t> bad_count{0};
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, bad.size(), [&](std::size_t piece) {
      const std::size_t end = std::min(due.size(), (piece + 1) * kPiece);
      for (std::size_t i = piece * kPiece; i < end; ++i) {
        const auto [offset, id] = due[i];
        const std::string_view row(mapping_.data() + offset, vector_bytes_);
        if (vector_row_crc(id, row) == row_checks_.get(offset)) continue;
        bad_count.fetch_add(1);
        std::size_t seen = first_bad.load();
        while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
        }
      }
    });
  });
  if (bad_count.load() == 0) return {};
  const auto [offset, id] = due[first_bad.load()];
  // A row rewritten after the checkpoint had its entry synced first: when the log lost entries,
  // they may be what the rows hold, and the log is named beside the data file.
  const std::string cause =
      log_lost_at_ ? "; " + (dir_ / kWalName).string() + " lost the entries from byte " +
                         std::to_string(*log_lost_at_) + ", which may have rewritten them"
                   : "; the file is damaged";
  return io_fail(IoError::invalid_data(
      (dir_ / kDataName).string() + ": " + std::to_string(bad_count.load()) + " of " +
      std::to_string(due.size()) + " rows do not match their checksums in vectors.idx (the first " +
      "at byte " + std::to_string(offset) + ", point " + std::to_string(id) + ")" + cause));
}

IoResult<void> MmapStorage::install_compacted_index() {
  std::lock_guard lock(log_lock_);
  // A failure keeps the temporary: the next open installs it (recover_interrupted_compaction).
  if (auto r = install_temporary(dir_ / kIndexTempName, dir_ / kIndexName); !r) return r;
  // Everything the log holds is in the compacted data file and its index, both durable now.
  auto restarted = restart_vector_log(dir_ / kWalName, true);
  if (!restarted) return io_fail(restarted.error());
  log_.reset_after_truncate(*restarted);
  deleted_filter_ = {};
  return {};
}

namespace {

constexpr std::size_t kDeletedFilterWords = 8192;  // 64 KiB, 524,288 bits

std::pair<std::size_t, std::size_t> deleted_filter_bits(std::uint64_t id) {
  std::uint64_t h = id * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  constexpr std::uint64_t kBits = kDeletedFilterWords * 64;
  return {static_cast<std::size_t>(h % kBits), static_cast<std::size_t>((h >> 32) % kBits)};
}

}  // namespace

void MmapStorage::note_deleted(std::span<const std::uint64_t> ids) {
  if (ids.empty()) return;
  if (deleted_filter_.empty()) deleted_filter_.assign(kDeletedFilterWords, 0);
  for (std::uint64_t id : ids) {
    const auto [a, b] = deleted_filter_bits(id);
    deleted_filter_[a / 64] |= std::uint64_t{1} << (a % 64);
    deleted_filter_[b / 64] |= std::uint64_t{1} << (b % 64);
  }
}

bool MmapStorage::log_may_hold_delete(std::uint64_t id) const {
  std::lock_guard lock(log_lock_);
  if (deleted_filter_.empty()) return false;
  const auto [a, b] = deleted_filter_bits(id);
  return (deleted_filter_[a / 64] >> (a % 64) & 1) != 0 &&
         (deleted_filter_[b / 64] >> (b % 64) & 1) != 0;
}

IoResult<void> MmapStorage::checkpoint_log() {
  // The data file holds the rows of every entry, buffered ones too: once it and the index file
  // are durable, the log holds nothing they do not.
  if (auto r = write_index_file(); !r) return r;
  std::lock_guard lock(log_lock_);
  auto restarted = restart_vector_log(dir_ / kWalName, true);
  if (!restarted) return io_fail(restarted.error());
  log_.reset_after_truncate(*restarted);
  deleted_filter_ = {};
  return {};
}

IoResult<std::uint64_t> MmapStorage::compact() {
  if (auto r = check_writable(); !r) return io_fail(r.error());
  wait_for_release();
  const std::size_t count = index_.len();
  if (count == 0) return 0;
  const std::uint64_t live = std::uint64_t{count} * vector_bytes_;
  if (write_cursor_ <= live) return 0;
  const std::uint64_t old_cursor = write_cursor_;
  const fs::path data = dir_ / kDataName;
  const fs::path data_temp = dir_ / kDataTempName;
  OffsetMap fresh;
  RowChecks fresh_checks(vector_bytes_);
  std::vector<IndexedRow> fresh_rows;
  std::uint64_t new_cursor = 0;
  {
    auto temp_fd = file_ops::open_file(data_temp, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!temp_fd) return io_fail(temp_fd.error());
    if (auto r = file_ops::set_length(temp_fd->get(), std::max(live, kInitialDataFileBytes)); !r) {
      return io_fail(r.error());
    }
    auto temp_map = file_ops::Mapping::map(temp_fd->get(), std::max(live, kInitialDataFileBytes));
    if (!temp_map) return io_fail(temp_map.error());
    const OffsetMap snapshot = index_.merged_copy();
    fresh.reserve(snapshot.size());
    {
      std::shared_lock lock(map_lock_);
      for (const auto& [id, old_offset] : snapshot) {
        std::uint64_t end = 0;
        if (add_overflows(old_offset, vector_bytes_, end)) {
          log_warn("compaction: skipping offset overflow",
                   {{"id", id}, {"old_offset", old_offset}});
          continue;
        }
        if (end > mapping_.length()) {
          log_warn("compaction: skipping out-of-bounds vector offset",
                   {{"id", id}, {"old_offset", old_offset}, {"mmap_len", mapping_.length()}});
          continue;
        }
        if (new_cursor + vector_bytes_ > temp_map->length()) break;  // ids added meanwhile
        std::memcpy(temp_map->data() + new_cursor, mapping_.data() + old_offset, vector_bytes_);
        // The checksum moves with the row; one the row no longer matches is found at the open.
        const std::uint32_t crc = row_check(id, old_offset);
        fresh_checks.set(new_cursor, crc);
        fresh_rows.push_back(IndexedRow{id, new_cursor, crc});
        fresh[id] = new_cursor;
        new_cursor += vector_bytes_;
      }
    }
    if (auto r = temp_map->sync(temp_fd->get()); !r) return io_fail(r.error());
    *temp_map = file_ops::Mapping();
    if (auto r = file_ops::fsync_file(temp_fd->get()); !r) return io_fail(r.error());
  }
  if (auto r = write_offset_index(dir_ / kIndexTempName, fresh_rows); !r) {
    return io_fail(r.error());
  }
  // Both temporaries must be durable names before the data file is replaced, or a crash could
  // pair the compacted data with the old index.
  if (auto r = file_ops::fsync_directory(dir_); !r) return io_fail(r.error());
  auto placeholder = file_ops::Mapping::placeholder();
  if (!placeholder) return io_fail(placeholder.error());
  {
    std::unique_lock lock(map_lock_);
    mapping_ = std::move(*placeholder);
  }
  auto renamed = install_temporary(data_temp, data);
  auto reopened = file_ops::open_file(data, O_RDWR);
  if (!reopened) {
    unusable_ = true;
    return io_fail(reopened.error());
  }
  auto length = file_ops::file_length(reopened->get());
  if (!length) {
    unusable_ = true;
    return io_fail(length.error());
  }
  auto mapped = file_ops::Mapping::map(reopened->get(), *length);
  if (!mapped) {
    unusable_ = true;
    return io_fail(mapped.error());
  }
  {
    std::unique_lock lock(map_lock_);
    mapping_ = std::move(*mapped);
  }
  // From here growth, hole punching and syncing act on the file now installed.
  data_fd_ = std::move(*reopened);
  if (!renamed) return io_fail(renamed.error());
  index_.replace_all(fresh);
  row_checks_ = std::move(fresh_checks);
  write_cursor_ = new_cursor;
  if (auto r = install_compacted_index(); !r) return io_fail(r.error());
  return old_cursor - live;
}

void MmapStorage::shutdown_flush() {
  if (std::unique_lock lock(log_lock_, std::try_to_lock); lock.owns_lock()) {
    if (auto r = log_.write_out(); !r) {
      log_error("Failed to flush WAL in MmapStorage shutdown path", {{"e", r.error().message}});
    }
    if (auto r = log_.sync(); !r) {
      log_error("Failed to fsync WAL in MmapStorage shutdown path", {{"e", r.error().message}});
    }
  }
  if (std::unique_lock lock(map_lock_, std::try_to_lock); lock.owns_lock()) {
    if (auto r = mapping_.sync(data_fd_.get()); !r) {
      log_error("Failed to flush mmap in MmapStorage shutdown path", {{"e", r.error().message}});
    }
  }
}

MmapStorage::~MmapStorage() {
  wait_for_release();
  if (!unusable_ && !read_only_ && data_fd_.valid()) shutdown_flush();
}

}  // namespace helvodb
