/*
 * Compares texts line by line and merges two edited versions of a common ancestor. Lines are split
 * with their endings, turned into integer ids and diffed into pairs of matching indexes. The merge
 * diffs the ancestor against each side, then walks the ancestor lines that both sides kept,
 * settling each stretch between them by which side changed it. Lines are views into the caller's
 * text, which must outlive them; only the merged result owns its characters.
 */
#include "domain/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace tavlo::domain {
namespace {

using LineIds = std::vector<std::uint32_t>;

// Divide and conquer over the middle snake (Myers 1986, section 4b).
class Differ {
 public:
  // Both buffers are sized once for the largest box: a box of n and m lines uses at most n + m + 5
  // entries, which the 8 spare ones cover. The id lists are held by reference and must outlive the
  // object.
  Differ(const LineIds& a, const LineIds& b, std::vector<std::pair<std::size_t, std::size_t>>& out)
      : a_(a), b_(b), out_(out) {
    const std::size_t size = a.size() + b.size() + 8;
    forward_.resize(size);
    backward_.resize(size);
  }

  // Ranges are half open. Pairs come out in ascending order on both sides because the prefix, the
  // left box, the right box and the suffix are emitted in that sequence; the merge needs this so
  // that its positions never move backwards.
  void run(std::ptrdiff_t a0, std::ptrdiff_t a1, std::ptrdiff_t b0, std::ptrdiff_t b1) {
    // Common prefix and suffix are matches of any LCS; peel them off first.
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) {
      out_.emplace_back(a0, b0);
      ++a0, ++b0;
    }
    std::ptrdiff_t tail = 0;
    while (a0 < a1 - tail && b0 < b1 - tail && a_[a1 - 1 - tail] == b_[b1 - 1 - tail]) ++tail;
    // With one side used up, what remains is purely inserted or deleted and holds no matches.
    if (a0 < a1 - tail && b0 < b1 - tail) {
      std::ptrdiff_t x = 0;
      std::ptrdiff_t y = 0;
      if (middle_snake(a0, a1 - tail, b0, b1 - tail, x, y)) {
        // The recursion overwrites the shared buffers, which is fine here because the split point
        // is already in locals.
        run(a0, x, b0, y);
        run(x, a1 - tail, y, b1 - tail);
      }
    }
    for (std::ptrdiff_t k = tail; k > 0; --k) out_.emplace_back(a1 - k, b1 - k);
  }

 private:
  // Finds a point (x, y) where an optimal forward path meets an optimal backward path, splitting
  // the box into two boxes of fewer differences each. Both sides are non-empty and differ at
  // their first and at their last line, so the box holds at least two differences.
  bool middle_snake(std::ptrdiff_t a0, std::ptrdiff_t a1, std::ptrdiff_t b0, std::ptrdiff_t b1,
                    std::ptrdiff_t& split_x, std::ptrdiff_t& split_y) {
    const std::ptrdiff_t n = a1 - a0;
    const std::ptrdiff_t m = b1 - b0;
    const std::ptrdiff_t max_d = (n + m + 1) / 2;
    const std::ptrdiff_t v_offset = max_d + 1;
    const std::ptrdiff_t v_length = 2 * v_offset + 2;
    auto& vf = forward_;   // furthest x per diagonal, from the start
    auto& vb = backward_;  // furthest x per diagonal, from the end (mirrored coordinates)
    // -1 marks a diagonal not reached yet. Only the part this box uses is reset, so small boxes
    // stay cheap.
    std::fill(vf.begin(), vf.begin() + v_length, -1);
    std::fill(vb.begin(), vb.begin() + v_length, -1);
    // Seeds round 0: diagonal 0 reads its start x = 0 from the neighbour above it.
    vf[v_offset + 1] = 0;
    vb[v_offset + 1] = 0;
    const std::ptrdiff_t delta = n - m;
    const bool front = (delta & 1) != 0;  // with an odd delta the forward pass sees the overlap
    // Diagonals that left the box are skipped from then on.
    std::ptrdiff_t f_start = 0, f_end = 0, b_start = 0, b_end = 0;
    for (std::ptrdiff_t d = 0; d < max_d + 1; ++d) {
      // Diagonal k holds the points with x - y = k. After d edits only diagonals of the same
      // parity as d can be reached, hence the step of 2.
      for (std::ptrdiff_t k = -d + f_start; k <= d - f_end; k += 2) {
        const std::ptrdiff_t ko = v_offset + k;
        std::ptrdiff_t x =
            (k == -d || (k != d && vf[ko - 1] < vf[ko + 1])) ? vf[ko + 1] : vf[ko - 1] + 1;
        std::ptrdiff_t y = x - k;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        vf[ko] = x;
        if (x > n) {
          f_end += 2;
        } else if (y > m) {
          f_start += 2;
        } else if (front) {
          // Forward diagonal k is diagonal delta - k in the mirrored coordinates: with n = 5 and m
          // = 2, delta is 3 and forward 1 meets backward 2. The paths overlap once the two x
          // values add up to at least n.
          const std::ptrdiff_t kbo = v_offset + delta - k;
          if (kbo >= 0 && kbo < v_length && vb[kbo] != -1 && x >= n - vb[kbo]) {
            split_x = a0 + x;
            split_y = b0 + y;
            return true;
          }
        }
      }
      for (std::ptrdiff_t k = -d + b_start; k <= d - b_end; k += 2) {
        const std::ptrdiff_t ko = v_offset + k;
        std::ptrdiff_t x =
            (k == -d || (k != d && vb[ko - 1] < vb[ko + 1])) ? vb[ko + 1] : vb[ko - 1] + 1;
        std::ptrdiff_t y = x - k;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        vb[ko] = x;
        if (x > n) {
          b_end += 2;
        } else if (y > m) {
          b_start += 2;
        } else if (!front) {
          const std::ptrdiff_t kfo = v_offset + delta - k;
          if (kfo >= 0 && kfo < v_length && vf[kfo] != -1) {
            const std::ptrdiff_t fx = vf[kfo];
            // Same as fx minus its diagonal, since kfo - v_offset is that diagonal.
            const std::ptrdiff_t fy = v_offset + fx - kfo;
            if (fx >= n - x) {
              split_x = a0 + fx;
              split_y = b0 + fy;
              return true;
            }
          }
        }
      }
    }
    return false;  // not reached: the paths always meet; the box then counts as all different
  }

  const LineIds& a_;
  const LineIds& b_;
  std::vector<std::pair<std::size_t, std::size_t>>& out_;
  std::vector<std::ptrdiff_t> forward_;
  std::vector<std::ptrdiff_t> backward_;
};

// Both texts must go through the same instance, because ids are comparable only within one map.
// Equal lines get equal ids, numbered from 0 in order of first appearance.
struct Interner {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  LineIds intern(const std::vector<std::string_view>& lines) {
    LineIds out;
    out.reserve(lines.size());
    for (std::string_view line : lines)
      out.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  }
};

bool same_lines(const std::vector<std::string_view>& a, std::size_t a0, std::size_t a1,
                const std::vector<std::string_view>& b, std::size_t b0, std::size_t b1) {
  // Two empty ranges count as equal, which is how a pure insertion leaves the other side
  // "unchanged".
  if (a1 - a0 != b1 - b0) return false;
  for (std::size_t i = 0; i < a1 - a0; ++i)
    if (a[a0 + i] != b[b0 + i]) return false;
  return true;
}

void append_lines(std::string& out, const std::vector<std::string_view>& lines, std::size_t from,
                  std::size_t to) {
  for (std::size_t i = from; i < to; ++i) out.append(lines[i]);
}

// Conflict markers always start on a line of their own.
void append_marker(std::string& out, std::string_view marker) {
  // A side whose last line has no newline would otherwise run into the marker, as in "x=======".
  if (!out.empty() && out.back() != '\n') out += '\n';
  out.append(marker);
}

}  // namespace

// "a\n\nb" gives "a\n", "\n" and "b"; empty text gives no lines. As the ending belongs to the
// line, "b" and "b\n" differ, and so do LF and CRLF versions.
std::vector<std::string_view> split_lines_keeping_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<std::pair<std::size_t, std::size_t>> diff_matching_lines(
    const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  Interner interner;
  const LineIds ia = interner.intern(a);
  const LineIds ib = interner.intern(b);
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  Differ differ(ia, ib, matches);
  differ.run(0, static_cast<std::ptrdiff_t>(ia.size()), 0, static_cast<std::ptrdiff_t>(ib.size()));
  return matches;
}

LineMerge merge_lines_three_way(std::string_view ancestor, std::string_view ours,
                                std::string_view theirs) {
  const auto a = split_lines_keeping_ends(ancestor);
  const auto o = split_lines_keeping_ends(ours);
  const auto t = split_lines_keeping_ends(theirs);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // For each ancestor line, its index in that side, or kNone when the side dropped or changed it.
  std::vector<std::size_t> in_ours(a.size(), kNone);
  std::vector<std::size_t> in_theirs(a.size(), kNone);
  for (auto [i, j] : diff_matching_lines(a, o)) in_ours[i] = j;
  for (auto [i, j] : diff_matching_lines(a, t)) in_theirs[i] = j;

  LineMerge merge;
  std::size_t ai = 0;
  std::size_t oi = 0;
  std::size_t ti = 0;
  while (true) {
    // Next ancestor line kept by both sides: the end of the current unstable region.
    std::size_t next = ai;
    while (next < a.size() && (in_ours[next] == kNone || in_theirs[next] == kNone)) ++next;
    // Past the last common line the region runs to the end of each side, so trailing additions are
    // included.
    const std::size_t o_end = next < a.size() ? in_ours[next] : o.size();
    const std::size_t t_end = next < a.size() ? in_theirs[next] : t.size();
    if (next > ai || o_end > oi || t_end > ti) {
      const bool ours_changed = !same_lines(a, ai, next, o, oi, o_end);
      const bool theirs_changed = !same_lines(a, ai, next, t, ti, t_end);
      // Example: ancestor a, b, c; ours a, B, c; theirs a, b, c, d. The region at b is unchanged
      // in theirs and takes B; the one after c is empty in ours and takes d. The result is a, B,
      // c, d without a conflict.
      if (!ours_changed) {
        append_lines(merge.text, t, ti, t_end);
      } else if (!theirs_changed || same_lines(o, oi, o_end, t, ti, t_end)) {
        // Also covers both sides making the identical change, which is written once.
        append_lines(merge.text, o, oi, o_end);
      } else {
        merge.conflict = true;
        append_marker(merge.text, "<<<<<<< ours\n");
        append_lines(merge.text, o, oi, o_end);
        append_marker(merge.text, "=======\n");
        append_lines(merge.text, t, ti, t_end);
        append_marker(merge.text, ">>>>>>> theirs\n");
      }
    }
    // Checked only after the region is written, so the tail is not lost.
    if (next >= a.size()) break;
    merge.text.append(a[next]);
    ai = next + 1;
    // Skips the common line on each side, since it was just copied from the ancestor.
    oi = o_end + 1;
    ti = t_end + 1;
  }
  return merge;
}

}  // namespace tavlo::domain
