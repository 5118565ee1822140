#include "vimo/diff_calc/myers.h"

#include <gtest/gtest.h>

#include <random>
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
}

}  // namespace
}  // namespace vimo
