/*
 * Applies diffs and local ops to rich-text containers and checks both the resulting text and the
 * form the container holds it in. A container starts on its loader, can keep merged chunks in a
 * flat element list while the tree waits, and has a tree once built() is called or a diff needs
 * one. Calling built() ends the waiting, so tests look at is_built() and deferred_elements()
 * before it. The randomized test drives a waiting container and a tree-building reference through
 * the same diffs and compares leaves, saved bytes and node counts. Positions in diffs count
 * entities, so an anchor takes one place.
 */
#include "vimo/richtext/richtext_container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vimo/richtext/richtext_codec.h"

namespace vimo {
namespace {

using richtext_diff::Replace;
using richtext_diff::Retain;

// Makes chunks from one arena, with the lamport equal to the counter. Tests pass another peer for
// inserted text so that it stays a chunk of its own instead of joining the loaded one.
struct Fixture {
  StrArena arena;
  TextChunk chunk(std::string_view s, PeerID peer = 1, Counter counter = 0) {
    return TextChunk::make(arena.alloc(s).slice,
                           IdFull{peer, counter, static_cast<Lamport>(counter)});
  }
  RichtextContainer loaded(std::string_view text) {
    RichtextLoader loader;
    loader.push(chunk(text));
    return RichtextContainer(std::move(loader));
  }
};

std::string text_of(const RichtextContainer& c) { return *c.get_value().as_string(); }

TEST(RichtextContainer, PlainAppendStaysOnTheLoader) {
  Fixture f;
  RichtextContainer c = f.loaded("abc");
  // Retaining all three characters puts the insert at the very end, which is what makes this diff
  // a plain append.
  c.apply_delta({{Retain{3}, Replace{f.chunk("de", 2), 0}}});
  EXPECT_FALSE(c.is_built());
  EXPECT_EQ(c.apply_count(), 1u);
  EXPECT_EQ(text_of(c), "abcde");

  // Inside the text, the merge waits for the tree on the element list.
  RichtextContainer d = f.loaded("abc");
  d.apply_delta({{Retain{2}, Replace{f.chunk("x", 2), 0}}});
  EXPECT_FALSE(d.is_built());
  ASSERT_NE(d.deferred_elements(), nullptr);
  // The insert cuts "abc" at 2, leaving "ab", "x" and "c".
  EXPECT_EQ(d.deferred_elements()->size(), 3u);
  EXPECT_EQ(text_of(d), "abxc");
  EXPECT_EQ(d.built().text(), "abxc");
  EXPECT_EQ(d.deferred_elements(), nullptr);
}

TEST(RichtextContainer, ReplaceRemovesThenInserts) {
  Fixture f;
  RichtextContainer c = f.loaded("abcdefg");
  // The number in a Replace is how many entities to remove at the position; the new text goes in
  // at the same place. Four are kept, "ef" is removed and "XY" takes its place.
  c.apply_delta({{Retain{4}, Replace{f.chunk("XY", 2), 2}}});
  EXPECT_EQ(text_of(c), "abcdXYg");
  // The text has 7 entities after the change. Keeping 5 and removing 3 would need 8, while
  // removing 2 ends exactly at the end.
  EXPECT_FALSE(c.diff_fits({{Retain{5}, Replace{std::nullopt, 3}}}));
  EXPECT_TRUE(c.diff_fits({{Retain{5}, Replace{std::nullopt, 2}}}));
}

// The two anchors of one mark arrive in separate diffs, so the end has to be paired with a start
// that is already in the state and not in the diff at hand.
TEST(RichtextContainer, StyleEndFindsAStartFromAnEarlierDiff) {
  Fixture f;
  RichtextContainer c = f.loaded("abcd");
  auto bold = std::make_shared<const StyleOp>(
      StyleOp{3, 1, 7, "bold", VimoValue::from_bool(true), TextStyleInfo{kStyleExpandAfter}});
  c.apply_delta({{Retain{1}, Replace{StyleAnchor{bold, AnchorType::start}, 0}}});
  // After the first diff the entities are a < b c d, so keeping 4 puts the end between "c" and
  // "d".
  c.apply_delta({{Retain{4}, Replace{StyleAnchor{bold, AnchorType::end}, 0}}});
  RichtextState& s = c.built();
  EXPECT_EQ(s.len_entity(), 6u);
  const StyleRangeMap* map = s.style_ranges();
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(map->styles_at(0).empty());
  // The entities are now a < b c > d. The mark covers 1 to 4, with both of its anchors included.
  for (std::uint64_t e = 1; e <= 4; ++e) EXPECT_EQ(map->styles_at(e).size(), 1u) << e;
  EXPECT_TRUE(map->styles_at(5 + 1).empty());
}

TEST(RichtextContainer, LocalDeletesRunEitherWay) {
  struct Case {
    // A negative length deletes leftwards and includes the start position: from 10, -3 removes
    // positions 8, 9 and 10 ("ijk"), while 3 removes 10, 11 and 12 ("klm").
    std::int64_t signed_len;
    const char* left;
  };
  for (const Case cs : {Case{-3,
                             "abcdefgh"
                             "lmnop"},
                        Case{3,
                             "abcdefghij"
                             "nop"}}) {
    Fixture f;
    RichtextContainer c = f.loaded("abcdefghijklmnop");
    list_op::Delete del;
    del.span.span = DeleteSpan{10, cs.signed_len};
    c.apply_local_op(ListOpContent{del}, IdFull{2, 0, 20});
    EXPECT_EQ(text_of(c), cs.left) << cs.signed_len;
  }
}

TEST(RichtextContainer, LocalInsertAndMark) {
  Fixture f;
  RichtextContainer c = f.loaded("abcd");
  list_op::InsertText ins;
  ins.slice = f.arena.alloc("XY").slice;
  // Must match the characters in the slice.
  ins.unicode_len = 2;
  ins.pos = 2;
  c.apply_local_op(ListOpContent{ins}, IdFull{2, 0, 5});
  EXPECT_EQ(text_of(c), "abXYcd");
  list_op::StyleStart style;
  style.start = 1;
  style.end = 3;
  style.key = "bold";
  style.value = VimoValue::from_bool(true);
  // The insert took counters 0 and 1 and lamports 5 and 6, so the mark starts at counter 2 and
  // lamport 7.
  c.apply_local_op(ListOpContent{style}, IdFull{2, 2, 7});
  // Six characters and the two new anchors. The text itself does not change.
  EXPECT_EQ(c.built().len_entity(), 8u);
  EXPECT_EQ(text_of(c), "abXYcd");
  // Local ops are counted like diffs: one insert and one mark.
  EXPECT_EQ(c.apply_count(), 2u);
}

TEST(RichtextContainer, LoaderValueSkipsAnchors) {
  Fixture f;
  auto link = std::make_shared<const StyleOp>(
      StyleOp{1, 1, 0, "link", VimoValue::from_bool(true), TextStyleInfo{}});
  RichtextLoader loader;
  loader.push(StyleAnchor{link, AnchorType::start});
  loader.push(f.chunk("hi"));
  loader.push(StyleAnchor{link, AnchorType::end});
  RichtextContainer c(std::move(loader));
  // The value is put together from the loader's text chunks alone, so reading it neither shows the
  // anchors nor builds the tree.
  EXPECT_EQ(text_of(c), "hi");
  EXPECT_FALSE(c.is_built());
}

// A plain text of `leaves` one-character chunks of different peers (nothing joins), and a diff
// of 256 one-character inserts spread over its first 500 entities.
struct Spread {
  Fixture f;
  RichtextContainer c;
  std::string expected;
  RichtextRawDiff diff;
  // The text needs at least 500 characters: the diff retains that many, and the substr for the
  // tail throws if `at` lies past the end.
  explicit Spread(std::size_t leaves, std::size_t chars_per_leaf) {
    RichtextLoader loader;
    std::string all;
    for (std::size_t i = 0; i < leaves; ++i) {
      std::string piece(chars_per_leaf, static_cast<char>('a' + i % 26));
      // A separate peer for each piece keeps neighbours from joining, so the number of leaves, and
      // with it the node count, stays as asked for.
      loader.push(f.chunk(piece, 100 + i));
      all += piece;
    }
    c = RichtextContainer(std::move(loader));
    // Built before the diff is applied, so that apply_delta starts from a tree whose node count
    // the tests can check.
    c.built();
    std::size_t at = 0;
    diff.items.reserve(512);
    for (Counter k = 0; k < 256; ++k) {
      // 244 steps of 2 and 12 steps of 1 retain 488 + 12 = 500 entities. With the 256 inserts the
      // diff spans 756.
      const std::uint64_t step = k < 244 ? 2 : 1;
      diff.items.emplace_back(std::in_place_type<Retain>, step);
      expected += all.substr(at, step);
      at += step;
      diff.items.emplace_back(std::in_place_type<Replace>, f.chunk("#", 7, k), 0);
      expected += "#";
    }
    expected += all.substr(at);
  }
};

// Both containers get a diff of the same shape, so the size of the tree is what decides.
// apply_delta returns true when it rebuilt, and the text must come out right either way. The node
// counts are checked first because the outcome would mean nothing with a tree of another size.
TEST(RichtextContainer, DenseDiffsRebuildSmallTrees) {
  Spread small(94, 6);
  ASSERT_GE(small.c.built().node_count(), 90u);
  ASSERT_LE(small.c.built().node_count(), 110u);
  EXPECT_TRUE(small.c.apply_delta(small.diff));
  EXPECT_EQ(text_of(small.c), small.expected);

  Spread large(940, 1);
  ASSERT_GE(large.c.built().node_count(), 900u);
  EXPECT_FALSE(large.c.apply_delta(large.diff));
  EXPECT_EQ(text_of(large.c), large.expected);

  // 255 edits never rebuild.
  Spread short_diff(94, 6);
  // Drops the last Retain together with its Replace. `expected` still contains that insert, so the
  // text is not compared here.
  short_diff.diff.items.resize(short_diff.diff.items.size() - 2);
  EXPECT_FALSE(short_diff.c.apply_delta(short_diff.diff));
}

// ---- merges into a loaded text without its tree, against the tree ----

std::vector<const RichtextElement*> leaf_elements(const RichtextState& s) {
  std::vector<const RichtextElement*> out;
  for (const auto& ref : s.tree().leaves()) out.push_back(&ref.elem);
  return out;
}

// Same chunks: ids, lengths, and the same bytes of the same storage.
bool same_chunk(const RichtextElement& a, const RichtextElement& b) {
  // An anchor on either side compares as different, so this suits only texts without marks.
  const auto* x = std::get_if<TextChunk>(&a);
  const auto* y = std::get_if<TextChunk>(&b);
  return x != nullptr && y != nullptr && x->id == y->id && x->unicode_len == y->unicode_len &&
         x->utf16_len == y->utf16_len && x->text.same_storage(y->text) &&
         x->text.start() == y->text.start() && x->text.len() == y->text.len();
}

// Encodes from the element list when the container holds one and from the view otherwise.
// Comparing the bytes of two containers therefore also compares the two encoding paths.
std::vector<std::uint8_t> saved_state(const RichtextContainer& c) {
  std::vector<std::uint8_t> out;
  if (const auto* elements = c.deferred_elements()) {
    encode_richtext_value(*elements, out);
    encode_richtext_state(*elements, out);
  } else {
    encode_richtext_value(c.view(), out);
    encode_richtext_state(c.view(), out);
  }
  return out;
}

// Plain texts of chunks cut from one storage, where neighbours often continue each other, and
// diffs whose removals and inserts fall on chunk boundaries and inside chunks, with inserts that
// continue into the chunk after them, continue the last chunk, or come from elsewhere. The
// container that waits for its tree must hold the leaves, the saved bytes and, once built, the
// tree (its node count decides later rebuilds) of one that builds its tree for every diff it
// cannot append.
TEST(RichtextContainer, DeferredMergesMatchTheTree) {
  // Every run takes a new seed. It is printed and added to each trace, so a failing run can be
  // repeated by setting this value, with the same standard library, as the distributions may draw
  // differently in another.
  const unsigned seed = std::random_device{}();
  std::printf("DeferredMergesMatchTheTree seed %u\n", seed);
  std::mt19937 rng(seed);
  // Both bounds are inclusive, and lo must not exceed hi.
  const auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  // Counts the diffs after which the container still held an element list.
  int waited = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    Fixture f;
    std::string source;
    // The length is drawn once, in the loop's first clause. The letters are ASCII, so byte offsets
    // and character counts agree and n can advance both `at` and `counter`.
    for (std::uint64_t i = pick(1, 400); i > 0; --i) source += static_cast<char>('a' + pick(0, 25));
    const ArenaSlice all = f.arena.alloc(source).slice;
    RichtextLoader loader;
    Counter counter = 0;
    PeerID peer = 1;
    for (std::uint32_t at = 0; at < all.len();) {
      const auto n =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(pick(1, 12), all.len() - at));
      // One time in three the ids jump. Otherwise the chunk continues the one before it in bytes,
      // counter and lamport, which stays at counter + 3, and so the two can join.
      if (pick(0, 2) == 0) {
        peer = pick(1, 3);
        counter = static_cast<Counter>(pick(0, 5000));
      }
      loader.push(TextChunk::make(all.slice(at, at + n),
                                  IdFull{peer, counter, static_cast<Lamport>(counter + 3)}));
      counter += static_cast<Counter>(n);
      at += n;
    }
    // Typed text may share the storage; only the source's bytes are cut from it.
    const auto in_source = [&](const ArenaSlice& text) {
      return text.same_storage(all) && text.start() + text.len() <= all.len();
    };
    // Both containers start from the same chunks. The loader is copied first and moved second,
    // which lets same_chunk compare storage and not just letters.
    RichtextContainer deferred{RichtextLoader(loader)};
    RichtextContainer tree{std::move(loader)};
    // The next counter for text typed by peer 9. It runs on through the diffs of a round.
    Counter fresh = 0;
    const std::uint64_t diffs = pick(1, 5);
    for (std::uint64_t d = 0; d < diffs; ++d) {
      // Chunk starts of the current text, to aim at.
      // Read from a copy: building the reference's tree would change how it takes the diff.
      const RichtextContainer peek = tree;
      // These pointers lead into `peek`, so it has to stay unchanged while the diff is put
      // together.
      const std::vector<const RichtextElement*> leaves = leaf_elements(peek.view());
      std::vector<std::uint64_t> starts;
      std::uint64_t len = 0;
      for (const RichtextElement* e : leaves) {
        starts.push_back(len);
        len += std::get<TextChunk>(*e).unicode_len;
      }
      // Gives the chunk that starts exactly at pos, and null when pos falls inside a chunk or at
      // the end.
      const auto leaf_at = [&](std::uint64_t pos) -> const TextChunk* {
        const auto it = std::ranges::find(starts, pos);
        return it == starts.end() ? nullptr : &std::get<TextChunk>(*leaves[it - starts.begin()]);
      };
      RichtextRawDiff diff;
      std::uint64_t pos = 0;
      // About one round in six ends with a diff of up to 300 edits, enough to reach the 256 from
      // which a rebuild is possible. Its skips are 0 or 1, so that many edits can fit into a short
      // text.
      const bool large = d + 1 == diffs && pick(0, 5) == 0;
      const std::uint64_t items = large ? 300 : pick(1, 8);
      for (std::uint64_t k = 0; k < items && pos <= len; ++k) {
        std::uint64_t skip = pick(0, std::min<std::uint64_t>(len - pos, large ? 1 : 20));
        if (!large && pick(0, 1) == 0) {
          // upper_bound finds the first start after pos, so this skip moves ahead to the next
          // chunk boundary.
          const auto next = std::ranges::upper_bound(starts, pos);
          if (next != starts.end()) skip = *next - pos;
        }
        if (skip > 0) diff.items.emplace_back(std::in_place_type<Retain>, skip);
        pos += skip;
        std::uint64_t del = pick(0, std::min<std::uint64_t>(len - pos, 6));
        if (pick(0, 2) == 0) {
          const auto next = std::ranges::upper_bound(starts, pos);
          // Extends the removal to the end of the current chunk, unless that would take more than
          // 30 characters.
          if (next != starts.end() && *next - pos <= 30) del = *next - pos;
        }
        std::optional<RichtextElement> value;
        const TextChunk* right = leaf_at(pos + del);
        const TextChunk* last = leaves.empty() ? nullptr : &std::get<TextChunk>(*leaves.back());
        switch (pick(0, 3)) {
          case 0:
            // The bytes and ids just before the chunk after the removal: joins its front.
            if (right != nullptr && in_source(right->text) && right->text.start() > 0 &&
                right->id.counter >= 3) {
              const auto n = static_cast<std::uint32_t>(
                  std::min<std::uint64_t>(pick(1, 3), right->text.start()));
              value = TextChunk::make(
                  all.slice(right->text.start() - n, right->text.start()),
                  IdFull{right->id.peer, right->id.counter - static_cast<Counter>(n),
                         right->id.lamport - n});
            }
            break;
          case 1:
            // The bytes and ids after the last chunk: joins its back at the end.
            if (last != nullptr && in_source(last->text) &&
                last->text.start() + last->text.len() < all.len()) {
              const std::uint32_t from = last->text.start() + last->text.len();
              const auto n =
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(pick(1, 3), all.len() - from));
              value = TextChunk::make(
                  all.slice(from, from + n),
                  IdFull{last->id.peer, last->id.counter + static_cast<Counter>(last->unicode_len),
                         last->id.lamport + last->unicode_len});
            }
            break;
          case 2: {
            // Typed elsewhere: consecutive ones continue each other.
            const std::string typed = pick(0, 1) == 0 ? "x\u00e9" : "\u4e2dy";
            value = TextChunk::make(f.arena.alloc(typed).slice,
                                    IdFull{9, fresh, static_cast<Lamport>(fresh)});
            // Both strings are two characters long, though three and four bytes, so the counter
            // moves by 2 and the next typed chunk continues this one.
            fresh += 2;
            break;
          }
          default:
            break;
        }
        // Drops an edit that would do nothing. A Retain pushed just before stays, so a diff may
        // hold two Retains in a row.
        if (del == 0 && !value) continue;
        diff.items.emplace_back(std::in_place_type<Replace>, std::move(value), del);
        // pos counts in the text before the diff, so removals advance it and inserts do not.
        pos += del;
      }
      // Some diffs spell out the unchanged rest and others stop early; both forms must give the
      // same result.
      if (pick(0, 3) == 0 && pos < len) {
        diff.items.emplace_back(std::in_place_type<Retain>, len - pos);
      }
      ASSERT_TRUE(tree.diff_fits(diff));
      deferred.apply_delta(diff);
      if (deferred.deferred_elements() != nullptr) ++waited;
      // The reference takes a diff as before merges waited for the tree: appended to the
      // loader when it only appends, otherwise into the tree built for it.
      RichtextContainer probe = tree;
      probe.apply_delta(diff);
      // The probe is a copy, so `tree` is still untouched if this turns out not to be a plain
      // append.
      if (!probe.is_built() && probe.deferred_elements() == nullptr) {
        tree = std::move(probe);
      } else {
        // Building first makes the diff go into the tree; without this call the reference would
        // wait as the other container does.
        tree.built();
        tree.apply_delta(diff);
      }
      EXPECT_EQ(text_of(deferred), text_of(tree));
      EXPECT_EQ(deferred.len_entity(), tree.len_entity());
      // Stops at the first difference, as later diffs would only build on it.
      ASSERT_EQ(saved_state(deferred), saved_state(tree));
      if (const auto* elements = deferred.deferred_elements()) {
        const std::vector<const RichtextElement*> want = leaf_elements(tree.view());
        ASSERT_EQ(elements->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          ASSERT_TRUE(same_chunk((*elements)[i], *want[i])) << "leaf " << i;
        }
      }
      // Building ends the wait for this container, so it is done for one diff in four; otherwise a
      // list would seldom live through several diffs.
      if (pick(0, 3) == 0) {
        ASSERT_EQ(deferred.built().node_count(), tree.built().node_count());
      }
    }
    const std::vector<const RichtextElement*> got = leaf_elements(deferred.built());
    const std::vector<const RichtextElement*> want = leaf_elements(tree.built());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(same_chunk(*got[i], *want[i]));
    EXPECT_EQ(deferred.built().node_count(), tree.built().node_count());
  }
  // Guards the test itself: if the container built its tree too eagerly, all the comparisons above
  // could pass without testing the element list.
  EXPECT_GT(waited, 300);
}

TEST(RichtextContainer, MarkedTextsAndLargeDiffsBuildTheTree) {
  Fixture f;
  // A diff of 256 edits may rebuild, which depends on the tree: it is built for it.
  RichtextContainer c = f.loaded(std::string(600, 'a'));
  RichtextRawDiff many;
  // The 256 retains take 512 of the 600 characters, so the diff fits the text.
  for (Counter k = 0; k < 256; ++k) {
    many.items.emplace_back(std::in_place_type<Retain>, 2);
    many.items.emplace_back(std::in_place_type<Replace>, f.chunk("#", 7, 2 * k), 0);
  }
  c.apply_delta(many);
  EXPECT_TRUE(c.is_built());
  // A text with marks is built for any diff.
  auto bold = std::make_shared<const StyleOp>(
      StyleOp{3, 1, 7, "bold", VimoValue::from_bool(true), TextStyleInfo{kStyleExpandAfter}});
  RichtextLoader loader;
  loader.push(StyleAnchor{bold, AnchorType::start});
  loader.push(f.chunk("hello"));
  loader.push(StyleAnchor{bold, AnchorType::end});
  RichtextContainer marked(std::move(loader));
  // The start anchor counts as an entity, so keeping 2 passes the anchor and "h".
  marked.apply_delta({{Retain{2}, Replace{f.chunk("x", 2), 0}}});
  EXPECT_TRUE(marked.is_built());
  EXPECT_EQ(text_of(marked), "hxello");
}

}  // namespace
}  // namespace vimo
