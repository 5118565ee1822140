#pragma once
// The collection's in-memory full-text index: per point one document (its terms' frequencies and
// its length), an internal document number per point (freed numbers are reused first), and the
// postings of every term.
//
// Changes that must survive a restart go through index_point_text / remove_point, which log each
// change to "bm25.wal" (synchronised) before applying it; write_bm25_snapshot stores the whole
// state in "bm25.snapshot" (its postings form) and empties the log. One log mutex orders appenders
// and the snapshot so that no acknowledged change falls between the snapshot's copy and the
// truncation.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/storage/bitmap.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {

struct Bm25Document {
  std::unordered_map<std::string, std::uint32_t> term_counts;
  std::uint32_t length = 0;  // number of terms, duplicates included
  bool operator==(const Bm25Document&) const = default;
};

// Everything the snapshot holds.
struct Bm25State {
  float k1 = 1.2f;
  float b = 0.75f;
  std::unordered_map<std::uint64_t, Bm25Document> documents;
  std::unordered_map<std::uint64_t, std::uint32_t> point_to_doc;
  std::unordered_map<std::uint32_t, std::uint64_t> doc_to_point;
  std::vector<std::uint32_t> free_doc_ids;
  std::uint32_t next_doc_id = 0;
  std::uint64_t doc_count = 0;
  std::uint64_t total_length = 0;
  bool operator==(const Bm25State&) const = default;
};

// One point's text change, prepared apart from the index (tokenising is the costly part and may
// run on many threads): the payload's text, its lower-cased form and its distinct terms (places
// in `lowered`) with their counts; no terms means the point's document is removed.
struct Bm25Term {
  std::uint64_t hash = 0;
  std::uint64_t offset = 0;  // of the term's bytes in the text it was taken from
  std::uint32_t size = 0;
  std::uint32_t count = 0;
};
struct Bm25TextChange {
  std::uint64_t point_id = 0;
  std::string text;
  std::string lowered;                          // empty when `text` needs no lower-casing
  bool lowered_is_text = false;                 // the terms are places in `text`, not in `lowered`
  std::vector<Bm25Term> terms;                  // distinct, grouped by dictionary shard
  std::array<std::uint32_t, 17> shard_start{};  // where each shard's group begins in `terms`
  std::uint32_t length = 0;                     // occurrences, duplicates included
  const char* terms_base() const { return lowered_is_text ? text.data() : lowered.data(); }
};
Bm25TextChange bm25_text_change(std::uint64_t point_id, const JsonValue* payload);
// The change of a plain text (tokenised the same way).
Bm25TextChange bm25_text_change_of(std::uint64_t point_id, std::string text);
// Changes of many texts, tokenised on several threads.
std::vector<Bm25TextChange> bm25_text_changes(
    const std::vector<std::pair<std::uint64_t, std::string>>& texts);

struct Bm25Hit {
  std::uint64_t point_id = 0;
  float score = 0.0f;
  bool operator==(const Bm25Hit&) const = default;
};

// The document numbers holding one term, each with the term's count in that document: an array
// while small, joined by a compressed bitmap of the numbers once an insertion brings it to 1,000
// entries (it never goes back). Its size is the term's document frequency. A removal moves the
// last entry into the freed slot; the documents remember their slots, so no per-entry hash
// index is needed.
class Bm25PostingList {
 public:
  static constexpr std::size_t kBitmapFrom = 1000;
  struct Entry {
    std::uint32_t doc;
    std::uint32_t count;
  };

  // Appends an entry for a document not yet in the list; answers its slot.
  std::uint32_t append(std::uint32_t doc, std::uint32_t count);
  // Replaces an empty list by `entries` (distinct documents, ascending), their slots in order.
  void assign_sorted(std::vector<Entry> entries);
  // Removes the entry at `slot`; answers the document moved into it, if any.
  std::optional<std::uint32_t> erase_at(std::uint32_t slot);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool is_bitmap() const { return bitmap_ != nullptr; }
  const std::vector<Entry>& entries() const { return entries_; }
  const Bitmap* bitmap() const { return bitmap_.get(); }

 private:
  std::vector<Entry> entries_;
  std::unique_ptr<Bitmap> bitmap_;
};

class Bm25Index {
 public:
  Bm25Index();
  Bm25Index(float k1, float b);
  // Takes a decoded state; the postings are rebuilt from its documents.
  explicit Bm25Index(Bm25State state);
  ~Bm25Index();
  Bm25Index(const Bm25Index&) = delete;
  Bm25Index& operator=(const Bm25Index&) = delete;

  // Replaces the point's document by the terms of `text`. A text without terms leaves the point
  // without a document (a document of length 0 would only add an empty entry).
  void add_document(std::uint64_t point_id, std::string_view text);
  // The same for many prepared changes, in order; fresh documents are indexed on several
  // threads.
  void add_documents(const std::vector<Bm25TextChange>& changes);
  // Removes the point's document and postings; idempotent.
  void remove_document(std::uint64_t point_id);
  // remove_document for each id, under one hold of the lock.
  void remove_documents(std::span<const std::uint64_t> point_ids);
  std::uint64_t document_count() const;
  bool contains(std::uint64_t point_id) const;
  // The best `k` points for the query's terms (repeated terms count again), best first; equal
  // scores by point id ascending. Only documents scoring above 0 are answered.
  std::vector<Bm25Hit> search(std::string_view query, std::size_t k) const;
  // Whether the term's postings are held as a bitmap (tests of the form switch).
  bool term_uses_bitmap(std::string_view term) const;
  // A consistent copy of the whole state.
  Bm25State copy_state() const;
  // "bm25.snapshot" bytes of the current state, encoded under the read lock.
  std::string encode_snapshot() const;

  // Durable changes for one point of directory `dir` (see the file comment). A payload that is
  // absent or yields no term logs a remove frame and drops the point's document. On a log
  // failure the index is unchanged and the error is returned.
  HelvoResult<void> index_point_text(const std::filesystem::path& dir, std::uint64_t point_id,
                                     const JsonValue* payload);
  HelvoResult<void> remove_point(const std::filesystem::path& dir, std::uint64_t point_id);
  // remove_point for many points with one log append, for a caller whose own store already holds
  // the deletion durably: the index forgets the documents while their frames are written and
  // synced, so on a log failure the documents are gone from memory all the same (as they are
  // from the caller's store) and the error is returned.
  // Only the points the index holds get a frame; when it holds none of them nothing is written.
  // With `sync` false the frames are written out but not synced: for a caller whose payload
  // store holds the removal durably, since the open drops every document whose point has no
  // payload.
  HelvoResult<void> remove_points(const std::filesystem::path& dir,
                                  std::span<const std::uint64_t> point_ids, bool sync = true);
  // remove_points in two steps, so that its work can be done before the removal may take effect
  // (a caller whose own deletion has to be durable first): prepare_removal works out what goes
  // and encodes the frames, beside searches and without changing what any of them sees (it
  // settles an earlier removal first); commit_removal, given the same ids, takes the documents
  // out and appends the frames. When the index changed in between, the commit works the removal
  // out again from the index as it is. A removal never committed changes nothing.
  class Removal {
   public:
    Removal();
    ~Removal();
    Removal(Removal&&) noexcept;
    Removal& operator=(Removal&&) noexcept;

   private:
    friend class Bm25Index;
    struct State;
    std::unique_ptr<State> state_;
  };
  Removal prepare_removal(std::span<const std::uint64_t> point_ids) const;
  HelvoResult<void> commit_removal(const std::filesystem::path& dir,
                                   std::span<const std::uint64_t> point_ids, Removal removal,
                                   bool sync = true);
  // Syncs "bm25.wal" when remove_points left frames in it unsynced. A writer calls it before it
  // stores a payload again: the payload must not reach the disk before the removal frame of
  // the document it replaces, or the open would keep that document for the new payload.
  HelvoResult<void> sync_unsynced_frames(const std::filesystem::path& dir);
  // The points holding a document (numbered or not), in no particular order.
  std::vector<std::uint64_t> document_points() const;
  // index_point_text for a whole batch, in order, with one log sync: every frame is appended and
  // synced first, then all of them are applied. On a log failure none reaches the index.
  HelvoResult<void> index_points_text(
      const std::filesystem::path& dir,
      const std::vector<std::pair<std::uint64_t, const JsonValue*>>& points);
  // The same for changes prepared with bm25_text_change.
  HelvoResult<void> apply_text_changes(const std::filesystem::path& dir,
                                       const std::vector<Bm25TextChange>& changes);
  // Writes "bm25.snapshot" from the state and then empties "bm25.wal". An index without
  // documents writes nothing and leaves both files as they are.
  HelvoResult<void> write_snapshot(const std::filesystem::path& dir);

  // write_snapshot in two halves, for a flush that writes other files between them:
  // begin_snapshot encodes the state into a synced temporary beside "bm25.snapshot"; install
  // renames it into place and empties the log. The log mutex is held from the encoding until
  // the snapshot is installed or dropped, so no acknowledged change falls between them; a
  // snapshot dropped uncommitted removes its temporary. Both halves run on one thread.
  class PendingSnapshot {
   public:
    PendingSnapshot() = default;
    PendingSnapshot(PendingSnapshot&&) noexcept = default;
    PendingSnapshot& operator=(PendingSnapshot&&) noexcept = default;
    ~PendingSnapshot();
    HelvoResult<void> install();

   private:
    friend class Bm25Index;
    std::unique_lock<std::mutex> log_;
    std::optional<AtomicTemporary> temporary_;  // none: nothing to install (no documents)
    std::filesystem::path wal_;
  };
  HelvoResult<PendingSnapshot> begin_snapshot(const std::filesystem::path& dir);

  // Restores an index from "bm25.snapshot" bytes in one pass over them (load_bm25); nothing
  // when the bytes do not decode (decode_bm25_snapshot then names the failure).
  static std::unique_ptr<Bm25Index> from_snapshot_bytes(std::string_view bytes);

  struct Internals;

 private:
  // Finishes a removal remove_points left deferred (see Internals::defer_removal).
  void settle() const;

  mutable std::shared_mutex lock_;
  std::uint64_t changes_ = 0;  // under lock_ held exclusively: counts the changes to the index
  std::mutex log_lock_;  // one log writer at a time; held by the snapshot from copy to truncation
  bool unsynced_frames_ = false;  // under log_lock_: remove_points wrote frames without a sync
  std::unique_ptr<Internals> in_;
};

// The text of a payload: its text values depth first (arrays in order, objects by sorted key)
// joined with one space; other values contribute nothing.
std::string payload_text(const JsonValue& payload);

// "bm25.snapshot" bytes of a state in the documents form (the first form, which the open still
// reads; checkpoints write the postings form, encode_snapshot), and the state of either form.
// Decode failures carry the decoder's message.
std::string encode_bm25_snapshot(const Bm25State& state);
HelvoResult<Bm25State> decode_bm25_snapshot(std::string_view bytes);

// Appends one synchronised frame to `dir`/"bm25.wal"; a failure cuts the log back to its length
// before the append.
HelvoResult<void> append_bm25_wal_add(const std::filesystem::path& dir, std::uint64_t point_id,
                                      std::string_view text);
HelvoResult<void> append_bm25_wal_remove(const std::filesystem::path& dir, std::uint64_t point_id);
// Applies the frames of `bytes` to `index`; answers how many were applied.
HelvoResult<std::uint64_t> replay_bm25_wal(std::string_view bytes, Bm25Index& index);

// Restores the index of `dir` from "bm25.snapshot" and "bm25.wal"; nullptr when there is no
// snapshot, or when the snapshot or the log does not read back whole (the caller rebuilds from
// the payloads in either case);
// snapshot (the caller rebuilds from the payloads).
HelvoResult<std::unique_ptr<Bm25Index>> load_bm25(const std::filesystem::path& dir);
// A new index (1.2, 0.75) with the text of every given payload.
std::unique_ptr<Bm25Index> rebuild_bm25(
    const std::vector<std::pair<std::uint64_t, const JsonValue*>>& payloads);

}  // namespace helvodb
