/*
 * Stores equally long float rows in one growable aligned buffer and keeps each row's sum of
 * squares beside it. Sizes are checked for overflow and against a byte ceiling before memory is
 * requested, and growth and reordering fill a new buffer before giving up the old one, so a
 * failure leaves the rows as they were. The kept sums cover a prefix of the rows: bulk-filled rows
 * have none until keep_missing_norms runs, which set_rows does before it writes. The class takes
 * no lock, so callers must keep readers out while rows are written or the buffer is replaced.
 */
#include "helvodb/index/hnsw/contiguous_vectors.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "helvodb/index/parallel.h"

namespace helvodb {
namespace {

std::atomic<std::uint64_t> g_alloc_limit{std::uint64_t{1} << 40};
// Keeps the later multiplication by 4 bytes within 64 bits: (2^62 - 1) * 4 is 2^64 - 4.
constexpr std::size_t kMaxElements = (std::size_t{1} << 62) - 1;
constexpr std::size_t kLayoutLimit = 0x1ffffffffffffff1;

HelvoError allocation_failed(std::string text) { return herr::AllocationFailed{std::move(text)}; }

// The element count of dimension x rows, or the error naming why it cannot be laid out.
HelvoResult<std::size_t> elements_for(std::size_t dimension, std::size_t rows) {
  std::size_t elements = 0;
  if (__builtin_mul_overflow(dimension, rows, &elements) || elements > kMaxElements) {
    return helvo_fail(allocation_failed("Size overflow: " + std::to_string(dimension) + " * " +
                                        std::to_string(rows) + " * 4"));
  }
  // The largest count let through, 2^61 - 16, takes 2^63 - 64 bytes, already a multiple of 64, so
  // rounding a size up to the alignment cannot overflow.
  if (elements >= kLayoutLimit) {
    return helvo_fail(allocation_failed("Invalid layout: " + std::to_string(elements)));
  }
  return elements;
}

}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  // The start is rounded up and the end down, so that only whole 2 MiB pages inside the buffer are
  // advised: 8 MiB starting at address 3 MiB gives the range from 4 to 10 MiB. The result of
  // madvise is ignored because the buffer works without it.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Applies to later allocations; a buffer already held is not measured again until it grows or is
// reordered.
void set_alloc_byte_limit(std::uint64_t bytes) { g_alloc_limit.store(bytes); }
std::uint64_t alloc_byte_limit() { return g_alloc_limit.load(); }

// The buffers come from std::aligned_alloc, so they must go back through std::free, not delete[].
void ContiguousVectors::Free::operator()(float* p) const { std::free(p); }

// Returns a buffer whose first filled_bytes are uninitialised and whose remainder is zero, padding
// included. A request over the limit takes the same path as a failed allocation, and resize only
// selects the error text.
HelvoResult<std::unique_ptr<float[], ContiguousVectors::Free>> ContiguousVectors::allocate(
    std::size_t bytes, bool resize, std::uint64_t limit, std::size_t filled_bytes) {
  const std::size_t size = bytes < 64 ? 64 : bytes;
  // aligned_alloc is given a multiple of its alignment: 100 bytes become 128, and anything up to
  // 64 becomes 64.
  const std::size_t rounded = (size + 63) / 64 * 64;
  void* p = (bytes > limit) ? nullptr : std::aligned_alloc(64, rounded);
  if (p == nullptr) {
    if (resize) {
      return helvo_fail(allocation_failed("Failed to allocate " + std::to_string(size) +
                                          " bytes for ContiguousVectors resize"));
    }
    return helvo_fail(allocation_failed("ContiguousVectors: allocator returned null"));
  }
  advise_huge_pages(p, rounded);
  const std::size_t filled = std::min(filled_bytes, rounded);
  std::memset(static_cast<char*>(p) + filled, 0, rounded - filled);
  return std::unique_ptr<float[], Free>(static_cast<float*>(p));
}

HelvoResult<ContiguousVectors> ContiguousVectors::create(std::size_t dimension,
                                                         std::size_t initial_capacity) {
  return create_with_limit(dimension, initial_capacity, alloc_byte_limit());
}

HelvoResult<ContiguousVectors> ContiguousVectors::create_with_limit(std::size_t dimension,
                                                                    std::size_t initial_capacity,
                                                                    std::uint64_t byte_limit,
                                                                    std::size_t filled_rows) {
  if (dimension == 0 || dimension > kMaxDimension) {
    return helvo_fail(herr::InvalidDimension{dimension, 1, kMaxDimension});
  }
  // At least 16 rows are reserved, so even a capacity of 0 yields a usable buffer. The ceiling is
  // checked against this raised capacity.
  const std::size_t capacity = initial_capacity < 16 ? 16 : initial_capacity;
  auto elements = elements_for(dimension, capacity);
  if (!elements) return helvo_fail(elements.error());
  const std::size_t bytes = *elements * 4;
  if (bytes > byte_limit) {
    return helvo_fail(allocation_failed("requested allocation of " + std::to_string(bytes) +
                                        " bytes exceeds ceiling of " + std::to_string(byte_limit) +
                                        " bytes (raise via set_alloc_byte_limit if intentional)"));
  }
  // Clamping filled_rows to the capacity keeps this product within the size just checked. The row
  // count still starts at 0; the caller's fill_rows is what makes the rows count as stored.
  auto data = allocate(bytes, false, byte_limit, std::min(filled_rows, capacity) * dimension * 4);
  if (!data) return helvo_fail(data.error());
  ContiguousVectors v;
  v.data_ = std::move(*data);
  v.dimension_ = dimension;
  v.capacity_ = capacity;
  return v;
}

// Grows to double the capacity, or straight to the required count if that is larger: from 16 rows,
// a need for 17 gives 32 and a need for 100 gives 100. The process-wide ceiling applies here, even
// to a store created under its own limit. Growth moves the buffer, so spans and pointers from row,
// row_data and all are invalid afterwards.
HelvoResult<void> ContiguousVectors::ensure_capacity(std::size_t required) {
  if (capacity_ >= required) return {};
  std::size_t doubled = 0;
  if (__builtin_mul_overflow(capacity_, 2, &doubled))
    doubled = std::numeric_limits<std::size_t>::max();
  const std::size_t new_capacity = required > doubled ? required : doubled;
  if (auto old_elements = elements_for(dimension_, capacity_); !old_elements) {
    return helvo_fail(old_elements.error());
  }
  auto elements = elements_for(dimension_, new_capacity);
  if (!elements) return helvo_fail(elements.error());
  auto data = allocate(*elements * 4, true, alloc_byte_limit(), 0);
  if (!data) return helvo_fail(data.error());
  // Only stored rows are copied; those beyond the count stay zero from allocate, which set_rows
  // relies on for rows it skips over.
  std::memcpy(data->get(), data_.get(), count_ * dimension_ * sizeof(float));
  data_ = std::move(*data);
  capacity_ = new_capacity;
  return {};
}

HelvoResult<void> ContiguousVectors::set(std::size_t index, std::span<const float> row) {
  const std::span<const float> one[] = {row};
  return set_rows(index, one);
}

// The input rows must not be views into this store, because growing it frees the buffer they would
// point to. Writing below the current count overwrites rows and leaves the count alone.
HelvoResult<void> ContiguousVectors::set_rows(std::size_t first,
                                              std::span<const std::span<const float>> rows) {
  if (rows.empty()) return {};
  for (std::span<const float> row : rows) {
    if (row.size() != dimension_) {
      return helvo_fail(herr::DimensionMismatch{dimension_, row.size()});
    }
  }
  const std::size_t n = rows.size();
  std::size_t end = 0;
  if (__builtin_add_overflow(first, n, &end)) {
    return helvo_fail(allocation_failed("insert_at: index " + std::to_string(first + n - 1) +
                                        " + 1 overflows usize"));
  }
  if (auto grown = ensure_capacity(end); !grown) return grown;
  std::size_t offset = 0;
  if (__builtin_mul_overflow(end - 1, dimension_, &offset)) {
    return helvo_fail(allocation_failed("insert_at: offset " + std::to_string(end - 1) + " * " +
                                        std::to_string(dimension_) + " overflows usize"));
  }
  // Rows without a kept norm (filled at once by a load, or skipped over and still zero) get it
  // from their data now: a zero here would make every cosine distance to them wrong.
  keep_missing_norms();
  // Rows skipped over stay zero, whose sum of squares is 0.
  if (squared_norms_.size() < end) squared_norms_.resize(end, 0.0f);
  // Raised only after the older rows have their sums: keep_missing_norms works up to count_, and
  // would otherwise read the new rows before they are copied.
  if (end > count_) count_ = end;
  // A whole batch copied by one thread held every other one idle for as long: in pieces of rows
  // on the index's workers instead.
  constexpr std::size_t kRowsPerPiece = 1024;
  // Pieces can run side by side because each writes only its own rows and sums, and both arrays
  // already have their final size, so nothing reallocates under a worker.
  index_parallel_for(n, kRowsPerPiece, [&](std::size_t begin, std::size_t stop) {
    for (std::size_t i = begin; i < stop; ++i) {
      std::memcpy(data_.get() + (first + i) * dimension_, rows[i].data(),
                  dimension_ * sizeof(float));
      squared_norms_[first + i] = simd_dot(rows[i], rows[i]);
    }
  });
  return {};
}

void ContiguousVectors::keep_missing_norms() {
  // Grown by half at least: one row at a time, an exact reserve copied every norm per row.
  if (squared_norms_.capacity() < count_) {
    // With room for 1000 sums and 1001 rows this reserves 1500; after a bulk fill of 10000 rows it
    // reserves exactly 10000.
    squared_norms_.reserve(
        std::max(count_, squared_norms_.capacity() + squared_norms_.capacity() / 2));
  }
  while (squared_norms_.size() < count_) {
    const float* r = data_.get() + squared_norms_.size() * dimension_;
    squared_norms_.push_back(simd_dot(std::span(r, dimension_), std::span(r, dimension_)));
  }
}

// Row numbers are node numbers, so the graph must be renumbered by the same order. Length and
// range are checked but repeats are not: the caller must pass each old row exactly once.
HelvoResult<void> ContiguousVectors::reorder(std::span<const std::size_t> order) {
  if (order.size() != count_) {
    return helvo_fail(HelvoError::internal("Reorder permutation length " +
                                           std::to_string(order.size()) + " != vector count " +
                                           std::to_string(count_)));
  }
  if (count_ == 0) return {};
  auto elements = elements_for(dimension_, count_);
  if (!elements) return helvo_fail(elements.error());
  const std::size_t bytes = *elements * 4;
  if (bytes > alloc_byte_limit()) {
    return helvo_fail(
        allocation_failed("Reorder: failed to allocate " + std::to_string(bytes) + " bytes"));
  }
  const std::size_t rounded = (std::max<std::size_t>(bytes, 64) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, rounded);
  if (p == nullptr) {
    return helvo_fail(
        allocation_failed("Reorder: failed to allocate " + std::to_string(bytes) + " bytes"));
  }
  // Owned from here on, so the early return for an index out of range frees the new buffer.
  std::unique_ptr<float[], Free> fresh(static_cast<float*>(p));
  advise_huge_pages(p, rounded);
  std::memset(p, 0, rounded);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] >= count_) {
      return helvo_fail(HelvoError::internal("Reorder index " + std::to_string(order[i]) +
                                             " out of bounds (count=" + std::to_string(count_) +
                                             ")"));
    }
    std::memcpy(fresh.get() + i * dimension_, data_.get() + order[i] * dimension_,
                dimension_ * sizeof(float));
  }
  // The kept norms follow their rows; rows without one compute it when read.
  std::vector<float> norms;
  norms.reserve(squared_norms_.size());
  // The sums must stay a prefix, so copying stops at the first row without one. With sums for old
  // rows 0 to 2 and the order 2, 0, 3, 1, two are kept, and new rows 2 and 3 are computed on
  // reading, although old row 1 had a sum.
  for (std::size_t i = 0; i < order.size() && order[i] < squared_norms_.size(); ++i) {
    norms.push_back(squared_norms_[order[i]]);
  }
  squared_norms_ = std::move(norms);
  data_ = std::move(fresh);
  // The new buffer has no spare rows, so the next appended row makes the store grow.
  capacity_ = count_;
  return {};
}

}  // namespace helvodb
