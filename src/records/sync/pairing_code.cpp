/*
 * Turns a pairing code into one line of text and back. Encoding validates the fields, writes JSON
 * and then base64url; decoding trims white space, undoes the two layers in reverse order and
 * validates last, so both directions hold to the same rule. Trimming works on raw bytes, because
 * pasted text need not be valid UTF-8.
 */
#include "records/sync/pairing_code.h"

#include <cstdint>

#include "base/base64.h"
#include "records/json/record_json.h"

namespace tavlo::records {

namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at `p`, or nothing.
std::optional<char32_t> decode_at(std::string_view s, std::size_t at, std::size_t length) {
  if (at + length > s.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[at + i]); };
  char32_t c;
  switch (length) {
    case 1:
      return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
    case 2:
      if ((byte(0) & 0xE0) != 0xC0) return std::nullopt;
      c = byte(0) & 0x1F;
      break;
    case 3:
      if ((byte(0) & 0xF0) != 0xE0) return std::nullopt;
      c = byte(0) & 0x0F;
      break;
    default:
      return std::nullopt;  // no white space needs four bytes
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six low bits: E2 80 89 starts as 0x2, becomes 0x80 and ends as
    // 0x2009, which counts as white space.
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms are not white space.
  if ((length == 2 && c < 0x80) || (length == 3 && c < 0x800)) return std::nullopt;
  return c;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3; ++n) {
      auto c = decode_at(s, 0, n);
      if (c && is_unicode_white_space(*c)) {
        s.remove_prefix(n);
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    // The last character's length is unknown from this end, so one, two and three bytes are tried
    // in turn. A short try can't match the tail of a longer character, since a continuation byte
    // is refused as a first byte. The bound on n keeps s.size() - n from wrapping below zero.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      auto c = decode_at(s, s.size() - n, n);
      if (c && is_unicode_white_space(*c)) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

Result<std::string> encode_pairing_code(const domain::PairingCode& code) {
  TAVLO_TRY(domain::validate_pairing_code(code));
  return base64url_encode(json::to_json(code));
}

Result<domain::PairingCode> decode_pairing_code(std::string_view text) {
  auto bytes = base64url_decode(trim_unicode_white_space(text));
  if (!bytes) return fail(std::string(kInvalidPairingCodeMessage));
  auto code = json::read_json<domain::PairingCode>(*bytes);
  if (!code) return fail(std::string(kInvalidPairingCodeMessage));
  TAVLO_TRY(domain::validate_pairing_code(*code));
  return std::move(*code);
}

std::expected<JoinChoice, ReadError> join_choice_from_json(const json::Value& value) {
  return json::from_value<JoinChoice>(value);
}

}  // namespace tavlo::records
