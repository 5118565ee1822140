/*
 * Turns scalars into column bytes and back, and prints 128-bit integers as decimal text. The
 * writers append to a caller's vector, while the cursor's strict LEB128 readers all go through one
 * adapter that runs a reader over the unread bytes and translates its failure. Byte strings, text
 * and counts build on the cursor's own number reader, then check the number against the bytes left
 * before using it. Results that are spans or views point into the input, so they last only as long
 * as it does.
 */
#include "vimo/encoding/scalar_codec.h"

#include <algorithm>

#include "base/utf8.h"

namespace vimo {

std::string int128_to_string(__int128 value) {
  // Work on the magnitude as unsigned so that the smallest value has one too.
  const bool negative = value < 0;
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
               : static_cast<unsigned __int128>(value);
  std::string digits;
  // The body runs once even for zero, which gives "0" and not an empty string. Digits come out
  // lowest first, hence the reversal after the sign.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

void write_uleb128(std::vector<std::uint8_t>& out, unsigned __int128 value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits, and the OR sets the continuation bit: 300 becomes 0xAC,
    // then 0x02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void write_byte_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  write_uleb128(out, std::uint64_t{bytes.size()});
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::expected<std::span<const std::uint8_t>, ScalarError> ByteCursor::read_bytes(std::size_t n) {
  // Comparing with what remains avoids a sum of position and length that could wrap.
  if (n > remaining()) return std::unexpected(ScalarError::input_ended);
  const auto bytes = bytes_.subspan(at_, n);
  at_ += n;
  return bytes;
}

template <class T>
std::expected<T, ScalarError> ByteCursor::read_with(
    LebResult<T> (*reader)(std::span<const std::uint8_t>&)) {
  std::span<const std::uint8_t> rest = this->rest();
  const auto value = reader(rest);
  if (!value) {
    return std::unexpected(value.error() == LebFailure::cut_short ? ScalarError::input_ended
                                                                  : ScalarError::malformed_varint);
  }
  // The reader shrinks its span from the front, so 10 bytes with 7 left put the position at 3. A
  // failure returns earlier and leaves the position alone.
  at_ = bytes_.size() - rest.size();
  return *value;
}

std::expected<std::uint32_t, ScalarError> ByteCursor::read_uleb32_strict() {
  // Qualified because the plain name would find the member function here.
  return read_with<std::uint32_t>(&vimo::read_uleb32);
}

std::expected<std::uint64_t, ScalarError> ByteCursor::read_uleb64_strict() {
  return read_with<std::uint64_t>(&vimo::read_uleb128);
}

// 128 bits: at most 19 bytes, the 19th at most 0x03.
std::expected<unsigned __int128, ScalarError> ByteCursor::read_uleb128_strict() {
  // Eighteen bytes carry 126 bits, leaving two for the last.
  return read_with<unsigned __int128>(&read_unsigned_leb<unsigned __int128, 19, 0x03>);
}

std::expected<std::int64_t, ScalarError> ByteCursor::read_sleb64() {
  return read_with<std::int64_t>(&read_sleb128);
}

std::expected<bool, ScalarError> ByteCursor::read_bool() {
  const auto byte = read_u8();
  if (!byte) return std::unexpected(byte.error());
  if (*byte > 1) return std::unexpected(ScalarError::bad_bool);
  return *byte == 1;
}

std::expected<bool, ScalarError> ByteCursor::read_option_tag() {
  const auto byte = read_u8();
  if (!byte) return std::unexpected(byte.error());
  if (*byte > 1) return std::unexpected(ScalarError::bad_option);
  return *byte == 1;
}

std::expected<std::span<const std::uint8_t>, ScalarError> ByteCursor::read_byte_string() {
  const auto length = read_uleb64();
  if (!length) return std::unexpected(length.error());
  // Checked before narrowing, so the cast cannot lose bits.
  if (*length > remaining()) return std::unexpected(ScalarError::input_ended);
  return read_bytes(static_cast<std::size_t>(*length));
}

std::expected<std::string_view, ScalarError> ByteCursor::read_text() {
  const auto bytes = read_byte_string();
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!tavlo::is_valid_utf8(text)) return std::unexpected(ScalarError::bad_utf8);
  return text;
}

std::expected<std::size_t, ScalarError> ByteCursor::read_count(std::size_t min_element_bytes) {
  const auto count = read_uleb64();
  if (!count) return std::unexpected(count.error());
  const std::size_t per = std::max<std::size_t>(min_element_bytes, 1);
  // Dividing cannot overflow as multiplying could: 10 bytes at 4 each admit 2 elements, and a
  // count of 3 fails.
  if (*count > remaining() / per) return std::unexpected(ScalarError::input_ended);
  return static_cast<std::size_t>(*count);
}

}  // namespace vimo
