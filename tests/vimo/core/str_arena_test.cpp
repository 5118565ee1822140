#include "vimo/core/str_arena.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fault_text.h"
#include "vimo/core/utf8.h"

namespace vimo {
namespace {

using testing::fault_text;

// a (1 byte), é (2), € (3), 😀 (4 bytes, 2 UTF-16 units), b.
constexpr std::string_view kMixed =
    "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
    "b";

TEST(Utf8, ConversionsOnMixedWidthText) {
  EXPECT_EQ(utf8::measure(kMixed), (utf8::Lengths{11, 6, 5}));
  struct Case {
    std::size_t chars, bytes, utf16;
  };
  for (const Case c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{2, 3, 2}, Case{3, 6, 3}, Case{4, 10, 5},
                       Case{5, 11, 6}}) {
    EXPECT_EQ(utf8::unicode_to_byte(kMixed, c.chars), c.bytes) << c.chars;
    EXPECT_EQ(utf8::unicode_to_utf16(kMixed, c.chars), c.utf16) << c.chars;
    EXPECT_EQ(utf8::byte_to_unicode(kMixed, c.bytes), (utf8::UnitHit{true, c.chars}));
    EXPECT_EQ(utf8::utf16_to_unicode(kMixed, c.utf16), (utf8::UnitHit{true, c.chars}));
  }
  EXPECT_EQ(utf8::unicode_to_byte(kMixed, 6), std::nullopt);
  EXPECT_EQ(utf8::unicode_to_utf16(kMixed, 6), std::nullopt);
}

// The walks step over whole words of ASCII: wide characters at every alignment within long
// ASCII runs are counted as on their own.
TEST(Utf8, WideCharactersAtEveryAlignmentAmongAscii) {
  for (std::size_t before = 0; before < 18; ++before) {
    for (std::size_t after : {std::size_t{0}, std::size_t{5}, std::size_t{17}}) {
      const std::string text =
          std::string(before, 'x') + std::string(kMixed) + std::string(after, 'y');
      EXPECT_EQ(utf8::measure(text),
                (utf8::Lengths{text.size(), before + 6 + after, before + 5 + after}))
          << before << " " << after;
      for (const auto& [chars, bytes] :
           {std::pair<std::size_t, std::size_t>{0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 10}, {5, 11}}) {
        EXPECT_EQ(utf8::unicode_to_byte(text, before + chars), before + bytes) << before;
      }
      EXPECT_EQ(utf8::unicode_to_byte(text, before + 5 + after), text.size());
      EXPECT_EQ(utf8::unicode_to_byte(text, before + 6 + after), std::nullopt);
    }
    // A character cut short by the end after a long ASCII run.
    const std::string cut = std::string(before, 'x') + "\xF0\x9F";
    EXPECT_EQ(utf8::unicode_to_byte(cut, before + 1), std::nullopt) << before;
    EXPECT_EQ(utf8::measure(cut).unicode, before + 1) << before;
  }
}

TEST(Utf8, OffsetsInsideACharacterAreNotBoundaries) {
  struct Case {
    std::size_t byte;
    std::size_t chars_before;
  };
  // Inside é, twice inside €, three times inside 😀.
  for (const Case c : {Case{2, 1}, Case{4, 2}, Case{5, 2}, Case{7, 3}, Case{8, 3}, Case{9, 3}}) {
    EXPECT_EQ(utf8::byte_to_unicode(kMixed, c.byte), (utf8::UnitHit{false, c.chars_before}))
        << c.byte;
  }
  // Between the two UTF-16 units of 😀.
  EXPECT_EQ(utf8::utf16_to_unicode(kMixed, 4), (utf8::UnitHit{false, 3}));
  EXPECT_EQ(utf8::byte_to_unicode(kMixed, 12), std::nullopt);
  EXPECT_EQ(utf8::utf16_to_unicode(kMixed, 7), std::nullopt);
  // A character cut short by the end of the bytes is not walked past.
  EXPECT_EQ(utf8::unicode_to_byte("a\xF0\x9F", 2), std::nullopt);
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(utf8::is_valid(kMixed));
  EXPECT_TRUE(utf8::is_valid(""));
  EXPECT_TRUE(utf8::is_valid("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  for (std::string_view bad : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                               "\xF4\x90\x80\x80", "\xF0\x9F\x98", "a\xC3", "\xFF"}) {
    EXPECT_FALSE(utf8::is_valid(bad)) << ::testing::PrintToString(bad);
  }
  std::string out;
  EXPECT_TRUE(utf8::append_char(out, 0x1F600));
  EXPECT_TRUE(utf8::append_char(out, 0xE9));
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_FALSE(utf8::append_char(out, 0xD800));
  EXPECT_FALSE(utf8::append_char(out, 0x110000));
  EXPECT_EQ(out.size(), 6u);
}

// One-byte texts take a shortcut; every byte value must still answer as the full walk does.
TEST(Utf8, OneByteTextsAnswerAsTheFullWalk) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::string_view one(&c, 1);
    EXPECT_EQ(utf8::is_valid(one), utf8::is_valid_text(one)) << b;
    EXPECT_EQ(utf8::measure(one), utf8::measure_text(one)) << b;
  }
}

TEST(StrArena, AsciiTextIsIndexedEvery129Bytes) {
  StrArena arena;
  const auto r = arena.alloc(std::string(200, 'x'));
  EXPECT_EQ(r.slice.start(), 0u);
  EXPECT_EQ(r.slice.end(), 200u);
  EXPECT_EQ(r.unicode_start, 0u);
  EXPECT_EQ(r.unicode_end, 200u);
  EXPECT_EQ(arena.index(), (std::vector<StrIndexEntry>{{0, 0, 0}, {129, 129, 129}}));
}

TEST(StrArena, AstralCharactersCountTwoUtf16Units) {
  StrArena arena;
  arena.alloc("\xF0\x9F\x98\x80");
  EXPECT_EQ(arena.len_bytes(), 4u);
  EXPECT_EQ(arena.len_utf16(), 2u);
  EXPECT_EQ(arena.len_unicode(), 1u);
  // 40 astral characters: the first chunk closes at 132 bytes, on a character boundary.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "\xF0\x9F\x98\x80";
  arena.alloc(many);
  ASSERT_EQ(arena.index().size(), 2u);
  EXPECT_EQ(arena.index()[1], (StrIndexEntry{136, 68, 34}));
}

TEST(StrArena, EmptyTextAppendsNothing) {
  StrArena arena;
  arena.alloc("abc");
  const auto r = arena.alloc("");
  EXPECT_EQ(r.slice.start(), 3u);
  EXPECT_TRUE(r.slice.empty());
  EXPECT_EQ(r.unicode_start, 3u);
  EXPECT_EQ(r.unicode_end, 3u);
  EXPECT_EQ(arena.len_bytes(), 3u);
}

TEST(StrArena, InvalidUtf8AndOutOfRangeIndexesAreFaults) {
  StrArena arena;
  EXPECT_EQ(fault_text([&] { arena.alloc("a\xC3"); }), "text is not valid UTF-8");
  EXPECT_EQ(arena.len_bytes(), 0u);
  arena.alloc("ab");
  EXPECT_EQ(arena.unicode_to_byte(2), 2u);
  EXPECT_EQ(fault_text([&] { arena.unicode_to_byte(3); }), "unicode index out of range");
  EXPECT_EQ(fault_text([&] { arena.slice_bytes(1, 3); }), "assertion failed: end <= max_len");
}

TEST(StrArena, UnicodeToByteAgreesWithAWalkOfTheWholeText) {
  std::mt19937 rng(7);
  // Long ASCII runs among the wider characters too: their chunks are taken whole.
  const std::vector<std::string> pieces = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                           std::string(140, 'q')};
  StrArena arena;
  std::string all;
  for (int round = 0; round < 60; ++round) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 90)(rng);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    arena.alloc(text);
    all += text;
  }
  const auto lengths = utf8::measure(all);
  ASSERT_EQ(arena.len_bytes(), lengths.bytes);
  ASSERT_EQ(arena.len_utf16(), lengths.utf16);
  ASSERT_EQ(arena.len_unicode(), lengths.unicode);
  for (const auto& entry : arena.index()) {
    EXPECT_EQ(utf8::byte_to_unicode(all, entry.bytes), (utf8::UnitHit{true, entry.unicode}));
    EXPECT_EQ(utf8::unicode_to_utf16(all, entry.unicode), entry.utf16);
  }
  for (std::size_t u = 0; u <= lengths.unicode; ++u) {
    ASSERT_EQ(arena.unicode_to_byte(static_cast<std::uint32_t>(u)), *utf8::unicode_to_byte(all, u))
        << u;
  }
}

TEST(StrArena, SlicesStayValidWhileTheArenaGrows) {
  StrArena arena;
  const ArenaSlice first = arena.alloc("hello").slice;
  std::vector<ArenaSlice> later;
  for (int i = 0; i < 200; ++i) later.push_back(arena.alloc(std::string(50, 'a' + i % 26)).slice);
  EXPECT_EQ(first.as_str(), "hello");
  for (int i = 0; i < 200; ++i) EXPECT_EQ(later[i].as_str(), std::string(50, 'a' + i % 26));
  // After growing the storage, the whole text is readable from the newest slice's storage.
  EXPECT_EQ(arena.slice_bytes(0, 5).as_str(), "hello");
}

// A storage over text another buffer holds: its slices see those very bytes, keep the buffer
// alive, and join and cut as slices of an arena's storage do.
TEST(TextStorage, HeldTextIsSeenInPlaceAndKeptAlive) {
  auto buffer = std::make_shared<std::string>("caf\xC3\xA9 " + std::string(300, 'y'));
  const std::weak_ptr<std::string> watch = buffer;
  const std::string text = *buffer;
  const auto* held = reinterpret_cast<const std::uint8_t*>(buffer->data());
  auto storage = std::make_shared<const TextStorage>(*buffer, buffer);
  const auto n = static_cast<std::uint32_t>(text.size());
  ArenaSlice all(storage, 0, n);
  buffer.reset();
  storage.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(all.bytes().data(), held);
  EXPECT_EQ(all.as_str(), text);
  ArenaSlice left = all.slice(0, 6);
  ArenaSlice right = all.slice(6, n);
  ASSERT_TRUE(left.can_join(right));
  left.join(right);
  EXPECT_EQ(left.as_str(), text);
  all = ArenaSlice();
  left = ArenaSlice();
  EXPECT_FALSE(watch.expired());  // `right` still holds it
  right = ArenaSlice();
  EXPECT_TRUE(watch.expired());
}

TEST(ArenaSlice, SubRangesAndJoins) {
  StrArena arena;
  const ArenaSlice all = arena.alloc("abcdefghi").slice;
  const ArenaSlice left = all.slice(0, 4), right = all.slice(4, 9), gap = all.slice(5, 9);
  EXPECT_TRUE(left.same_storage(right));
  EXPECT_TRUE(left.can_join(right));
  EXPECT_FALSE(left.can_join(gap));
  ArenaSlice joined = left;
  joined.join(right);
  EXPECT_EQ(joined.start(), 0u);
  EXPECT_EQ(joined.end(), 9u);
  EXPECT_EQ(fault_text([&] { ArenaSlice(left).join(gap); }), "MergeFailed");
  EXPECT_EQ(fault_text([&] { all.slice(3, 10); }), "assertion failed: to <= self.len()");
  EXPECT_EQ(fault_text([&] { all.slice(4, 3); }), "assertion failed: from <= to");
  // Text of another arena with the same bytes is equal but never joins.
  StrArena other;
  const ArenaSlice copy = other.alloc("efghi").slice;
  EXPECT_EQ(copy, right);
  EXPECT_FALSE(left.can_join(copy));
}

}  // namespace
}  // namespace vimo
