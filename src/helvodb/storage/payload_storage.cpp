#include "helvodb/storage/payload_storage.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "base/file_read.h"
#include "base/hash.h"
#include "base/little_endian.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"
#include "helvodb/storage/id_records.h"
#include "helvodb/storage/open_report.h"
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
std::uint64_t get_u64(const char* p) { return tavlo::le::load_u64(p); }
std::uint32_t get_u32(const char* p) { return tavlo::le::load_u32(p); }

IoError payload_read_only_error() {
  return IoError::other("the payload log was opened read-only; open it again with room to write");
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

void append_payload_delete(std::string& out, std::uint64_t id) {
  append_id_records(out, kPayloadDelete, std::span(&id, 1));
}

std::string encode_payload_delete(std::uint64_t id) {
  std::string out;
  append_payload_delete(out, id);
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
    map.insert_or_assign(get_u64(p), get_u64(p + 8));
  }
  return std::pair{std::move(map), position};
}

IoResult<std::unique_ptr<LogPayloadStorage>> LogPayloadStorage::open(const fs::path& dir) {
  std::unique_ptr<LogPayloadStorage> s(new LogPayloadStorage(dir));
  tavlo::UniqueFd writer_fd;
  // A read-only open writes nothing: the log is read as it is and every write is refused.
  s->read_only_ = open_is_read_only();
  if (!s->read_only_) {
    if (auto r = file_ops::make_directories(dir); !r) return io_fail(r.error());
  }
  const fs::path log = dir / kLogName;
  // The log is made with the collection and never emptied: once the collection has checkpointed
  // anything, a missing log took every payload with it.
  // (The vector store's open may still have to install an interrupted compaction's index.)
  if (!file_ops::exists(log) &&
      (file_ops::exists(dir / kSnapshotName) || file_ops::exists(dir / "vectors.idx") ||
       file_ops::exists(dir / "vectors.idx.tmp"))) {
    return io_fail(missing_log_error(log, "missing beside the collection's other files"));
  }
  if (s->read_only_ && !file_ops::exists(log)) return s;
  if (!s->read_only_) {
    // The temporaries of snapshot writes a crash cut short, of this form and the earlier one.
    if (file_ops::exists(dir / kSnapshotTempName))
      (void)file_ops::remove_file(dir / kSnapshotTempName);
    remove_stale_atomic_temporaries(dir / kSnapshotName);
    auto writer = file_ops::open_file(log, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (!writer) return io_fail(writer.error());
    writer_fd = std::move(*writer);
  }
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
  if (stop < *size && !s->read_only_) {
    if (damaged) {
      if (auto r = file_ops::keep_damaged_tail(log, s->reader_.get(), stop, *size); !r)
        return io_fail(r.error());
    }
    // Later records must follow the last whole one, or the next open could not reach them.
    if (auto r = file_ops::set_length(writer_fd.get(), stop); !r) return io_fail(r.error());
    if (auto r = file_ops::fsync_file(writer_fd.get()); !r) return io_fail(r.error());
  }
  s->index_ = std::move(map);
  s->id_bits_.rebuild(s->index_);
  if (writer_fd.valid()) s->log_ = LogWriter(std::move(writer_fd), stop);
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
  // The length of the whole checksummed record at `at`, or 0 when none starts there.
  auto checked_record = [&](std::uint64_t at) -> IoResult<std::uint64_t> {
    auto head = ensure(at, 13);
    if (!head) return io_fail(head.error());
    if (!*head) return 0;
    const char* p = buffer.data() + (at - buffer_at);
    const auto marker = static_cast<std::uint8_t>(p[0]);
    if (marker == kPayloadDelete) {
      return tavlo::crc32(std::string_view(p, 9)) == get_u32(p + 9) ? 13 : 0;
    }
    if (marker != kPayloadStore) return 0;
    const std::uint64_t whole = 17 + std::uint64_t{get_u32(p + 9)};
    auto all = ensure(at, whole);
    if (!all) return io_fail(all.error());
    if (!*all) return 0;
    const char* rec = buffer.data() + (at - buffer_at);
    const std::string_view body(rec, static_cast<std::size_t>(whole - 4));
    return tavlo::crc32(body) == get_u32(rec + whole - 4) ? whole : 0;
  };
  std::uint64_t at = from;
  while (at < end) {
    auto checked = checked_record(at);
    if (!checked) return io_fail(checked.error());
    if (*checked == 0) {
      auto head = ensure(at, 9);
      if (!head) return io_fail(head.error());
      const auto marker = *head ? static_cast<std::uint8_t>(buffer[at - buffer_at]) : 0;
      // The older records carry no checksum: taken as they are when whole.
      if (*head && marker == kPayloadDeleteLegacy) {
        map.erase(get_u64(buffer.data() + (at - buffer_at) + 1));
        at += 9;
        stop = at;
        continue;
      }
      if (marker == kPayloadStoreLegacy) {
        auto len_ok = ensure(at, 13);
        if (!len_ok) return io_fail(len_ok.error());
        if (*len_ok) {
          const std::uint32_t len = get_u32(buffer.data() + (at - buffer_at) + 9);
          auto whole = ensure(at, 13 + std::uint64_t{len});
          if (!whole) return io_fail(whole.error());
          if (*whole) {
            map.insert_or_assign(get_u64(buffer.data() + (at - buffer_at) + 1), at + 9);
            at += 13 + std::uint64_t{len};
            stop = at;
            continue;
          }
        }
      }
      // Damage (a flipped byte, a foreign marker) or a torn tail: a damaged record never hides
      // the ones after it, so the replay goes on at the next whole checksummed record. A
      // damaged length cannot be trusted to skip by.
      std::uint64_t next = at + 1;
      for (; next < end; ++next) {
        auto found = checked_record(next);
        if (!found) return io_fail(found.error());
        if (*found != 0) break;
      }
      if (next >= end) break;  // nothing whole follows: the tail, cut by the open
      report_open_loss("payloads.log: damaged bytes skipped at offset " + std::to_string(at) +
                       " (" + std::to_string(next - at) +
                       " bytes); the payloads they held are lost");
      at = next;
      continue;
    }
    const char* rec = buffer.data() + (at - buffer_at);
    const std::uint64_t id = get_u64(rec + 1);
    if (static_cast<std::uint8_t>(rec[0]) == kPayloadStore) {
      map.insert_or_assign(id, at + 9);
    } else {
      map.erase(id);
    }
    at += *checked;
    stop = at;
  }
  if (stop < end) {
    // What follows the last whole record: a torn record of a cut write (a known marker whose
    // record runs past the end), or damage, whose bytes the open keeps beside the log.
    auto head = ensure(stop, 1);
    if (!head) return io_fail(head.error());
    const auto marker = static_cast<std::uint8_t>(buffer[stop - buffer_at]);
    std::uint64_t need = 13;
    if (marker == kPayloadDeleteLegacy) need = 9;
    if (auto len_ok = ensure(stop, 13);
        len_ok && *len_ok && (marker == kPayloadStore || marker == kPayloadStoreLegacy)) {
      need = (marker == kPayloadStore ? 17 : 13) +
             std::uint64_t{get_u32(buffer.data() + (stop - buffer_at) + 9)};
    }
    const bool known = marker == kPayloadStore || marker == kPayloadDelete ||
                       marker == kPayloadStoreLegacy || marker == kPayloadDeleteLegacy;
    damaged = !known || stop + need <= end;
    report_open_loss("payloads.log: " + std::to_string(end - stop) +
                     " bytes after the last whole record at offset " + std::to_string(stop) +
                     (damaged ? " were damaged and cut off" : " were a torn record, cut off"));
  }
  return {};
}

template <class Encode>
IoResult<void> LogPayloadStorage::append_locked(bool sync, Encode&& encode) {
  if (read_only_) return io_fail(payload_read_only_error());
  auto appended = sync ? log_.append_durable_with(encode) : log_.append_written_with(encode);
  if (!appended) {
    // Records written before this call and not yet synced were cut back with it: they go out
    // again at once, so that the positions the map holds stay readable.
    (void)log_.write_out();
    return appended;
  }
  std::lock_guard lock(length_lock_);
  log_length_ = log_.logical_length();
  return {};
}

IoResult<void> LogPayloadStorage::store(std::uint64_t id, const JsonValue& payload) {
  return store_batch({{id, payload}}, true);
}

IoResult<void> LogPayloadStorage::store_batch(
    const std::vector<std::pair<std::uint64_t, JsonValue>>& items, bool sync) {
  if (items.empty()) return {};
  {
    std::lock_guard writer(writer_lock_);
    const std::uint64_t start = log_length();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> positions;
    positions.reserve(items.size());
    std::optional<IoError> refused;
    auto appended = append_locked(sync, [&](std::string& out) {
      const std::size_t base = out.size();
      for (const auto& [id, payload] : items) {
        positions.emplace_back(id, start + (out.size() - base) + 9);
        if (auto r = append_payload_record(out, id, payload); !r) {
          refused = r.error();
          out.resize(base);
          return;
        }
      }
    });
    if (refused) return io_fail(std::move(*refused));
    if (!appended) return appended;
    std::unique_lock index(index_lock_);
    ++changes_;
    for (const auto& [id, at] : positions) {
      index_.insert_or_assign(id, at);
      id_bits_.added(id, index_);
    }
  }
  maybe_auto_snapshot();
  return {};
}

IoResult<void> LogPayloadStorage::remove(std::uint64_t id) {
  const std::uint64_t ids[] = {id};
  return remove_batch(ids);
}

namespace {
// From this many slots on, a replaced map is freed on a thread of its own; a smaller one costs
// less to free than a thread to start.
constexpr std::size_t kFreedApart = 1 << 16;
}  // namespace

IoResult<void> LogPayloadStorage::remove_batch(std::span<const std::uint64_t> ids, bool sync) {
  return commit_removal(ids, prepare_removal(ids), sync);
}

LogPayloadStorage::Removal LogPayloadStorage::prepare_removal(
    std::span<const std::uint64_t> ids) const {
  std::shared_lock index(index_lock_);
  return prepare_removal_locked(ids);
}

LogPayloadStorage::Removal LogPayloadStorage::prepare_removal_locked(
    std::span<const std::uint64_t> ids) const {
  Removal removal;
  removal.changes = changes_;
  if (auto marked = IdMarks::of(id_bits_, ids); marked && marked->count() * 4 >= index_.size()) {
    // A removal of a quarter of the map or more: the survivors, walked in slot order, make a
    // new map, and the ids come in order from the marks. Taking each entry out would cost a
    // cache miss and a shift of its neighbours per id, and the ids a sort.
    removal.removed = marked->ids();
    removal.kept = PayloadMap(index_.size() - marked->count());
    if (marked->count() < index_.size()) {
      for (const auto& [id, at] : index_) {
        if (!marked->holds(id)) removal.kept.insert_or_assign(id, at);
      }
    }
    removal.kept_bits = id_bits_;  // the same kind of bits, over what is kept
    removal.kept_bits.rebuild(removal.kept);
    removal.rebuilt = true;
  } else {
    removal.removed.reserve(ids.size() < index_.size() ? ids.size() : index_.size());
    for (std::uint64_t id : ids) {
      if (index_.find(id) != nullptr) removal.removed.push_back(id);
    }
    std::ranges::sort(removal.removed);
    const auto [last, end] = std::ranges::unique(removal.removed);
    removal.removed.erase(last, end);
  }
  append_id_records(removal.records, kPayloadDelete, removal.removed);
  return removal;
}

IoResult<void> LogPayloadStorage::commit_removal(std::span<const std::uint64_t> ids,
                                                 Removal removal, bool sync) {
  {
    std::lock_guard writer(writer_lock_);
    // The map stays locked until the records are in the log: no reader sees the payloads gone
    // before that, and a refused or failed append puts them back.
    std::unique_lock index(index_lock_);
    if (removal.changes != changes_) removal = prepare_removal_locked(ids);
    if (removal.removed.empty()) return {};
    ++changes_;
    // Kept for the restore of a removal that built the map again.
    PayloadMap before;
    IdPresence bits_before;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;  // id, record position
    if (removal.rebuilt) {
      before.swap(index_);
      index_.swap(removal.kept);
      bits_before = std::move(id_bits_);
      id_bits_ = std::move(removal.kept_bits);
    } else {
      taken.reserve(removal.removed.size());
      for (std::uint64_t id : removal.removed) {
        if (auto at = index_.take(id)) {
          id_bits_.removed(id, index_);
          taken.emplace_back(id, *at);
        }
      }
    }
    auto appended = append_locked(sync, [&](std::string& out) { out.append(removal.records); });
    if (!appended) {
      if (removal.rebuilt) {
        index_.swap(before);
        id_bits_ = std::move(bits_before);
      } else {
        for (const auto& [id, at] : taken) {
          index_.insert_or_assign(id, at);
          id_bits_.added(id, index_);
        }
      }
      return appended;
    }
    // The old map's array (megabytes for a large store) is let go off this path.
    if (before.capacity() >= kFreedApart) freed_maps_.hand_over(std::move(before));
  }
  maybe_auto_snapshot();
  return {};
}

void LogPayloadStorage::forget(std::span<const std::uint64_t> ids) {
  std::lock_guard writer(writer_lock_);
  std::unique_lock index(index_lock_);
  ++changes_;
  for (std::uint64_t id : ids) {
    if (index_.erase(id)) id_bits_.removed(id, index_);
  }
}

namespace {
thread_local const LogPayloadStorage* visited_store = nullptr;
}  // namespace

LogPayloadStorage::VisitMark::VisitMark(const LogPayloadStorage* store) : previous(visited_store) {
  visited_store = store;
}

LogPayloadStorage::VisitMark::~VisitMark() { visited_store = previous; }

bool LogPayloadStorage::visiting() const { return visited_store == this; }

bool LogPayloadStorage::contains(std::uint64_t id) const {
  // As in retrieve: inside for_each_id this thread already holds the lock shared.
  std::shared_lock index(index_lock_, std::defer_lock);
  if (!visiting()) index.lock();
  return index_.contains(id);
}

IoResult<std::optional<JsonValue>> LogPayloadStorage::retrieve(std::uint64_t id) const {
  std::uint64_t at = 0;
  {
    // Inside for_each_id this thread already holds the lock shared: taking it again could wait
    // behind a queued writer that waits for the visit to end.
    std::shared_lock index(index_lock_, std::defer_lock);
    if (!visiting()) index.lock();
    const std::uint64_t* found = index_.find(id);
    if (found == nullptr) return std::optional<JsonValue>();
    at = *found;
  }
  // The log's length as this store wrote it, not the file's (an fstat on every read): a record
  // in the map lies wholly before it, so a length past it is damage in the record.
  const std::uint64_t size = log_length_.load(std::memory_order_acquire);
  char len_bytes[4];
  if (auto r = file_ops::pread_exact(reader_.get(), len_bytes, 4, at); !r)
    return io_fail(r.error());
  const std::uint32_t len = get_u32(len_bytes);
  const std::uint64_t body = at > UINT64_MAX - 4 ? UINT64_MAX : at + 4;
  if ((size > body ? size - body : 0) < len) {
    return io_fail(IoError::invalid_data("payload length exceeds file size"));
  }
  std::string text(len, '\0');
  if (auto r = file_ops::pread_exact(reader_.get(), text.data(), len, body); !r)
    return io_fail(r.error());
  auto value = tavlo::records::json::parse(text);
  if (!value) return io_fail(IoError::invalid_data(value.error().text()));
  return std::optional<JsonValue>(std::move(*value));
}

std::vector<std::optional<JsonValue>> LogPayloadStorage::retrieve_readable(
    std::span<const std::uint64_t> ids) const {
  std::vector<std::optional<JsonValue>> out(ids.size());
  std::vector<std::pair<std::uint64_t, std::size_t>> records;  // log offset, position in ids
  records.reserve(ids.size());
  {
    std::shared_lock index(index_lock_, std::defer_lock);
    if (!visiting()) index.lock();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (const std::uint64_t* at = index_.find(ids[i])) records.emplace_back(*at, i);
    }
  }
  std::ranges::sort(records);
  const std::uint64_t size = log_length_.load(std::memory_order_acquire);
  // Records no further apart than kGap share one read of at most kSpan bytes (plus the slack
  // that usually holds the last record whole); a record past what was read is read alone.
  constexpr std::uint64_t kGap = 4096;
  constexpr std::uint64_t kSpan = 1 << 20;
  std::string window;
  std::uint64_t window_at = 0;
  auto parse_at = [&](std::uint64_t at, std::size_t position) {
    const char* bytes = nullptr;
    std::string alone;
    const std::uint64_t window_end = window_at + window.size();
    std::uint32_t len = 0;
    if (at >= window_at && at <= window_end && window_end - at >= 4) {
      len = get_u32(window.data() + (at - window_at));
      if (window_end - at - 4 >= len) bytes = window.data() + (at - window_at) + 4;
    } else {
      char len_bytes[4];
      if (!file_ops::pread_exact(reader_.get(), len_bytes, 4, at)) return;
      len = get_u32(len_bytes);
    }
    const std::uint64_t body = at > UINT64_MAX - 4 ? UINT64_MAX : at + 4;
    if ((size > body ? size - body : 0) < len) return;
    if (bytes == nullptr) {
      alone.assign(len, '\0');
      if (!file_ops::pread_exact(reader_.get(), alone.data(), len, body)) return;
      bytes = alone.data();
    }
    auto value = tavlo::records::json::parse(std::string_view(bytes, len));
    if (value) out[position] = std::move(*value);
  };
  for (std::size_t i = 0; i < records.size();) {
    std::size_t j = i + 1;
    while (j < records.size() && records[j].first - records[j - 1].first <= kGap &&
           records[j].first - records[i].first <= kSpan) {
      ++j;
    }
    const std::uint64_t start = records[i].first;
    const std::uint64_t want = records[j - 1].first - start + kGap;
    const std::uint64_t avail = size > start ? size - start : 0;
    window.resize(static_cast<std::size_t>(std::min(want, avail)));
    window_at = start;
    if (!file_ops::pread_exact(reader_.get(), window.data(), window.size(), start)) window.clear();
    for (std::size_t k = i; k < j; ++k) parse_at(records[k].first, records[k].second);
    i = j;
  }
  return out;
}

IoResult<void> LogPayloadStorage::flush() {
  std::lock_guard writer(writer_lock_);
  if (read_only_) return io_fail(payload_read_only_error());
  // Every write is written out at once; the sync makes any store_batch without sync durable.
  return log_.sync();
}

bool LogPayloadStorage::has_unsynced() const {
  std::lock_guard writer(writer_lock_);
  return log_.unsynced_bytes() > 0;
}

std::vector<std::uint64_t> LogPayloadStorage::ids() const {
  std::shared_lock index(index_lock_);
  std::vector<std::uint64_t> out;
  out.reserve(index_.size());
  for (const auto& [id, at] : index_) out.push_back(id);
  return out;
}

std::size_t LogPayloadStorage::count() const {
  std::shared_lock index(index_lock_);
  return index_.size();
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
  if (read_only_) return io_fail(payload_read_only_error());
  // The snapshot may only name records that are durable.
  if (auto r = log_.sync(); !r) return r;
  std::string bytes;
  std::uint64_t position = 0;
  {
    std::shared_lock index(index_lock_);
    position = log_length();
    bytes = encode_payload_snapshot(position, index_);
  }
  if (auto r = atomic_write_file(dir_ / kSnapshotName, bytes); !r) return r;
  std::lock_guard lock(length_lock_);
  last_snapshot_position_ = position;
  return {};
}

}  // namespace helvodb
