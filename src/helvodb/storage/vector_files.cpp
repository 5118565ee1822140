#include "helvodb/storage/vector_files.h"

#include <fcntl.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "base/hash.h"
#include "base/little_endian.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"
#include "helvodb/storage/id_records.h"

namespace helvodb {
namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little,
              "stored vectors are little-endian f32 copied as they are");

namespace {

using file_ops::put_le32;
using file_ops::put_le64;

std::uint32_t crc_of(std::string_view bytes) { return tavlo::crc32(bytes); }

// From this many slots on, a removal's old shard arrays are freed on a thread of their own.
constexpr std::size_t kOldShardsFreedApart = 1 << 16;

}  // namespace

void encode_vector_wal_store_entry(std::uint64_t id, std::string_view payload,
                                   std::string& buffer) {
  buffer.clear();
  buffer.push_back(static_cast<char>(kVectorWalStore));
  put_le64(buffer, id);
  put_le32(buffer, static_cast<std::uint32_t>(payload.size()));
  buffer.append(payload);
}

std::uint32_t append_vector_wal_store_entry(std::string& out, std::uint64_t id, const float* values,
                                            std::size_t dimension) {
  const std::size_t start = out.size();
  const std::size_t length = dimension * 4;
  const auto length32 = static_cast<std::uint32_t>(length);
  char head[13];
  head[0] = static_cast<char>(kVectorWalStore);
  tavlo::le::store<std::uint64_t>(head + 1, id);
  tavlo::le::store_u32(head + 9, length32);
  out.append(head, sizeof head);
  out.append(reinterpret_cast<const char*>(values), length);
  const std::uint32_t crc = crc_of(std::string_view(out).substr(start));
  put_le32(out, crc);
  return crc;
}

std::uint32_t vector_row_crc(std::uint64_t id, std::string_view row) {
  char head[13];
  head[0] = static_cast<char>(kVectorWalStore);
  tavlo::le::store<std::uint64_t>(head + 1, id);
  tavlo::le::store_u32(head + 9, static_cast<std::uint32_t>(row.size()));
  return tavlo::crc32(row, tavlo::crc32(std::string_view(head, 13)));
}

void append_vector_wal_delete_entry(std::string& out, std::uint64_t id) {
  append_id_records(out, kVectorWalDelete, std::span(&id, 1));
}

bool verify_vector_wal_store_crc(std::uint64_t id, std::uint32_t length, std::string_view payload,
                                 std::uint32_t stored_crc) {
  return payload.size() == length && vector_row_crc(id, payload) == stored_crc;
}

std::string encode_offset_index(const OffsetMap& map) {
  std::string out;
  out.reserve(2 + map.size() * 8);
  write_length_prefix(out, map.size());
  for (const auto& [id, offset] : map) {
    write_varint_u64(out, id);
    write_varint_u64(out, offset);
  }
  return out;
}

std::string encode_offset_index_file(std::span<const IndexedRow> rows) {
  std::string out(kOffsetIndexMagic);
  out.reserve(kOffsetIndexHeaderBytes + 2 + rows.size() * 12);
  put_le32(out, 0);
  write_length_prefix(out, rows.size());
  for (const IndexedRow& row : rows) {
    write_varint_u64(out, row.id);
    write_varint_u64(out, row.offset);
    put_le32(out, row.crc.value_or(0));
  }
  const std::uint32_t crc = tavlo::crc32(std::string_view(out).substr(kOffsetIndexHeaderBytes));
  tavlo::le::store_u32(out.data() + kOffsetIndexMagic.size(), crc);
  return out;
}

std::expected<std::vector<IndexedRow>, DecodeError> decode_offset_index_file(
    std::string_view bytes) {
  const bool current = bytes.starts_with(kOffsetIndexMagic);
  if (current || bytes.starts_with(kOffsetIndexMagicV1)) {
    if (bytes.size() < kOffsetIndexHeaderBytes) {
      return std::unexpected(DecodeError{DecodeFailure::malformed, "header cut short"});
    }
    const std::uint32_t stored = tavlo::le::load_u32(bytes.data() + kOffsetIndexMagic.size());
    bytes.remove_prefix(kOffsetIndexHeaderBytes);
    if (tavlo::crc32(bytes) != stored) {
      return std::unexpected(DecodeError{DecodeFailure::malformed, "checksum mismatch"});
    }
  }
  CompactReader r(bytes);
  std::uint64_t count = 0;
  if (!r.u64(count)) return std::unexpected(r.take_error());
  std::vector<IndexedRow> rows;
  // A damaged count must not size memory: at most 65,536 rows, and no more than the bytes left
  // can hold (two bytes a row at least).
  rows.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>({count, 65536, r.remaining() / 2})));
  for (std::uint64_t i = 0; i < count; ++i) {
    IndexedRow row;
    if (!r.u64(row.id) || !r.u64(row.offset)) return std::unexpected(r.take_error());
    if (current) {
      std::uint32_t crc = 0;
      if (!r.fixed_u32(crc)) return std::unexpected(r.take_error());
      row.crc = crc;
    }
    rows.push_back(row);
  }
  // Every writer ends the file at the last row: more bytes are damage (a zeroed file reads as
  // a count of 0 followed by zeros), not an index to trust.
  if (r.remaining() != 0) {
    return std::unexpected(DecodeError{DecodeFailure::malformed, "bytes after the last pair"});
  }
  return rows;
}

std::expected<OffsetMap, DecodeError> decode_offset_index(std::string_view bytes) {
  auto rows = decode_offset_index_file(bytes);
  if (!rows) return std::unexpected(rows.error());
  OffsetMap map;
  map.reserve(rows->size());
  for (const IndexedRow& row : *rows) map[row.id] = row.offset;
  return map;
}

std::optional<std::size_t> RowChecks::slot_of(std::uint64_t offset) const {
  if (row_bytes_ == 0 || offset % row_bytes_ != 0) return std::nullopt;
  return static_cast<std::size_t>(offset / row_bytes_);
}

void RowChecks::set(std::uint64_t offset, std::uint32_t crc, bool unverified) {
  const auto slot = slot_of(offset);
  if (!slot) return;
  if (*slot >= slots_.size()) {
    // Rows are appended one after another, so the slots grow at the end: room by doubling.
    if (*slot >= slots_.capacity()) slots_.reserve(std::max(*slot + 1, slots_.capacity() * 2));
    slots_.resize(*slot + 1, 0);
  }
  slots_[*slot] = kKnown | (unverified ? kUnverified : 0) | crc;
}

std::optional<std::uint32_t> RowChecks::get(std::uint64_t offset) const {
  const auto slot = slot_of(offset);
  if (!slot || *slot >= slots_.size() || (slots_[*slot] & kKnown) == 0) return std::nullopt;
  return static_cast<std::uint32_t>(slots_[*slot]);
}

bool RowChecks::unverified(std::uint64_t offset) const {
  const auto slot = slot_of(offset);
  return slot && *slot < slots_.size() && (slots_[*slot] & kUnverified) != 0;
}

std::optional<std::uint64_t> ShardedOffsetIndex::get(std::uint64_t id) const {
  const Shard& s = shards_[shard_of(id)];
  std::shared_lock lock(s.lock);
  const std::uint64_t* offset = s.map.find(id);
  if (offset == nullptr) return std::nullopt;
  return *offset;
}

std::pair<std::uint64_t, bool> ShardedOffsetIndex::try_insert(std::uint64_t id,
                                                              std::uint64_t offset) {
  Shard& s = shards_[shard_of(id)];
  std::unique_lock lock(s.lock);
  auto [at, inserted] = s.map.try_emplace(id, offset);
  if (inserted) s.ids.added(id, s.map);
  return {*at, inserted};
}

void ShardedOffsetIndex::reserve(std::size_t per_shard) {
  for (Shard& s : shards_) {
    std::unique_lock lock(s.lock);
    s.map.reserve(s.map.size() + per_shard);
  }
}

std::optional<std::uint64_t> ShardedOffsetIndex::remove(std::uint64_t id) {
  Shard& s = shards_[shard_of(id)];
  std::unique_lock lock(s.lock);
  auto taken = s.map.take(id);
  if (taken) s.ids.removed(id, s.map);
  return taken;
}

std::vector<std::uint64_t> ShardedOffsetIndex::remove_batch(std::span<const std::uint64_t> ids) {
  return install_removal(prepare_removal(ids));
}

ShardedOffsetIndex::Removal ShardedOffsetIndex::prepare_removal(
    std::span<const std::uint64_t> ids) const {
  Removal out;
  // Each shard's part of the batch counted first, then placed: one allocation for all of them.
  for (std::uint64_t id : ids) ++out.start[shard_of(id) + 1];
  for (std::size_t i = 0; i < kShards; ++i) out.start[i + 1] += out.start[i];
  out.grouped.resize(ids.size());
  {
    std::array<std::size_t, kShards> at;
    std::copy(out.start.begin(), out.start.end() - 1, at.begin());
    for (std::uint64_t id : ids) out.grouped[at[shard_of(id)]++] = id;
  }
  const auto prepare = [&](std::size_t i) {
    const std::size_t named = out.start[i + 1] - out.start[i];
    if (named == 0) return;
    const Shard& s = shards_[i];
    std::shared_lock lock(s.lock);
    if (named * 4 < s.map.size()) return;
    // A quarter of the shard or more: one walk of its array keeps the rest, where taking each
    // id out costs a cache miss and a shift of its neighbours.
    const auto marked = IdMarks::of(
        s.ids, std::span<const std::uint64_t>(out.grouped).subspan(out.start[i], named));
    if (!marked || marked->count() * 4 < s.map.size()) return;
    IdHashMap<std::uint64_t> kept(s.map.size() - marked->count());
    std::vector<std::uint64_t>& let_go = out.let_go[i];
    let_go.reserve(marked->count());
    s.map.for_each([&](std::uint64_t id, std::uint64_t offset) {
      if (marked->holds(id)) {
        let_go.push_back(offset);
      } else {
        kept.insert_or_assign(id, offset);
      }
    });
    out.kept_bits[i] = s.ids;  // the same kind of bits, over what is kept
    out.kept_bits[i].rebuild(kept);
    out.kept[i] = std::move(kept);
  };
  if (ids.size() < 4096) {
    for (std::size_t i = 0; i < kShards; ++i) prepare(i);
  } else {
    // Isolated: a thread waiting here never runs an unrelated task that could want a shard lock.
    tbb::this_task_arena::isolate(
        [&] { tbb::parallel_for(std::size_t{0}, kShards, [&](std::size_t i) { prepare(i); }); });
  }
  return out;
}

std::vector<std::uint64_t> ShardedOffsetIndex::install_removal(Removal removal) {
  const auto& start = removal.start;
  std::vector<std::uint64_t>& grouped = removal.grouped;
  // A removed id's offset is written over its place in `grouped`; each shard answers how many.
  std::array<std::size_t, kShards> removed{};
  std::array<IdHashMap<std::uint64_t>, kShards> old_maps;
  const auto remove_from = [&](std::size_t i) {
    if (start[i] == start[i + 1]) return;
    Shard& s = shards_[i];
    if (removal.kept[i]) {
      // Built beforehand: the swap is all that happens under the lock.
      {
        std::unique_lock lock(s.lock);
        s.map.swap(*removal.kept[i]);
        std::swap(s.ids, removal.kept_bits[i]);
      }
      old_maps[i] = std::move(*removal.kept[i]);
      const auto& let_go = removal.let_go[i];
      std::copy(let_go.begin(), let_go.end(),
                grouped.begin() + static_cast<std::ptrdiff_t>(start[i]));
      removed[i] = let_go.size();
      return;
    }
    std::unique_lock lock(s.lock);
    std::size_t out = start[i];
    for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
      // An id named twice is found once: the first removal takes it.
      if (auto offset = s.map.take(grouped[k])) {
        s.ids.removed(grouped[k], s.map);
        grouped[out++] = *offset;
      }
    }
    removed[i] = out - start[i];
    if (s.map.sparse()) {
      IdHashMap<std::uint64_t> fitted = s.map.fitted();
      s.map.swap(fitted);
      old_maps[i] = std::move(fitted);
      s.ids.rebuild(s.map);  // a smaller range may fit the bits again
    }
  };
  // Where every shard's part was built beforehand, each is a swap: threads to share them would
  // cost more to wake than the swaps.
  bool built = true;
  for (std::size_t i = 0; i < kShards; ++i) {
    if (start[i] != start[i + 1] && !removal.kept[i]) built = false;
  }
  const std::size_t count = grouped.size();
  if (count < 4096 || built) {
    for (std::size_t i = 0; i < kShards; ++i) remove_from(i);
  } else {
    // Isolated: a thread waiting here never runs an unrelated task that could want a shard lock.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, kShards, [&](std::size_t i) { remove_from(i); });
    });
  }
  // Large old arrays go on a thread of their own; small ones cost less to free here than a
  // thread to wake.
  std::size_t old_slots = 0;
  for (const auto& m : old_maps) old_slots += m.capacity();
  if (old_slots >= kOldShardsFreedApart) freed_maps_.hand_over(std::move(old_maps));
  std::size_t total = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::copy_n(grouped.begin() + static_cast<std::ptrdiff_t>(start[i]), removed[i],
                grouped.begin() + static_cast<std::ptrdiff_t>(total));
    total += removed[i];
  }
  grouped.resize(total);
  return std::move(grouped);
}

void ShardedOffsetIndex::insert(std::uint64_t id, std::uint64_t offset) {
  Shard& s = shards_[shard_of(id)];
  std::unique_lock lock(s.lock);
  s.map.insert_or_assign(id, offset);
  s.ids.added(id, s.map);
}

std::size_t ShardedOffsetIndex::shard_len(std::size_t shard) const {
  std::shared_lock lock(shards_[shard].lock);
  return shards_[shard].map.size();
}

std::size_t ShardedOffsetIndex::len() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) n += shard_len(i);
  return n;
}

OffsetMap ShardedOffsetIndex::merged_copy() const {
  OffsetMap out;
  out.reserve(len());
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.lock);
    s.map.for_each([&](std::uint64_t id, std::uint64_t offset) { out.emplace(id, offset); });
  }
  return out;
}

std::vector<std::uint64_t> ShardedOffsetIndex::ids() const {
  // Each shard's lock once: sizing the list first by len() took every lock twice, which was most
  // of a small statement's scan over a collection without vectors.
  std::vector<std::uint64_t> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.lock);
    if (s.map.empty()) continue;
    // Ids spread evenly over the shards: the first one met sizes the list for all of them.
    if (out.capacity() == 0) out.reserve(s.map.size() * kShards + kShards * 64);
    s.map.for_each([&](std::uint64_t id, std::uint64_t) { out.push_back(id); });
  }
  return out;
}

void ShardedOffsetIndex::replace_all(const OffsetMap& map) {
  std::array<std::unique_lock<std::shared_mutex>, kShards> locks;
  for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].lock);
  for (Shard& s : shards_) s.map.clear();
  for (const auto& [id, offset] : map) shards_[shard_of(id)].map.insert_or_assign(id, offset);
  for (Shard& s : shards_) s.ids.rebuild(s.map);
  for (auto& l : locks) l.unlock();
}

bool ShardedOffsetIndex::ids_as_bits() const {
  return std::ranges::all_of(shards_, [](const Shard& s) { return s.ids.dense(); });
}

std::pair<std::uint64_t, std::uint64_t> ShardedOffsetIndex::bit_range() const {
  std::uint64_t low = UINT64_MAX, high = 0;
  for (const Shard& s : shards_) {
    if (s.ids.holds_none()) continue;
    low = std::min(low, s.ids.low_id());
    high = std::max(high, s.ids.high_id());
  }
  return {low, high};
}

IoResult<void> write_offset_index(const fs::path& path, std::span<const IndexedRow> rows) {
  return file_ops::write_synced_file(path, encode_offset_index_file(rows));
}

IoResult<void> write_index_file_atomically(const fs::path& target,
                                           std::span<const IndexedRow> rows) {
  return atomic_write_file(target, encode_offset_index_file(rows));
}

IoResult<std::uint64_t> restart_vector_log(const fs::path& path, bool mark) {
  auto fd = file_ops::open_file(path, O_WRONLY);
  if (!fd) return io_fail(fd.error());
  if (auto r = file_ops::set_length(fd->get(), 0); !r) return io_fail(r.error());
  const char skip = static_cast<char>(kVectorWalSkip);
  if (mark) {
    if (auto r = file_ops::pwrite_all(fd->get(), std::string_view(&skip, 1), 0); !r) {
      return io_fail(r.error());
    }
  }
  if (auto r = file_ops::fsync_file(fd->get()); !r) return io_fail(r.error());
  return mark ? 1 : 0;
}

}  // namespace helvodb
