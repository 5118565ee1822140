#include "vimo/diff_calc/myers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace vimo {

namespace {

// Regions whose lengths multiply to more than this go straight to the middle-snake search; the
// grouped-edit search's offsets are 16-bit.
constexpr std::size_t kGroupedMaxArea = 16383;
constexpr std::size_t kGroupedMaxPoints = 10000;
constexpr std::uint32_t kRunPenalty = 8;

enum Step : std::uint8_t { kInsert = 0, kDelete = 1, kEqual = 2 };

// ---- Grouped-edit search ----

// A queued point: cost in the high 32 bits, then x (14 bits), y (14 bits) and the step's kind.
// Regions of the search are at most 16,383 items a side.
using SearchEntry = std::uint64_t;

constexpr SearchEntry entry(std::size_t x, std::size_t y, std::uint32_t cost, std::uint8_t kind) {
  return (std::uint64_t{cost} << 32) | (std::uint64_t{x} << 18) | (std::uint64_t{y} << 2) | kind;
}
constexpr std::uint32_t cost_of(SearchEntry e) { return static_cast<std::uint32_t>(e >> 32); }
constexpr std::size_t x_of(SearchEntry e) { return (e >> 18) & 0x3FFF; }
constexpr std::size_t y_of(SearchEntry e) { return (e >> 2) & 0x3FFF; }
constexpr std::uint8_t entry_kind(SearchEntry e) { return static_cast<std::uint8_t>(e & 3); }

// A binary heap ordered by cost alone. Which of several equally cheap paths the search finds
// depends on the exact sift rules, so they are written out rather than left to std::push_heap.
// The search never holds more than its point limit plus the three successors of one point, so
// the array is sized once and pushes need no capacity check.
class CostHeap {
 public:
  static constexpr std::size_t kCapacity = kGroupedMaxPoints + 3;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    if (items_ == nullptr) items_ = std::make_unique_for_overwrite<SearchEntry[]>(kCapacity);
    size_ = 0;
  }

  void push(SearchEntry e) { sift_up(size_++, e); }

  SearchEntry take() {
    SearchEntry* items = items_.get();
    const SearchEntry root = items[0];
    const std::size_t n = --size_;
    if (n == 0) return root;
    const SearchEntry last = items[n];
    std::size_t hole = 0;
    std::size_t left = 1;
    // Down to a leaf, into the cheaper child (the second on a tie); the only child at the end.
    while (left + 1 < n) {
      const std::size_t child =
          left + static_cast<std::size_t>(cost_of(items[left + 1]) <= cost_of(items[left]));
      items[hole] = items[child];
      hole = child;
      left = 2 * hole + 1;
    }
    if (left + 1 == n) {
      items[hole] = items[left];
      hole = left;
    }
    sift_up(hole, last);
    return root;
  }

 private:
  void sift_up(std::size_t at, SearchEntry e) {
    SearchEntry* items = items_.get();
    const std::uint32_t cost = cost_of(e);
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (cost_of(items[parent]) <= cost) break;
      items[at] = items[parent];
      at = parent;
    }
    items[at] = e;
  }

  std::unique_ptr<SearchEntry[]> items_;
  std::size_t size_ = 0;
};

template <class T>
class Engine {
 public:
  Engine(DiffSink& sink, const DiffOptions& options, std::span<const T> old_items,
         std::span<const T> new_items)
      : sink_(sink), options_(options), old_(old_items.data()), new_(new_items.data()) {}

  DiffOutcome conquer(std::size_t os, std::size_t oe, std::size_t ns, std::size_t ne) {
    const std::size_t prefix = common_prefix_len(old_ + os, new_ + ns, std::min(oe - os, ne - ns));
    os += prefix;
    ns += prefix;
    const std::size_t suffix = common_suffix_len(old_ + oe, new_ + ne, std::min(oe - os, ne - ns));
    oe -= suffix;
    ne -= suffix;
    const std::size_t n = oe - os;
    const std::size_t m = ne - ns;
    if (n == 0 && m == 0) return DiffOutcome::done;
    if (options_.prefer_grouped_edits &&
        std::max<std::size_t>(n, 1) * std::max<std::size_t>(m, 1) <= kGroupedMaxArea) {
      if (auto outcome = grouped_search(os, oe, ns, ne)) return *outcome;
    }
    if (m == 0) return sink_.remove(os, n) ? DiffOutcome::done : DiffOutcome::stopped;
    if (n == 0) return sink_.insert(os, ns, m) ? DiffOutcome::done : DiffOutcome::stopped;
    std::size_t x = 0;
    std::size_t y = 0;
    if (!middle_snake(os, oe, ns, ne, x, y)) return DiffOutcome::timed_out;
    const DiffOutcome front = conquer(os, x, ns, y);
    if (front != DiffOutcome::done) return front;
    return conquer(x, oe, y, ne);
  }

 private:
  // Finds a split point of a region whose ends differ; false when the deadline passed first.
  [[gnu::noinline]] bool middle_snake(std::size_t os, std::size_t oe, std::size_t ns,
                                      std::size_t ne, std::size_t& split_x, std::size_t& split_y) {
    const std::int64_t h = (static_cast<std::int64_t>(oe - os + ne - ns) + 1) / 2;
    if (vf_.empty()) {
      // The first region that reaches here is the largest the diff will see: every later one
      // lies inside it.
      offset_ = h + 1;
      vf_.assign(static_cast<std::size_t>(2 * (h + 1)), 0);
      vb_.assign(static_cast<std::size_t>(2 * (h + 1)), 0);
    }
    // Two copies of the search, so that an untimed diff tests nothing per diagonal.
    return options_.deadline ? snake_search<true>(os, oe, ns, ne, split_x, split_y)
                             : snake_search<false>(os, oe, ns, ne, split_x, split_y);
  }

  template <bool kTimed>
  bool snake_search(std::size_t os, std::size_t oe, std::size_t ns, std::size_t ne,
                    std::size_t& split_x, std::size_t& split_y) {
    const auto n = static_cast<std::int64_t>(oe - os);
    const auto m = static_cast<std::int64_t>(ne - ns);
    const std::int64_t h = (n + m + 1) / 2;
    // Positions never exceed n + m, so the unsigned entries are read as signed ones.
    auto* vf = reinterpret_cast<std::int64_t*>(vf_.data() + offset_);
    auto* vb = reinterpret_cast<std::int64_t*>(vb_.data() + offset_);
    const DiffDeadline deadline = kTimed ? *options_.deadline : DiffDeadline{};
    const std::int64_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    vf[1] = 0;
    vb[1] = 0;
    const T* old_base = old_ + os;
    const T* new_base = new_ + ns;
    const T* old_end = old_ + oe;
    const T* new_end = new_ + ne;
    const auto un = static_cast<std::uint64_t>(n);
    const auto um = static_cast<std::uint64_t>(m);
    // x on diagonal k from its neighbours: down from k + 1 on the lowest diagonal, or when k + 1
    // reached further than k - 1; else right from k - 1.
    const auto next_x = [](const std::int64_t* v, std::int64_t k, std::int64_t d) {
      if (k == -d) return v[k + 1];
      if (k == d) return v[k - 1] + 1;
      return std::max(v[k - 1] + 1, v[k + 1]);
    };
    for (std::int64_t d = 0; d <= h; ++d) {
      // Diagonals whose x the other pass has already reached, were its last round to meet them.
      const std::int64_t meet_lo = delta - (d - 1);
      const std::int64_t meet_hi = delta + (d - 1);
      for (std::int64_t k = d; k >= -d; k -= 2) {
        std::int64_t x = next_x(vf, k, d);
        const std::int64_t x0 = x;
        const std::int64_t y0 = x - k;
        // y0 is never negative: every diagonal's x is at least k.
        if (static_cast<std::uint64_t>(x) < un && static_cast<std::uint64_t>(y0) < um &&
            old_base[x] == new_base[y0]) {
          x += 1 + static_cast<std::int64_t>(
                       common_prefix_len(old_base + x + 1, new_base + y0 + 1,
                                         static_cast<std::size_t>(std::min(n - x, m - y0) - 1)));
        }
        vf[k] = x;
        if (odd && k >= meet_lo && k <= meet_hi && x + vb[delta - k] >= n) {
          split_x = os + static_cast<std::size_t>(x0);
          split_y = ns + static_cast<std::size_t>(y0);
          return true;
        }
        if constexpr (kTimed) {
          if (wall_clock_ms() - deadline.start_ms > deadline.limit_ms) return false;
        }
      }
      for (std::int64_t k = d; k >= -d; k -= 2) {
        std::int64_t x = next_x(vb, k, d);
        std::int64_t y = x - k;
        if (static_cast<std::uint64_t>(x) < un && static_cast<std::uint64_t>(y) < um &&
            old_end[-1 - x] == new_end[-1 - y]) {
          const auto s = 1 + static_cast<std::int64_t>(common_suffix_len(
                                 old_end - x - 1, new_end - y - 1,
                                 static_cast<std::size_t>(std::min(n - x, m - y) - 1)));
          x += s;
          y += s;
        }
        vb[k] = x;
        if (!odd && k >= meet_lo - 1 && k <= meet_hi + 1 && x + vf[delta - k] >= n) {
          split_x = os + static_cast<std::size_t>(n - x);
          split_y = ns + static_cast<std::size_t>(m - y);
          return true;
        }
        if constexpr (kTimed) {
          if (wall_clock_ms() - deadline.start_ms > deadline.limit_ms) return false;
        }
      }
    }
    // Unreachable: h + 1 rounds always meet. Split in the middle of the old side so that the
    // recursion still ends with a correct (if longer) script.
    split_x = os + static_cast<std::size_t>(n / 2);
    split_y = ns;
    return true;
  }

  // Whether the search is sure to give up, told without running it. The search settles every
  // point cheaper than the end point before it reaches the end, and gives up once it has settled
  // more than its point limit; so it gives up when more points than that certainly cost less
  // than the end. Deleting first then inserting reaches (x, y) for x + y + 16 at most (x + 8 or
  // y + 8 on the borders). The end costs at least one per item outside a common subsequence, at
  // most as long as the items the two sides share, plus a run's start for each side with items
  // left over.
  bool bound_to_give_up(std::size_t os, std::size_t oe, std::size_t ns, std::size_t ne) {
    const std::size_t n = oe - os;
    const std::size_t m = ne - ns;
    if ((n + 1) * (m + 1) <= kGroupedMaxPoints) return false;
    shared_a_.assign(old_ + os, old_ + oe);
    shared_b_.assign(new_ + ns, new_ + ne);
    std::sort(shared_a_.begin(), shared_a_.end());
    std::sort(shared_b_.begin(), shared_b_.end());
    std::size_t shared = 0;
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
      if (shared_a_[i] < shared_b_[j]) {
        ++i;
      } else if (shared_b_[j] < shared_a_[i]) {
        ++j;
      } else {
        ++shared;
        ++i;
        ++j;
      }
    }
    const std::size_t least_end = (n - shared) + (m - shared) + (n > shared ? kRunPenalty : 0) +
                                  (m > shared ? kRunPenalty : 0);
    // Points with an upper bound below least_end: the origin, the borders, then each column.
    constexpr std::size_t kOneRun = kRunPenalty + 1;
    constexpr std::size_t kTwoRuns = 2 * kRunPenalty + 1;
    std::size_t below = 1;
    if (least_end > kOneRun) {
      below += std::min(m, least_end - kOneRun) + std::min(n, least_end - kOneRun);
    }
    for (std::size_t x = 1; x <= n && x + kTwoRuns < least_end && below <= kGroupedMaxPoints; ++x) {
      below += std::min(m, least_end - kTwoRuns - x);
    }
    return below > kGroupedMaxPoints;
  }

  // Nothing when the search gave up (too many points); the Myers steps then take the region.
  std::optional<DiffOutcome> grouped_search(std::size_t os, std::size_t oe, std::size_t ns,
                                            std::size_t ne) {
    const std::size_t n = oe - os;
    const std::size_t m = ne - ns;
    if (n == 0) return sink_.insert(os, ns, m) ? DiffOutcome::done : DiffOutcome::stopped;
    if (m == 0) return sink_.remove(os, n) ? DiffOutcome::done : DiffOutcome::stopped;
    if (bound_to_give_up(os, oe, ns, ne)) return std::nullopt;
    // Per point: 0 unsettled, else the settling step's kind + 1. A border row and column past
    // the region read as settled, so that a successor past an end is never queued without a
    // bounds test. Kept between searches so that the many small regions of one diff allocate
    // once.
    const std::size_t width = m + 2;
    constexpr std::uint8_t kBorder = 0xFF;
    settled_.assign((n + 2) * width, 0);
    std::uint8_t* settled = settled_.data();
    for (std::size_t x = 0; x <= n; ++x) settled[x * width + m + 1] = kBorder;
    std::memset(settled + (n + 1) * width, kBorder, width);
    const T* old_base = old_ + os;
    const T* new_base = new_ + ns;
    const std::size_t final_at = n * width + m;
    std::size_t settled_count = 0;
    heap_.clear();
    heap_.push(entry(0, 0, 0, kEqual));
    bool finished = false;
    while (!heap_.empty()) {
      const SearchEntry e = heap_.take();
      const std::size_t x = x_of(e);
      const std::size_t y = y_of(e);
      const std::size_t at = x * width + y;
      if (settled[at] != 0) continue;
      const std::uint8_t kind = entry_kind(e);
      settled[at] = static_cast<std::uint8_t>(kind + 1);
      ++settled_count;
      if (at == final_at) {
        finished = true;
        break;
      }
      if (settled_count + heap_.size() > kGroupedMaxPoints) return std::nullopt;
      const std::uint32_t cost = cost_of(e);
      if (settled[at + width] == 0) {
        heap_.push(entry(x + 1, y, cost + 1 + (kind != kDelete ? kRunPenalty : 0), kDelete));
      }
      if (settled[at + 1] == 0) {
        heap_.push(entry(x, y + 1, cost + 1 + (kind != kInsert ? kRunPenalty : 0), kInsert));
      }
      // The diagonal's target is a border point exactly when x = n or y = m.
      if (settled[at + width + 1] == 0 && old_base[x] == new_base[y]) {
        heap_.push(entry(x + 1, y + 1, cost + (kind != kEqual ? 1u : 0u), kEqual));
      }
    }
    if (!finished) return std::nullopt;

    runs_.clear();
    std::size_t x = n;
    std::size_t y = m;
    while (x != 0 || y != 0) {
      const auto kind = static_cast<std::uint8_t>(settled[x * width + y] - 1);
      if (!runs_.empty() && runs_.back().kind == kind) {
        ++runs_.back().len;
      } else {
        runs_.push_back({kind, 1});
      }
      if (kind != kInsert) --x;
      if (kind != kDelete) --y;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
      switch (run->kind) {
        case kInsert:
          if (!sink_.insert(os + i, ns + j, run->len)) return DiffOutcome::stopped;
          j += run->len;
          break;
        case kDelete:
          if (!sink_.remove(os + i, run->len)) return DiffOutcome::stopped;
          i += run->len;
          break;
        default:
          i += run->len;
          j += run->len;
      }
    }
    return DiffOutcome::done;
  }

  DiffSink& sink_;
  const DiffOptions& options_;
  const T* old_;
  const T* new_;
  std::vector<std::uint64_t> vf_;
  std::vector<std::uint64_t> vb_;
  struct Run {
    std::uint8_t kind;
    std::size_t len;
  };

  std::vector<std::uint8_t> settled_;
  std::vector<Run> runs_;
  std::vector<T> shared_a_;
  std::vector<T> shared_b_;
  CostHeap heap_;
  std::int64_t offset_ = 0;
};

}  // namespace

double wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::size_t diagonal_arrays_bytes(std::size_t n, std::size_t m) {
  const std::size_t h = (n + m + 1) / 2;
  return 2 * (2 * (h + 1)) * sizeof(std::uint64_t);
}

DiffOutcome myers_diff(DiffSink& sink, const DiffOptions& options,
                       std::span<const std::uint32_t> old_items,
                       std::span<const std::uint32_t> new_items) {
  Engine<std::uint32_t> engine(sink, options, old_items, new_items);
  return engine.conquer(0, old_items.size(), 0, new_items.size());
}

DiffOutcome myers_diff(DiffSink& sink, const DiffOptions& options,
                       std::span<const std::uint16_t> old_items,
                       std::span<const std::uint16_t> new_items) {
  Engine<std::uint16_t> engine(sink, options, old_items, new_items);
  return engine.conquer(0, old_items.size(), 0, new_items.size());
}

DiffOutcome myers_diff(DiffSink& sink, const DiffOptions& options,
                       std::span<const std::uint8_t> old_items,
                       std::span<const std::uint8_t> new_items) {
  Engine<std::uint8_t> engine(sink, options, old_items, new_items);
  return engine.conquer(0, old_items.size(), 0, new_items.size());
}

}  // namespace vimo
