/*
 * Checks UTF-8 validation, counting, cutting, encoding and lossy decoding against byte strings
 * written out by hand. find_utf8_fault answers nothing for valid input, or a fault that
 * utf8_error_text turns into a message, and the encoder's output is fed back through the same
 * check. Inputs gather at the borders of the encoding: overlong forms, surrogates, values above
 * U+10FFFF and sequences cut short. The tests share no state and can run in any order.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(Utf8, FaultTable) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;  // nothing when valid
  };
  // "\xF0\x9F\x98" is incomplete because the input ends there, while the same three bytes before
  // an "x" are an invalid sequence of 3 bytes. The index counts bytes before the fault: "ab\xFF"
  // gives 2.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii text", std::nullopt},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
      {"x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // surrogate
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"0123456789abcdef\x80", "invalid utf-8 sequence of 1 bytes from index 16"},
  };
  for (const auto& c : cases) {
    auto fault = find_utf8_fault(c.bytes);
    if (!c.text) {
      EXPECT_FALSE(fault.has_value()) << c.bytes;
    } else {
      // Must stop the test on failure, since the next line dereferences the fault.
      ASSERT_TRUE(fault.has_value()) << *c.text;
      EXPECT_EQ(utf8_error_text(*fault), *c.text);
    }
  }
}

// Long ASCII runs are stepped over in blocks: a fault or a valid character at any offset of such
// a run, including block edges and the tail, is still found or passed exactly.
TEST(Utf8, FaultsAtEveryOffsetOfALongAsciiRun) {
  const std::string run(300, 'a');
  // The bound is inclusive, so at 300 the bytes are appended after the whole run.
  for (std::size_t at = 0; at <= run.size(); ++at) {
    std::string bad = run;
    bad.insert(at, "\xFF");
    auto fault = find_utf8_fault(bad);
    ASSERT_TRUE(fault.has_value()) << at;
    EXPECT_EQ(fault->valid_up_to, at);
    std::string good = run;
    good.insert(at, "\xC3\xA9");
    EXPECT_FALSE(find_utf8_fault(good).has_value()) << at;
    std::string cut = run.substr(0, at) + "\xE2\x82";
    fault = find_utf8_fault(cut);
    ASSERT_TRUE(fault.has_value()) << at;
    EXPECT_EQ(fault->valid_up_to, at);
    // A length of zero marks a sequence cut off by the end of the input, as opposed to invalid
    // bytes.
    EXPECT_EQ(fault->error_len, 0u);
  }
}

TEST(Utf8, ScalarValuesAreNeverSplit) {
  // Eight bytes holding four scalar values, of 1, 2, 4 and 1 bytes. A limit of 3 therefore keeps 7
  // bytes, and a limit beyond the count returns the whole text.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(count_scalar_values(text), 4u);
  EXPECT_EQ(first_scalar_values(text, 2), "a\xC3\xA9");
  EXPECT_EQ(first_scalar_values(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(first_scalar_values(text, 10), text);
  std::string out;
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// Each fault becomes one U+FFFD: the longest start of a well-formed sequence that breaks off (at
// least one byte), and also a sequence cut off by the end of the input.
TEST(Utf8, LossyDecodingTable) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // "\xE0\x80\xAF" gives three marks: 80 cannot follow E0, so E0 breaks off alone and the other
  // two are stray. "\xF0\x9F" before a new lead byte is one well-formed start and gives one.
  // Literals are split where the next letter is a hex digit, which would otherwise join the
  // escape.
  const Case cases[] = {
      {"empty", "", ""},
      {"one to four bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"largest scalar value", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"overlong two bytes", "\xC0\xAFx", r + r + "x"},
      {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80z", r + r + r + "z"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"not a lead byte", "\xF5\xFF", r + r},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"broken off by ASCII",
       "\xE2\x82"
       "A",
       r + "A"},
      {"broken off by a lead byte", "\xF0\x9F\xC3\xA9", r + "\xC3\xA9"},
      {"cut final two-byte", "ab\xC3", "ab" + r},
      {"cut final three-byte", "ab\xE2\x82", "ab" + r},
      {"cut final four-byte", "\xF0\x9F\x98", r},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.name;
}

TEST(Utf8, EncodesEveryLength) {
  // The values sit on both sides of each change of length, such as 0x7F (one byte) and 0x80 (two).
  // The zero byte needs the counted constructor, as a plain literal would end at it and give an
  // empty string.
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {{U'\0', std::string(1, '\0')},
               {0x7F, "\x7F"},
               {0x80, "\xC2\x80"},
               {0x7FF, "\xDF\xBF"},
               {0x800, "\xE0\xA0\x80"},
               {0xFFFD, "\xEF\xBF\xBD"},
               {0x10000, "\xF0\x90\x80\x80"},
               {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that encoding appends and keeps what was there.
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<unsigned>(c.cp);
    EXPECT_FALSE(find_utf8_fault(out)) << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
}  // namespace tavlo
