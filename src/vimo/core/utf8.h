#pragma once
// Character walking over UTF-8 text, in the three units text positions are counted in: bytes,
// UTF-16 code units and Unicode scalar values. Arena text is valid UTF-8, so walking steps by
// the lead byte alone; every walk still stops at the end of the bytes, so a bad index gives
// nothing instead of reading past the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vimo::utf8 {

// Bytes of the character that starts with `lead`.
constexpr std::size_t char_len(std::uint8_t lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}
// UTF-16 units of the character that starts with `lead` (a 4-byte character is above 0xFFFF).
constexpr std::size_t utf16_units(std::uint8_t lead) { return lead >= 0xF0 ? 2 : 1; }

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut character.
bool is_valid_text(std::string_view text);
// The same, answered inline for the one-byte text of a keystroke (valid exactly when ASCII).
inline bool is_valid(std::string_view text) {
  if (text.size() == 1) return static_cast<std::uint8_t>(text[0]) < 0x80;
  return is_valid_text(text);
}

struct Lengths {
  std::size_t bytes = 0;
  std::size_t utf16 = 0;
  std::size_t unicode = 0;
  friend bool operator==(const Lengths&, const Lengths&) = default;
};
Lengths measure_text(std::string_view text);
// How many bytes the text starts with that are ASCII (one character and one UTF-16 unit each).
std::size_t ascii_prefix(std::string_view text);
// The same, answered inline for one ASCII character.
inline Lengths measure(std::string_view text) {
  if (text.size() == 1 && static_cast<std::uint8_t>(text[0]) < 0x80) return {1, 1, 1};
  return measure_text(text);
}

// Byte offset of character k; the byte length when k is the character count; nothing beyond
// that, or when a character would run past the end.
std::optional<std::size_t> unicode_to_byte(std::string_view text, std::size_t k);
// UTF-16 units of the first n characters; nothing when the text has fewer.
std::optional<std::size_t> unicode_to_utf16(std::string_view text, std::size_t n);

// Where an offset in bytes or UTF-16 units falls: on_boundary when it lies between two characters
// (or at either end), and the number of characters before it (for an offset inside a character,
// those before that character). Nothing for an offset beyond the text.
struct UnitHit {
  bool on_boundary = false;
  std::size_t chars_before = 0;
  friend bool operator==(const UnitHit&, const UnitHit&) = default;
};
std::optional<UnitHit> byte_to_unicode(std::string_view text, std::size_t byte_offset);
std::optional<UnitHit> utf16_to_unicode(std::string_view text, std::size_t utf16_offset);

// Appends the UTF-8 form of a Unicode scalar value; false (and nothing appended) for a surrogate
// or a value above 0x10FFFF.
bool append_char(std::string& out, std::uint32_t code_point);

}  // namespace vimo::utf8
