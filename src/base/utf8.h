#pragma once
// UTF-8 validation with the position of the first fault, as the error texts need it.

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

// Appends the UTF-8 encoding of `code_point` (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalar_values(std::string_view valid_utf8);

// The first `n` scalar values of valid UTF-8 text (the whole text when it is shorter).
std::string_view first_scalar_values(std::string_view valid_utf8, std::size_t n);

}  // namespace tavlo
