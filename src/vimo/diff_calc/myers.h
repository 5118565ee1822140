#pragma once
// The sequence diff behind whole-text updates: linear-space divide and conquer by the middle
// snake, after trimming the common prefix and suffix, with an optional grouped-edit search that
// turns small changed regions into few long edit runs instead of the shortest edit script.
// Items are 32-bit values compared for equality only (scalar values, or line ids).
//
// The result is not collected: every edit goes to the sink as soon as it is found, in increasing
// old index, so a caller that applies each call at once ends holding the new sequence.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace vimo {

class DiffSink {
 public:
  virtual ~DiffSink() = default;
  // New items [new_index, new_index + count) go before old item old_index. Answering false stops
  // the diff (an edit the caller could not make).
  virtual bool insert(std::size_t old_index, std::size_t new_index, std::size_t count) = 0;
  // Old items [old_index, old_index + count) go.
  virtual bool remove(std::size_t old_index, std::size_t count) = 0;
};

// Milliseconds since the Unix epoch, whole, as the diff's time limit counts them.
double wall_clock_ms();

struct DiffDeadline {
  double limit_ms = 0;
  double start_ms = 0;
};

enum class DiffOutcome : std::uint8_t { done, timed_out, stopped };

struct DiffOptions {
  // Small regions are solved by a cost search that prefers fewer, longer runs of edits.
  bool prefer_grouped_edits = false;
  std::optional<DiffDeadline> deadline;
};

// Diffs the whole of both sequences. The two diagonal arrays are allocated once, sized by the
// region left after trimming, and only when a region needs a middle snake. Callers whose items
// all fit in fewer bits pass them narrowed: the result is the same, and the search, which reads
// the two sequences at scattered places, then touches a half or a quarter of the memory.
DiffOutcome myers_diff(DiffSink& sink, const DiffOptions& options,
                       std::span<const std::uint32_t> old_items,
                       std::span<const std::uint32_t> new_items);
DiffOutcome myers_diff(DiffSink& sink, const DiffOptions& options,
                       std::span<const std::uint16_t> old_items,
                       std::span<const std::uint16_t> new_items);
DiffOutcome myers_diff(DiffSink& sink, const DiffOptions& options,
                       std::span<const std::uint8_t> old_items,
                       std::span<const std::uint8_t> new_items);

// Bytes the two diagonal arrays take for sequences of n and m items.
std::size_t diagonal_arrays_bytes(std::size_t n, std::size_t m);

// Whether the 16 bytes at a and at b differ, compared as two 64-bit words each.
inline bool sixteen_bytes_differ(const void* a, const void* b) {
  std::uint64_t a0;
  std::uint64_t a1;
  std::uint64_t b0;
  std::uint64_t b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, static_cast<const char*>(a) + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, static_cast<const char*>(b) + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) != 0;
}

// Equal items at the start of two sequences of at least len items, or at the end of two that
// end at a_end and b_end. Sixteen bytes (four 32-bit items) per step while that many remain.
template <class T>
inline std::size_t common_prefix_len(const T* a, const T* b, std::size_t len) {
  constexpr std::size_t kStep = 16 / sizeof(T);
  std::size_t i = 0;
  while (i + kStep <= len && !sixteen_bytes_differ(a + i, b + i)) i += kStep;
  while (i < len && a[i] == b[i]) ++i;
  return i;
}

template <class T>
inline std::size_t common_suffix_len(const T* a_end, const T* b_end, std::size_t len) {
  constexpr std::size_t kStep = 16 / sizeof(T);
  std::size_t i = 0;
  while (i + kStep <= len && !sixteen_bytes_differ(a_end - i - kStep, b_end - i - kStep)) {
    i += kStep;
  }
  while (i < len && *(a_end - 1 - i) == *(b_end - 1 - i)) ++i;
  return i;
}

}  // namespace vimo
