#pragma once
// The dense vectors of one collection: "vectors.dat" (the vectors back to back, mapped shared
// read-write), "vectors.wal" (store and delete entries, vector_files.h) and "vectors.idx" (the id
// to offset checkpoint).
//
// Durability, fixed: `store` and `remove` return once their log entry is fsynced; `store_batch`
// only buffers its entries (it syncs them first when it rewrites a stored id's row: a row is
// never changed in place ahead of its entry) and `flush` makes everything durable. A failed write,
// write-out or fsync fails its call and changes nothing (the log is cut back); if the cut fails the
// store refuses writes until it is reopened.
//
// Open repairs an interrupted compaction, loads the checkpoint, replays the log into the data
// file, compares every row the replay did not rewrite with its checksum in the index (a row
// that differs fails the open naming "vectors.dat", before the checkpoint), checkpoints
// and leaves the log holding its checkpoint mark alone; a missing data file
// beside an index that names vectors, or a missing index beside a marked log, fails the open
// naming the file before anything is created; a damaged log tail that is not a torn entry is
// first copied to "vectors.wal.damaged-{offset}". Stale "vectors.idx.new" files are removed.
// A read-only open (open_report.h) writes nothing: the data file is mapped read-only, the log's
// vectors are held in memory beside it, and every write is refused.
//
// Mutating calls must be serialised by the caller (the collection holds the store behind its
// own lock); `retrieve`, `len`, `is_empty` and `ids` may run beside each other.

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "helvodb/core/error.h"
#include "helvodb/core/side_threads.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/log_writer.h"
#include "helvodb/storage/vector_files.h"

namespace helvodb {

inline constexpr std::uint64_t kInitialDataFileBytes = 16u << 20;  // 16 MiB
inline constexpr std::uint64_t kGrowthStepBytes = 64u << 20;       // 64 MiB

using VectorItem = std::pair<std::uint64_t, std::vector<float>>;

// How the collection layer reaches its vectors.
class VectorStorage {
 public:
  virtual ~VectorStorage() = default;
  virtual IoResult<void> store(std::uint64_t id, std::span<const float> vector) = 0;
  virtual IoResult<std::size_t> store_batch(const std::vector<VectorItem>& items) = 0;
  virtual IoResult<std::optional<std::vector<float>>> retrieve(std::uint64_t id) const = 0;
  virtual IoResult<void> remove(std::uint64_t id) = 0;
  virtual IoResult<void> flush() = 0;
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const = 0;
  virtual std::vector<std::uint64_t> ids() const = 0;
};

class MmapStorage final : public VectorStorage {
 public:
  // What the open hands the owner of the other stores: the ids whose delete entries the log's
  // replay applied and that no later entry brought back, ascending. It runs before the log is
  // emptied, so a failure (which fails the open) leaves the log to hand them over again at the
  // next open. A collection's deletion syncs this log alone; the payload and text removals it
  // writes beside it are made whole from here after a crash.
  using LogDeletions = std::function<IoResult<void>(std::span<const std::uint64_t> ids)>;

  // Opens or creates the store in `dir` (created with its parents when missing).
  static IoResult<std::unique_ptr<MmapStorage>> open(const std::filesystem::path& dir,
                                                     std::size_t dimension,
                                                     const LogDeletions& deletions = {});
  // Makes buffered entries and mapped pages durable where it can; never fails (errors are
  // logged).
  ~MmapStorage() override;
  MmapStorage(const MmapStorage&) = delete;
  MmapStorage& operator=(const MmapStorage&) = delete;

  // A vector of another length fails with "Vector dimension mismatch: expected {}, got {}"
  // (invalid input) before anything is written.
  IoResult<void> store(std::uint64_t id, std::span<const float> vector) override;
  IoResult<std::size_t> store_batch(const std::vector<VectorItem>& items) override;
  IoResult<std::optional<std::vector<float>>> retrieve(std::uint64_t id) const override;
  // Logs the delete durably (also for an absent id), forgets the id and releases its bytes.
  IoResult<void> remove(std::uint64_t id) override;
  // `ids` removed with one durable log append of a delete entry each, in their order. The caller
  // names stored ids, each once: the log is written before the index is looked at, so that a
  // large deletion's sync waits for nothing (an id that is not stored costs a delete entry that
  // replays as nothing). Their bytes are released on a thread of their own after the call: the
  // release (a hole per run of adjacent rows) may take longer than the rest of a large delete,
  // and no reader looks at the rows once the ids are out of the index. Flush, compaction, the
  // next batch removal and the close wait for it.
  // `logged` runs once the log holds the removal durably, before the index forgets the ids;
  // `written` once the entries are written out, just before the log's fsync (never after a
  // failed write), so that a caller can work beside the sync.
  IoResult<void> remove_batch(std::span<const std::uint64_t> ids,
                              const std::function<void()>& logged = {},
                              const std::function<void()>& written = {});
  // remove_batch with its delete entries written while the caller still works the ids out, so
  // that the device takes them meanwhile: begin_removal holds the log until the removal is
  // committed or dropped; `write` appends the entries of the next ids (any thread, one at a time,
  // each id once across the calls, in the order they are to be logged); `commit(ids, ...)`, with
  // `ids` every id written in the same order, syncs the log and removes them as remove_batch
  // does. A failed write is answered by commit and writes nothing more; a removal dropped
  // uncommitted, or whose write or sync failed, leaves the log as it was.
  class StreamedRemoval {
   public:
    StreamedRemoval(StreamedRemoval&&) noexcept = default;
    ~StreamedRemoval();
    void write(std::span<const std::uint64_t> ids);
    IoResult<void> commit(std::span<const std::uint64_t> ids,
                          const std::function<void()>& logged = {},
                          const std::function<void()>& written = {});

   private:
    friend class MmapStorage;
    explicit StreamedRemoval(MmapStorage& store);
    MmapStorage* store_;
    std::unique_lock<std::mutex> lock_;
    LogWriter::PartsMark mark_;
    IoResult<void> status_;  // the first failure, if any
    std::size_t written_ids_ = 0;
    bool open_ = true;  // neither committed nor failed
  };
  StreamedRemoval begin_removal() { return StreamedRemoval(*this); }
  // Returns once the bytes of earlier batch removals are released.
  void wait_for_release();
  // Whether the log may hold a delete entry of `id` written since it was last emptied (the
  // open's replay, a compaction or checkpoint_log), which the next open would hand over
  // (LogDeletions). A filter of the deleted ids answers: never false for such an id, rarely true
  // for another.
  bool log_may_hold_delete(std::uint64_t id) const;
  // Makes the data file and "vectors.idx" durable, then empties the log. What the log's entries
  // meant for the other stores must be durable there first: the deletions' payload removals, and
  // the vector index (the open compares it with the vectors of the ids the log touched).
  IoResult<void> checkpoint_log();
  IoResult<void> flush() override;
  std::size_t len() const override { return index_.len(); }
  bool is_empty() const override { return len() == 0; }
  std::vector<std::uint64_t> ids() const override { return index_.ids(); }

  // Rewrites "vectors.dat" with the live vectors only, installs the matching index and empties
  // the log; answers the bytes reclaimed (0 when nothing was done).
  IoResult<std::uint64_t> compact();
  // Makes the data file durable, then writes "vectors.idx" from the shards atomically.
  IoResult<void> write_index_file();
  // Grows the data file and mapping so that the mapping covers `required_end`: to twice its
  // length or 64 MiB more, whichever is larger (16 -> 80 -> 160 MiB), or to 64 MiB past a
  // required end beyond that.
  IoResult<void> ensure_capacity(std::uint64_t required_end);

  // The ids the open's replay touched, ascending; the list is emptied.
  std::vector<std::uint64_t> take_replayed_ids();
  const ShardedOffsetIndex& index() const { return index_; }
  std::size_t dimension() const { return dimension_; }
  std::uint64_t write_cursor() const { return write_cursor_; }
  std::uint64_t remap_count() const { return remap_count_.load(); }
  std::uint64_t mapping_length() const;
  const std::filesystem::path& directory() const { return dir_; }

 private:
  MmapStorage(std::filesystem::path dir, std::size_t dimension);
  IoResult<void> open_files();
  IoResult<void> open_read_only();
  IoResult<void> recover_interrupted_compaction();
  IoResult<std::uint64_t> load_index();
  IoResult<void> replay_log();
  IoResult<void> check_dimension(std::size_t length) const;
  IoResult<void> check_writable() const;
  IoResult<void> grow_locked(std::uint64_t required_end);
  IoResult<void> install_compacted_index();
  // The index file's rows: every indexed id with its row's checksum (row_check). The data file
  // must be synced first.
  std::vector<IndexedRow> checkpoint_rows();
  // The checksum of the row at `offset` for `id`: as known, else computed from the row. Callers
  // hold map_lock_.
  std::uint32_t row_check(std::uint64_t id, std::uint64_t offset) const;
  // Compares every row whose checksum came from the index file and was not rewritten by the
  // replay with the data file; fails naming "vectors.dat" when any differs.
  IoResult<void> verify_rows() const;
  // Writes `count` parts, back to back from `offset`, into the data file through its descriptor:
  // one copy into the page cache, which the mapping shows at once, without a write fault per page
  // and without pages the next sync must write-protect in the mapping again. Never a copy through
  // the mapping: a page the file system cannot back there ends the process, where a write
  // answers the error. `parts` is consumed. Writers hold map_lock_ exclusively.
  IoResult<void> write_data(iovec* parts, std::size_t count, std::uint64_t offset);
  // Blocks for the slots [offset, end) before a store logs anything (see reserve_range).
  IoResult<void> reserve_slots(std::uint64_t offset, std::uint64_t end);
  void shutdown_flush();
  // Releases the rows at `offsets` (any order) on a thread of its own.
  void release_in_background(std::vector<std::uint64_t> offsets);

  std::filesystem::path dir_;
  std::vector<std::uint64_t> replayed_ids_;
  LogDeletions deletions_;  // during the open only
  std::size_t dimension_;
  std::uint64_t vector_bytes_;  // 4 x dimension
  ShardedOffsetIndex index_;
  // What the index file says, or will say, of each row. Changed only by mutating calls and the
  // open, which the caller serialises; read by checkpoints, which it serialises with them.
  RowChecks row_checks_;
  std::optional<std::uint64_t> log_lost_at_;  // where the open's replay first met damage
  bool rows_to_verify_ = false;               // the index file gave row checksums
  mutable std::mutex log_lock_;
  LogWriter log_;
  // The ids of the delete entries appended since the log was last emptied, as bits of a filter
  // (two per id); empty while there are none. Under log_lock_.
  std::vector<std::uint64_t> deleted_filter_;
  void note_deleted(std::span<const std::uint64_t> ids);
  mutable std::shared_mutex map_lock_;
  file_ops::Mapping mapping_;
  std::uint64_t write_cursor_ = 0;
  std::atomic<std::uint64_t> remap_count_{0};
  tavlo::UniqueFd data_fd_;
  // Set when compaction could not map or open the installed data file again: no write may reach
  // the replaced file, so the store refuses writes until reopened.
  bool unusable_ = false;
  // A read-only open: the log's vectors, which the index names by kOverlaySlot.
  bool read_only_ = false;
  static constexpr std::uint64_t kOverlaySlot = UINT64_MAX;
  // From this many ids on, a batch removal prepares the index's part beside the log's sync.
  static constexpr std::size_t kPreparedRemoval = 1024;
  std::unordered_map<std::uint64_t, std::vector<float>> overlay_;
  SideTask<void> releasing_;  // the release of the last batch removal's rows
};

}  // namespace helvodb
