#pragma once
// UTF-8: validation with the position of the first fault (as the error texts need it), the one
// encoder of code points and the one lossy decoder of the system.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

struct Utf8Fault {
  std::size_t valid_up_to;  // bytes before the first fault
  // Length of the invalid sequence; 0 when the input ends inside a character.
  std::size_t error_len;
};

// Returns nothing when `bytes` is valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_fault(bytes).has_value(); }

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index
// I".
std::string utf8_error_text(const Utf8Fault& fault);

// Appends the UTF-8 encoding of `code_point` (which must be a Unicode scalar value). Inline:
// the JSON reader calls it for every escaped character.
inline void append_utf8(std::string& out, char32_t code_point) {
  const char32_t cp = code_point;
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// `bytes` as UTF-8 text: valid UTF-8 as it stands, and each fault replaced by one U+FFFD. A fault
// is the longest start of a well-formed sequence that breaks off (at least one byte), so the
// bytes E2 82 41 become U+FFFD "A" and a lone continuation byte is one U+FFFD; a sequence cut off
// by the end of the input is one U+FFFD too.
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalar_values(std::string_view valid_utf8);

// The first `n` scalar values of valid UTF-8 text (the whole text when it is shorter).
std::string_view first_scalar_values(std::string_view valid_utf8, std::size_t n);

// The longest start of valid UTF-8 text that is at most `max_bytes` long and ends between two
// characters (the whole text when it is short enough).
std::string_view utf8_prefix_within(std::string_view valid_utf8, std::size_t max_bytes);

}  // namespace tavlo
