#pragma once
// The element type of the tree tests: a run of code points with a tag, measured in code points,
// UTF-16 code units and runs. Runs of one tag join up to 8 code points, so inserts both join and
// split; the fan-out is a parameter, so small trees already have several levels. With kSubtract
// the traits can take a part back out of a sum, which moves the tree onto its difference updates.

#include <cstddef>
#include <string>
#include <utility>

#include "vimo/tree/agg_tree.h"

namespace vimo::tree_test {

struct Piece {
  std::u32string text;
  char tag = 'a';
};

struct Sizes {
  std::size_t chars = 0;
  std::size_t utf16 = 0;
  std::size_t runs = 0;

  bool operator==(const Sizes&) const = default;
};

inline std::size_t utf16_width(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

template <std::size_t kFanOut, bool kSubtract = false>
struct RunTraits {
  using Elem = Piece;
  using Agg = Sizes;
  static constexpr std::size_t kMaxChildren = kFanOut;
  static constexpr std::size_t kJoinLimit = 8;

  static Sizes measure(const Piece& run) {
    Sizes s{run.text.size(), 0, 1};
    for (char32_t cp : run.text) s.utf16 += utf16_width(cp);
    return s;
  }
  static void add(Sizes& into, const Sizes& next) {
    into.chars += next.chars;
    into.utf16 += next.utf16;
    into.runs += next.runs;
  }
  static void sub(Sizes& from, const Sizes& part) requires kSubtract {
    from.chars -= part.chars;
    from.utf16 -= part.utf16;
    from.runs -= part.runs;
  }
  static std::size_t len(const Piece& run) { return run.text.size(); }
  static Piece split(Piece& run, std::size_t at) {
    Piece rest{run.text.substr(at), run.tag};
    run.text.resize(at);
    return rest;
  }
  static bool can_merge(const Piece& left, const Piece& right) {
    return left.tag == right.tag && left.text.size() + right.text.size() <= kJoinLimit;
  }
  static void merge(Piece& left, Piece&& right) { left.text += right.text; }
};

struct Chars {
  static std::size_t of(const Sizes& s) { return s.chars; }
  static std::size_t to_offset(const Piece&, std::size_t n) { return n; }
  static std::size_t from_offset(const Piece&, std::size_t n) { return n; }
};

// UTF-16 positions; one inside a surrogate pair rounds down to the pair's code point.
struct Utf16 {
  static std::size_t of(const Sizes& s) { return s.utf16; }
  static std::size_t to_offset(const Piece& run, std::size_t n) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < run.text.size() && units + utf16_width(run.text[i]) <= n) {
      units += utf16_width(run.text[i]);
      ++i;
    }
    return i;
  }
  static std::size_t from_offset(const Piece& run, std::size_t n) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < n; ++i) units += utf16_width(run.text[i]);
    return units;
  }
};

}  // namespace vimo::tree_test
