#pragma once
// The file formats of the vector store: entries of "vectors.wal", the id to offset map of
// "vectors.idx" and its in-memory form, the 16-shard ShardedOffsetIndex.
//
// "vectors.wal" entries (little-endian, CRC-32 of IEEE 802.3 over everything before it):
//   store  0x01, id u64, L u32, L bytes of f32 values, CRC u32       (17 + L bytes)
//   delete 0x02, id u64, CRC u32                                     (13 bytes)
//   0x04 alone is passed over; any other marker ends a replay. A log emptied by a checkpoint
//   holds 0x04 alone (restart_vector_log), the mark that "vectors.idx" came before it.
// "vectors.idx": "HVX2", the CRC-32 u32 of the rest, then a count and that many rows: id varint,
// offset varint, and the row's checksum u32, the CRC-32 of the store entry that writes the row
// (marker, id, length, the row's bytes: the CRC the entry carries in the log). A later row for an
// id wins. Earlier forms are still read and rewritten in the current one at the next checkpoint:
// "HVX1" with the CRC-32 of the rest, then the count and (id, offset) varint pairs; and the count
// and pairs alone, with no header or checksum. Their rows have no checksum until then.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/core/background_free.h"
#include "helvodb/core/compact_codec.h"
#include "helvodb/core/error.h"
#include "helvodb/core/id_hash_map.h"
#include "helvodb/storage/id_presence.h"

namespace helvodb {

inline constexpr std::uint8_t kVectorWalStore = 0x01;
inline constexpr std::uint8_t kVectorWalDelete = 0x02;
inline constexpr std::uint8_t kVectorWalSkip = 0x04;
inline constexpr std::size_t kVectorWalStoreOverhead = 17;  // marker, id, length, CRC
inline constexpr std::size_t kVectorWalDeleteSize = 13;

using OffsetMap = std::unordered_map<std::uint64_t, std::uint64_t>;

// The first 13 + L bytes of a store entry (marker, id, length, payload) into `buffer` (cleared).
void encode_vector_wal_store_entry(std::uint64_t id, std::string_view payload, std::string& buffer);
// A whole store entry of `dimension` values, CRC included, appended to `out`; answers the CRC,
// which is also the checksum of the row the entry writes (vector_row_crc).
std::uint32_t append_vector_wal_store_entry(std::string& out, std::uint64_t id, const float* values,
                                            std::size_t dimension);
// The checksum of a row of "vectors.dat" holding `row` for `id`: the CRC of its store entry.
std::uint32_t vector_row_crc(std::uint64_t id, std::string_view row);
// A whole delete entry appended to `out`.
void append_vector_wal_delete_entry(std::string& out, std::uint64_t id);
// Whether `stored_crc` is the CRC of the store entry rebuilt from its parts.
bool verify_vector_wal_store_crc(std::uint64_t id, std::uint32_t length, std::string_view payload,
                                 std::uint32_t stored_crc);

// "vectors.idx" bytes and the reading of them. A reader reserves for at most 65,536 rows before
// they are read. encode_offset_index is the pairs alone (the earliest file form, without row
// checksums), encode_offset_index_file the whole current file; decode_offset_index_file reads
// every form (a row of an earlier form has no checksum) and refuses a checked file whose
// checksum fails; decode_offset_index answers its offsets alone.
inline constexpr std::string_view kOffsetIndexMagic = "HVX2";
inline constexpr std::string_view kOffsetIndexMagicV1 = "HVX1";
inline constexpr std::size_t kOffsetIndexHeaderBytes = 8;  // magic, CRC-32
struct IndexedRow {
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint32_t> crc;  // vector_row_crc of the row; none in the earlier forms
  bool operator==(const IndexedRow&) const = default;
};
std::string encode_offset_index(const OffsetMap& map);
// Every row must carry its checksum.
std::string encode_offset_index_file(std::span<const IndexedRow> rows);
std::expected<std::vector<IndexedRow>, DecodeError> decode_offset_index_file(
    std::string_view bytes);
std::expected<OffsetMap, DecodeError> decode_offset_index(std::string_view bytes);

// The row checksums of one "vectors.dat" in memory, by slot (offset / row length): what the index
// file will say for each row. A slot may also be marked as read from the index file and not yet
// checked against the data file. An offset that is not a whole number of rows (only a foreign
// index holds one) has no slot and never a checksum here.
class RowChecks {
 public:
  explicit RowChecks(std::uint64_t row_bytes = 0) : row_bytes_(row_bytes) {}
  void set(std::uint64_t offset, std::uint32_t crc, bool unverified = false);
  std::optional<std::uint32_t> get(std::uint64_t offset) const;
  bool unverified(std::uint64_t offset) const;
  void clear() { slots_.clear(); }

 private:
  std::optional<std::size_t> slot_of(std::uint64_t offset) const;
  static constexpr std::uint64_t kKnown = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kUnverified = std::uint64_t{1} << 33;
  std::uint64_t row_bytes_;
  std::vector<std::uint64_t> slots_;  // the CRC in the low 32 bits, kKnown and kUnverified above
};

// The in-memory id to offset map: 16 shards by the id's low four bits, each under its own lock.
class ShardedOffsetIndex {
 public:
  static constexpr std::size_t kShards = 16;

  std::optional<std::uint64_t> get(std::uint64_t id) const;
  std::optional<std::uint64_t> remove(std::uint64_t id);
  // found(id, offset) for each stored one of `ids`, in no particular order (an id named twice is
  // found twice); each shard's lock is taken once.
  template <class Found>
  void find_batch(std::span<const std::uint64_t> ids, Found&& found) const {
    for_each_shard_of(shards_, ids, [&](const Shard& s, std::span<const std::uint64_t> in_shard) {
      std::shared_lock lock(s.lock);
      for (std::uint64_t id : in_shard) {
        if (const std::uint64_t* offset = s.map.find(id)) found(id, *offset);
      }
    });
  }
  // Removes every one of `ids` and answers the offsets they named, each once, in no particular
  // order. The shards are worked on in parallel, each under its lock once; a shard left filling
  // under an eighth of its array is built again at its size, and its old array freed on a
  // thread of its own.
  std::vector<std::uint64_t> remove_batch(std::span<const std::uint64_t> ids);
  // remove_batch in two steps, so that the work can be done before the removal may take
  // effect: prepare_removal only reads (beside readers; the caller makes no change to the index
  // until the removal is installed or dropped), and for a shard that loses a quarter of its ids
  // or more builds the map of those it keeps; install_removal changes the shards and answers
  // what remove_batch would.
  struct Removal {
    std::array<std::size_t, kShards + 1> start{};
    std::vector<std::uint64_t> grouped;  // the ids, shard by shard
    // Per shard: the map it keeps, its id bits and the offsets it lets go, when built
    // beforehand.
    std::array<std::optional<IdHashMap<std::uint64_t>>, kShards> kept;
    std::array<IdPresence, kShards> kept_bits;
    std::array<std::vector<std::uint64_t>, kShards> let_go;
  };
  Removal prepare_removal(std::span<const std::uint64_t> ids) const;
  std::vector<std::uint64_t> install_removal(Removal removal);
  void insert(std::uint64_t id, std::uint64_t offset);
  // Inserts `offset` for an absent id; answers the id's offset and whether it was inserted.
  std::pair<std::uint64_t, bool> try_insert(std::uint64_t id, std::uint64_t offset);
  // Room for `per_shard` more ids in every shard, so that a bulk load does not rehash.
  void reserve(std::size_t per_shard);
  std::size_t len() const;
  // The size of one shard (read under its lock).
  std::size_t shard_len(std::size_t shard) const;
  OffsetMap merged_copy() const;
  // All ids, shard by shard.
  std::vector<std::uint64_t> ids() const;
  // Whether every shard keeps its ids as bits (id_presence.h), so that holds() answers. Both
  // read without the shards' locks: for a caller that serialises them with every change.
  bool ids_as_bits() const;
  bool holds(std::uint64_t id) const { return shards_[shard_of(id)].ids.contains(id); }
  // The smallest and one past the largest id the shards' bits can hold (while ids_as_bits()).
  std::pair<std::uint64_t, std::uint64_t> bit_range() const;
  // Replaces every shard's content, holding all 16 write locks (taken 0 to 15).
  void replace_all(const OffsetMap& map);

 private:
  struct Shard {
    mutable std::shared_mutex lock;
    IdHashMap<std::uint64_t> map;
    IdPresence ids{4};  // the map's ids, which all share their low four bits
  };
  static std::size_t shard_of(std::uint64_t id) { return static_cast<std::size_t>(id & 15); }
  // visit(shard, the ids of `ids` in it), shard by shard.
  template <class Shards, class Visit>
  static void for_each_shard_of(Shards& shards, std::span<const std::uint64_t> ids, Visit&& visit) {
    std::array<std::vector<std::uint64_t>, kShards> by_shard;
    for (std::uint64_t id : ids) by_shard[shard_of(id)].push_back(id);
    for (std::size_t i = 0; i < kShards; ++i) {
      if (!by_shard[i].empty()) visit(shards[i], std::span<const std::uint64_t>(by_shard[i]));
    }
  }
  std::array<Shard, kShards> shards_;
  BackgroundFree freed_maps_;  // the arrays of the shards a batch removal built again
};

// Writes the index file of `rows` to `path` (created or truncated, 0666), fsyncs and closes it.
IoResult<void> write_offset_index(const std::filesystem::path& path,
                                  std::span<const IndexedRow> rows);
// Installs the index file of `rows` as `target` with atomic_write_file (frame_log.h). A failed
// write leaves the target untouched.
IoResult<void> write_index_file_atomically(const std::filesystem::path& target,
                                           std::span<const IndexedRow> rows);
// Empties the existing "vectors.wal" and fsyncs it. With `mark` it is left holding the one byte
// kVectorWalSkip, the checkpoint mark: "vectors.idx" was written before the log was emptied, so
// an open that finds the mark without the index knows the index was lost. Answers the length.
IoResult<std::uint64_t> restart_vector_log(const std::filesystem::path& path, bool mark);

}  // namespace helvodb
