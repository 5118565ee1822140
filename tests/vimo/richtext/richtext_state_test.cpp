/*
 * Checks the rich-text state, a tree of text chunks and style anchors with a map of styled ranges
 * beside it, and the parts it is built from. The tests cover positions in several units, where
 * typed text lands at the edge of a style, when chunks join, and what marking, removing and
 * loading leave behind. An anchor counts one in entities and nothing in the text units, so many
 * expected numbers differ by the anchors passed. Most tests build a small state from listed
 * elements, make a query or an edit, and compare text, ids or ranges; the range map is also tested
 * alone.
 */
#include "vimo/richtext/richtext_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vimo/core/fault.h"

namespace vimo {
namespace {

// Chunks get peer 1 and counter 0 unless told otherwise. Slices put one after another come from
// one arena, which the test of joined typing relies on.
struct Fixture {
  StrArena arena;
  ArenaSlice put(std::string_view s) { return arena.alloc(s).slice; }
  TextChunk chunk(std::string_view s, PeerID peer = 1, Counter counter = 0, Lamport lamport = 0) {
    return TextChunk::make(put(s), IdFull{peer, counter, lamport});
  }
};

// The op's counter is fixed at 0. Lamport and peer are parameters because they decide between two
// ops on one key.
StyleOpRef style(std::string key, std::uint8_t info, VimoValue value = VimoValue::from_bool(true),
                 Lamport lamport = 1, PeerID peer = 1) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, peer, 0, InternalString(key), std::move(value), TextStyleInfo{info}});
}

// Both anchors of a range are made from one StyleOpRef, so the end refers to the very op that its
// start does.
RichtextElement anchor(const StyleOpRef& s, AnchorType t) { return StyleAnchor{s, t}; }

TEST(RichtextState, AnchorsCountOnlyAsEntities) {
  Fixture f;
  auto bold = style("bold", kStyleExpandAfter);
  RichtextState s = RichtextState::from_elements(
      {anchor(bold, AnchorType::start), f.chunk("ab"), anchor(bold, AnchorType::end)});
  EXPECT_EQ(s.len(PosUnit::unicode), 2u);
  EXPECT_EQ(s.len(PosUnit::event), 2u);
  EXPECT_EQ(s.len(PosUnit::entity), 4u);
  EXPECT_EQ(s.len(PosUnit::bytes), 2u);

  // The leaves are start anchor, text, end anchor, so the text is the second one.
  const auto text_leaf = *s.tree().next_leaf(*s.tree().first_leaf());
  auto q = s.query(0, PosUnit::unicode);  // the start anchor is stepped over
  ASSERT_TRUE(q);
  EXPECT_EQ(q->cursor, (Cursor{text_leaf, 0}));
  q = s.query(0, PosUnit::entity);
  EXPECT_EQ(q->cursor, (Cursor{*s.tree().first_leaf(), 0}));
  // Entities 0 to 2 are the start anchor, "a" and "b", so entity 3 stands after two characters.
  // The other way round, event position 1 lies between "a" and "b", which is entity 2.
  EXPECT_EQ(s.pos_to_event_index(3, PosUnit::entity), 2u);
  EXPECT_EQ(s.event_index_to_pos(1, PosUnit::entity), 2u);
  // At the total length the query still returns a result, but one marked as not found.
  EXPECT_FALSE(s.query(4, PosUnit::entity)->found);
}

TEST(RichtextState, EmptyStateAnswersZero) {
  RichtextState s;
  for (auto u :
       {PosUnit::bytes, PosUnit::unicode, PosUnit::utf16, PosUnit::event, PosUnit::entity}) {
    EXPECT_EQ(s.len(u), 0u);
    EXPECT_EQ(s.pos_to_event_index(0, u), 0u);
    EXPECT_EQ(s.event_index_to_pos(0, u), 0u);
    // With no leaf to point at there is no result at all, unlike a query at the end of a text.
    EXPECT_FALSE(s.query(0, u));
  }
  EXPECT_EQ(s.entity_index_for_insert(0, PosUnit::unicode).entity_index, 0u);
}

TEST(RichtextState, UnitsConvertInsideChunks) {
  Fixture f;
  // The first chunk has 5 characters in 6 bytes. The second has 3 characters in 6 bytes and 4
  // UTF-16 units.
  RichtextState s = RichtextState::from_elements({f.chunk("aébcd"), f.chunk("x\U0001F600y", 2)});
  const LeafHandle first = *s.tree().first_leaf();
  const LeafHandle second = *s.tree().next_leaf(first);
  EXPECT_EQ(s.query(2, PosUnit::bytes)->cursor, (Cursor{first, 1}));  // inside "é": rounds down
  // A cursor's offset counts characters: two of them, "a" and "é", take three bytes.
  EXPECT_EQ(s.cursor_to_index(Cursor{first, 2}, PosUnit::bytes), 3u);
  // The first chunk takes 5 units, so 7 is 2 units into the second: past "x" and halfway through
  // the emoji, which rounds down to offset 1.
  EXPECT_EQ(s.query(7, PosUnit::utf16)->cursor, (Cursor{second, 1}));  // inside the pair
  EXPECT_EQ(s.len(PosUnit::utf16), 9u);
  EXPECT_EQ(s.len(PosUnit::unicode), 8u);
  EXPECT_EQ(s.event_index_to_pos(7, PosUnit::utf16), 8u);
  // Byte 11 is 5 bytes into the second chunk, after "x" and the four-byte emoji, so 5 + 2 = 7
  // characters.
  EXPECT_EQ(s.pos_to_event_index(11, PosUnit::bytes), 7u);
}

TEST(RichtextState, TypedTextFollowsExpandFlags) {
  struct Case {
    std::uint8_t info;
    std::uint64_t want;
  };
  // The entities are < a > b. Typing after "a" can land before the end anchor, at 2, or behind it,
  // at 3; with the expand-after flag the new text stays inside the mark.
  for (const Case c : {Case{kStyleExpandAfter, 2}, Case{0, 3}}) {
    Fixture f;
    auto s1 = style("bold", c.info);
    RichtextState s = RichtextState::from_elements({anchor(s1, AnchorType::start), f.chunk("a"),
                                                    anchor(s1, AnchorType::end), f.chunk("b", 2)});
    EXPECT_EQ(s.entity_index_for_insert(1, PosUnit::unicode).entity_index, c.want) << +c.info;
  }
}

TEST(RichtextState, TypedTextAfterAWideCharacter) {
  Fixture f;
  RichtextState bytes = RichtextState::from_elements({f.chunk("é"), f.chunk("x", 2)});
  // "é" is two bytes but one entity, so the answer must be 1 and not the 2 passed in. The emoji
  // below does the same in UTF-16 units.
  EXPECT_EQ(bytes.entity_index_for_insert(2, PosUnit::bytes).entity_index, 1u);
  RichtextState utf16 = RichtextState::from_elements({f.chunk("\U0001F600"), f.chunk("x", 2)});
  EXPECT_EQ(utf16.entity_index_for_insert(2, PosUnit::utf16).entity_index, 1u);
  // End (no flags) then Start (expands before, true) between "a" and "b": both are passed.
  auto closing = style("bold", 0);
  auto opening = style("link", kStyleExpandBefore);
  RichtextState both =
      RichtextState::from_elements({f.chunk("a"), anchor(closing, AnchorType::end),
                                    anchor(opening, AnchorType::start), f.chunk("b", 2)});
  EXPECT_EQ(both.entity_index_for_insert(1, PosUnit::unicode).entity_index, 3u);
}

TEST(RichtextState, TypedTextBeforeARange) {
  struct Case {
    std::uint8_t info;
    VimoValue value;
    std::uint64_t want;
  };
  // Typed text goes behind the start anchor only if the flag is set and the value is neither false
  // nor null; otherwise it stays in front, at entity 0.
  const std::vector<Case> cases = {
      {kStyleExpandBefore, VimoValue::from_bool(true), 1},  // joins: after the start
      {0, VimoValue::from_bool(true), 0},
      {kStyleExpandBefore, VimoValue::from_bool(false), 0},
      {kStyleExpandBefore, VimoValue::null(), 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto link = style("link", c.info, c.value);
    RichtextState s = RichtextState::from_elements(
        {anchor(link, AnchorType::start), f.chunk("ab"), anchor(link, AnchorType::end)});
    EXPECT_EQ(s.entity_index_for_insert(0, PosUnit::unicode).entity_index, c.want);
  }
}

TEST(RichtextState, TypingJoinsOneChunkAndTheCacheFollows) {
  Fixture f;
  RichtextState s;
  std::string typed = "hello";
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const auto at = s.entity_index_for_insert(i, PosUnit::unicode);
    EXPECT_EQ(at.entity_index, i);
    // Each letter follows the one before it in the arena, in counter and in lamport, so the tree
    // keeps extending a single leaf.
    s.insert_at_entity_index(at.entity_index, f.put(typed.substr(i, 1)),
                             IdFull{1, static_cast<Counter>(i), static_cast<Lamport>(i)});
  }
  EXPECT_EQ(s.tree().leaf_count(), 1u);
  EXPECT_EQ(s.text(), "hello");
  // Another peer's text in the middle splits the chunk and becomes the cached leaf.
  s.insert_at_entity_index(2, f.put("XY"), IdFull{2, 0, 10});
  EXPECT_EQ(s.text(), "heXYllo");
  EXPECT_EQ(s.tree().leaf_count(), 3u);
  // "XY" starts at entity 2, so position 4 is its end, which still counts as a hit. Position 5 is
  // past it and misses.
  const auto hit = s.leaf_pos_cache_lookup(4, PosUnit::entity);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->offset, 2u);
  EXPECT_FALSE(s.leaf_pos_cache_lookup(5, PosUnit::entity));
  EXPECT_EQ(s.leaf_pos_cache_start(PosUnit::entity), 2u);
  // The split-off rest carries the advanced ids.
  const auto& rest = std::get<TextChunk>(*s.tree().get(*s.tree().last_leaf()));
  EXPECT_EQ(rest.id, (IdFull{1, 2, 2}));
}

TEST(RichtextState, MergeRuleNeedsEveryContinuation) {
  Fixture f;
  // Both letters are put as one string, so "b" directly follows "a" in storage.
  const ArenaSlice ab = f.put("ab");
  const TextChunk first = TextChunk::make(ab.slice(0, 1), {1, 0, 0});
  struct Case {
    const char* name;
    TextChunk second;
    bool merges;
  };
  // A second arena holds a "b" in the same place of its slice and with continuing ids, so the
  // storage is the only difference in that case.
  StrArena other;
  const std::vector<Case> cases = {
      {"continues", TextChunk::make(ab.slice(1, 2), {1, 1, 1}), true},
      {"counter gap", TextChunk::make(ab.slice(1, 2), {1, 2, 1}), false},
      {"lamport gap", TextChunk::make(ab.slice(1, 2), {1, 1, 2}), false},
      {"other peer", TextChunk::make(ab.slice(1, 2), {2, 1, 1}), false},
      {"other storage", TextChunk::make(other.alloc("xb").slice.slice(1, 2), {1, 1, 1}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(TextChunk::can_merge(first, c.second), c.merges) << c.name;
}

TEST(RichtextState, BadCursorOffsetIsAnInternalFault) {
  Fixture f;
  RichtextState s = RichtextState::from_elements({f.chunk("abc")});
  // The chunk has three characters. An offset of 4 throws and is not clamped to the end.
  EXPECT_THROW(s.split_leaf(Cursor{*s.tree().first_leaf(), 4}), InternalFault);
}

TEST(RichtextStyles, LaterLamportThenLargerPeerWins) {
  struct Case {
    Lamport la;
    PeerID pa;
    Lamport lb;
    PeerID pb;
    const char* winner;
  };
  // With equal lamports peer 9 beats peer 7, but lamport 6 beats lamport 5 whatever the peers. The
  // third case swaps the first one's peers, so the winner cannot depend on which op was inserted
  // first.
  for (const Case c : {Case{5, 9, 5, 7, "a"}, Case{6, 1, 5, 9, "a"}, Case{5, 7, 5, 9, "b"}}) {
    Styles styles;
    styles["bold"].insert(style("bold", 0, VimoValue::string(std::string("a")), c.la, c.pa));
    styles["bold"].insert(style("bold", 0, VimoValue::string(std::string("b")), c.lb, c.pb));
    EXPECT_EQ(styles_to_attributes(styles).at("bold"), VimoValue::string(std::string(c.winner)));
    const StyleValue v = styles_to_values(styles).at("bold");
    EXPECT_EQ(v.value, VimoValue::string(std::string(c.winner)));
    EXPECT_EQ(v.peer, *c.winner == 'a' ? c.pa : c.pb);
    EXPECT_EQ(v.lamport, *c.winner == 'a' ? c.la : c.lb);
  }
  Styles empty_key;
  // Indexing creates the key with no ops in it. Such a key yields no value, whereas the null value
  // below is kept as an attribute.
  empty_key["bold"];
  EXPECT_TRUE(styles_to_values(empty_key).empty());
  Styles cleared;
  cleared["link"].insert(style("link", 0, VimoValue::null()));
  EXPECT_TRUE(styles_to_attributes(cleared).at("link").is_null());
}

TEST(RichtextRebuild, DenseDiffsOverSmallTreesRebuild) {
  // The arguments are the number of edits, the entities they span and the tree's node count. At
  // least 256 edits are needed, and the span must stay below 33 entities per edit: 8447 still
  // passes and 8448 does not.
  EXPECT_TRUE(richtext_should_rebuild(256, 756, 100));
  EXPECT_FALSE(richtext_should_rebuild(256, 756, 1000));
  EXPECT_FALSE(richtext_should_rebuild(255, 755, 1));
  EXPECT_FALSE(richtext_should_rebuild(256, 256 * 33, 100));  // too sparse
  EXPECT_TRUE(richtext_should_rebuild(256, 256 * 33 - 1, 100));
}

}  // namespace
}  // namespace vimo

namespace vimo {
namespace {

// The last run is the long unstyled tail, which is why the expected shapes end with a length near
// kUnstyledLen.
std::vector<std::pair<std::uint64_t, std::size_t>> run_shape(const StyleRangeMap& m) {
  std::vector<std::pair<std::uint64_t, std::size_t>> out;  // (len, number of styled keys)
  for (const auto& ref : m.runs().leaves()) out.emplace_back(ref.elem.len, ref.elem.styles.size());
  return out;
}

TEST(StyleRangeMap, InertUntilTheFirstMark) {
  StyleRangeMap m;
  m.insert(0, 5);
  m.remove(0, 3);
  EXPECT_EQ(run_shape(m),
            (std::vector<std::pair<std::uint64_t, std::size_t>>{{StyleRangeMap::kUnstyledLen, 0}}));
  // The range is half open: entities 2, 3 and 4 become one styled run of 3, and the 5 entities up
  // to its end come off the tail.
  m.annotate(2, 5, style("bold", 0));
  EXPECT_TRUE(m.has_style());
  EXPECT_EQ(run_shape(m), (std::vector<std::pair<std::uint64_t, std::size_t>>{
                              {2, 0}, {3, 1}, {StyleRangeMap::kUnstyledLen - 5, 0}}));
  EXPECT_TRUE(m.insert(0, 1).empty());   // the start never inherits
  EXPECT_EQ(m.insert(4, 2).size(), 1u);  // inside the styled run: it grows
  // The insert at 0 moved the styled run to 3 to 6, so position 4 was inside it and its length
  // went from 3 to 5.
  EXPECT_EQ(run_shape(m)[1], (std::pair<std::uint64_t, std::size_t>{5, 1}));
}

TEST(StyleRangeMap, BoundaryInsertKeepsOnlySharedMarks) {
  StyleRangeMap m;
  auto x = style("bold", 0, VimoValue::from_bool(true), 1, 1);
  auto y = style("italic", 0, VimoValue::from_bool(true), 2, 1);
  m.annotate(0, 4, x);
  m.annotate(2, 4, y);
  // Position 2 is where y begins. To the left is x, to the right are x and y, so the new entity
  // gets x alone.
  const Styles got = m.insert(2, 1);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.contains("bold"));
  // The new run is not joined to its left neighbour although both hold just x: x, x, x with y, and
  // the unstyled tail make four.
  EXPECT_EQ(run_shape(m).size(), 4u);  // a new run between the two
}

TEST(RichtextState, MarkPutsAnchorsAroundTheRange) {
  Fixture f;
  RichtextState s = RichtextState::from_elements({f.chunk("abcd")});
  auto bold = style("bold", kStyleExpandAfter);
  s.mark(1, 3, bold);
  std::vector<std::string> shape;
  for (const auto& ref : s.tree().leaves()) {
    if (const auto* c = std::get_if<TextChunk>(&ref.elem)) {
      shape.emplace_back(c->text.as_str());
    } else {
      shape.emplace_back(std::get<StyleAnchor>(ref.elem).anchor_type == AnchorType::start ? "<"
                                                                                          : ">");
    }
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"a", "<", "bc", ">", "d"}));
  std::vector<std::pair<std::string, bool>> seen;
  // The callback gets text alone; the anchors show only through the attributes.
  s.for_each_text_with_styles([&](std::string_view text, const TextAttributes& attrs) {
    seen.emplace_back(std::string(text), attrs.contains("bold"));
  });
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, bool>>{{"a", false}, {"bc", true}, {"d", false}}));
  // The styled stretch in entities: both anchors and the text between them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> styled;
  s.style_ranges()->for_each_styled(
      [&](std::uint64_t a, std::uint64_t b, const Styles&) { styled.emplace_back(a, b); });
  EXPECT_EQ(styled, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 5}}));
}

TEST(RichtextState, DrainReportsMarksThatLostTheirEnd) {
  Fixture f;
  RichtextState s = RichtextState::from_elements({f.chunk("abcdef")});
  s.mark(1, 4, style("bold", 0));                       // a < b c d > e f: entities 0..7
  const DrainResult r = s.drain_by_entity_index(5, 2);  // takes '>' and 'e'
  // The removal covers two entities but just one character, so the event range is 4 to 5.
  EXPECT_EQ(s.text(), "abcdf");
  EXPECT_EQ(r.event_start, 4u);
  EXPECT_EQ(r.event_end, 5u);
  // The report spans what the mark had covered up to its lost end: entities 1 to 5 with the start
  // anchor, which is events 1 to 4.
  ASSERT_TRUE(r.style_changed);
  EXPECT_EQ(r.style_changed->start, 1u);
  EXPECT_EQ(r.style_changed->end, 5u);
  EXPECT_EQ(r.style_changed->event_start, 1u);
  EXPECT_EQ(r.style_changed->event_end, 4u);
  // Only a start anchor: no change reported.
  const DrainResult start_only = s.drain_by_entity_index(1, 1);
  EXPECT_FALSE(start_only.style_changed);
  // Removing an anchor takes no characters away, so the event range is empty.
  EXPECT_EQ(start_only.event_start, start_only.event_end);
  // Five entities are left, and a removal that reaches past them throws.
  EXPECT_THROW(s.drain_by_entity_index(3, 10), InternalFault);
}

TEST(RichtextState, RemovingTheMiddleKeepsIds) {
  Fixture f;
  RichtextState s = RichtextState::from_elements({f.chunk("abc", 1, 0, 0)});
  s.drain_by_entity_index(1, 1);
  EXPECT_EQ(s.text(), "ac");
  const auto& last = std::get<TextChunk>(*s.tree().get(*s.tree().last_leaf()));
  // "c" keeps counter 2 and lamport 2. The gap left by "b" also stops it from joining "a".
  EXPECT_EQ(last.id, (IdFull{1, 2, 2}));
}

// Removals inside one chunk are cut in place; the result must be what cutting at both ends and
// taking the middle out gives: the text, the lengths, the ids of what stays, the event range.
TEST(RichtextState, RemovalsInsideOneChunk) {
  struct Case {
    std::uint64_t pos, len;
    std::string text;
    std::vector<IdFull> ids;  // the first id of every chunk left, in order
  };
  // The second chunk starts at counter 0 and lamport 10, so after losing its "x" it starts at
  // counter 1 and lamport 11.
  const Case cases[] = {
      {0, 2, "cdefxy", {{1, 2, 2}, {2, 0, 10}}},             // the chunk's front
      {2, 2, "abefxy", {{1, 0, 0}, {1, 4, 4}, {2, 0, 10}}},  // its middle
      {4, 2, "abcdxy", {{1, 0, 0}, {2, 0, 10}}},             // its end, up to the next chunk
      {0, 6, "xy", {{2, 0, 10}}},                            // all of it
      {6, 1, "abcdefy", {{1, 0, 0}, {2, 1, 11}}},            // the last chunk's front
      {7, 1, "abcdefx", {{1, 0, 0}, {2, 0, 10}}},            // the text's very end
      {5, 2, "abcdey", {{1, 0, 0}, {2, 1, 11}}},             // across two chunks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "remove " << c.len << " at " << c.pos);
    Fixture f;
    RichtextState s =
        RichtextState::from_elements({f.chunk("abcdef", 1, 0, 0), f.chunk("xy", 2, 0, 10)});
    const DrainResult r = s.drain_by_entity_index(c.pos, c.len);
    EXPECT_EQ(s.text(), c.text);
    // There are no anchors here, so entity and event positions are the same.
    EXPECT_EQ(r.event_start, c.pos);
    EXPECT_EQ(r.event_end, c.pos + c.len);
    // The text is ASCII, so its size in bytes is also its length in characters and entities.
    EXPECT_EQ(s.len(PosUnit::unicode), c.text.size());
    EXPECT_EQ(s.len(PosUnit::entity), c.text.size());
    std::vector<IdFull> ids;
    for (const auto& ref : s.tree().leaves()) ids.push_back(std::get<TextChunk>(ref.elem).id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(RichtextState, TextSpansInsideOneChunk) {
  Fixture f;
  auto s1 = style("bold", 0);
  RichtextState plain =
      RichtextState::from_elements({f.chunk("abcd", 1, 0, 0), f.chunk("ef", 2, 0, 4)});
  // A span holds the id of its first character, its entity range and its length: "bc" starts at
  // counter 1 and covers entities 1 to 3.
  EXPECT_EQ(plain.text_entity_ranges(1, 2, PosUnit::unicode),
            (std::vector<TextEntitySpan>{{ID{1, 1}, 1, 3, 2}}));
  // Position 4 is the border between the chunks. The span must begin in the second one and leave
  // no empty piece of the first.
  EXPECT_EQ(plain.text_entity_ranges(4, 2, PosUnit::event),
            (std::vector<TextEntitySpan>{{ID{2, 0}, 4, 6, 2}}));
  // After an anchor the entity start is one further than the character position.
  RichtextState marked = RichtextState::from_elements(
      {f.chunk("ab", 1, 0, 0), anchor(s1, AnchorType::start), f.chunk("cdef", 1, 2, 2)});
  EXPECT_EQ(marked.text_entity_ranges(3, 2, PosUnit::unicode),
            (std::vector<TextEntitySpan>{{ID{1, 3}, 4, 6, 2}}));
  // The entities are a b < c d e f, so entity 4 and character 3 both mean "d", and both units must
  // give the same span.
  EXPECT_EQ(marked.text_entity_ranges(4, 2, PosUnit::entity),
            (std::vector<TextEntitySpan>{{ID{1, 3}, 4, 6, 2}}));
}

TEST(RichtextState, TextSpansSplitAtAnchors) {
  Fixture f;
  auto s1 = style("bold", 0);
  RichtextState s = RichtextState::from_elements(
      {f.chunk("ab", 1, 0, 0), anchor(s1, AnchorType::start), f.chunk("cd", 1, 2, 2)});
  const auto spans = s.text_entity_ranges(0, 4, PosUnit::unicode);
  // The anchor at entity 2 belongs to neither span, which is why the second starts at 3.
  EXPECT_EQ(spans, (std::vector<TextEntitySpan>{{ID{1, 0}, 0, 2, 2}, {ID{1, 2}, 3, 5, 2}}));
  // A range past the end of the text gives nothing, not the part that would fit.
  EXPECT_TRUE(s.text_entity_ranges(3, 5, PosUnit::unicode).empty());
}

TEST(RichtextLoader, PairsEndsWithStartsAndBuildsMarks) {
  Fixture f;
  RichtextLoader loader;
  loader.push(f.chunk("xyz"));
  auto s1 = style("bold", 0);
  loader.push(anchor(s1, AnchorType::start));
  loader.push(f.chunk("abcd"));
  loader.push(anchor(s1, AnchorType::end));
  ASSERT_EQ(loader.style_ranges.size(), 1u);
  // "xyz" takes entities 0 to 2, the start anchor is 3, "abcd" is 4 to 7 and the end anchor is 8.
  // The range includes both anchors and ends, exclusive, at 9.
  EXPECT_EQ(loader.style_ranges[0].start, 3u);
  EXPECT_EQ(loader.style_ranges[0].end, 9u);
  RichtextState s = RichtextState::from_loader(std::move(loader));
  EXPECT_TRUE(s.style_ranges()->has_style());
  EXPECT_EQ(s.style_ranges()->styles_at(4).size(), 1u);
  EXPECT_TRUE(s.style_ranges()->styles_at(9).empty());
}

}  // namespace
}  // namespace vimo
