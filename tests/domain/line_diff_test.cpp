#include "domain/line_diff.h"

#include <gtest/gtest.h>

#include <random>

namespace tavlo::domain {
namespace {

// Random text of lines drawn from a small alphabet so that lines repeat.
std::string random_text(std::mt19937& rng, int max_lines) {
  std::uniform_int_distribution<int> count(0, max_lines);
  std::uniform_int_distribution<int> pick(0, 5);
  std::string text;
  const int lines = count(rng);
  for (int i = 0; i < lines; ++i) text += "line " + std::to_string(pick(rng)) + "\n";
  if (lines > 0 && pick(rng) == 0) text.pop_back();  // sometimes no final line feed
  return text;
}

// Applies a few random line edits (replace, insert, delete).
std::string edit(std::mt19937& rng, const std::string& text) {
  auto lines = split_lines_keeping_ends(text);
  std::vector<std::string> out(lines.begin(), lines.end());
  std::uniform_int_distribution<int> edits(1, 3);
  for (int e = edits(rng); e > 0; --e) {
    std::uniform_int_distribution<std::size_t> at(0, out.size());
    const std::size_t pos = at(rng);
    switch (rng() % 3) {
      case 0:
        out.insert(out.begin() + pos, "new " + std::to_string(rng() % 100) + "\n");
        break;
      case 1:
        if (pos < out.size()) out.erase(out.begin() + pos);
        break;
      default:
        if (pos < out.size()) out[pos] = "changed " + std::to_string(rng() % 100) + "\n";
    }
  }
  std::string joined;
  for (const auto& line : out) joined += line;
  return joined;
}

TEST(LineDiff, MatchesAreACommonSubsequenceOfMaximalLength) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    const std::string text_a = random_text(rng, 12);
    const std::string text_b = random_text(rng, 12);
    const auto a = split_lines_keeping_ends(text_a);
    const auto b = split_lines_keeping_ends(text_b);
    const auto matches = diff_matching_lines(a, b);
    // Reference LCS length by dynamic programming.
    std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
    for (std::size_t i = a.size(); i-- > 0;)
      for (std::size_t j = b.size(); j-- > 0;)
        lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    ASSERT_EQ(static_cast<int>(matches.size()), lcs[0][0]) << round;
    for (std::size_t k = 0; k < matches.size(); ++k) {
      ASSERT_EQ(a[matches[k].first], b[matches[k].second]);
      if (k > 0) {
        ASSERT_LT(matches[k - 1].first, matches[k].first);
        ASSERT_LT(matches[k - 1].second, matches[k].second);
      }
    }
  }
}

TEST(LineMerge, Properties) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    const std::string base = random_text(rng, 15);
    const std::string ours = edit(rng, base);
    const std::string theirs = edit(rng, base);
    // One side unchanged gives the other side exactly; both the same gives that text.
    EXPECT_EQ(merge_lines_three_way(base, base, theirs).text, theirs);
    EXPECT_EQ(merge_lines_three_way(base, ours, base).text, ours);
    const auto same = merge_lines_three_way(base, ours, ours);
    EXPECT_FALSE(same.conflict);
    EXPECT_EQ(same.text, ours);
    // A conflict keeps the text of both sides: each conflict shows a run of our lines and a run
    // of their lines.
    const auto merged = merge_lines_three_way(base, ours, theirs);
    if (!merged.conflict) continue;
    std::size_t pos = 0;
    int conflicts = 0;
    while ((pos = merged.text.find("<<<<<<< ours\n", pos)) != std::string::npos) {
      const std::size_t mid = merged.text.find("=======\n", pos);
      const std::size_t end = merged.text.find(">>>>>>> theirs\n", mid);
      ASSERT_NE(end, std::string::npos);
      auto block = [&](std::size_t from, std::size_t to, const std::string& side) {
        std::string text = merged.text.substr(from, to - from);
        // A marker after a side without final line feed adds one.
        return side.find(text) != std::string::npos ||
               (!text.empty() && side.ends_with(text.substr(0, text.size() - 1)));
      };
      EXPECT_TRUE(block(pos + 13, mid, ours)) << round;
      EXPECT_TRUE(block(mid + 8, end, theirs)) << round;
      pos = end;
      ++conflicts;
    }
    EXPECT_GT(conflicts, 0);
  }
}

TEST(LineMerge, DisjointEditsCombine) {
  const std::string base = "a\nb\nc\nd\ne\n";
  const auto merged = merge_lines_three_way(base, "A\nb\nc\nd\ne\n", "a\nb\nc\nd\nE\n");
  EXPECT_FALSE(merged.conflict);
  EXPECT_EQ(merged.text, "A\nb\nc\nd\nE\n");
  const auto inserted = merge_lines_three_way("a\nb\n", "x\na\nb\n", "a\nb\ny");
  EXPECT_FALSE(inserted.conflict);
  EXPECT_EQ(inserted.text, "x\na\nb\ny");
  EXPECT_TRUE(merge_lines_three_way(base, "a\nB\nc\nd\ne\n", "a\nX\nc\nd\ne\n").conflict);
  // Only the final line feed differs: a change of the last line.
  EXPECT_TRUE(merge_lines_three_way("a", "a\n", "b").conflict);
}

}  // namespace
}  // namespace tavlo::domain
