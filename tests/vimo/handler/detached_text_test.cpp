// A detached TextHandler: positions in every unit, the checks before an edit, and whole-text
// updates over its own copy.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vimo/core/utf8.h"
#include "vimo/handler/text_handler.h"
#include "vimo/handler/text_units.h"

namespace vimo {
namespace {

using U = PositionUnit;

// EXPECT_TRUE does not stop the test, so if the insert fails the failure is recorded and the
// caller still gets a handler, then with the wrong text.
TextHandler detached_with(std::string_view text) {
  TextHandler h = TextHandler::new_detached();
  EXPECT_TRUE(h.insert(0, text, U::unicode));
  return h;
}

TEST(DetachedText, LengthsInEveryUnit) {
  // "a", "é" (2 bytes), "€" (3 bytes), U+1F600 (4 bytes, a surrogate pair in UTF-16).
  const TextHandler h = detached_with("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_FALSE(h.is_attached());
  EXPECT_EQ(h.debug_string(), "TextHandler(Unattached)");
  EXPECT_EQ(h.unicode_len(), 4u);
  // 1 + 2 + 3 + 4 bytes make 10. In UTF-16 the first three characters take one unit each and the
  // last takes two, which makes 5.
  EXPECT_EQ(h.utf8_len(), 10u);
  EXPECT_EQ(h.utf16_len(), 5u);
  EXPECT_EQ(h.len_in(U::event), 4u);
  // Entities would also count style anchors, but this text has no styles, so the count equals the
  // number of characters.
  EXPECT_EQ(h.len_in(U::entity), 4u);
}

struct Conversion {
  std::uint64_t index;
  U from;
  U to;
  // Empty when the conversion must be refused.
  std::optional<std::uint64_t> expected;
};

TEST(DetachedText, ConvertsPositionsAcrossUnits) {
  const TextHandler h = detached_with("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Characters start at bytes 0, 1, 3 and 6 with the end at 10, and at UTF-16 units 0, 1, 2 and 3
  // with the end at 5. An index past the end gives nothing, and so does a conversion between
  // entity and another unit. When both units are the same the index comes back untouched, without
  // a bound check, which is why 99 is accepted.
  const std::vector<Conversion> cases = {
      {0, U::unicode, U::bytes, 0},
      {1, U::unicode, U::bytes, 1},
      {2, U::unicode, U::bytes, 3},
      {3, U::unicode, U::bytes, 6},
      {4, U::unicode, U::bytes, 10},
      {3, U::unicode, U::utf16, 3},
      {4, U::unicode, U::utf16, 5},
      {5, U::utf16, U::unicode, 4},
      {5, U::utf16, U::bytes, 10},
      {6, U::bytes, U::utf16, 3},
      {10, U::bytes, U::event, 4},
      {3, U::event, U::utf16, 3},
      {5, U::unicode, U::bytes, {}},
      {11, U::bytes, U::unicode, {}},
      {2, U::unicode, U::entity, {}},
      {2, U::entity, U::unicode, {}},
      {99, U::entity, U::entity, 99},
      {99, U::bytes, U::bytes, 99},
      // Inside a character a conversion rounds to the character's start.
      {4, U::utf16, U::unicode, 3},
  };
  for (const Conversion& c : cases) {
    EXPECT_EQ(h.convert_position(c.index, c.from, c.to), c.expected)
        << c.index << " from " << int(c.from) << " to " << int(c.to);
  }
}

// A text whose state was never decoded converts over its plain string: the same answers, and
// none inside a character.
TEST(TextValuePositions, ConvertOverAPlainString) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const TextHandler h = detached_with(text);
  for (const U from : {U::bytes, U::unicode, U::utf16, U::event}) {
    // The text has 10 bytes, so 11 goes past the end in each of the units tried.
    for (std::uint64_t i = 0; i <= 11; ++i) {
      const auto unicode = text_value_pos_to_unicode(text, i, from);
      // The trip to Unicode and back returns the same index only at a character boundary within
      // the text. Byte 6 becomes character 3 and then byte 6 again, while byte 7, inside the last
      // character, has no Unicode position at all.
      const auto back = unicode ? text_value_pos_from_unicode(text, *unicode, from) : std::nullopt;
      // The state rounds inside a character; the plain string refuses; both agree elsewhere.
      if (back == i) {
        EXPECT_EQ(h.convert_position(i, from, U::unicode), unicode) << i;
      } else {
        // At least one direction must refuse here. If both answered with a different index, the
        // plain string would have rounded silently.
        EXPECT_FALSE(unicode && back) << i;
      }
    }
  }
  EXPECT_EQ(text_value_pos_to_unicode(text, 6, U::bytes), 3u);
  EXPECT_EQ(text_value_pos_to_unicode(text, 7, U::bytes), std::nullopt);
  EXPECT_EQ(text_value_pos_to_unicode(text, 4, U::utf16), std::nullopt);
  EXPECT_EQ(text_value_pos_to_unicode(text, 5, U::utf16), 4u);
  EXPECT_EQ(text_value_pos_to_unicode(text, 5, U::unicode), std::nullopt);
  EXPECT_EQ(text_value_pos_from_unicode(text, 4, U::bytes), 10u);
  EXPECT_EQ(text_value_pos_from_unicode(text, 4, U::utf16), 5u);
  EXPECT_EQ(text_value_pos_from_unicode(text, 5, U::utf16), std::nullopt);
  // A plain string has no entity positions, so even index 0 is refused.
  EXPECT_EQ(text_value_pos_to_unicode(text, 0, U::entity), std::nullopt);
}

TEST(DetachedText, PositionsInsideACharacterAreRefused) {
  // One-byte then two-byte character: Bytes 2 cuts "é"; Bytes 3 is its end.
  const TextHandler h = detached_with("a\xC3\xA9");
  EXPECT_EQ(h.check_char_boundary(2, U::bytes), std::unexpected(err::UTF8InUnicodeCodePoint{2}));
  EXPECT_EQ(h.convert_position(3, U::bytes, U::unicode), 2u);
  EXPECT_EQ(h.insert(2, "x", U::bytes), std::unexpected(err::UTF8InUnicodeCodePoint{2}));
  // The start, 0, is a boundary; the end, 0 + 2, is what cuts the character, and the error carries
  // that end.
  EXPECT_EQ(h.remove(0, 2, U::bytes), std::unexpected(err::UTF8InUnicodeCodePoint{2}));
  EXPECT_TRUE(h.check_char_boundary(9, U::bytes));  // past the end: the bound checks answer
  // None of the refused edits may have changed the text.
  EXPECT_EQ(h.to_string(), "a\xC3\xA9");

  // An astral character: UTF-16 1 lies between its two surrogates.
  const TextHandler astral = detached_with("\xF0\x9F\x98\x80");
  EXPECT_EQ(astral.check_char_boundary(1, U::utf16),
            std::unexpected(err::UTF16InUnicodeCodePoint{1}));
  EXPECT_EQ(astral.insert(1, "x", U::utf16), std::unexpected(err::UTF16InUnicodeCodePoint{1}));
  EXPECT_EQ(astral.convert_position(2, U::utf16, U::unicode), 1u);
  // The same end of text is 2 in UTF-16, 1 in Unicode and 4 in bytes.
  EXPECT_EQ(astral.convert_position(2, U::utf16, U::bytes), 4u);
  EXPECT_TRUE(astral.insert(2, "x", U::utf16));
  EXPECT_TRUE(astral.insert(0, "y", U::bytes));
  EXPECT_EQ(astral.to_string(), "y\xF0\x9F\x98\x80x");
}

TEST(DetachedText, BoundsAndEmptyEdits) {
  const TextHandler h = detached_with("abcd");
  const auto oob = [](std::uint64_t pos, std::uint64_t len) {
    // The returned predicate captures by copy because it is called after the outer lambda has
    // returned. It answers false when the error is of another kind.
    return [=](const VimoError& e) {
      const auto* o = e.get_if<err::OutOfBound>();
      return o != nullptr && o->pos == pos && o->len == len;
    };
  };
  // An empty insertion still has its position checked: 5 is past a length of 4.
  EXPECT_TRUE(oob(5, 4)(h.insert(5, "", U::unicode).error()));
  EXPECT_TRUE(oob(5, 4)(h.insert(5, "x", U::unicode).error()));
  // The position reported is the end of the range, 3 + 2 = 5, not its start.
  EXPECT_TRUE(oob(5, 4)(h.remove(3, 2, U::unicode).error()));
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // With wrapping arithmetic 3 + max would become 2 and look like a valid end. The sum has to stop
  // at max, and that is the position reported.
  EXPECT_TRUE(oob(max, 4)(h.remove(3, max, U::unicode).error()));
  EXPECT_TRUE(h.insert(4, "", U::unicode));
  // Unlike an empty insertion, a removal of length zero succeeds wherever it points.
  EXPECT_TRUE(h.remove(99, 0, U::unicode));
  EXPECT_EQ(h.to_string(), "abcd");
  EXPECT_TRUE(h.insert(4, "e", U::unicode));
  EXPECT_TRUE(h.remove(1, 2, U::unicode));
  EXPECT_EQ(h.to_string(), "ade");
  EXPECT_TRUE(h.insert(1, "\xC3\xA9", U::bytes));
  EXPECT_TRUE(h.remove(3, 1, U::bytes));  // the "d" after the two-byte "é"
  EXPECT_EQ(h.to_string(),
            "a\xC3\xA9"
            "e");
  EXPECT_TRUE(h.insert(0, "\xF0\x9F\x98\x80", U::utf16));
  // The inserted character takes two UTF-16 units, so a length of 2 removes just that one and
  // restores the earlier text.
  EXPECT_TRUE(h.remove(0, 2, U::utf16));
  EXPECT_EQ(h.to_string(),
            "a\xC3\xA9"
            "e");
}

TEST(DetachedText, InvalidUtf8IsRefused) {
  const TextHandler h = detached_with("ab");
  // 0xC3 opens a two-byte character, and no second byte follows.
  EXPECT_TRUE(h.insert(0, "\xC3", U::unicode).error().is<err::ArgErr>());
  const auto refused = h.update("\xFF", {});
  ASSERT_FALSE(refused);
  // The error of update is a variant: bad input arrives as a VimoError, a passed time limit as a
  // TextUpdateTimeout.
  EXPECT_TRUE(std::holds_alternative<VimoError>(refused.error()));
  EXPECT_EQ(h.to_string(), "ab");
}

// Random texts over a small alphabet with one-, two-, three- and four-byte characters, so that
// edits often share characters and cut nowhere but between them.
std::string random_text(std::mt19937& rng, std::size_t max_len, bool lines) {
  static const std::vector<std::string> alphabet = {
      "a", "b", "c", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF0\x90\x8D\x88", "\n"};
  std::string out;
  // This counts characters, not bytes, and may be 0, so empty texts take part too.
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_len)(rng);
  // The newline must stay last in the alphabet, because leaving it out is done by shortening the
  // range by one.
  const std::size_t kinds = lines ? alphabet.size() : alphabet.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    out += alphabet[std::uniform_int_distribution<std::size_t>(0, kinds - 1)(rng)];
  }
  return out;
}

TEST(DetachedText, UpdatesReachExactlyTheNewText) {
  // The fixed seed lets a failing round be reproduced by its number.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Odd rounds go by line, and the first two of every four prefer grouped edits, so four
    // successive rounds cover each pairing of the two choices.
    const bool by_line = round % 2 == 1;
    const std::string from = random_text(rng, 40, by_line);
    const std::string to = random_text(rng, 40, by_line);
    const TextHandler h = detached_with(from);
    const TextUpdateOptions options{.time_limit_ms = std::nullopt,
                                    .prefer_grouped_edits = round % 4 < 2};
    const auto done = by_line ? h.update_by_line(to, options) : h.update(to, options);
    ASSERT_TRUE(done) << round;
    ASSERT_EQ(h.to_string(), to) << round;
    // Measuring the target afresh checks that the lengths the handler reports still match its text
    // after the edits.
    const utf8::Lengths l = utf8::measure(to);
    ASSERT_EQ(h.unicode_len(), l.unicode);
    ASSERT_EQ(h.utf16_len(), l.utf16);
    ASSERT_EQ(h.utf8_len(), l.bytes);
  }
}

TEST(DetachedText, APassedTimeLimitStopsTheUpdate) {
  const TextHandler h = detached_with("abcdefghij");
  // A negative limit has passed before the work begins, so the outcome does not depend on the
  // speed of the machine.
  const auto done = h.update("aXcdeYghiZ", {.time_limit_ms = -1.0, .prefer_grouped_edits = false});
  ASSERT_FALSE(done);
  EXPECT_TRUE(std::holds_alternative<TextUpdateTimeout>(done.error()));
}

}  // namespace
}  // namespace vimo
