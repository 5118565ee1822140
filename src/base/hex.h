#pragma once
// Hexadecimal digits: the one writer (always lower case) and the one reader (either case).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavlo {

// The lower-case digit of the low four bits of `value`.
constexpr char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

// The value of a hex digit in either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  return to_hex(std::span<const std::uint8_t>(bytes));
}

// Bytes of an even-length hex text (either case); nothing for any other character or odd length.
std::optional<std::string> from_hex(std::string_view text);

}  // namespace tavlo
