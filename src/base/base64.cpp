/*
 * Encodes and decodes Base64 in two alphabets, with one encoder and one decoder that take the
 * alphabet or its reverse table as a parameter. Padding is handled outside the decoder:
 * base64_decode strips it first, and the URL-safe form has none. is_strict_base64url repeats the
 * decoder's checks without producing output, so a change to what decode_unpadded accepts must be
 * made there too.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tavlo {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, or to -1 outside the alphabet, so decoding can test the sign.
// In the standard table '+' gives 62 and '-' gives -1; in the URL-safe table it is the reverse.
constexpr std::array<std::int8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStandardValues = reverse_table(kStandard);
constexpr auto kUrlSafeValues = reverse_table(kUrlSafe);

// Appends the encoding to `out`, written in place into storage sized once: sync bundles and
// capture data: URLs run megabytes through here.
void encode_append(std::string& out, std::string_view bytes, const char* alphabet, bool pad) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  // Five bytes make one whole group and a rest of 2: 8 characters with padding, 7 without.
  const std::size_t length = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  const std::size_t start = out.size();
  out.resize(start + length);
  // Taken after the resize, which may move the storage. For the same reason bytes must not view
  // into out.
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < whole; ++i, p += 3, o += 4) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5, 46
    // and gives "TWFu".
    const std::uint32_t v = (p[0] << 16) | (p[1] << 8) | p[2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  // The missing bytes count as zero bits: "M" gives indexes 19 and 16, so "TQ==" with padding and
  // "TQ" without.
  if (rest == 1) {
    const std::uint32_t v = p[0] << 16;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (p[0] << 16) | (p[1] << 8);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  encode_append(out, bytes, alphabet, pad);
  return out;
}

// Decodes unpadded text; refuses foreign characters, length % 4 == 1 and non-zero unused bits.
std::optional<std::string> decode_unpadded(std::string_view text,
                                           const std::array<std::int8_t, 256>& values) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  const std::size_t groups = text.size() / 4;
  const std::size_t rest = text.size() % 4;  // 0, 2 or 3 characters of a partial group
  // Sized exactly: 7 characters are one group and a rest of 3, so 3 + 2 = 5 bytes.
  std::string out(groups * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  for (std::size_t i = 0; i < groups; ++i, p += 4, o += 3) {
    const int a = values[p[0]], b = values[p[1]], c = values[p[2]], d = values[p[3]];
    // -1 has its sign bit set, so the OR is negative as soon as one of the four is foreign.
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                            (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  if (rest == 0) return out;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < rest; ++i) {
    const int v = values[p[i]];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
  }
  // 2 or 4 bits are left over after a partial group; they must be zero.
  const int unused = rest == 2 ? 4 : 2;
  // Keeps the encoding unique: "TQ" collects 0x4D0, whose low 4 bits are zero, and yields 0x4D.
  // "TR" collects 0x4D1 and is refused instead of decoding to the same byte.
  if ((acc & ((1u << unused) - 1)) != 0) return std::nullopt;
  acc >>= unused;
  if (rest == 2) {
    o[0] = static_cast<char>(acc);
  } else {
    o[0] = static_cast<char>(acc >> 8);
    o[1] = static_cast<char>(acc);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

void base64_encode_append(std::string& out, std::string_view bytes) {
  encode_append(out, bytes, kStandard, true);
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are stripped. A third stays in the text and is refused by the decoder, as the
  // table gives it -1.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  return decode_unpadded(text.substr(0, text.size() - padding), kStandardValues);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode_unpadded(text, kUrlSafeValues);
}

bool is_base64url_alphabet(std::string_view text) {
  for (char c : text) {
    if (kUrlSafeValues[static_cast<unsigned char>(c)] < 0) return false;
  }
  return true;
}

bool is_strict_base64url(std::string_view text) {
  if (text.size() % 4 == 1 || !is_base64url_alphabet(text)) return false;
  // Also answers for empty text, on which back() below would be undefined.
  if (text.size() % 4 == 0) return true;
  // The last character of a partial group carries 2 or 4 unused bits, which must be zero.
  const int last = kUrlSafeValues[static_cast<unsigned char>(text.back())];
  // Two characters leave 4 unused bits, three leave 2. "TQ" ends in 16, and 16 & 0x0F is 0, so it
  // passes; "TR" ends in 17 and fails.
  const int unused_mask = text.size() % 4 == 2 ? 0x0F : 0x03;
  return (last & unused_mask) == 0;
}

}  // namespace tavlo
