#include "helvodb/text/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "helvodb/core/text_case.h"

namespace helvodb {
namespace {

constexpr bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_term_char(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return is_ascii_alnum(static_cast<unsigned char>(c));
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

namespace {

// ASCII letters and digits of each byte value (bytes from 0x80 are never looked up).
constexpr std::array<bool, 128> kAsciiWord = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = is_ascii_alnum(static_cast<unsigned char>(c));
  return t;
}();

// Splits ASCII text in one pass with a table; answers false (terms undefined) at the first byte
// from 0x80, which needs the Unicode path. `capitals` tells whether a letter A-Z was seen.
bool split_ascii(std::string_view text, std::vector<std::string_view>& terms, bool& capitals) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0;
  bool upper = false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) return false;
    upper = upper || static_cast<unsigned char>(c - 'A') < 26;
    if (kAsciiWord[c]) continue;
    if (i - start >= 2) terms.emplace_back(text.data() + start, i - start);
    start = i + 1;
  }
  if (n - start >= 2) terms.emplace_back(text.data() + start, n - start);
  capitals = upper;
  return true;
}

}  // namespace

std::string_view tokenize_views(std::string_view text, std::string& lowered,
                                std::vector<std::string_view>& terms) {
  terms.clear();
  bool capitals = false;
  if (split_ascii(text, terms, capitals)) {
    if (!capitals) return text;
    // ASCII lower-casing keeps every byte in its place: the same views, moved to the copy.
    lowered.assign(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view& v : terms) {
      v = std::string_view(lowered.data() + (v.data() - text.data()), v.size());
    }
    return lowered;
  }
  terms.clear();
  lowered = lowercase_full(text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(lowered.data());
  const auto length = static_cast<int32_t>(lowered.size());
  int32_t start = 0;
  int32_t pos = 0;
  auto keep = [&](int32_t end) {
    if (end - start >= 2) {
      terms.emplace_back(lowered.data() + start, static_cast<std::size_t>(end - start));
    }
  };
  while (pos < length) {
    const int32_t here = pos;
    UChar32 c = 0;
    if (bytes[pos] < 0x80) {
      c = bytes[pos++];
      if (kAsciiWord[static_cast<std::size_t>(c)]) continue;
    } else {
      U8_NEXT(bytes, pos, length, c);
    }
    if (!is_term_char(c)) {
      keep(here);
      start = pos;
    }
  }
  keep(length);
  return lowered;
}

std::vector<std::string> tokenize_text(std::string_view text) {
  std::string lowered;
  std::vector<std::string_view> views;
  tokenize_views(text, lowered, views);
  return {views.begin(), views.end()};
}

}  // namespace helvodb
