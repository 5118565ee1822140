#include "vimo/richtext/richtext_container.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vimo {
namespace {

using richtext_diff::Replace;
using richtext_diff::Retain;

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
  c.apply_delta({{Retain{3}, Replace{f.chunk("de", 2), 0}}});
  EXPECT_FALSE(c.is_built());
  EXPECT_EQ(c.apply_count(), 1u);
  EXPECT_EQ(text_of(c), "abcde");

  RichtextContainer d = f.loaded("abc");
  d.apply_delta({{Retain{2}, Replace{f.chunk("x", 2), 0}}});
  EXPECT_TRUE(d.is_built());
  EXPECT_EQ(text_of(d), "abxc");
}

TEST(RichtextContainer, ReplaceRemovesThenInserts) {
  Fixture f;
  RichtextContainer c = f.loaded("abcdefg");
  c.apply_delta({{Retain{4}, Replace{f.chunk("XY", 2), 2}}});
  EXPECT_EQ(text_of(c), "abcdXYg");
  EXPECT_FALSE(c.diff_fits({{Retain{5}, Replace{std::nullopt, 3}}}));
  EXPECT_TRUE(c.diff_fits({{Retain{5}, Replace{std::nullopt, 2}}}));
}

TEST(RichtextContainer, StyleEndFindsAStartFromAnEarlierDiff) {
  Fixture f;
  RichtextContainer c = f.loaded("abcd");
  auto bold = std::make_shared<const StyleOp>(
      StyleOp{3, 1, 7, "bold", VimoValue::from_bool(true), TextStyleInfo{kStyleExpandAfter}});
  c.apply_delta({{Retain{1}, Replace{StyleAnchor{bold, AnchorType::start}, 0}}});
  c.apply_delta({{Retain{4}, Replace{StyleAnchor{bold, AnchorType::end}, 0}}});
  RichtextState& s = c.built();
  EXPECT_EQ(s.len_entity(), 6u);
  const StyleRangeMap* map = s.style_ranges();
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(map->styles_at(0).empty());
  for (std::uint64_t e = 1; e <= 4; ++e) EXPECT_EQ(map->styles_at(e).size(), 1u) << e;
  EXPECT_TRUE(map->styles_at(5 + 1).empty());
}

TEST(RichtextContainer, LocalDeletesRunEitherWay) {
  struct Case {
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
  ins.unicode_len = 2;
  ins.pos = 2;
  c.apply_local_op(ListOpContent{ins}, IdFull{2, 0, 5});
  EXPECT_EQ(text_of(c), "abXYcd");
  list_op::StyleStart style;
  style.start = 1;
  style.end = 3;
  style.key = "bold";
  style.value = VimoValue::from_bool(true);
  c.apply_local_op(ListOpContent{style}, IdFull{2, 2, 7});
  EXPECT_EQ(c.built().len_entity(), 8u);
  EXPECT_EQ(text_of(c), "abXYcd");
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
  explicit Spread(std::size_t leaves, std::size_t chars_per_leaf) {
    RichtextLoader loader;
    std::string all;
    for (std::size_t i = 0; i < leaves; ++i) {
      std::string piece(chars_per_leaf, static_cast<char>('a' + i % 26));
      loader.push(f.chunk(piece, 100 + i));
      all += piece;
    }
    c = RichtextContainer(std::move(loader));
    c.built();
    std::size_t at = 0;
    diff.items.reserve(512);
    for (Counter k = 0; k < 256; ++k) {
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
  short_diff.diff.items.resize(short_diff.diff.items.size() - 2);
  EXPECT_FALSE(short_diff.c.apply_delta(short_diff.diff));
}

}  // namespace
}  // namespace vimo
