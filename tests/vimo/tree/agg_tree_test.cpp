/*
 * Checks the generational arena and the aggregate tree with small cases whose results are written
 * out by hand, then with longer random runs. Most tests build a tree of tagged text runs, edit it
 * through cursors and leaf handles, and compare the joined text, the totals and the structure. Two
 * finders defined here show how a search descends: skip passes over a whole subtree by its
 * aggregate, and at_leaf settles the place inside an element. A second set of traits, with sorted
 * keys, covers an aggregate that is no sum. The last test follows handles through thousands of
 * edits and then checks that stale ones are refused.
 */
#include "vimo/tree/agg_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "run_traits.h"
#include "vimo/tree/gen_arena.h"

namespace vimo::tree_test {
namespace {

using Narrow = AggTree<RunTraits<4>>;

Piece run_of(std::u32string text, char tag = 'a') { return Piece{std::move(text), tag}; }

// Drops tags and leaf boundaries, so tests that care where the leaves are cut also check
// leaf_count or single handles.
std::u32string text_of(const Narrow& tree) {
  std::u32string out;
  for (const auto& leaf : tree.leaves()) out += leaf.elem.text;
  return out;
}

void expect_valid(const Narrow& tree) {
  auto valid = tree.check_invariants();
  // The message is evaluated just on failure, so error() is not called on a valid result.
  EXPECT_TRUE(valid.has_value()) << valid.error().message;
}

// An index pairs a slot with a generation, and both must match. The slot alone would let an old
// index reach whatever was stored there later.
TEST(GenArena, StaleIndexesAreRefusedAfterRemovalAndReuse) {
  GenArena<std::string> arena;
  EXPECT_EQ(arena.get(ArenaIndex{}), nullptr);
  const ArenaIndex a = arena.insert("a");
  const ArenaIndex b = arena.insert("b");
  EXPECT_EQ(*arena.get(a), "a");
  EXPECT_EQ(arena.remove(a), "a");
  EXPECT_FALSE(arena.remove(a).has_value());
  EXPECT_EQ(arena.get(a), nullptr);
  const ArenaIndex c = arena.insert("c");
  EXPECT_EQ(c.slot, a.slot);  // the slot is reused under a new generation
  EXPECT_NE(c.generation, a.generation);
  EXPECT_EQ(arena.get(a), nullptr);
  EXPECT_EQ(*arena.get(c), "c");
  // The generation is a live one but the slot lies past those handed out, so the lookup has to
  // check the slot's range before it reads anything.
  EXPECT_EQ(arena.get(ArenaIndex{c.slot + 10, c.generation}), nullptr);
  EXPECT_EQ(arena.size(), 2u);
  arena.clear();
  EXPECT_TRUE(arena.empty());
  // Both b and c were live until clear(), which must make them stale just as a removal does.
  EXPECT_EQ(arena.get(b), nullptr);
  EXPECT_EQ(arena.get(c), nullptr);
  EXPECT_EQ(*arena.get(arena.insert("d")), "d");
}

TEST(AggTree, EmptyTree) {
  Narrow tree;
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.total(), Sizes{});
  EXPECT_FALSE(tree.find_index<Chars>(0).has_value());
  EXPECT_FALSE(tree.end_cursor().has_value());
  EXPECT_FALSE(tree.first_leaf().has_value());
  EXPECT_EQ(tree.leaves().begin(), tree.leaves().end());
  // Index 0 is accepted here although find_index has no place to offer in an empty tree; the
  // insert creates the first leaf.
  auto inserted = tree.insert_at_index<Chars>(0, run_of(U"ab"));
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(inserted->at.offset, 0u);
  EXPECT_EQ(text_of(tree), U"ab");
  expect_valid(tree);
}

// "ab" | "cd" (tags keep them apart), then a zero-width run between them is impossible in code
// points, so the boundary cases are the plain ones.
TEST(AggTree, MovedTreeKeepsItsHandlesAndTheSourceStaysUsable) {
  Narrow source;
  std::vector<LeafHandle> handles;
  for (int i = 0; i < 30; ++i)
    handles.push_back(source.push_back(run_of(U"ab", i % 2 ? 'a' : 'b')));
  // Handles follow the content: they work in the tree that received it, and the emptied source
  // refuses them.
  Narrow moved = std::move(source);
  EXPECT_EQ(moved.get(handles[7])->text, U"ab");
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(source.get(handles[7]), nullptr);
  source.push_back(run_of(U"again"));
  EXPECT_EQ(text_of(source), U"again");
  expect_valid(source);
  // The assignment replaces the "again" leaf, and the old handles work through source once more.
  source = std::move(moved);
  // Seven runs of two code points precede this leaf, so it starts at 14 and offset 1 is index 15.
  EXPECT_EQ(source.index_of<Chars>(Cursor{handles[7], 1}).value(), 15u);
  EXPECT_TRUE(moved.empty());
  expect_valid(source);
  expect_valid(moved);
}

TEST(AggTree, BoundaryPositionsFollowTheBias) {
  Narrow tree;
  const LeafHandle ab = tree.push_back(run_of(U"ab", 'a'));
  const LeafHandle cd = tree.push_back(run_of(U"cd", 'b'));
  struct Case {
    std::size_t index;
    Bias bias;
    Cursor cursor;
    bool found;
  };
  // Index 2 is the boundary: left bias gives the end of "ab", right bias the start of "cd". Index
  // 4 is found from the left alone, as nothing starts there. Index 9 is past the end, so the
  // cursor is clamped to 4 and found is false.
  const Case cases[] = {
      {0, Bias::left, {ab, 0}, true},  {0, Bias::right, {ab, 0}, true},
      {2, Bias::left, {ab, 2}, true},  {2, Bias::right, {cd, 0}, true},
      {4, Bias::left, {cd, 2}, true},  {4, Bias::right, {cd, 2}, false},
      {9, Bias::left, {cd, 2}, false}, {9, Bias::right, {cd, 2}, false},
  };
  for (const Case& c : cases) {
    const auto found = tree.find_index<Chars>(c.index, c.bias);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->cursor, c.cursor) << c.index;
    EXPECT_EQ(found->found, c.found) << c.index;
  }
}

// A custom finder: the n-th run, counting runs (the third unit of the aggregate).
struct NthRun {
  // Runs still to be passed before the wanted one; skip lowers it as the search moves right.
  std::size_t rest;
  // Returning true passes over everything the aggregate covers. With rest = 5 and subtrees of 4
  // runs, the first is skipped and leaves 1; the second is entered since 1 < 4, one leaf is
  // skipped there, and the next is the target with rest 0.
  bool skip(const Sizes& s) {
    if (rest < s.runs) return false;
    rest -= s.runs;
    return true;
  }
  LeafFind at_leaf(const Piece&) const { return LeafFind{0, rest == 0}; }
};

TEST(AggTree, CustomFinderDescendsThroughTheAggregates) {
  Narrow tree;
  std::vector<LeafHandle> handles;
  for (int i = 0; i < 100; ++i) {
    handles.push_back(tree.push_back(run_of(std::u32string(1 + i % 3, U'x'), i % 2 ? 'a' : 'b')));
  }
  // Makes sure that there are inner levels to descend through; in a flat tree the lookups below
  // would prove little.
  ASSERT_GT(tree.height(), 2u);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const auto found = tree.find(NthRun{i});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->cursor.leaf, handles[i]);
    EXPECT_TRUE(found->found);
    // The prefix covers what stands before the leaf and not the leaf itself, so its run count
    // equals the leaf's position.
    EXPECT_EQ(tree.prefix(handles[i])->runs, i);
  }
  // Runs are numbered from 0, so 100 is one past the last: there is still a result, but it is
  // marked as not found.
  EXPECT_FALSE(tree.find(NthRun{100})->found);
  EXPECT_EQ(tree.compare(handles[3], handles[70]).value(), std::strong_ordering::less);
  EXPECT_EQ(tree.compare(handles[70], handles[3]).value(), std::strong_ordering::greater);
  EXPECT_EQ(tree.compare(handles[5], handles[5]).value(), std::strong_ordering::equal);
}

TEST(AggTree, InsertJoinsWhereTheTraitsAllowAndSplitsOtherwise) {
  Narrow tree;
  const LeafHandle first = tree.push_back(run_of(U"abc"));
  // Joins at the end and at the front of the same element: one leaf.
  auto back = tree.insert(Cursor{first, 3}, run_of(U"de"));
  // The cursor marks where the inserted text begins, here inside the joined element.
  EXPECT_EQ(back->at, (Cursor{first, 3}));
  auto front = tree.insert(Cursor{first, 0}, run_of(U"_"));
  EXPECT_EQ(front->at, (Cursor{first, 0}));
  EXPECT_EQ(tree.leaf_count(), 1u);
  EXPECT_EQ(text_of(tree), U"_abcde");
  // Another tag in the middle: split into three leaves, the first keeps its handle.
  auto middle = tree.insert(Cursor{first, 2}, run_of(U"XY", 'b'));
  // The cut at offset 2 turns "_abcde" into "_a" and "bcde" with "XY" between them; split_off is
  // the handle of the right part.
  ASSERT_TRUE(middle.has_value());
  ASSERT_TRUE(middle->split_off.has_value());
  EXPECT_EQ(tree.get(first)->text, U"_a");
  EXPECT_EQ(tree.get(middle->at.leaf)->text, U"XY");
  EXPECT_EQ(tree.get(*middle->split_off)->text, U"bcde");
  EXPECT_EQ(tree.next_leaf(first), middle->at.leaf);
  EXPECT_EQ(tree.prev_leaf(*middle->split_off), middle->at.leaf);
  // Too long to join (the limit is 8): a leaf of its own after the element.
  auto separate = tree.insert(Cursor{*middle->split_off, 4}, run_of(U"12345"));
  // Four code points and five more would make 9, one above the limit.
  EXPECT_NE(separate->at.leaf, *middle->split_off);
  EXPECT_EQ(text_of(tree), U"_aXYbcde12345");
  expect_valid(tree);
}

TEST(AggTree, SplitLeafAtTheEdgesCreatesNothing) {
  Narrow tree;
  const LeafHandle a = tree.push_back(run_of(U"abc"));
  const LeafHandle b = tree.push_back(run_of(U"de", 'b'));
  // The result names the leaf that starts at the cut. At offset 0 that is the leaf itself, at its
  // end the next leaf, and at the end of the last leaf there is none.
  EXPECT_EQ(tree.split_leaf(Cursor{a, 0})->right, a);
  EXPECT_EQ(tree.split_leaf(Cursor{a, 3})->right, b);
  EXPECT_FALSE(tree.split_leaf(Cursor{b, 2})->right.has_value());
  EXPECT_FALSE(tree.split_leaf(Cursor{a, 3})->created);
  const auto middle = tree.split_leaf(Cursor{a, 1});
  EXPECT_TRUE(middle->created);
  EXPECT_EQ(tree.get(*middle->right)->text, U"bc");
  EXPECT_EQ(tree.leaf_count(), 3u);
  EXPECT_EQ(text_of(tree), U"abcde");
}

TEST(AggTree, UpdateRangeSplitsAtBothEndsAndRefreshesAggregates) {
  Narrow tree;
  const LeafHandle a = tree.push_back(run_of(U"abcd"));
  const LeafHandle b = tree.push_back(run_of(U"efgh", 'b'));
  std::u32string seen;
  auto created = tree.update_range(Cursor{a, 2}, Cursor{b, 1}, [&](Piece& run) {
    seen += run.text;
    for (char32_t& cp : run.text) cp = U'\U0001F600';
  });
  ASSERT_TRUE(created.has_value());
  // Two leaves are new, one from the cut "ab|cd" and one from "e|fgh"; the callback then sees just
  // "cd" and "e".
  EXPECT_EQ(created->count, 2u);
  EXPECT_EQ(seen, U"cde");
  EXPECT_EQ(text_of(tree), U"ab\U0001F600\U0001F600\U0001F600fgh");
  // Five narrow letters and three pairs: 2 + 3 * 2 + 3 = 11 units.
  EXPECT_EQ(tree.total().utf16, 11u);
  expect_valid(tree);
  // Inside one element.
  ASSERT_TRUE(tree.update_range(Cursor{a, 0}, Cursor{a, 1}, [](Piece& r) { r.text = U"A"; }));
  // The first handle kept "ab" after the earlier cut; this update split it again, so the handle
  // now covers the one changed code point and "b" has a leaf of its own.
  EXPECT_EQ(tree.get(a)->text, U"A");
  expect_valid(tree);
}

TEST(AggTree, RangeErrors) {
  Narrow tree;
  const LeafHandle a = tree.push_back(run_of(U"abcd"));
  const LeafHandle b = tree.push_back(run_of(U"ef", 'b'));
  EXPECT_EQ(tree.remove_range(Cursor{a, 3}, Cursor{a, 1}).error().kind,
            tavlo::ErrorKind::invalid_input);
  EXPECT_EQ(tree.remove_range(Cursor{b, 0}, Cursor{a, 1}).error().kind,
            tavlo::ErrorKind::invalid_input);
  // Offset 5 is past the four code points; offset 4, the end, would be valid.
  EXPECT_EQ(tree.split_leaf(Cursor{a, 5}).error().kind, tavlo::ErrorKind::invalid_input);
  EXPECT_EQ(tree.insert(Cursor{b, 3}, run_of(U"x")).error().kind, tavlo::ErrorKind::invalid_input);
  EXPECT_EQ(tree.index_of<Chars>(Cursor{a, 9}).error().kind, tavlo::ErrorKind::invalid_input);
  // A refused call must leave the content untouched.
  EXPECT_EQ(text_of(tree), U"abcdef");
  // Empty ranges remove nothing, whichever side of the boundary each cursor stands on.
  ASSERT_TRUE(tree.remove_range(Cursor{a, 4}, Cursor{b, 0}).has_value());
  // The leaves come in reverse order, yet both cursors mean index 4, so this is an empty range.
  // The refused call above ran from index 4 back to 1.
  ASSERT_TRUE(tree.remove_range(Cursor{b, 0}, Cursor{a, 4}).has_value());
  ASSERT_TRUE(tree.remove_range(Cursor{a, 2}, Cursor{a, 2}).has_value());
  EXPECT_EQ(text_of(tree), U"abcdef");
}

TEST(AggTree, BulkBuildMakesABalancedTree) {
  // The sizes 4 and 5 stand on either side of the 4 given to the traits of Narrow, and 17 is one
  // more than 4 * 4.
  for (std::size_t n : {0u, 1u, 4u, 5u, 17u, 100'000u}) {
    std::vector<Piece> runs;
    for (std::size_t i = 0; i < n; ++i) runs.push_back(run_of(std::u32string(1, U'a' + i % 26)));
    Narrow tree;
    // The old leaf shows that assign replaces the content: if it stayed, the counts below would be
    // too high.
    tree.push_back(run_of(U"old"));
    tree.assign(std::move(runs));
    EXPECT_EQ(tree.leaf_count(), n);
    EXPECT_EQ(tree.total().chars, n);
    expect_valid(tree);
    if (n > 0) {
      EXPECT_EQ(tree.get(tree.find_index<Chars>(n - 1)->cursor.leaf)->text[0], U'a' + (n - 1) % 26);
    }
  }
}

// Sorted keys with an aggregate that is no sum (first key, last key, count), as the children of a
// tree node keep them: a finder descends by key, and inserts keep the order.
struct Key {
  int key;
};
// An empty range has no first or last key and a count of zero; add relies on that count to
// recognise it.
struct KeyRange {
  std::optional<int> first;
  std::optional<int> last;
  std::size_t count = 0;
  bool operator==(const KeyRange&) const = default;
};
struct KeyTraits {
  using Elem = Key;
  using Agg = KeyRange;
  static constexpr std::size_t kMaxChildren = 5;
  static KeyRange measure(const Key& k) { return {k.key, k.key, 1}; }
  // The order of the arguments matters, as into stands before next: {3, 7, 2} and {9, 12, 3} give
  // {3, 12, 5}.
  static void add(KeyRange& into, const KeyRange& next) {
    // Without this return an empty right side would overwrite the last key with nothing.
    if (next.count == 0) return;
    if (into.count == 0) into.first = next.first;
    into.last = next.last;
    into.count += next.count;
  }
  // Length 1 leaves two offsets, 0 before the key and 1 after it, so no cursor can fall inside an
  // element.
  static std::size_t len(const Key&) { return 1; }
};
// The place of the first key not below `key`.
struct LowerBound {
  int key;
  // Works because the keys are sorted: if the last key of a subtree is too small, all its keys
  // are. Nothing is counted down, so the finder keeps no state.
  bool skip(const KeyRange& r) { return r.last && *r.last < key; }
  // With keys 10 and 20, looking for 15 stops before 20 and is found; looking for 25 ends after 20
  // at offset 1 and is not found.
  LeafFind at_leaf(const Key& k) const { return LeafFind{k.key < key ? 1u : 0u, k.key >= key}; }
};

TEST(AggTree, KeyOrderWithAFirstLastAggregate) {
  AggTree<KeyTraits> tree;
  std::mt19937_64 rng(3);
  std::vector<int> model;
  for (int i = 0; i < 2000; ++i) {
    const int key = static_cast<int>(rng() % 100'000);
    const auto place = tree.find(LowerBound{key});
    if (!place) {
      tree.push_back(Key{key});
    } else if (place->cursor.offset == 0) {
      // A key equal to an existing one goes in front of it, the same place that std::lower_bound
      // gives in the model.
      ASSERT_TRUE(tree.insert_before(place->cursor.leaf, Key{key}));
    } else {
      ASSERT_TRUE(tree.insert_after(place->cursor.leaf, Key{key}));
    }
    model.insert(std::lower_bound(model.begin(), model.end(), key), key);
    if (i % 3 == 0) {
      const auto victim = tree.find(LowerBound{static_cast<int>(rng() % 100'000)});
      if (victim->found) {
        const int gone = tree.remove_leaf(victim->cursor.leaf)->key;
        // Equal keys cannot be told apart in the model, so erasing the first of them matches
        // whichever leaf was removed.
        model.erase(std::lower_bound(model.begin(), model.end(), gone));
      }
    }
  }
  // A block of keys by cursors: elements of length 1 need no splitting.
  const Cursor from = tree.find(LowerBound{20'000})->cursor;
  // The two cursors bound the keys from 20,000 up to but not including 40,000, the same range as
  // lo and hi below.
  const Cursor to = tree.find(LowerBound{40'000})->cursor;
  std::size_t removed = 0;
  ASSERT_TRUE(tree.remove_range(from, to, [&](Key&&) { ++removed; }));
  const auto lo = std::lower_bound(model.begin(), model.end(), 20'000);
  const auto hi = std::lower_bound(model.begin(), model.end(), 40'000);
  EXPECT_EQ(removed, static_cast<std::size_t>(hi - lo));
  model.erase(lo, hi);
  auto valid = tree.check_invariants();
  ASSERT_TRUE(valid.has_value()) << valid.error().message;
  std::vector<int> keys;
  for (const auto& leaf : tree.leaves()) keys.push_back(leaf.elem.key);
  EXPECT_EQ(keys, model);
  EXPECT_EQ(tree.total(), (KeyRange{model.front(), model.back(), model.size()}));
}

// A leaf handle survives edits elsewhere that split, merge and rebalance the nodes above it; once
// its leaf is removed every operation refuses it, even after its slot holds a new leaf.
TEST(AggTreeHandles, SurviveUnrelatedEditsAndStaleOnesAreRefused) {
  Narrow tree;
  std::mt19937_64 rng(7);
  auto pick = [&](std::size_t max) {
    return std::uniform_int_distribution<std::size_t>(0, max)(rng);
  };
  // Watched leaves hold one code point each, tag 'w', which nothing else uses: nothing joins them.
  std::vector<std::pair<LeafHandle, char32_t>> watched;
  for (char32_t i = 0; i < 50; ++i) {
    tree.push_back(run_of(U"ab"));
    const char32_t cp = U'\u4E00' + i;
    // Each watched code point occurs once in the whole text, so text.find can later give its
    // expected index without using the tree.
    watched.emplace_back(tree.push_back(run_of(std::u32string(1, cp), 'w')), cp);
  }
  std::size_t max_height = 0;
  for (int step = 0; step < 20'000; ++step) {
    const std::size_t n = tree.total().chars;
    if (pick(1) == 0 || n < 200) {
      // The insert cannot cut a watched leaf, because one code point has no inner position.
      ASSERT_TRUE(tree.insert_at_index<Chars>(pick(n), run_of(U"xyz", pick(1) ? 'a' : 'b')));
      continue;
    }
    const std::size_t from = pick(n - 1);
    const std::size_t to = std::min(n, from + 1 + pick(40));
    const Cursor start = tree.find_index<Chars>(from)->cursor;
    bool hits_watched = false;
    // Steps back from the picked position to the start of its leaf, so that the walk can compare
    // whole leaves with the end of the range.
    std::size_t leaf_start = from - start.offset;
    for (const auto& leaf : tree.leaves_from(start.leaf)) {
      if (leaf_start >= to) break;
      hits_watched = hits_watched || leaf.elem.tag == 'w';
      leaf_start += leaf.elem.text.size();
    }
    if (hits_watched) {
      // A range that touches a watched leaf is not removed; the split still changes the leaves
      // around it.
      ASSERT_TRUE(tree.split_leaf(start));
    } else {
      ASSERT_TRUE(tree.remove_range(start, tree.find_index<Chars>(to, Bias::left)->cursor));
    }
    max_height = std::max(max_height, tree.height());
  }
  // Guards the test itself: handles should have lived through edits of a tree several levels high.
  EXPECT_GE(max_height, 4u);
  expect_valid(tree);
  std::u32string text = text_of(tree);
  for (const auto& [handle, cp] : watched) {
    ASSERT_NE(tree.get(handle), nullptr);
    EXPECT_EQ(tree.get(handle)->text, std::u32string(1, cp));
    EXPECT_EQ(tree.index_of<Chars>(Cursor{handle, 0}).value(), text.find(cp));
  }

  const LeafHandle gone = watched[10].first;
  ASSERT_TRUE(tree.remove_leaf(gone).has_value());
  // Goes through the operations that take a handle. The not_found kind sets a stale handle apart
  // from a bad offset in a live leaf, which is invalid_input.
  auto expect_refused = [&](LeafHandle stale) {
    EXPECT_EQ(tree.get(stale), nullptr);
    EXPECT_FALSE(tree.contains(stale));
    EXPECT_EQ(tree.index_of<Chars>(Cursor{stale, 0}).error().kind, tavlo::ErrorKind::not_found);
    EXPECT_EQ(tree.prefix(stale).error().kind, tavlo::ErrorKind::not_found);
    EXPECT_FALSE(tree.update_leaf(stale, [](Piece& r) { r.text.clear(); }).has_value());
    EXPECT_FALSE(tree.insert(Cursor{stale, 0}, run_of(U"q")).has_value());
    EXPECT_FALSE(tree.insert_after(stale, run_of(U"q")).has_value());
    EXPECT_FALSE(tree.split_leaf(Cursor{stale, 0}).has_value());
    EXPECT_FALSE(tree.remove_leaf(stale).has_value());
    EXPECT_FALSE(tree.remove_range(Cursor{stale, 0}, *tree.end_cursor()).has_value());
    EXPECT_FALSE(tree.compare(stale, watched[0].first).has_value());
    EXPECT_FALSE(tree.next_leaf(stale).has_value());
    EXPECT_EQ(tree.leaves_from(stale).begin(), tree.leaves_from(stale).end());
  };
  expect_refused(gone);
  // The freed slot is taken by the next new leaf, under a new generation.
  const LeafHandle reused = *tree.insert_after(watched[0].first, run_of(U"new", 'n'));
  // With the slot shared, the generation alone separates the stale handle from the new one, which
  // is what the second round of refusals tests.
  EXPECT_EQ(reused.slot, gone.slot);
  expect_refused(gone);
  EXPECT_EQ(tree.get(reused)->text, U"new");
  text.erase(text.find(watched[10].second), 1);
  text.insert(text.find(watched[0].second) + 1, U"new");
  EXPECT_EQ(text_of(tree), text);
  // Range removal and clearing make handles stale too.
  const LeafHandle ranged = watched[20].first;
  // The index must be read while the handle is still live; the range from it to the next index
  // then covers exactly this one-code-point leaf.
  const std::size_t at = tree.index_of<Chars>(Cursor{ranged, 0}).value();
  ASSERT_TRUE(tree.remove_range(tree.find_index<Chars>(at)->cursor,
                                tree.find_index<Chars>(at + 1, Bias::left)->cursor));
  expect_refused(ranged);
  const LeafHandle last = watched[49].first;
  tree.clear();
  // Only get is tried here, as expect_refused dereferences end_cursor(), which has no value in an
  // empty tree.
  EXPECT_EQ(tree.get(last), nullptr);
  expect_valid(tree);
}

}  // namespace
}  // namespace vimo::tree_test
