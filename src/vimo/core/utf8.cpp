#include "vimo/core/utf8.h"

namespace vimo::utf8 {

namespace {

std::uint8_t byte_at(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t b0 = byte_at(text, i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (text.size() - i < n) return false;
    const std::uint8_t b1 = byte_at(text, i + 1);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < n; ++k) {
      if (!is_continuation(byte_at(text, i + k))) return false;
    }
    i += n;
  }
  return true;
}

Lengths measure(std::string_view text) {
  Lengths out;
  out.bytes = text.size();
  for (std::size_t i = 0; i < text.size(); i += char_len(byte_at(text, i))) {
    out.utf16 += utf16_units(byte_at(text, i));
    ++out.unicode;
  }
  return out;
}

std::optional<std::size_t> unicode_to_byte(std::string_view text, std::size_t k) {
  std::size_t i = 0;
  for (std::size_t seen = 0; seen < k; ++seen) {
    if (i >= text.size()) return std::nullopt;
    i += char_len(byte_at(text, i));
  }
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
    if (units + utf16_units(lead) > utf16_offset) return UnitHit{false, chars};
    units += utf16_units(lead);
    i += char_len(lead);
    ++chars;
  }
  return UnitHit{true, chars};
}

bool append_char(std::string& out, std::uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return true;
}

}  // namespace vimo::utf8
