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
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

void write_uleb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void write_uleb128(std::vector<std::uint8_t>& out, unsigned __int128 value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void write_sleb128(std::vector<std::uint8_t>& out, std::int64_t value) {
  while (true) {
    const auto group = static_cast<std::uint8_t>(value & 0x7f);
    value >>= 7;  // arithmetic: the sign stays
    // Done once the rest is the sign extension of this group's bit 6.
    const bool sign_bit = (group & 0x40) != 0;
    if ((value == 0 && !sign_bit) || (value == -1 && sign_bit)) {
      out.push_back(group);
      return;
    }
    out.push_back(static_cast<std::uint8_t>(group | 0x80));
  }
}

void write_byte_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  write_uleb128(out, std::uint64_t{bytes.size()});
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::expected<std::uint8_t, ScalarError> ByteCursor::read_u8() {
  if (at_end()) return std::unexpected(ScalarError::input_ended);
  return bytes_[at_++];
}

std::expected<std::span<const std::uint8_t>, ScalarError> ByteCursor::read_bytes(std::size_t n) {
  if (n > remaining()) return std::unexpected(ScalarError::input_ended);
  const auto bytes = bytes_.subspan(at_, n);
  at_ += n;
  return bytes;
}

template <class U>
std::expected<U, ScalarError> ByteCursor::read_uleb(unsigned max_bytes,
                                                    std::uint8_t last_byte_max) {
  U value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (at_end()) return std::unexpected(ScalarError::input_ended);
    const std::uint8_t byte = bytes_[at_++];
    if (i + 1 == max_bytes && byte > last_byte_max) {
      return std::unexpected(ScalarError::malformed_varint);
    }
    value |= static_cast<U>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::unexpected(ScalarError::malformed_varint);  // unreachable: the last byte ends it
}

std::expected<std::uint32_t, ScalarError> ByteCursor::read_uleb32() {
  return read_uleb<std::uint32_t>(5, 0x0f);
}

std::expected<std::uint64_t, ScalarError> ByteCursor::read_uleb64() {
  return read_uleb<std::uint64_t>(10, 0x01);
}

std::expected<unsigned __int128, ScalarError> ByteCursor::read_uleb128() {
  return read_uleb<unsigned __int128>(19, 0x03);
}

std::expected<std::int32_t, ScalarError> ByteCursor::read_zigzag32() {
  const auto u = read_uleb32();
  if (!u) return std::unexpected(u.error());
  return zigzag_decode(*u);
}

std::expected<std::int64_t, ScalarError> ByteCursor::read_zigzag64() {
  const auto u = read_uleb64();
  if (!u) return std::unexpected(u.error());
  return zigzag_decode(*u);
}

std::expected<__int128, ScalarError> ByteCursor::read_zigzag128() {
  const auto u = read_uleb128();
  if (!u) return std::unexpected(u.error());
  return zigzag_decode(*u);
}

std::expected<std::int64_t, ScalarError> ByteCursor::read_sleb64() {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (at_end()) return std::unexpected(ScalarError::input_ended);
    const std::uint8_t byte = bytes_[at_++];
    if (i == 9) {
      // Bit 63 alone: 0x00 keeps the value positive, 0x7F makes it negative.
      if (byte != 0x00 && byte != 0x7f) return std::unexpected(ScalarError::malformed_varint);
      if (byte == 0x7f) value |= std::uint64_t{1} << 63;
      return static_cast<std::int64_t>(value);
    }
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      const unsigned bits = 7 * (i + 1);
      if ((byte & 0x40) != 0) value |= ~std::uint64_t{0} << bits;  // bits < 64 here
      return static_cast<std::int64_t>(value);
    }
  }
  return std::unexpected(ScalarError::malformed_varint);  // unreachable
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
  if (*count > remaining() / per) return std::unexpected(ScalarError::input_ended);
  return static_cast<std::size_t>(*count);
}

}  // namespace vimo
