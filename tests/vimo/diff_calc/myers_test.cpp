#include "vimo/diff_calc/myers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <tuple>
#include <vector>

namespace vimo {
namespace {

// Applies the reported edits to a copy of the old sequence and checks the reporting order: every
// call starts at or after the end of the previous delete and the previous call's old index.
class ApplyingSink final : public DiffSink {
 public:
  ApplyingSink(std::vector<std::uint32_t> old, const std::vector<std::uint32_t>& next)
      : items(std::move(old)), new_(next) {}

  bool insert(std::size_t old_index, std::size_t new_index, std::size_t count) override {
    check(old_index, count);
    if (old_index > last_old_) {
      pos_ += old_index - last_old_;
      last_old_ = old_index;
    }
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(pos_),
                 new_.begin() + static_cast<std::ptrdiff_t>(new_index),
                 new_.begin() + static_cast<std::ptrdiff_t>(new_index + count));
    pos_ += count;
    edited += count;
    return true;
  }

  bool remove(std::size_t old_index, std::size_t count) override {
    check(old_index, count);
    pos_ += old_index - last_old_;
    last_old_ = old_index + count;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(pos_),
                items.begin() + static_cast<std::ptrdiff_t>(pos_ + count));
    edited += count;
    return true;
  }

  std::vector<std::uint32_t> items;
  std::size_t edited = 0;
  bool in_order = true;

 private:
  void check(std::size_t old_index, std::size_t count) {
    if (old_index < last_old_ || count == 0) in_order = false;
  }

  const std::vector<std::uint32_t>& new_;
  std::size_t last_old_ = 0;
  std::size_t pos_ = 0;
};

// Length of the shortest edit script, by dynamic programming over the LCS.
std::size_t shortest_script(const std::vector<std::uint32_t>& a,
                            const std::vector<std::uint32_t>& b) {
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  return a.size() + b.size() - 2 * lcs[0][0];
}

std::vector<std::uint32_t> random_items(std::mt19937& rng, std::size_t max_len,
                                        std::uint32_t kinds) {
  std::vector<std::uint32_t> out(std::uniform_int_distribution<std::size_t>(0, max_len)(rng));
  for (auto& item : out) item = rng() % kinds;
  return out;
}

TEST(MyersDiff, PlainScriptsAreShortestAndInOrder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const auto a = random_items(rng, 30, 1 + round % 5);
    const auto b = random_items(rng, 30, 1 + round % 5);
    ApplyingSink sink(a, b);
    ASSERT_EQ(myers_diff(sink, {}, a, b), DiffOutcome::done);
    ASSERT_EQ(sink.items, b);
    ASSERT_TRUE(sink.in_order);
    ASSERT_EQ(sink.edited, shortest_script(a, b));
  }
}

// Grouped regions, regions too big for the grouped search, and regions where it gives up
// (distinct items leave it more than 10,000 points) all end at the new sequence.
TEST(MyersDiff, GroupedScriptsEndAtTheNewSequence) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    const std::size_t max_len = round % 4 == 0 ? 400 : 60;
    const auto a = random_items(rng, max_len, round % 2 == 0 ? 3 : 1000);
    const auto b = random_items(rng, max_len, round % 2 == 0 ? 3 : 1000);
    ApplyingSink sink(a, b);
    ASSERT_EQ(myers_diff(sink, {.prefer_grouped_edits = true, .deadline = {}}, a, b),
              DiffOutcome::done);
    ASSERT_EQ(sink.items, b);
    ASSERT_TRUE(sink.in_order);
  }
}

// The grouped-edit search written out plainly: a cost search over the points of the region that
// prefers long runs, with the same heap sift rules (they decide between equally cheap paths).
// Empty when it settles or queues more than 10,000 points. Each call is (kind, old index, new
// index, count), kind 0 insert and 1 delete.
using Call = std::tuple<int, std::size_t, std::size_t, std::size_t>;

std::optional<std::vector<Call>> reference_grouped(const std::vector<std::uint32_t>& a,
                                                   const std::vector<std::uint32_t>& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  if (n == 0) return std::vector<Call>{{0, 0, 0, m}};
  if (m == 0) return std::vector<Call>{{1, 0, 0, n}};
  struct Entry {
    std::uint32_t cost;
    std::size_t x;
    std::size_t y;
    int kind;  // 0 insert, 1 delete, 2 equal
  };
  std::vector<Entry> heap;
  const auto sift_up = [&](std::size_t at) {
    const Entry e = heap[at];
    while (at > 0 && heap[(at - 1) / 2].cost > e.cost) {
      heap[at] = heap[(at - 1) / 2];
      at = (at - 1) / 2;
    }
    heap[at] = e;
  };
  const auto push = [&](Entry e) {
    heap.push_back(e);
    sift_up(heap.size() - 1);
  };
  const auto take = [&] {
    const Entry root = heap.front();
    const Entry last = heap.back();
    heap.pop_back();
    if (heap.empty()) return root;
    std::size_t hole = 0;
    while (2 * hole + 1 < heap.size()) {
      std::size_t child = 2 * hole + 1;
      if (child + 1 < heap.size() && heap[child + 1].cost <= heap[child].cost) ++child;
      heap[hole] = heap[child];
      hole = child;
    }
    heap[hole] = last;
    sift_up(hole);
    return root;
  };
  std::vector<std::vector<int>> step(n + 1, std::vector<int>(m + 1, -1));
  std::size_t settled = 0;
  push({0, 0, 0, 2});
  while (true) {
    const Entry e = take();
    if (step[e.x][e.y] >= 0) continue;
    step[e.x][e.y] = e.kind;
    ++settled;
    if (e.x == n && e.y == m) break;
    if (settled + heap.size() > 10000) return std::nullopt;
    if (e.x < n && step[e.x + 1][e.y] < 0) {
      push({e.cost + 1 + (e.kind != 1 ? 8u : 0u), e.x + 1, e.y, 1});
    }
    if (e.y < m && step[e.x][e.y + 1] < 0) {
      push({e.cost + 1 + (e.kind != 0 ? 8u : 0u), e.x, e.y + 1, 0});
    }
    if (e.x < n && e.y < m && a[e.x] == b[e.y] && step[e.x + 1][e.y + 1] < 0) {
      push({e.cost + (e.kind != 2 ? 1u : 0u), e.x + 1, e.y + 1, 2});
    }
  }
  std::vector<int> path;
  for (std::size_t x = n, y = m; x != 0 || y != 0;) {
    const int kind = step[x][y];
    path.push_back(kind);
    if (kind != 0) --x;
    if (kind != 1) --y;
  }
  std::reverse(path.begin(), path.end());
  std::vector<Call> calls;
  std::size_t x = 0;
  std::size_t y = 0;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t len = 1;
    while (i + len < path.size() && path[i + len] == path[i]) ++len;
    if (path[i] == 0) calls.emplace_back(0, x, y, len);
    if (path[i] == 1) calls.emplace_back(1, x, 0, len);
    if (path[i] != 0) x += len;
    if (path[i] != 1) y += len;
    i += len;
  }
  return calls;
}

class RecordingSink final : public DiffSink {
 public:
  bool insert(std::size_t old_index, std::size_t new_index, std::size_t count) override {
    calls.emplace_back(0, old_index, new_index, count);
    return true;
  }
  bool remove(std::size_t old_index, std::size_t count) override {
    calls.emplace_back(1, old_index, 0, count);
    return true;
  }
  std::vector<Call> calls;
};

// Regions that differ at both ends, so that the engine hands the whole of them to the grouped
// search; the engine's calls must be the reference's, call for call. Few kinds of items give many
// equally cheap paths; the larger regions come near the point limit, where both must give up on
// the same regions (the Myers steps then take over, and only the result is checked).
TEST(MyersDiff, GroupedSearchMatchesTheReference) {
  std::mt19937 rng(23);
  int compared = 0;
  int gave_up = 0;
  for (int round = 0; round < 6000; ++round) {
    // Every fifth round: mostly distinct items over regions just under the area limit, where
    // the search only just finishes or only just gives up.
    const bool near_limit = round % 10 == 5;
    const std::size_t max_len = near_limit ? 127 : round % 10 == 0 ? 160 : round % 3 == 0 ? 40 : 12;
    const std::uint32_t kinds =
        near_limit ? 200 + static_cast<std::uint32_t>(rng() % 800)
                   : 1 + static_cast<std::uint32_t>(rng() % (round % 2 == 0 ? 3 : 40));
    auto a = random_items(rng, max_len, kinds);
    auto b = random_items(rng, max_len, kinds);
    // Distinct ends keep the engine from trimming them.
    if (!a.empty() && !b.empty()) {
      a.front() = 1000;
      b.front() = 1001;
      a.back() = 1002;
      b.back() = 1003;
    }
    if (std::max<std::size_t>(a.size(), 1) * std::max<std::size_t>(b.size(), 1) > 16383) continue;
    if (a == b) continue;
    RecordingSink sink;
    ASSERT_EQ(myers_diff(sink, {.prefer_grouped_edits = true, .deadline = {}}, a, b),
              DiffOutcome::done);
    const auto expected = reference_grouped(a, b);
    if (expected) {
      ASSERT_EQ(sink.calls, *expected) << "round " << round;
      ++compared;
    } else {
      ++gave_up;
      ApplyingSink applying(a, b);
      ASSERT_EQ(myers_diff(applying, {.prefer_grouped_edits = true, .deadline = {}}, a, b),
                DiffOutcome::done);
      ASSERT_EQ(applying.items, b);
    }
  }
  EXPECT_GT(compared, 4000);
  EXPECT_GT(gave_up, 10);
}

// Narrow items are a representation only: 8- and 16-bit copies of the same sequences give the
// same calls, grouped and plain, through regions of every size the engine handles differently.
TEST(MyersDiff, NarrowItemsGiveTheSameCalls) {
  std::mt19937 rng(31);
  for (int round = 0; round < 600; ++round) {
    const std::size_t max_len = round % 5 == 0 ? 300 : 40;
    const auto kinds = static_cast<std::uint32_t>(round % 2 == 0 ? 4 : 200);
    const auto a = random_items(rng, max_len, kinds);
    const auto b = random_items(rng, max_len, kinds);
    const std::vector<std::uint16_t> a16(a.begin(), a.end());
    const std::vector<std::uint16_t> b16(b.begin(), b.end());
    const std::vector<std::uint8_t> a8(a.begin(), a.end());
    const std::vector<std::uint8_t> b8(b.begin(), b.end());
    for (const bool grouped : {true, false}) {
      const DiffOptions options{.prefer_grouped_edits = grouped, .deadline = {}};
      RecordingSink wide;
      RecordingSink half;
      RecordingSink bytes;
      ASSERT_EQ(myers_diff(wide, options, a, b), DiffOutcome::done);
      ASSERT_EQ(myers_diff(half, options, std::span<const std::uint16_t>(a16),
                           std::span<const std::uint16_t>(b16)),
                DiffOutcome::done);
      ASSERT_EQ(myers_diff(bytes, options, std::span<const std::uint8_t>(a8),
                           std::span<const std::uint8_t>(b8)),
                DiffOutcome::done);
      ASSERT_EQ(half.calls, wide.calls) << "round " << round;
      ASSERT_EQ(bytes.calls, wide.calls) << "round " << round;
    }
  }
}

TEST(MyersDiff, ADeadlineStopsOnlyTheMiddleSnakeSearch) {
  const DiffOptions passed{.prefer_grouped_edits = false,
                           .deadline = DiffDeadline{0, wall_clock_ms() - 1000}};
  const std::vector<std::uint32_t> a = {1, 2, 3, 4, 5, 6};
  // One contiguous insertion or deletion: trimming leaves one side empty.
  for (const std::vector<std::uint32_t>& b : {a, std::vector<std::uint32_t>{1, 2, 9, 9, 3, 4, 5, 6},
                                              std::vector<std::uint32_t>{1, 2, 6}}) {
    ApplyingSink sink(a, b);
    EXPECT_EQ(myers_diff(sink, passed, a, b), DiffOutcome::done);
    EXPECT_EQ(sink.items, b);
  }
  const std::vector<std::uint32_t> b = {1, 9, 3, 4, 8, 6};
  ApplyingSink sink(a, b);
  EXPECT_EQ(myers_diff(sink, passed, a, b), DiffOutcome::timed_out);
  // The grouped search is never interrupted.
  ApplyingSink grouped(a, b);
  EXPECT_EQ(myers_diff(grouped, {.prefer_grouped_edits = true, .deadline = passed.deadline}, a, b),
            DiffOutcome::done);
  EXPECT_EQ(grouped.items, b);
}

// A sink that refuses its first edit stops the diff with no further call.
TEST(MyersDiff, ASinkThatRefusesStopsTheDiff) {
  struct Refusing final : DiffSink {
    int calls = 0;
    bool insert(std::size_t, std::size_t, std::size_t) override { return ++calls, false; }
    bool remove(std::size_t, std::size_t) override { return ++calls, false; }
  };
  const std::vector<std::uint32_t> a = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint32_t> b = {9, 2, 3, 9, 5, 6, 9, 8};
  for (const bool grouped : {true, false}) {
    Refusing sink;
    EXPECT_EQ(myers_diff(sink, {.prefer_grouped_edits = grouped, .deadline = {}}, a, b),
              DiffOutcome::stopped);
    EXPECT_EQ(sink.calls, 1);
  }
}

TEST(MyersDiff, CommonPrefixAndSuffixCompareEveryItem) {
  std::vector<std::uint32_t> a(13);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint32_t>(i);
  for (std::size_t differ = 0; differ <= a.size(); ++differ) {
    std::vector<std::uint32_t> b = a;
    if (differ < b.size()) b[differ] = 99;
    EXPECT_EQ(common_prefix_len(a.data(), b.data(), a.size()), differ);
    EXPECT_EQ(common_suffix_len(a.data() + a.size(), b.data() + b.size(), a.size()),
              differ < a.size() ? a.size() - 1 - differ : a.size());
  }
  // Bytes go sixteen a step: lengths around that step, with the difference at every place.
  for (const std::size_t len : {15, 16, 17, 33}) {
    std::vector<std::uint8_t> c(len);
    for (std::size_t i = 0; i < len; ++i) c[i] = static_cast<std::uint8_t>(i);
    for (std::size_t differ = 0; differ <= len; ++differ) {
      std::vector<std::uint8_t> d = c;
      if (differ < len) d[differ] = 0xFF;
      EXPECT_EQ(common_prefix_len(c.data(), d.data(), len), differ) << len;
      EXPECT_EQ(common_suffix_len(c.data() + len, d.data() + len, len),
                differ < len ? len - 1 - differ : len)
          << len;
    }
  }
}

}  // namespace
}  // namespace vimo
