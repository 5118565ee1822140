#pragma once
// UUIDs: time-ordered version 7 identities and the text forms that readers accept.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};  // big-endian, as written in the text form

  // 36 characters: lower-case hex in groups of 8-4-4-4-12 separated by "-".
  std::string to_text() const;
  // 32 lower-case hex digits, no hyphens.
  std::string to_simple_text() const;
  int version() const { return bytes[6] >> 4; }
  // True for the RFC 9562 variant (binary 10 in the top bits of byte 8).
  bool has_rfc_variant() const { return (bytes[8] & 0xC0) == 0x80; }
  // For a version 7 UUID: its embedded Unix time in milliseconds.
  std::uint64_t unix_ms() const;

  auto operator<=>(const Uuid&) const = default;
};

// A new version 7 UUID: 48-bit Unix milliseconds, then a 42-bit counter shared by the whole
// process, then 32 random bits. Every UUID made by the process sorts (as bytes and as text) after
// every UUID it made before, also across threads and when the clock steps back.
Uuid new_time_uuid();
// `new_time_uuid().to_text()`.
std::string new_time_uuid_text();

// Reads the four usual text forms, hex digits in either case: simple (32 digits), hyphenated (36),
// braced ("{" hyphenated "}", 38) and URN ("urn:uuid:" hyphenated, 45). Version and variant bits
// are not examined. Nothing for any other text.
std::optional<Uuid> parse_uuid_text(std::string_view text);
inline bool is_uuid_text(std::string_view text) { return parse_uuid_text(text).has_value(); }
// True only for the form this system writes: 36 characters, hyphenated, lower-case hex.
bool is_lower_hyphenated_uuid_text(std::string_view text);

}  // namespace tavlo
