#pragma once
// The inverted index of one named sparse vector: term id -> postings (point id, weight), sorted
// by point id. New postings go to one mutable active segment, which is frozen into an immutable
// segment once it has taken kSparseFreezePoints new point ids; removal edits the active segment
// and tombstones the point in the frozen segments that hold it. Readers merge the segments, the
// newest weight winning.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/point_forms.h"

namespace helvodb {

inline constexpr std::uint64_t kSparseFreezePoints = 10000;

struct Posting {
  std::uint64_t point_id = 0;
  float weight = 0.0f;
  bool operator==(const Posting&) const = default;
};
using PostingList = std::vector<Posting>;

// Sorts by point id (stable) and keeps the first posting of every run of equal ids.
void sort_unique_postings(PostingList& list);

struct SparseScoredPoint {
  std::uint64_t point_id = 0;
  float score = 0.0f;
  bool operator==(const SparseScoredPoint&) const = default;
};

// The canonical form of (term, weight) pairs: terms ascending, equal terms summed, weights of
// exactly 0.0 dropped (NaN kept).
SparseVector sparse_vector_from_index_map(std::vector<std::pair<std::uint32_t, float>> pairs);

class SparseIndex {
 public:
  SparseIndex() = default;
  // An index of one frozen segment (as loaded from its files) with the given count.
  SparseIndex(std::unordered_map<std::uint32_t, std::pair<PostingList, float>> postings,
              std::uint64_t doc_count);
  SparseIndex(const SparseIndex&) = delete;
  SparseIndex& operator=(const SparseIndex&) = delete;

  // Adds or overwrites the point's postings for the vector's terms (the first
  // min(indices, values) pairs); postings of terms the vector lacks stay.
  void insert(std::uint64_t point_id, const SparseVector& vector);
  // Removes the point from every posting list; never fails.
  void remove(std::uint64_t point_id);
  // The term's merged postings: ascending unique point ids, each with its newest weight.
  PostingList postings(std::uint32_t term) const;
  // Live postings of the term summed over the segments (an upper bound of postings().size()).
  std::uint64_t doc_frequency(std::uint32_t term) const;
  // An upper bound of the term's absolute weights; 0.0 for a term the index does not hold.
  float max_weight(std::uint32_t term) const;
  // Every term's merged postings with the largest absolute weight among them.
  std::unordered_map<std::uint32_t, std::pair<PostingList, float>> merged_postings() const;
  std::uint64_t doc_count() const { return doc_count_.load(std::memory_order_acquire); }
  std::size_t frozen_segment_count() const;
  std::size_t active_point_count() const;

  // The durable write path of one index whose log is `wal`: every vector is normalised
  // (sparse_vector_from_index_map), all frames are appended and fsynced once, then inserted. On
  // a log failure nothing reaches memory and the log is cut back.
  HelvoResult<void> upsert_logged(
      const std::filesystem::path& wal,
      const std::vector<std::pair<std::uint64_t, SparseVector>>& points);
  HelvoResult<void> remove_logged(const std::filesystem::path& wal, std::uint64_t point_id);
  // The delete frames of all ids with one sync, then the removals; nothing leaves memory when
  // the append fails.
  HelvoResult<void> remove_points_logged(const std::filesystem::path& wal,
                                         std::span<const std::uint64_t> point_ids);
  // Writes B.idx, B.terms and B.meta in `dir` as one commit, then empties B.wal. Holds the log
  // mutex from the snapshot to the truncation, so no acknowledged change is lost.
  HelvoResult<void> save(const std::filesystem::path& dir, std::string_view base);
  // Loads B's files and replays B.wal: nullptr when neither files nor log frames exist.
  static HelvoResult<std::unique_ptr<SparseIndex>> load(const std::filesystem::path& dir,
                                                        std::string_view base);

 private:
  struct Active {
    std::unordered_map<std::uint32_t, PostingList> postings;
    std::unordered_map<std::uint32_t, float> max_weights;
    std::unordered_set<std::uint64_t> point_ids;
    std::uint64_t insert_count = 0;
  };
  struct Frozen {
    std::unordered_map<std::uint32_t, std::pair<PostingList, float>> postings;
    std::unordered_set<std::uint64_t> tombstones;
  };
  void freeze_locked();

  // Lock order: active_lock_ before segments_lock_ whenever both are held.
  mutable std::shared_mutex active_lock_;
  mutable std::shared_mutex segments_lock_;
  Active active_;
  std::vector<Frozen> segments_;
  std::atomic<std::uint64_t> doc_count_{0};
  std::mutex log_lock_;  // appenders from append to insert; save from snapshot to truncation
};

// "sparse" for the empty name, else "sparse-{name}".
std::string sparse_index_base_name(std::string_view name);
// Sparse vector names become file names, so they follow the collection-name rules (at most 128
// bytes of ASCII letters, digits, '_' and '-', no leading '-', no reserved device name) or are
// empty (the default vector); otherwise HelvoError::InvalidVector.
HelvoResult<void> validate_sparse_vector_name(std::string_view name);
// The log of the named sparse vector: "{base}.wal" in `dir`, after the name check.
HelvoResult<std::filesystem::path> sparse_wal_path(const std::filesystem::path& dir,
                                                   std::string_view name);
// SparseIndex::load under the name's base name, after the name check.
HelvoResult<std::unique_ptr<SparseIndex>> load_named_sparse_index(const std::filesystem::path& dir,
                                                                  std::string_view name);

// The log is a frame log (storage/frame_log.h); record bodies: op 1 upsert (point id, nnz,
// nnz x (term u32, weight f32)), op 2 delete. Appends are fsynced; a failure cuts the log back
// to its earlier length.
HelvoResult<void> append_sparse_wal_upsert(const std::filesystem::path& wal, std::uint64_t point_id,
                                           const SparseVector& vector);
HelvoResult<void> append_sparse_wal_delete(const std::filesystem::path& wal,
                                           std::uint64_t point_id);
// Applies the log's records; a missing log is 0 records; a damaged record is skipped and each
// loss reported naming the log (open_report.h). `checkpointed`, when given, tells whether the
// log's header says a save came before it.
HelvoResult<std::uint64_t> replay_sparse_wal(const std::filesystem::path& wal, SparseIndex& index);
HelvoResult<std::uint64_t> replay_sparse_log(const std::filesystem::path& wal, SparseIndex& index,
                                             bool* checkpointed);
// The upsert frame of one vector, or the too-large error before anything is written.
HelvoResult<std::string> encode_sparse_wal_upsert(std::uint64_t point_id,
                                                  const SparseVector& vector);
// The maximum pair count an upsert frame can hold.
inline constexpr std::uint64_t kSparseWalMaxPairs = 536870910;
// The too-large error for a vector of `nnz` pairs, checked before any file is touched.
HelvoResult<void> check_sparse_wal_pair_count(std::uint64_t nnz);

// The best k points by the dot product with `query`, best first: score descending in IEEE total
// order, equal scores by point id descending. Chooses the strategy by the index's size and the
// query's weights and postings.
std::vector<SparseScoredPoint> sparse_search(const SparseIndex& index, const SparseVector& query,
                                             std::size_t k);
// Every posting of the query's terms accumulated; each scored point is listed once.
std::vector<SparseScoredPoint> sparse_search_dense_accumulator(const SparseIndex& index,
                                                               const SparseVector& query,
                                                               std::size_t k);
// Term-at-a-time with per-term upper bounds, skipping points that cannot enter the top k. For
// queries without negative weights.
std::vector<SparseScoredPoint> sparse_search_pruned(const SparseIndex& index,
                                                    const SparseVector& query, std::size_t k);

// A bounded top-k buffer whose root is the worst entry (lowest score; among equal lowest scores
// the smallest point id).
class TopKHeap {
 public:
  explicit TopKHeap(std::size_t k) : k_(k) { heap_.reserve(k + 1); }
  // Adds while fewer than k are held; then only a score strictly above the worst replaces it.
  void push(std::uint64_t point_id, float score);
  std::size_t size() const { return heap_.size(); }
  const SparseScoredPoint& worst() const { return heap_.front(); }
  // The entries best first.
  std::vector<SparseScoredPoint> into_sorted() &&;

 private:
  std::size_t k_;
  std::vector<SparseScoredPoint> heap_;
};

}  // namespace helvodb
