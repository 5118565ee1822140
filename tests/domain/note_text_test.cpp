#include "domain/note_text.h"

#include <gtest/gtest.h>

namespace tavlo::domain {
namespace {

TEST(NoteText, WhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {0x08, 0x1C, 0x200B, 0x180E, 0xFEFF, 0x61})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  EXPECT_EQ(trim_white_space("\u3000 a b\u00a0\r\n"), "a b");
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");  // invalid bytes are kept, never crash
}

TEST(NoteText, FullLowercaseMapping) {
  EXPECT_EQ(lowercase("ABC Über"), "abc über");
  EXPECT_EQ(lowercase("ΟΔΟΣ"), "οδο\u03c2");
  EXPECT_EQ(lowercase("Σ"), "\u03c3");        // no letter before: not final
  EXPECT_EQ(lowercase("ΑΣ."), "α\u03c2.");    // end of word
  EXPECT_EQ(lowercase("ΑΣΑ"), "α\u03c3α");    // inside a word
  EXPECT_EQ(lowercase("\u0130"), "i\u0307");  // one character becomes two
  EXPECT_EQ(lowercase("STRAẞE"), "straße");   // capital sharp s lowercases, no folding
}

// ASCII runs of every length around the eight-byte steps, alone and with a character that is
// not ASCII (or a stray byte) at each place.
TEST(NoteText, LowercaseOfAsciiRunsAroundOtherCharacters) {
  const std::string ascii = "The Quick BROWN fox: @[Z`{ 0123456789 AZaz";
  auto ascii_lower = [](std::string_view text) {
    std::string out;
    for (const char c : text) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return out;
  };
  for (std::size_t n = 0; n <= ascii.size(); ++n) {
    EXPECT_EQ(lowercase(ascii.substr(0, n)), ascii_lower(ascii.substr(0, n)));
    for (const auto& [other, lowered] : {std::pair<std::string, std::string>{"\u00c9", "\u00e9"},
                                         {"\xff", "\xff"},
                                         {"\u4e2d", "\u4e2d"}}) {
      for (std::size_t at = 0; at <= n; ++at) {
        const std::string head = ascii.substr(0, at), tail = ascii.substr(at, n - at);
        EXPECT_EQ(lowercase(head + other + tail), ascii_lower(head) + lowered + ascii_lower(tail))
            << n << " " << at;
      }
    }
  }
}

TEST(NoteText, Lines) {
  EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\r\n\nb"), (std::vector<std::string_view>{"a\r", "", "b"}));
  EXPECT_TRUE(split_lines("").empty());
}

}  // namespace
}  // namespace tavlo::domain
