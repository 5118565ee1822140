#pragma once
// The graph's row matrix: row i holds the vector of node i, rows back to back in one 64-byte
// aligned, zero-filled buffer, under a process-wide ceiling on a single allocation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/index/simd/distance.h"

namespace helvodb {

inline constexpr std::size_t kMaxDimension = 65536;

// Searches read rows (and layer-0 lists) at random across a whole buffer, so with 4 KiB pages
// nearly every one also misses the TLB. A buffer of several megabytes asks for transparent huge
// pages over its 2 MiB-aligned part; call before the buffer is first written. A hint: where the
// system declines, nothing changes.
void advise_huge_pages(void* p, std::size_t bytes);

// The ceiling on one matrix allocation, 1 TiB unless raised.
void set_alloc_byte_limit(std::uint64_t bytes);
std::uint64_t alloc_byte_limit();

class ContiguousVectors {
 public:
  static HelvoResult<ContiguousVectors> create(std::size_t dimension, std::size_t initial_capacity);
  // The same under `byte_limit` instead of the process-wide ceiling, for this store's first
  // allocation only (a load sized by its file). The first `filled_rows` rows are left for the
  // caller to fill at once through fill_rows (they are not zeroed first).
  static HelvoResult<ContiguousVectors> create_with_limit(std::size_t dimension,
                                                          std::size_t initial_capacity,
                                                          std::uint64_t byte_limit,
                                                          std::size_t filled_rows = 0);

  HelvoResult<void> ensure_capacity(std::size_t required);
  // Writes row `index`, growing first; rows between the old count and index stay zero.
  HelvoResult<void> set(std::size_t index, std::span<const float> row);
  // Writes rows[i] to row first + i, as set does for each in turn; a large batch is copied (and
  // its sums of squares kept) on the index's workers. Nothing is written unless every row has
  // the store's dimension and the store can grow to hold them.
  HelvoResult<void> set_rows(std::size_t first, std::span<const std::span<const float>> rows);

  // Rows [0, rows) for a bulk fill, which then count as stored; rows must fit the capacity.
  float* fill_rows(std::size_t rows) {
    count_ = rows;
    return data_.get();
  }
  // Computes the kept sum of squares of every row that has none yet (rows filled at once).
  void keep_missing_norms();
  // New row i becomes old row order[i]; the store is unchanged on failure.
  HelvoResult<void> reorder(std::span<const std::size_t> order);

  std::span<const float> row(std::size_t index) const {
    return {data_.get() + index * dimension_, dimension_};
  }
  const float* row_data(std::size_t index) const { return data_.get() + index * dimension_; }
  std::span<const float> all() const { return {data_.get(), count_ * dimension_}; }
  // The row's sum of squares, kept as rows are written so that a cosine costs one dot product.
  float squared_norm(std::size_t index) const {
    if (index < squared_norms_.size()) return squared_norms_[index];
    return simd_dot(row(index), row(index));
  }
  // Asks the cache for the row's kept sum of squares ahead of its use.
  void prefetch_squared_norm(std::size_t index) const {
    __builtin_prefetch(squared_norms_.data() + index, 0, 3);
  }
  std::size_t dimension() const { return dimension_; }
  std::size_t count() const { return count_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Free {
    void operator()(float* p) const;
  };
  static HelvoResult<std::unique_ptr<float[], Free>> allocate(std::size_t bytes, bool resize,
                                                              std::uint64_t limit,
                                                              std::size_t filled_bytes);

  std::unique_ptr<float[], Free> data_;
  std::vector<float> squared_norms_;  // one per row below count_
  std::size_t dimension_ = 0;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace helvodb
