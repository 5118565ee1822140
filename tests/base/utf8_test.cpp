#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(Utf8, FaultTable) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;  // nothing when valid
  };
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
      ASSERT_TRUE(fault.has_value()) << *c.text;
      EXPECT_EQ(utf8_error_text(*fault), *c.text);
    }
  }
}

TEST(Utf8, ScalarValuesAreNeverSplit) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(count_scalar_values(text), 4u);
  EXPECT_EQ(first_scalar_values(text, 2), "a\xC3\xA9");
  EXPECT_EQ(first_scalar_values(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(first_scalar_values(text, 10), text);
  std::string out;
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace tavlo
