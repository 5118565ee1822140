/*
 * Checks how delta ropes are built, joined and composed, mostly by comparing the text that show
 * makes of a rope with an expected string. The table test turns lists of Step into two ropes with
 * build and composes the later into the earlier. A randomised test uses apply_delta as an
 * independent reference: the composed delta must turn a text into the same result as the two
 * deltas applied in turn. In a composition, positions of the later delta count the output of the
 * earlier one, not the original text.
 */
#include "vimo/richtext/delta_rope.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vimo/core/str_arena.h"
#include "vimo/richtext/list_delta.h"
#include "vimo/richtext/text_delta.h"

namespace vimo {
namespace {

using Item = TextDeltaRope::Item;

// Items written as in a review: R(abc), R(abc, delete 2), Retain 3, attributes in braces.
std::string show(const TextDeltaRope& rope) {
  std::string out = "[";
  for (const Item& item : rope.items()) {
    // The length exceeds 1 once an item has been written after the bracket, so no separator
    // precedes the first.
    if (out.size() > 1) out += ", ";
    if (item.retain) {
      out += "Retain " + std::to_string(item.len);
    } else {
      out += "R(" + std::string(item.value.as_str());
      if (item.del > 0) out += ", delete " + std::to_string(item.del);
      out += ")";
    }
    for (const auto& [key, value] : item.attr) {
      // Null and true are the values these tests use; whatever else turns up, false included,
      // prints as a question mark.
      out += " {" + key + ": " +
             (value.is_null()                       ? "null"
              : value.as_bool() && *value.as_bool() ? "true"
                                                    : "?") +
             "}";
    }
  }
  return out + "]";
}

// Copies the text into a string of its own, so the slice shares no storage with a StrArena or with
// another owned slice.
StringSlice owned(const char* text) { return StringSlice(std::string(text)); }

TextMeta bold(VimoValue v) { return TextMeta{{"bold", std::move(v)}}; }

// A delta built by appending, one item per step.
struct Step {
  enum Kind { retain, insert, del } kind;
  // The length of a retain or a deletion. For an insert it is the number of old characters the
  // text replaces, so {insert, 1, "X"} shows as R(X, delete 1).
  std::size_t len = 0;
  const char* text = "";
  TextMeta attr = {};
};

TextDeltaRope build(const std::vector<Step>& steps) {
  TextDeltaRope rope;
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::retain:
        rope.append_retain(s.len, s.attr);
        break;
      case Step::insert:
        rope.append(Item::make_replace(owned(s.text), s.attr, s.len));
        break;
      case Step::del:
        rope.append_delete(s.len);
        break;
    }
  }
  return rope;
}

// `later` is composed into `earlier`, and `expected` is the result as show prints it.
struct ComposeCase {
  const char* name;
  std::vector<Step> earlier;
  std::vector<Step> later;
  std::string expected;
};

TEST(DeltaRope, ComposesLaterDeltasIntoEarlierOnes) {
  const VimoValue yes = VimoValue::from_bool(true);
  // Deleting an inserted character just shortens the insertion; only deletions that reach older
  // text survive. In "deletion beyond the insertion" 2 of the 5 fall on "ab" and 3 remain. In
  // "deletion over two items" Q replaces 3 characters, one retained and the inserted "xy", so
  // delete 1 is left. Null attributes are kept as entries, not dropped, even over an insertion
  // that never had the key.
  const std::vector<ComposeCase> cases = {
      {"into empty", {}, {{Step::retain, 2}, {Step::insert, 0, "x"}}, "[Retain 2, R(x)]"},
      {"retain past the end", {{Step::insert, 0, "ab"}}, {{Step::retain, 5}}, "[R(ab), Retain 3]"},
      {"deleting an inserted character",
       {{Step::insert, 0, "abc"}},
       {{Step::retain, 1}, {Step::del, 1}},
       "[R(ac)]"},
      {"replace inside a retain",
       {{Step::retain, 5}},
       {{Step::retain, 2}, {Step::insert, 1, "X"}},
       "[Retain 2, R(X, delete 1), Retain 2]"},
      {"deletion beyond the insertion",
       {{Step::insert, 0, "ab"}},
       {{Step::del, 5}},
       "[R(, delete 3)]"},
      {"deletion over two items",
       {{Step::retain, 2}, {Step::insert, 0, "xy"}},
       {{Step::retain, 1}, {Step::insert, 3, "Q"}},
       "[Retain 1, R(Q, delete 1)]"},
      {"attributes on part of a retain",
       {{Step::retain, 4}},
       {{Step::retain, 1}, {Step::retain, 2, "", bold(yes)}},
       "[Retain 1, Retain 2 {bold: true}, Retain 1]"},
      {"attributes on an insertion",
       {{Step::insert, 0, "abc"}},
       {{Step::retain, 3, "", bold(yes)}},
       "[R(abc) {bold: true}]"},
      {"a null attribute stays",
       {{Step::insert, 0, "abc", bold(yes)}},
       {{Step::retain, 3, "", bold(VimoValue::null())}},
       "[R(abc) {bold: null}]"},
      {"null over a plain insertion",
       {{Step::insert, 0, "abc"}},
       {{Step::retain, 3, "", bold(VimoValue::null())}},
       "[R(abc) {bold: null}]"},
      {"insertion after extending",
       {{Step::retain, 1}},
       {{Step::retain, 3}, {Step::insert, 0, "z"}},
       "[Retain 3, R(z)]"},
      {"delete then insert at one place",
       {{Step::retain, 4}},
       {{Step::retain, 1}, {Step::del, 2}, {Step::insert, 0, "k"}},
       "[Retain 1, R(k, delete 2), Retain 1]"},
  };
  for (const ComposeCase& c : cases) {
    TextDeltaRope rope = build(c.earlier);
    rope.compose(build(c.later));
    EXPECT_EQ(show(rope), c.expected) << c.name;
  }
}

// Shared slices join only when contiguous in one storage: deleting from an inserted slice leaves
// two parts that no longer touch.
TEST(DeltaRope, SharedSlicesJoinOnlyWhenContiguous) {
  StrArena arena;
  // One allocation that the slices below are cut from, so whether two of them touch depends on
  // their ranges alone.
  const ArenaSlice abc = arena.alloc("abc").slice;
  TextDeltaRope rope;
  rope.append_insert(StringSlice(abc));
  TextDeltaRope later;
  later.append_retain(1);
  later.append_delete(1);
  rope.compose(later);
  // With "b" gone, "a" covers 0..1 and "c" covers 2..3 of the slice. Owned strings do join in the
  // same situation, as R(ac) in the table above shows.
  EXPECT_EQ(show(rope), "[R(a), R(c)]");

  TextDeltaRope contiguous;
  contiguous.append_insert(StringSlice(abc.slice(0, 1)));
  contiguous.append_insert(StringSlice(abc.slice(1, 3)));
  EXPECT_EQ(contiguous.item_count(), 1u);
  // An owned "a" and a shared "bc" lie in different storage, so they stay two items although their
  // text would read on.
  TextDeltaRope mixed;
  mixed.append_insert(owned("a"));
  mixed.append_insert(StringSlice(abc.slice(1, 3)));
  EXPECT_EQ(mixed.item_count(), 2u);
}

TEST(DeltaRope, AppendAndInsertRules) {
  TextDeltaRope rope;
  rope.append(Item::make_replace(owned("a"), bold(VimoValue::from_bool(true)), 0));
  rope.append_delete(2);  // grows the last Replace whatever its attributes
  EXPECT_EQ(show(rope), "[R(a, delete 2) {bold: true}]");

  TextDeltaRope retains;
  retains.append_retain(3);
  // Index 1 falls inside the retain of 3, which is split into 1 and 2 around the insertion.
  retains.insert_at(1, Item::make_replace(owned("x"), {}, 0));
  EXPECT_EQ(show(retains), "[Retain 1, R(x), Retain 2]");
  // The rope is 4 long here (1 + 1 + 2), so index 6 lies 2 past its end. The gap is filled with a
  // retain of 2, which makes the last retain 4 long.
  retains.insert_at(6, Item::make_replace(owned("y"), {}, 0));
  EXPECT_EQ(show(retains), "[Retain 1, R(x), Retain 4, R(y)]");  // the two retains joined

  TextDeltaRope trimmed = build({{Step::insert, 0, "a"}, {Step::retain, 2}});
  trimmed.trim_trailing_retains();
  EXPECT_EQ(show(trimmed), "[R(a)]");
  // A retain with attributes changes the text's formatting, so it is not trimmed, and the plain
  // retain before it must stay to keep it in position.
  TextDeltaRope kept = build({{Step::insert, 0, "a"},
                              {Step::retain, 2},
                              {Step::retain, 1, "", bold(VimoValue::from_bool(true))}});
  kept.trim_trailing_retains();
  EXPECT_EQ(show(kept), "[R(a), Retain 2, Retain 1 {bold: true}]");
}

TEST(DeltaRope, ComposeReplaceWithAnEmptyValueDeletes) {
  TextDeltaRope rope;
  rope.append_retain(10);
  std::size_t index = 4;
  // Of the 10 retained characters, 4 to 6 are deleted, leaving 4 before and 3 after. Nothing was
  // inserted, so index stays at 4.
  rope.compose_replace(StringSlice(std::string()), {}, 3, index);
  EXPECT_EQ(show(rope), "[Retain 4, R(, delete 3), Retain 3]");
  EXPECT_EQ(index, 4u);
}

// Deltas applied to strings: composing two random deltas and applying the result equals applying
// one after the other.
std::string apply_delta(const TextDeltaRope& rope, const std::string& text) {
  std::string out;
  std::size_t at = 0;
  for (const Item& item : rope.items()) {
    if (item.retain) {
      out += text.substr(at, item.len);
      at += item.len;
    } else {
      out += item.value.as_str();
      // A deletion skips old text without output. An insertion with no deletion leaves `at` where
      // it is.
      at += item.del;
    }
  }
  // Text that the delta does not mention is kept. The min guards a delta that reaches past the
  // end, where substr would throw.
  return out + text.substr(std::min(at, text.size()));
}

TextDeltaRope random_delta(std::mt19937& rng, std::size_t text_len) {
  TextDeltaRope rope;
  std::size_t at = 0;
  // Stops at the end of the text or, one time in five, earlier. An empty text gives an empty
  // delta, and inside the loop at least one character remains, so the modulus below is never 0.
  while (at < text_len && rng() % 5 != 0) {
    switch (rng() % 3) {
      case 0: {
        const std::size_t n = 1 + rng() % (text_len - at);
        rope.append_retain(n);
        at += n;
        break;
      }
      case 1:
        // The temporary string lives until the end of this statement, and owned copies it before
        // then, so the pointer stays valid long enough.
        rope.append_insert(
            owned(std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 26)).c_str()));
        break;
      default: {
        const std::size_t n = 1 + rng() % (text_len - at);
        rope.append_delete(n);
        at += n;
      }
    }
  }
  return rope;
}

TEST(DeltaRope, ComposingEqualsApplyingInTurn) {
  // A fixed seed makes each run repeat the same 3000 rounds, so the round number is enough to find
  // a failure again.
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 12, 'x');
    // Upper case for the original text and lower case for insertions, so a mismatch shows where a
    // character came from.
    for (char& c : text) c = static_cast<char>('A' + rng() % 26);
    TextDeltaRope first = random_delta(rng, text.size());
    const std::string middle = apply_delta(first, text);
    // Sized by `middle`, because the second delta edits the output of the first.
    const TextDeltaRope second = random_delta(rng, middle.size());
    const std::string expected = apply_delta(second, middle);
    // This overwrites `first`, so `middle` has to be computed before it.
    first.compose(second);
    ASSERT_EQ(apply_delta(first, text), expected) << round;
  }
}

// List values hold at most eight elements: an insertion of 2 joins a last item of 6, one of 3
// starts a new item.
TEST(DeltaRope, ListValuesJoinUpToEightElements) {
  using Rope = ListDeltaRope<int>;
  Rope rope;
  rope.append_insert({1, 2, 3, 4, 5, 6});
  rope.append_insert({7, 8});
  EXPECT_EQ(rope.item_count(), 1u);
  EXPECT_EQ(rope.len(), 8u);
  Rope other;
  other.append_insert({1, 2, 3, 4, 5, 6});
  other.append_insert({7, 8, 9});
  EXPECT_EQ(other.item_count(), 2u);
  // Moved elements keep their mark through composition.
  Rope moved;
  moved.append_retain(3);
  Rope later;
  later.append_retain(1);
  // The mark differs from that of the retain before it, so the two do not join. Composed into
  // Retain 3, they give three retains of length 1 with the mark on the middle one.
  later.append_retain(1, ListDeltaMeta{true});
  moved.compose(later);
  const auto items = moved.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[1].attr.from_move);
  EXPECT_EQ(items[1].len, 1u);
}

}  // namespace
}  // namespace vimo
