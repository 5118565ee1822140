// The tree against a plain vector: random inserts (by code point and by UTF-16 position), splits,
// in-place updates of leaves and ranges, range removals and rebuilds, with the totals checked after
// every step and the whole content, both units and the structure checked every thousand steps.

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "run_traits.h"

namespace vimo::tree_test {
namespace {

// All four tests share this count; with a full check every thousandth step and one at the end,
// 100,000 steps give 101 full checks.
constexpr int kSteps = 100'000;

// One code point with the tag of the run it came from. Flattening runs into cells leaves leaf
// boundaries out of the comparison, so the tree may join or split runs as it likes.
struct Cell {
  char32_t cp;
  char tag;
  bool operator==(const Cell&) const = default;
};

// Applies each random edit to the tree and to a flat vector and compares the two. The edits depend
// on the seed alone, so a failing step number can be reproduced with the same standard library.
template <class Traits>
class ModelRun {
 public:
  using Tree = AggTree<Traits>;

  explicit ModelRun(unsigned seed) : rng_(seed) {}

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      one_step();
      ASSERT_EQ(tree_.total().chars, model_.size()) << "step " << step;
      ASSERT_EQ(tree_.total().utf16, model_utf16_) << "step " << step;
      ASSERT_EQ(tree_.total().runs, tree_.leaf_count()) << "step " << step;
      if (step % 1000 == 0 || step + 1 == steps) {
        check_all();
        // A failed ASSERT leaves just the function it stands in, so the loop has to ask gtest
        // whether check_all, or an edit before it, recorded a fatal failure.
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }

 private:
  // Both ends are included: pick(model_.size()) can give the end position, while
  // pick(model_.size() - 1) needs a non-empty model, as the subtraction would wrap at zero.
  std::size_t pick(std::size_t max_inclusive) {
    return std::uniform_int_distribution<std::size_t>(0, max_inclusive)(rng_);
  }

  char32_t random_cp() {
    switch (pick(3)) {
      case 0:
        return static_cast<char32_t>(0x1F600 + pick(40));  // two UTF-16 units
      case 1:
        return static_cast<char32_t>(0x4E00 + pick(100));
      default:
        return static_cast<char32_t>('a' + pick(25));
    }
  }

  // Runs have 1 to 5 code points and are never empty. With just two tags, neighbours often match,
  // so inserts meet both joinable and unjoinable elements.
  Piece random_piece() {
    Piece run;
    run.tag = static_cast<char>('a' + pick(1));
    const std::size_t n = 1 + pick(4);
    for (std::size_t i = 0; i < n; ++i) run.text.push_back(random_cp());
    return run;
  }

  void model_insert(std::size_t at, const Piece& run) {
    std::vector<Cell> cells;
    for (char32_t cp : run.text) {
      cells.push_back({cp, run.tag});
      model_utf16_ += utf16_width(cp);
    }
    model_.insert(model_.begin() + static_cast<std::ptrdiff_t>(at), cells.begin(), cells.end());
  }

  void model_erase(std::size_t from, std::size_t to) {
    // The widths must be subtracted before the erase, while the cells of [from, to) can still be
    // read.
    for (std::size_t i = from; i < to; ++i) model_utf16_ -= utf16_width(model_[i].cp);
    model_.erase(model_.begin() + static_cast<std::ptrdiff_t>(from),
                 model_.begin() + static_cast<std::ptrdiff_t>(to));
  }

  // Counts from the start on every call, so the expected unit position owes nothing to the sums
  // kept in the tree.
  std::size_t utf16_before(std::size_t index) const {
    std::size_t units = 0;
    for (std::size_t i = 0; i < index; ++i) units += utf16_width(model_[i].cp);
    return units;
  }

  Bias random_bias() { return pick(1) == 0 ? Bias::left : Bias::right; }

  Cursor cursor_at(std::size_t index) {
    auto found = tree_.template find_index<Chars>(index, random_bias());
    // EXPECT is used because ASSERT cannot return from a function with a result. Callers need a
    // non-empty tree, since a lookup in an empty one has no value.
    EXPECT_TRUE(found.has_value());
    return found->cursor;
  }

  // The same code point, one that takes the other number of UTF-16 units.
  static char32_t recode(char32_t cp) {
    // The width changes in either direction, so an update that left the sums stale would show in
    // the UTF-16 total: U'c' (0x63) becomes 0x1F683, and 0x1F683 becomes U'x'.
    return cp >= 0x10000 ? U'x' : static_cast<char32_t>(0x1F680 + (cp & 0xF));
  }

  void one_step() {
    const std::size_t n = model_.size();
    const std::size_t roll = pick(99);
    // An empty model forces an insert, because later branches pick up to size() - 1 or need a
    // cursor. Otherwise the thresholds are percentages: 45 for this branch, 10 for the next, and a
    // rebuild in about one step of a thousand.
    if (n == 0 || roll < 45) {
      insert_by_chars();
    } else if (roll < 55) {
      insert_by_utf16();
    } else if (roll < 63) {
      split();
    } else if (roll < 73) {
      update_range();
    } else if (roll < 78) {
      update_leaf();
    } else if (roll < 92) {
      remove_range();
    } else if (roll < 95) {
      remove_leaf();
    } else if (roll < 99) {
      const Piece run = random_piece();
      model_insert(model_.size(), run);
      tree_.push_back(run);
    } else if (pick(9) == 0) {
      rebuild();
    }
  }

  void insert_by_chars() {
    const std::size_t at = pick(model_.size());
    const Piece run = random_piece();
    auto inserted = tree_.template insert_at_index<Chars>(at, run, random_bias());
    ASSERT_TRUE(inserted.has_value());
    // The returned cursor must lead back to the requested index whether the run joined an element
    // or became a leaf of its own.
    ASSERT_EQ(tree_.template index_of<Chars>(inserted->at).value(), at);
    model_insert(at, run);
  }

  // A UTF-16 position, at times inside a surrogate pair, which must round down to the pair.
  void insert_by_utf16() {
    const std::size_t at = pick(model_.size());
    std::size_t units = utf16_before(at);
    // In "a\U0001F600b" with at = 1, units goes from 1 to 2, the middle of the pair; the cursor
    // found must still map to code point 1 and unit 1.
    if (at < model_.size() && utf16_width(model_[at].cp) == 2 && pick(1) == 0) ++units;
    auto found = tree_.template find_index<Utf16>(units, random_bias());
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(tree_.template index_of<Chars>(found->cursor).value(), at);
    ASSERT_EQ(tree_.template index_of<Utf16>(found->cursor).value(), utf16_before(at));
    const Piece run = random_piece();
    ASSERT_TRUE(tree_.insert(found->cursor, run).has_value());
    model_insert(at, run);
  }

  void split() {
    const std::size_t at = pick(model_.size());
    // The model stays as it is: a split moves leaf boundaries and leaves the content alone.
    auto split = tree_.split_leaf(cursor_at(at));
    ASSERT_TRUE(split.has_value());
    if (split->right) {
      ASSERT_EQ(tree_.template index_of<Chars>(Cursor{*split->right, 0}).value(), at);
    } else {
      ASSERT_EQ(at, model_.size());
    }
  }

  void update_range() {
    const std::size_t from = pick(model_.size());
    const std::size_t to = std::min(model_.size(), from + pick(20));
    // Each cursor draws its own bias, so for an empty range on a leaf boundary the first cursor
    // may stand on the later leaf; the tree must accept that as empty.
    auto updated = tree_.update_range(cursor_at(from), cursor_at(to), [](Piece& run) {
      run.tag = run.tag == 'a' ? 'b' : 'a';
      for (char32_t& cp : run.text) cp = recode(cp);
    });
    ASSERT_TRUE(updated.has_value());
    for (std::size_t i = from; i < to; ++i) {
      model_utf16_ -= utf16_width(model_[i].cp);
      model_[i] = {recode(model_[i].cp), model_[i].tag == 'a' ? 'b' : 'a'};
      model_utf16_ += utf16_width(model_[i].cp);
    }
  }

  // Appends a code point to the element at a random position, in place.
  void update_leaf() {
    const Cursor at = cursor_at(pick(model_.size() - 1));
    const std::size_t start = tree_.template index_of<Chars>(Cursor{at.leaf, 0}).value();
    const Piece& run = *tree_.get(at.leaf);
    const std::size_t end = start + run.text.size();
    // The tag, like the end index, is taken before the update, because run refers to the element
    // inside the tree that is about to change.
    const char tag = run.tag;
    const char32_t cp = random_cp();
    ASSERT_TRUE(tree_.update_leaf(at.leaf, [&](Piece& r) { r.text.push_back(cp); }).has_value());
    model_insert(end, Piece{std::u32string(1, cp), tag});
  }

  void remove_range() {
    const std::size_t from = pick(model_.size());
    // Short removals while the sequence grows towards a few thousand code points, longer ones
    // (now and then half of it) once it is there.
    const bool large = model_.size() > 3000;
    const std::size_t span =
        large && pick(49) == 0 ? pick(model_.size() / 2) : pick(large ? 40 : 6);
    const std::size_t to = std::min(model_.size(), from + span);
    std::size_t removed = 0;
    // The callback receives the removed elements, with those at the edges already cut to the
    // range, so their lengths must add up to exactly to - from.
    auto done = tree_.remove_range(cursor_at(from), cursor_at(to),
                                   [&](Piece&& run) { removed += run.text.size(); });
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(removed, to - from);
    model_erase(from, to);
  }

  void remove_leaf() {
    const Cursor at = cursor_at(pick(model_.size() - 1));
    // The start index has to be read before the removal, since afterwards the handle is stale and
    // index_of would refuse it.
    const std::size_t start = tree_.template index_of<Chars>(Cursor{at.leaf, 0}).value();
    auto removed = tree_.remove_leaf(at.leaf);
    ASSERT_TRUE(removed.has_value());
    model_erase(start, start + removed->text.size());
    ASSERT_EQ(tree_.get(at.leaf), nullptr);
  }

  // Bulk construction from the model, cut into runs of random length.
  void rebuild() {
    std::vector<Piece> runs;
    for (std::size_t i = 0; i < model_.size();) {
      Piece run{{}, model_[i].tag};
      const std::size_t len = 1 + pick(5);
      // The first pass takes at least one cell, as the run is empty and carries that cell's own
      // tag, so the outer loop moves forward.
      for (; i < model_.size() && run.text.size() < len && model_[i].tag == run.tag; ++i) {
        run.text.push_back(model_[i].cp);
      }
      runs.push_back(std::move(run));
    }
    tree_.assign(std::move(runs));
  }

  void check_all() {
    auto valid = tree_.check_invariants();
    ASSERT_TRUE(valid.has_value()) << valid.error().message;
    std::vector<Cell> cells;
    for (const auto& leaf : tree_.leaves()) {
      for (char32_t cp : leaf.elem.text) cells.push_back({cp, leaf.elem.tag});
    }
    ASSERT_EQ(cells, model_);
    if (model_.empty()) {
      ASSERT_FALSE(tree_.template find_index<Chars>(0).has_value());
      return;
    }
    // Prefix sums with one extra entry, so that units[model_.size()] is the end position;
    // "a\U0001F600b" gives 0, 1, 3, 4.
    std::vector<std::size_t> units(model_.size() + 1, 0);
    for (std::size_t i = 0; i < model_.size(); ++i) {
      units[i + 1] = units[i] + utf16_width(model_[i].cp);
    }
    for (int probe = 0; probe < 20; ++probe) {
      const std::size_t at = pick(model_.size());
      const auto right = tree_.template find_index<Chars>(at, Bias::right);
      // With right bias the lookup wants a code point that starts at the index, and at the end of
      // the sequence there is none.
      ASSERT_EQ(right->found, at < model_.size());
      ASSERT_EQ(tree_.template index_of<Utf16>(right->cursor).value(), units[at]);
      if (at < model_.size()) {
        const Piece& run = *tree_.get(right->cursor.leaf);
        ASSERT_EQ(run.text[right->cursor.offset], model_[at].cp);
      }
      const auto left = tree_.template find_index<Utf16>(units[at], Bias::left);
      // With left bias the end position counts as found too, as the last element ends there.
      ASSERT_TRUE(left->found);
      ASSERT_EQ(tree_.template index_of<Chars>(left->cursor).value(), at);
    }
    const auto past = tree_.template find_index<Chars>(model_.size() + 3, Bias::left);
    ASSERT_FALSE(past->found);
    ASSERT_EQ(past->cursor, *tree_.end_cursor());
  }

  // The probes in check_all draw from this generator as well, so changing their number or how
  // often they run changes every edit that follows.
  std::mt19937_64 rng_;
  Tree tree_;
  std::vector<Cell> model_;
  // Kept by differences in model_insert, model_erase and update_range; any new edit of model_ has
  // to adjust it too.
  std::size_t model_utf16_ = 0;
};

TEST(AggTreeModel, NarrowNodesAgreeWithVector) { ModelRun<RunTraits<4>>(1).run(kSteps); }

TEST(AggTreeModel, DefaultFanOutAgreesWithVector) { ModelRun<RunTraits<16>>(2).run(kSteps); }

// The same with sums moved by differences (and wrapping below zero on the way).
static_assert(SubtractableAggs<RunTraits<4, true>> && !SubtractableAggs<RunTraits<4>>);

// The static_assert above makes sure that this variant differs from the plain one: with the flag
// the traits satisfy SubtractableAggs, without it they do not.
TEST(AggTreeModel, NarrowNodesWithDifferenceUpdatesAgreeWithVector) {
  ModelRun<RunTraits<4, true>>(3).run(kSteps);
}

TEST(AggTreeModel, DefaultFanOutWithDifferenceUpdatesAgreesWithVector) {
  ModelRun<RunTraits<16, true>>(4).run(kSteps);
}

}  // namespace
}  // namespace vimo::tree_test
