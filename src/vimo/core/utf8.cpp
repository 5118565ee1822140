/*
 * Measures UTF-8 text and converts positions by walking from its start, sizing characters by their
 * lead bytes. Nothing is kept between calls, so a conversion costs time proportional to the
 * position asked for. The walks do not check the encoding: that is left to is_valid_text, and the
 * counts are meaningful for text that passes it.
 */
#include "vimo/core/utf8.h"

#include <cstring>

#include "base/utf8.h"

namespace vimo::utf8 {

namespace {

std::uint8_t byte_at(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

// Whether the eight bytes at `i` are all ASCII: eight characters of one byte and one UTF-16 unit
// each. Texts are mostly ASCII, so the walks below step over such words whole.
bool ascii_word_at(std::string_view text, std::size_t i) {
  // Copying into an integer avoids an unaligned read. The mask tests the top bit of every byte, so
  // byte order does not matter. Callers check i + 8 <= text.size() first.
  std::uint64_t word;
  std::memcpy(&word, text.data() + i, sizeof word);
  return (word & 0x8080808080808080ull) == 0;
}

}  // namespace

bool is_valid_text(std::string_view text) { return tavlo::is_valid_utf8(text); }

Lengths measure_text(std::string_view text) {
  Lengths out;
  out.bytes = text.size();
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size() && ascii_word_at(text, i)) {
      out.utf16 += 8;
      out.unicode += 8;
      i += 8;
      continue;
    }
    out.utf16 += utf16_units(byte_at(text, i));
    ++out.unicode;
    i += char_len(byte_at(text, i));
  }
  return out;
}

std::size_t ascii_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i + 8 <= text.size() && ascii_word_at(text, i)) i += 8;
  while (i < text.size() && byte_at(text, i) < 0x80) ++i;
  return i;
}

std::optional<std::size_t> unicode_to_byte(std::string_view text, std::size_t k) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (seen < k) {
    // The jump must not pass character k: with nine ASCII bytes and k = 9, one jump reaches 8 and
    // a single step reaches 9.
    if (seen + 8 <= k && i + 8 <= text.size() && ascii_word_at(text, i)) {
      seen += 8;
      i += 8;
      continue;
    }
    if (i >= text.size()) return std::nullopt;
    i += char_len(byte_at(text, i));
    ++seen;
  }
  // A character cut off by the end of the text leaves i past it.
  if (i > text.size()) return std::nullopt;
  return i;
}

std::optional<std::size_t> unicode_to_utf16(std::string_view text, std::size_t n) {
  std::size_t i = 0, units = 0;
  for (std::size_t seen = 0; seen < n; ++seen) {
    if (i >= text.size()) return std::nullopt;
    units += utf16_units(byte_at(text, i));
    i += char_len(byte_at(text, i));
  }
  if (i > text.size()) return std::nullopt;
  return units;
}

std::optional<UnitHit> byte_to_unicode(std::string_view text, std::size_t byte_offset) {
  if (byte_offset > text.size()) return std::nullopt;
  std::size_t i = 0, chars = 0;
  while (i < byte_offset) {
    const std::size_t next = i + char_len(byte_at(text, i));
    if (next > byte_offset) return UnitHit{false, chars};
    i = next;
    ++chars;
  }
  return UnitHit{true, chars};
}

std::optional<UnitHit> utf16_to_unicode(std::string_view text, std::size_t utf16_offset) {
  std::size_t i = 0, units = 0, chars = 0;
  while (units < utf16_offset) {
    if (i >= text.size()) return std::nullopt;
    const std::uint8_t lead = byte_at(text, i);
    // For "a" and then a four-byte character, offset 2 gives 1 + 2 > 2, so the answer is {false,
    // 1}; offset 3 gives {true, 2}.
    if (units + utf16_units(lead) > utf16_offset) return UnitHit{false, chars};
    units += utf16_units(lead);
    i += char_len(lead);
    ++chars;
  }
  return UnitHit{true, chars};
}

bool append_char(std::string& out, std::uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  tavlo::append_utf8(out, static_cast<char32_t>(cp));
  return true;
}

}  // namespace vimo::utf8
