#include "helvodb/storage/payload_storage.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "base/file_read.h"
#include "base/hash.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"
#include "records/json/text_reader.h"

namespace helvodb {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLogName = "payloads.log";
constexpr const char* kSnapshotName = "payloads.snapshot";
constexpr const char* kSnapshotTempName = "payloads.snapshot.tmp";
constexpr char kMagic[4] = {'H', 'S', 'N', 'P'};

using file_ops::put_le32;
using file_ops::put_le64;
std::uint64_t get_u64(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

IoError payload_broken_error() {
  return IoError::other(
      "the payload log could not be cut back after a failed write; reopen the store to write "
      "again");
}

}  // namespace

IoResult<void> append_payload_record(std::string& out, std::uint64_t id, const JsonValue& payload) {
  const std::size_t start = out.size();
  out.push_back(static_cast<char>(kPayloadStore));
  put_le64(out, id);
  put_le32(out, 0);
  write_json_value(payload, out);
  const std::uint64_t len = out.size() - start - 13;
  if (len > UINT32_MAX) {
    out.resize(start);
    return io_fail(IoError::invalid_input("Payload too large"));
  }
  const auto len32 = static_cast<std::uint32_t>(len);
  std::memcpy(out.data() + start + 9, &len32, 4);
  put_le32(out, tavlo::crc32(std::string_view(out).substr(start)));
  return {};
}

IoResult<std::string> encode_payload_record(std::uint64_t id, const JsonValue& payload) {
  std::string out;
  if (auto r = append_payload_record(out, id, payload); !r) return io_fail(r.error());
  return out;
}

std::string encode_payload_delete(std::uint64_t id) {
  std::string out;
  out.push_back(static_cast<char>(kPayloadDelete));
  put_le64(out, id);
  put_le32(out, tavlo::crc32(out));
  return out;
}

std::string encode_payload_snapshot(std::uint64_t position, const PayloadMap& map) {
  std::string out(kMagic, 4);
  out.push_back('\1');
  put_le64(out, position);
  put_le64(out, map.size());
  for (const auto& [id, at] : map) {
    put_le64(out, id);
    put_le64(out, at);
  }
  put_le32(out, tavlo::crc32(out));
  return out;
}

IoResult<std::pair<PayloadMap, std::uint64_t>> decode_payload_snapshot(std::string_view b) {
  if (b.size() <= 24) return io_fail(IoError::invalid_data("Snapshot too small"));
  if (std::memcmp(b.data(), kMagic, 4) != 0) return io_fail(IoError::invalid_data("Invalid magic"));
  if (b[4] != 1) return io_fail(IoError::invalid_data("Unsupported version"));
  const std::uint64_t position = get_u64(b.data() + 5);
  const std::uint64_t n = get_u64(b.data() + 13);
  if (n > (b.size() - 25) / 16)
    return io_fail(IoError::invalid_data("Entry count exceeds data size"));
  if (b.size() != 25 + 16 * n) return io_fail(IoError::invalid_data("Size mismatch"));
  if (tavlo::crc32(b.substr(0, b.size() - 4)) != get_u32(b.data() + b.size() - 4)) {
    return io_fail(IoError::invalid_data("CRC mismatch"));
  }
  PayloadMap map;
  map.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    const char* p = b.data() + 21 + 16 * i;
    map[get_u64(p)] = get_u64(p + 8);
  }
  return std::pair{std::move(map), position};
}

IoResult<std::unique_ptr<LogPayloadStorage>> LogPayloadStorage::open(const fs::path& dir) {
  std::unique_ptr<LogPayloadStorage> s(new LogPayloadStorage(dir));
  if (auto r = file_ops::make_directories(dir); !r) return io_fail(r.error());
  const fs::path log = dir / kLogName;
  if (file_ops::exists(dir / kSnapshotTempName))
    (void)file_ops::remove_file(dir / kSnapshotTempName);
  auto writer = file_ops::open_file(log, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!writer) return io_fail(writer.error());
  s->writer_ = std::move(*writer);
  auto reader = file_ops::open_file(log, O_RDONLY);
  if (!reader) return io_fail(reader.error());
  s->reader_ = std::move(*reader);
  auto size = file_ops::file_length(s->reader_.get());
  if (!size) return io_fail(size.error());

  // The snapshot, when it is whole and covers no more than the log holds.
  PayloadMap map;
  std::uint64_t from = 0;
  const tavlo::FileReadLimit limit{25 + 16 * (*size / 13 + 1), "payload snapshots"};
  if (auto bytes = tavlo::read_file_if_exists(dir / kSnapshotName, limit);
      bytes && bytes->has_value()) {
    if (auto snap = decode_payload_snapshot(**bytes); snap && snap->second <= *size) {
      map = std::move(snap->first);
      from = snap->second;
    }
  }
  std::uint64_t stop = from;
  bool damaged = false;
  if (auto r = s->replay(from, *size, map, stop, damaged); !r) return io_fail(r.error());
  if (stop < *size) {
    if (damaged) {
      if (auto r = file_ops::keep_damaged_tail(log, s->reader_.get(), stop, *size); !r)
        return io_fail(r.error());
    }
    // Later records must follow the last whole one, or the next open could not reach them.
    if (auto r = file_ops::set_length(s->writer_.get(), stop); !r) return io_fail(r.error());
    if (auto r = file_ops::fsync_file(s->writer_.get()); !r) return io_fail(r.error());
  }
  s->index_ = std::move(map);
  s->log_length_ = stop;
  s->last_snapshot_position_ = from;
  return s;
}

IoResult<void> LogPayloadStorage::replay(std::uint64_t from, std::uint64_t end, PayloadMap& map,
                                         std::uint64_t& stop, bool& damaged) {
  stop = from;
  if (from >= end) return {};
  // Read the part to replay in large pieces; a record longer than a piece is read whole.
  std::string buffer;
  std::uint64_t buffer_at = from;
  auto ensure = [&](std::uint64_t at, std::uint64_t n) -> IoResult<bool> {
    if (at + n > end) return false;
    if (at >= buffer_at && at + n <= buffer_at + buffer.size()) return true;
    const std::uint64_t want =
        std::max<std::uint64_t>(n, std::min<std::uint64_t>(1 << 20, end - at));
    buffer.resize(static_cast<std::size_t>(want));
    if (auto r = file_ops::pread_exact(reader_.get(), buffer.data(), buffer.size(), at); !r) {
      return io_fail(r.error());
    }
    buffer_at = at;
    return true;
  };
  std::uint64_t at = from;
  while (at < end) {
    auto head = ensure(at, 9);
    if (!head) return io_fail(head.error());
    if (!*head) break;  // torn
    const char* p = buffer.data() + (at - buffer_at);
    const auto marker = static_cast<std::uint8_t>(p[0]);
    const std::uint64_t id = get_u64(p + 1);
    if (marker == kPayloadStoreLegacy || marker == kPayloadStore) {
      const std::uint64_t tail = marker == kPayloadStore ? 4 : 0;
      auto len_ok = ensure(at, 13);
      if (!len_ok) return io_fail(len_ok.error());
      if (!*len_ok) break;
      const std::uint32_t len = get_u32(buffer.data() + (at - buffer_at) + 9);
      auto whole = ensure(at, 13 + std::uint64_t{len} + tail);
      if (!whole) return io_fail(whole.error());
      if (!*whole) break;
      const char* rec = buffer.data() + (at - buffer_at);
      if (marker == kPayloadStore) {
        const std::string_view body(rec, 13 + std::size_t{len});
        if (tavlo::crc32(body) == get_u32(rec + 13 + len)) {
          map[id] = at + 9;
        } else {
          log_warn("WAL CRC mismatch on store entry — skipping corrupted entry", {{"id", id}});
        }
      } else {
        map[id] = at + 9;
      }
      at += 13 + len + tail;
    } else if (marker == kPayloadDeleteLegacy) {
      map.erase(id);
      at += 9;
    } else if (marker == kPayloadDelete) {
      auto whole = ensure(at, 13);
      if (!whole) return io_fail(whole.error());
      if (!*whole) break;
      const char* rec = buffer.data() + (at - buffer_at);
      if (tavlo::crc32(std::string_view(rec, 9)) == get_u32(rec + 9)) {
        map.erase(id);
      } else {
        log_warn("WAL CRC mismatch on delete entry — skipping corrupted entry", {{"id", id}});
      }
      at += 13;
    } else {
      log_warn("Unknown WAL payload marker during replay — stopping at corrupt entry",
               {{"marker", static_cast<unsigned>(marker)}});
      damaged = true;
      break;
    }
    stop = at;
  }
  return {};
}

IoResult<void> LogPayloadStorage::append_locked(std::string_view bytes, bool sync) {
  if (broken_) return io_fail(payload_broken_error());
  std::uint64_t before = 0;
  {
    std::lock_guard lock(length_lock_);
    before = log_length_;
  }
  auto written = file_ops::append_all(writer_.get(), bytes);
  if (written && sync) written = file_ops::fsync_file(writer_.get());
  if (!written) {
    // Cut the failed records out, so positions stay true and nothing half-written remains.
    if (!file_ops::set_length(writer_.get(), before)) broken_ = true;
    return written;
  }
  std::lock_guard lock(length_lock_);
  log_length_ = before + bytes.size();
  return {};
}

void LogPayloadStorage::release_records_buffer() {
  if (records_.capacity() > kKeptRecordsCapacity) {
    records_ = std::string();
  } else {
    records_.clear();
  }
}

IoResult<void> LogPayloadStorage::store(std::uint64_t id, const JsonValue& payload) {
  {
    std::lock_guard writer(writer_lock_);
    records_.clear();
    if (auto r = append_payload_record(records_, id, payload); !r) return r;
    const std::uint64_t at = log_length();
    auto appended = append_locked(records_, true);
    release_records_buffer();
    if (!appended) return appended;
    std::unique_lock index(index_lock_);
    index_[id] = at + 9;
  }
  maybe_auto_snapshot();
  return {};
}

IoResult<void> LogPayloadStorage::store_batch(
    const std::vector<std::pair<std::uint64_t, JsonValue>>& items, bool sync) {
  if (items.empty()) return {};
  {
    std::lock_guard writer(writer_lock_);
    const std::uint64_t start = log_length();
    records_.clear();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> positions;
    positions.reserve(items.size());
    for (const auto& [id, payload] : items) {
      positions.emplace_back(id, start + records_.size() + 9);
      if (auto r = append_payload_record(records_, id, payload); !r) {
        release_records_buffer();
        return r;
      }
    }
    auto appended = append_locked(records_, sync);
    release_records_buffer();
    if (!appended) return appended;
    std::unique_lock index(index_lock_);
    for (const auto& [id, at] : positions) index_[id] = at;
  }
  maybe_auto_snapshot();
  return {};
}

IoResult<void> LogPayloadStorage::remove(std::uint64_t id) {
  {
    std::shared_lock index(index_lock_);
    if (!index_.contains(id)) return {};
  }
  {
    std::lock_guard writer(writer_lock_);
    if (auto r = append_locked(encode_payload_delete(id), true); !r) return r;
    std::unique_lock index(index_lock_);
    index_.erase(id);
  }
  maybe_auto_snapshot();
  return {};
}

IoResult<void> LogPayloadStorage::remove_batch(std::span<const std::uint64_t> ids) {
  {
    std::lock_guard writer(writer_lock_);
    std::string records;
    std::vector<std::uint64_t> present;
    {
      std::shared_lock index(index_lock_);
      for (std::uint64_t id : ids) {
        if (index_.contains(id)) present.push_back(id);
      }
    }
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    if (present.empty()) return {};
    for (std::uint64_t id : present) records += encode_payload_delete(id);
    if (auto r = append_locked(records, true); !r) return r;
    std::unique_lock index(index_lock_);
    for (std::uint64_t id : present) index_.erase(id);
  }
  maybe_auto_snapshot();
  return {};
}

IoResult<std::optional<JsonValue>> LogPayloadStorage::retrieve(std::uint64_t id) const {
  std::uint64_t at = 0;
  {
    std::shared_lock index(index_lock_);
    auto it = index_.find(id);
    if (it == index_.end()) return std::optional<JsonValue>();
    at = it->second;
  }
  auto size = file_ops::file_length(reader_.get());
  if (!size) return io_fail(size.error());
  char len_bytes[4];
  if (auto r = file_ops::pread_exact(reader_.get(), len_bytes, 4, at); !r)
    return io_fail(r.error());
  const std::uint32_t len = get_u32(len_bytes);
  const std::uint64_t body = at > UINT64_MAX - 4 ? UINT64_MAX : at + 4;
  if ((*size > body ? *size - body : 0) < len) {
    return io_fail(IoError::invalid_data("payload length exceeds file size"));
  }
  std::string text(len, '\0');
  if (auto r = file_ops::pread_exact(reader_.get(), text.data(), len, body); !r)
    return io_fail(r.error());
  auto value = tavlo::records::json::parse(text);
  if (!value) return io_fail(IoError::invalid_data(value.error().text()));
  return std::optional<JsonValue>(std::move(*value));
}

IoResult<void> LogPayloadStorage::flush() {
  std::lock_guard writer(writer_lock_);
  if (broken_) return io_fail(payload_broken_error());
  // Every write is written out at once; the sync makes any store_batch without sync durable.
  return file_ops::fsync_file(writer_.get());
}

std::vector<std::uint64_t> LogPayloadStorage::ids() const {
  std::shared_lock index(index_lock_);
  std::vector<std::uint64_t> out;
  out.reserve(index_.size());
  for (const auto& [id, at] : index_) out.push_back(id);
  return out;
}

std::uint64_t LogPayloadStorage::log_length() const {
  std::lock_guard lock(length_lock_);
  return log_length_;
}

std::uint64_t LogPayloadStorage::last_snapshot_position() const {
  std::lock_guard lock(length_lock_);
  return last_snapshot_position_;
}

bool LogPayloadStorage::should_snapshot() const {
  std::lock_guard lock(length_lock_);
  const std::uint64_t grown =
      log_length_ > last_snapshot_position_ ? log_length_ - last_snapshot_position_ : 0;
  return grown >= kPayloadSnapshotEvery;
}

void LogPayloadStorage::maybe_auto_snapshot() {
  if (!should_snapshot()) return;
  if (auto r = write_snapshot(); !r) {
    log_warn("Auto-snapshot after WAL growth failed; will retry on next write",
             {{"error", r.error().message}});
  }
}

IoResult<void> LogPayloadStorage::write_snapshot() {
  std::lock_guard writer(writer_lock_);
  if (broken_) return io_fail(payload_broken_error());
  // The snapshot may only name records that are durable.
  if (auto r = file_ops::fsync_file(writer_.get()); !r) return r;
  std::string bytes;
  std::uint64_t position = 0;
  {
    std::shared_lock index(index_lock_);
    position = log_length();
    bytes = encode_payload_snapshot(position, index_);
  }
  const fs::path temp = dir_ / kSnapshotTempName;
  auto fd = file_ops::open_file(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return io_fail(fd.error());
  if (auto r = file_ops::append_all(fd->get(), bytes); !r) return r;
  if (auto r = file_ops::fsync_file(fd->get()); !r) return r;
  fd->reset();
  if (auto r = file_ops::rename_file(temp, dir_ / kSnapshotName); !r) return r;
  // The log keeps every record, so a rename that does not survive only costs a longer replay.
  (void)file_ops::fsync_directory(dir_);
  std::lock_guard lock(length_lock_);
  last_snapshot_position_ = position;
  return {};
}

}  // namespace helvodb
