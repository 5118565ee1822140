/*
 * Exercises text slices that either own their bytes or point into an arena, the chunks built on
 * them, the conversions between character offsets and positions in other units, and the hook that
 * turns diff runs into inserts. Arena cases cut several slices from one allocation, so adjacency
 * in storage decides whether they join. Broken preconditions run through fault_text, whose result
 * is compared with the expected message. Accented and astral characters make byte, UTF-16 and
 * character counts differ, so a mix-up of units shows.
 */
#include "vimo/core/string_slice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_text.h"

namespace vimo {
namespace {

using testing::fault_text;

constexpr std::string_view kHello = "h\xC3\xA9llo";  // h é l l o: 5 characters, 6 bytes

TEST(UnicodeByteOffset, WalksCharactersAndRefusesIndexesPastTheEnd) {
  EXPECT_EQ(unicode_byte_offset(kHello, 0), 0u);
  // h takes 1 byte and é takes 2, so the third character starts at byte 3.
  EXPECT_EQ(unicode_byte_offset(kHello, 2), 3u);
  // The character count is itself a valid index and maps to the byte length; one more is a fault.
  EXPECT_EQ(unicode_byte_offset(kHello, 5), 6u);
  EXPECT_EQ(fault_text([] { unicode_byte_offset(kHello, 6); }), "unicode index should be valid");
}

TEST(StringSlice, SplitAtUnicodeInBothForms) {
  StringSlice owned{std::string(kHello)};
  // The object keeps the head and the call returns the tail, so both must be checked after a
  // split.
  const StringSlice rest = owned.split_at_unicode(2);
  EXPECT_EQ(owned.as_str(), "h\xC3\xA9");
  EXPECT_EQ(rest.as_str(), "llo");
  EXPECT_FALSE(rest.is_arena());

  StringSlice whole{std::string(kHello)};
  EXPECT_EQ(whole.split_at_unicode(5).as_str(), "");
  // The index is refused before anything is cut: the text checked next is still whole.
  EXPECT_EQ(fault_text([&] { whole.split_at_unicode(6); }), "unicode index should be valid");
  EXPECT_EQ(whole.as_str(), kHello);

  StrArena arena;
  arena.alloc("0123456789");
  // The ten bytes allocated first move this slice away from offset 0. The split at 3 must
  // therefore land at 10 + 3 = 13, which a slice-relative offset would miss.
  StringSlice in_arena{arena.alloc("abcdef").slice};  // bytes [10, 16)
  const StringSlice tail = in_arena.split_at_unicode(3);
  ASSERT_TRUE(tail.is_arena());
  EXPECT_EQ(in_arena.as_arena()->start(), 10u);
  EXPECT_EQ(in_arena.as_arena()->end(), 13u);
  EXPECT_EQ(tail.as_arena()->start(), 13u);
  EXPECT_EQ(tail.as_arena()->end(), 16u);
  EXPECT_TRUE(tail.as_arena()->same_storage(*in_arena.as_arena()));
}

TEST(StringSlice, TryInsertUsesOnlyTheRoomAlreadyReserved) {
  StringSlice text{std::string("hello")};
  text.reserve(8);
  // The exact capacity matters: 8 bytes less the 5 in use leave room for 3, so WXYZ is handed back
  // and XYZ fits. Any more room would let the first insert through.
  EXPECT_EQ(text.capacity(), 8u);
  auto refused = text.try_insert(1, StringSlice{std::string("WXYZ")});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->as_str(), "WXYZ");
  // An empty result means the text was inserted; otherwise the refused slice comes back to the
  // caller.
  EXPECT_FALSE(text.try_insert(1, StringSlice{std::string("XYZ")}).has_value());
  EXPECT_EQ(text.as_str(), "hXYZello");

  // Inserting at the character count appends; positions count characters, not bytes.
  StringSlice accented{std::string(kHello)};
  accented.reserve(20);
  StrArena arena;
  EXPECT_FALSE(accented.try_insert(5, StringSlice{arena.alloc("!").slice}).has_value());
  // Character 2 starts at byte 3, just after é. Taken as a byte offset, 2 would fall inside é and
  // break it.
  EXPECT_FALSE(accented.try_insert(2, StringSlice{std::string("\xF0\x9F\x98\x80")}).has_value());
  EXPECT_EQ(accented.as_str(), "h\xC3\xA9\xF0\x9F\x98\x80llo!");

  StringSlice in_arena{arena.alloc("abc").slice};
  // An arena slice has no room of its own to insert into, so even one byte is refused and the text
  // stays as it was.
  EXPECT_TRUE(in_arena.try_insert(0, StringSlice{std::string("x")}).has_value());
  EXPECT_EQ(in_arena.as_str(), "abc");
}

TEST(StringSlice, MergeLeft) {
  StrArena arena;
  const ArenaSlice all = arena.alloc("abcdefghi").slice;
  StringSlice right{all.slice(4, 9)};
  // The argument goes in front: [0, 4) and [4, 9) meet at byte 4 and become [0, 9) without leaving
  // the arena.
  right.merge_left(StringSlice{all.slice(0, 4)});
  EXPECT_EQ(right.as_arena()->start(), 0u);
  EXPECT_EQ(right.as_arena()->end(), 9u);

  // Byte 4 belongs to neither range, so no single range could cover just these two texts.
  StringSlice gap{all.slice(5, 9)};
  EXPECT_EQ(fault_text([&] { gap.merge_left(StringSlice{all.slice(0, 4)}); }), "MergeFailed");

  StringSlice owned{std::string("def")};
  owned.merge_left(StringSlice{std::string("abc")});
  EXPECT_EQ(owned.as_str(), "abcdef");
  owned.merge_left(StringSlice{all.slice(0, 1)});  // mixed forms: unchanged
  EXPECT_EQ(owned.as_str(), "abcdef");
}

TEST(TextChunk, MergeLeftJoinsContiguousTextOnly) {
  StrArena arena;
  const ArenaSlice all = arena.alloc("ab\xF0\x9F\x98\x80").slice;
  TextChunk left = TextChunk::from_slice(all.slice(0, 2), {1, 10, 100});
  TextChunk right = TextChunk::from_slice(all.slice(2, 6), {1, 12, 102});
  EXPECT_EQ(right.unicode_len, 1u);
  EXPECT_EQ(right.utf16_len, 2u);
  right.merge_left(left);
  EXPECT_EQ(right.text.as_str(), all.as_str());
  // The merged chunk starts where the left one did, so it takes the left id. Its lengths are sums:
  // 2 + 1 characters and 2 + 2 UTF-16 units.
  EXPECT_EQ(right.id, (IdFull{1, 10, 100}));
  EXPECT_EQ(right.unicode_len, 3u);
  EXPECT_EQ(right.utf16_len, 4u);
  TextChunk apart = TextChunk::from_slice(all.slice(0, 1), {1, 10, 100});
  EXPECT_EQ(fault_text([&] { apart.merge_left(TextChunk::from_slice(all.slice(2, 6), {})); }),
            "MergeFailed");
}

// a é 😀 b: 8 bytes, 5 UTF-16 units, 4 characters.
TextChunk mixed_chunk(StrArena& arena) {
  return TextChunk::from_slice(arena
                                   .alloc("a\xC3\xA9\xF0\x9F\x98\x80"
                                          "b")
                                   .slice,
                               {});
}

TEST(RichtextElem, OffsetToPosInEveryUnit) {
  StrArena arena;
  const TextChunk chunk = mixed_chunk(arena);
  struct Case {
    PosType unit;
    std::size_t n, pos;
  };
  // n counts characters. The first three, a é 😀, take 1 + 2 + 4 = 7 bytes or 1 + 1 + 2 = 4 UTF-16
  // units, while event and entity positions equal n. With n = 4 the whole chunk is covered.
  const Case cases[] = {
      {PosType::bytes, 3, 7}, {PosType::utf16, 3, 4},  {PosType::unicode, 3, 3},
      {PosType::event, 3, 3}, {PosType::entity, 3, 3}, {PosType::bytes, 4, 8},
      {PosType::utf16, 4, 5}, {PosType::bytes, 1, 1},  {PosType::utf16, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(richtext_elem_offset_to_pos(c.unit, &chunk, c.n), c.pos)
        << static_cast<int>(c.unit) << " n=" << c.n;
  }
  // With no chunk, an entity position still advances by n, but a byte position adds 0.
  EXPECT_EQ(richtext_elem_offset_to_pos(PosType::entity, nullptr, 1), 1u);
  EXPECT_EQ(richtext_elem_offset_to_pos(PosType::bytes, nullptr, 1), 0u);
  EXPECT_EQ(fault_text([&] { richtext_elem_offset_to_pos(PosType::bytes, &chunk, 5); }),
            "assertion failed: n <= self.unicode_len");

  // All-ASCII and BMP-only chunks answer from their lengths.
  const TextChunk ascii = TextChunk::from_slice(arena.alloc("abcd").slice, {});
  EXPECT_EQ(richtext_elem_offset_to_pos(PosType::bytes, &ascii, 3), 3u);
  const TextChunk bmp = TextChunk::from_slice(arena.alloc("\xE2\x82\xAC\xE2\x82\xAC").slice, {});
  // Two € are 2 characters and 2 UTF-16 units, so n is already the answer; in bytes each one takes
  // 3.
  EXPECT_EQ(richtext_elem_offset_to_pos(PosType::utf16, &bmp, 1), 1u);
  EXPECT_EQ(richtext_elem_offset_to_pos(PosType::bytes, &bmp, 1), 3u);
}

TEST(RichtextElem, PosToOffsetFindsBoundariesAndCutCharacters) {
  StrArena arena;
  const TextChunk chunk = mixed_chunk(arena);
  struct Case {
    PosType unit;
    std::size_t index;
    ElemOffset expected;
  };
  // The flag says whether the index is a character boundary, and the number counts the whole
  // characters before it. 😀 covers bytes 3 to 6, so byte 5 gives false with 2, and byte 7 gives
  // true with 3.
  const Case cases[] = {
      {PosType::bytes, 3, {true, 2}},  {PosType::bytes, 2, {false, 1}},
      {PosType::bytes, 5, {false, 2}}, {PosType::bytes, 7, {true, 3}},
      {PosType::utf16, 2, {true, 2}},  {PosType::utf16, 3, {false, 2}},
      {PosType::utf16, 4, {true, 3}},  {PosType::unicode, 2, {true, 2}},
      {PosType::entity, 1, {true, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(richtext_elem_pos_to_offset(c.unit, &chunk, c.index), c.expected)
        << static_cast<int>(c.unit) << " index=" << c.index;
  }
}

TEST(CharUpdateInserter, AppliesInsertedRunsAtTheirCurrentPositions) {
  // Old "abc" -> new "aXbcY😀": inserts (old 1, new 1, 1) and (old 3, new 4, 2).
  const std::vector<std::uint32_t> next = {'a', 'X', 'b', 'c', 'Y', 0x1F600};
  std::vector<std::pair<std::size_t, std::string>> inserted;
  CharUpdateInserter hook(next, [&](std::size_t pos, std::string_view text) -> VimoResult<void> {
    inserted.emplace_back(pos, std::string(text));
    return {};
  });
  hook.on_insert(1, 1, 1);
  EXPECT_EQ(hook.offset(), 2u);
  // Old index 2 is c, which the inserted X has pushed to position 3.
  EXPECT_EQ(hook.position_of(2), 3u);
  hook.on_insert(3, 4, 2);
  EXPECT_EQ(inserted,
            (std::vector<std::pair<std::size_t, std::string>>{{1, "X"}, {4, "Y\xF0\x9F\x98\x80"}}));
  // The second run starts at 4 and adds 2 characters, so the offset is 6; counting the 5 bytes of
  // its text would give 9.
  EXPECT_EQ(hook.offset(), 6u);

  // A deletion moves the mapping: old "abcd" -> "ad" deletes (old 1, 2); then insert at old 3.
  const std::vector<std::uint32_t> shorter = {'a', 'Z', 'd'};
  inserted.clear();
  CharUpdateInserter after_delete(shorter,
                                  [&](std::size_t pos, std::string_view text) -> VimoResult<void> {
                                    inserted.emplace_back(pos, std::string(text));
                                    return {};
                                  });
  // Runs are fed in ascending order because each position builds on the earlier ones. Removing 2
  // characters moves old index 3 back to position 1, where Z goes.
  after_delete.on_delete(1, 2);
  after_delete.on_insert(3, 1, 1);
  EXPECT_EQ(inserted, (std::vector<std::pair<std::size_t, std::string>>{{1, "Z"}}));
}

TEST(CharUpdateInserter, BadRunsAndFailedInsertsAreFaults) {
  const std::vector<std::uint32_t> surrogate = {0xD800};
  CharUpdateInserter ok(surrogate,
                        [](std::size_t, std::string_view) -> VimoResult<void> { return {}; });
  // A surrogate code point has no UTF-8 form, so the run cannot be turned into text.
  EXPECT_EQ(fault_text([&] { ok.on_insert(0, 0, 1); }), "invalid char");
  // Start 1 plus count 1 is 2, past the single character there is to read.
  EXPECT_EQ(fault_text([&] { ok.on_insert(0, 1, 1); }),
            "assertion failed: new_index + count <= new.len()");
  const std::vector<std::uint32_t> plain = {'a'};
  CharUpdateInserter failing(plain, [](std::size_t, std::string_view) -> VimoResult<void> {
    return std::unexpected(VimoError::unknown("nope"));
  });
  // The callback's error turns into a fault with a fixed message that does not carry the text of
  // the error.
  EXPECT_EQ(fault_text([&] { failing.on_insert(0, 0, 1); }), "insert failed");
}

}  // namespace
}  // namespace vimo
