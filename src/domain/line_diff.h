#pragma once
// Line diff (Myers, linear space) and the three-way line merge built on it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::domain {

// The lines of `text`, each with its line feed when it has one, so that joining them gives the
// text back byte for byte. The empty text has no lines.
std::vector<std::string_view> split_lines_keeping_ends(std::string_view text);

// A longest common subsequence of two line lists as index pairs (i in a, j in b), both
// increasing. O((N+M)·D) time and O(N+M) space, D the number of differing lines.
std::vector<std::pair<std::size_t, std::size_t>> diff_matching_lines(
    const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

struct LineMerge {
  std::string text;  // the merge; conflicting regions carry both sides between markers
  bool conflict = false;
};

// Merges the changes from `ancestor` to `ours` and to `theirs`: a region changed by one side
// takes that side's lines, a region changed identically by both takes that text, a region
// changed differently by both is a conflict.
LineMerge merge_lines_three_way(std::string_view ancestor, std::string_view ours,
                                std::string_view theirs);

}  // namespace tavlo::domain
