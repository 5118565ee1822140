#pragma once
// The JSON payloads of one collection's points: an append-only log "payloads.log", an in-memory
// map from point id to the position of its latest record, and "payloads.snapshot", the map as of
// a log position, so that opening replays only the log written after it.
//
// Records (little-endian, CRC-32 over everything before it):
//   store  0xC3, id u64, len u32, compact JSON text, CRC u32
//   delete 0xC4, id u64, CRC u32
//   older records, read but never written: 0x01 (store without CRC), 0x02 (delete without CRC).
// The map keeps the offset of a store record's `len` field (record start + 9).
// "payloads.snapshot": "HSNP", version 1, log position u64, n u64, n x (id u64, position u64),
// CRC u32 (25 + 16n bytes); a damaged or foreign snapshot makes open replay the whole log.
//
// Every write makes itself durable (write-out and fsync) before it returns, through the one log
// appender (LogWriter), except those a caller asks to leave unsynced (store_batch, remove_batch);
// a failed one is cut out of the log again and the map is left as it was.
// Open cuts the log back to its last whole record (a tail that is not a torn record is first copied
// to "payloads.log.damaged-{offset}") and removes a stale "payloads.snapshot.tmp".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "helvodb/core/background_free.h"
#include "helvodb/core/error.h"
#include "helvodb/core/id_hash_map.h"
#include "helvodb/core/json_values.h"
#include "helvodb/storage/id_presence.h"
#include "helvodb/storage/log_writer.h"

namespace helvodb {

inline constexpr std::uint64_t kPayloadSnapshotEvery = 10u << 20;  // bytes of log growth
inline constexpr std::uint8_t kPayloadStore = 0xC3;
inline constexpr std::uint8_t kPayloadDelete = 0xC4;
inline constexpr std::uint8_t kPayloadStoreLegacy = 0x01;
inline constexpr std::uint8_t kPayloadDeleteLegacy = 0x02;

using PayloadMap = IdHashMap<std::uint64_t>;

class PayloadStorage {
 public:
  virtual ~PayloadStorage() = default;
  virtual IoResult<void> store(std::uint64_t id, const JsonValue& payload) = 0;
  virtual IoResult<std::optional<JsonValue>> retrieve(std::uint64_t id) const = 0;
  virtual IoResult<void> remove(std::uint64_t id) = 0;
  virtual IoResult<void> flush() = 0;
};

// The bytes of one store record of `payload` (its compact JSON), CRC included; "Payload too
// large" (invalid input) when the JSON text does not fit 32 bits.
IoResult<std::string> encode_payload_record(std::uint64_t id, const JsonValue& payload);
// The same record appended to `out` (left as it was on failure).
IoResult<void> append_payload_record(std::string& out, std::uint64_t id, const JsonValue& payload);
std::string encode_payload_delete(std::uint64_t id);
void append_payload_delete(std::string& out, std::uint64_t id);
// The snapshot bytes of `map` at log position `position`.
std::string encode_payload_snapshot(std::uint64_t position, const PayloadMap& map);
// The map and position of snapshot bytes, or the reason they are refused ("Snapshot too small",
// "Invalid magic", "Unsupported version", "Entry count exceeds data size", "Size mismatch",
// "CRC mismatch"; invalid data).
IoResult<std::pair<PayloadMap, std::uint64_t>> decode_payload_snapshot(std::string_view bytes);

class LogPayloadStorage final : public PayloadStorage {
 public:
  static IoResult<std::unique_ptr<LogPayloadStorage>> open(const std::filesystem::path& dir);

  IoResult<void> store(std::uint64_t id, const JsonValue& payload) override;
  // All records with one write-out; with `sync` also one fsync (else they are written out but
  // not yet durable). The first failure leaves the log and the map as they were.
  IoResult<void> store_batch(const std::vector<std::pair<std::uint64_t, JsonValue>>& items,
                             bool sync = true);
  IoResult<std::optional<JsonValue>> retrieve(std::uint64_t id) const override;
  // Whether `id` has a payload, from the map alone (no read of the log).
  bool contains(std::uint64_t id) const;
  // The payloads of `ids` in their order, as retrieve answers each one but with a record that
  // cannot be read answered as none. The records are read in log order, many to a read.
  std::vector<std::optional<JsonValue>> retrieve_readable(std::span<const std::uint64_t> ids) const;
  // Nothing is written for an id without a payload.
  IoResult<void> remove(std::uint64_t id) override;
  // The payloads of `ids` removed with one append; nothing is written when none has one.
  // With `sync` false the records are written out but not synced: for a caller whose own log
  // holds the removal durably and hands it back at the next open (vectors.wal's delete entries),
  // so that one fsync commits a deletion.
  IoResult<void> remove_batch(std::span<const std::uint64_t> ids, bool sync = true);
  // remove_batch in two steps, so that its work can be done before the removal may take effect
  // (a caller whose own deletion has to be durable first): prepare_removal only reads (beside
  // readers and writers) and encodes the records, and for a removal of a quarter of the map or
  // more builds the map of what is kept; commit_removal, given the same ids, changes the map and
  // appends the records. When the store changed in between, the commit works the removal out
  // again from the map as it is. A removal never committed changes nothing.
  struct Removal {
    std::uint64_t changes = 0;           // the map's change count that the preparation read
    std::vector<std::uint64_t> removed;  // the ids with a payload, ascending, each once
    std::string records;                 // their delete records, in that order
    bool rebuilt = false;                // `kept` and `kept_bits` were built
    PayloadMap kept;
    IdPresence kept_bits;
  };
  Removal prepare_removal(std::span<const std::uint64_t> ids) const;
  IoResult<void> commit_removal(std::span<const std::uint64_t> ids, Removal removal,
                                bool sync = true);
  // Forgets the payloads of `ids` in memory only: a read-only open applying a removal that
  // another log holds.
  void forget(std::span<const std::uint64_t> ids);
  IoResult<void> flush() override;
  // Whether records were appended since the last sync (store_batch or remove_batch unsynced).
  bool has_unsynced() const;
  std::vector<std::uint64_t> ids() const;
  // Whether the ids are kept as bits (id_presence.h), so that holds() answers from them alone.
  // Both read without a lock: for a caller that serialises them with every write.
  bool ids_as_bits() const { return id_bits_.dense(); }
  bool holds(std::uint64_t id) const { return id_bits_.contains(id); }
  const IdPresence& id_bits() const { return id_bits_; }
  // Calls `visit(id)` for each id with a payload, in the order ids() lists them, until it
  // returns false, without copying the map: a scan that stops early pays for what it read.
  // Writers wait meanwhile; `visit` may call retrieve() but must not write to this store.
  template <class Visit>
  void for_each_id(Visit&& visit) const {
    std::shared_lock index(index_lock_);
    const VisitMark mark(this);
    for (const auto& [id, at] : index_) {
      if (!visit(id)) break;
    }
  }
  std::size_t count() const;
  IoResult<void> write_snapshot();
  bool should_snapshot() const;

  std::uint64_t log_length() const;
  std::uint64_t last_snapshot_position() const;
  const std::filesystem::path& directory() const { return dir_; }

 private:
  explicit LogPayloadStorage(std::filesystem::path dir) : dir_(std::move(dir)) {}
  IoResult<void> replay(std::uint64_t from, std::uint64_t end, PayloadMap& map, std::uint64_t& stop,
                        bool& damaged);
  // Appends the records `encode(std::string&)` writes, in place, through the log's writer:
  // written out, and with `sync` durable; on failure the log is cut back.
  template <class Encode>
  IoResult<void> append_locked(bool sync, Encode&& encode);
  void maybe_auto_snapshot();
  // prepare_removal's work; the caller holds index_lock_.
  Removal prepare_removal_locked(std::span<const std::uint64_t> ids) const;

  // Marks this thread as holding index_lock_ shared inside for_each_id, so that retrieve()
  // called from the visitor does not take the shared lock a second time on the same thread.
  struct VisitMark {
    explicit VisitMark(const LogPayloadStorage* store);
    ~VisitMark();
    VisitMark(const VisitMark&) = delete;
    VisitMark& operator=(const VisitMark&) = delete;
    const LogPayloadStorage* previous;
  };
  bool visiting() const;

  std::filesystem::path dir_;
  mutable std::shared_mutex index_lock_;
  PayloadMap index_;
  IdPresence id_bits_;         // index_'s ids, changed with it
  std::uint64_t changes_ = 0;  // under index_lock_ held exclusively: counts the map's changes
  BackgroundFree freed_maps_;  // the maps a batch removal replaced
  mutable std::mutex writer_lock_;
  LogWriter log_;  // under writer_lock_; none for a read-only open
  tavlo::UniqueFd reader_;
  mutable std::mutex length_lock_;
  std::atomic<std::uint64_t> log_length_ = 0;  // written under length_lock_, read by retrieve
  std::uint64_t last_snapshot_position_ = 0;
  bool read_only_ = false;  // opened read-only (open_report.h): every write is refused
};

}  // namespace helvodb
