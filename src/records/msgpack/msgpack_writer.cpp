/*
 * Turns numbers, text and container headers into MessagePack bytes appended to the vector that
 * `out_` refers to. The integer, text and header writers choose a marker from the value or length,
 * and `put_be` adds whatever payload does not fit inside the marker. A header method announces
 * only a count, so its caller must then write exactly that many elements, or key and value pairs,
 * before anything else.
 */
#include "records/msgpack/msgpack_writer.h"

#include <bit>

namespace tavlo::records::msgpack {

void MsgpackWriter::put_be(std::uint64_t value, std::size_t width) {
  // Starts at the most significant byte. The condition compares before it decrements, so the
  // unsigned index ends at 0 without wrapping. With width 2, 0x1234 appends 12 and then 34; higher
  // bytes are dropped, so the width must hold the value.
  for (std::size_t i = width; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void MsgpackWriter::write_unsigned(std::uint64_t value) {
  if (value <= marker::positive_fixint_max) {
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFF) {
    out_.push_back(marker::uint8);
    put_be(value, 1);
  } else if (value <= 0xFFFF) {
    out_.push_back(marker::uint16);
    put_be(value, 2);
  } else if (value <= 0xFFFFFFFF) {
    out_.push_back(marker::uint32);
    put_be(value, 4);
  } else {
    out_.push_back(marker::uint64);
    put_be(value, 8);
  }
}

void MsgpackWriter::write_signed(std::int64_t value) {
  if (value >= 0) return write_unsigned(static_cast<std::uint64_t>(value));
  const auto bits = static_cast<std::uint64_t>(value);  // two's complement
  if (value >= -32) {
    out_.push_back(static_cast<std::uint8_t>(bits));  // negative fixint E0-FF
  } else if (value >= -128) {
    // -33 is the first value to need a payload byte: its low byte is DF, written after the marker.
    out_.push_back(marker::int8);
    put_be(bits, 1);
  } else if (value >= -32768) {
    out_.push_back(marker::int16);
    put_be(bits, 2);
  } else if (value >= -2147483648LL) {
    out_.push_back(marker::int32);
    put_be(bits, 4);
  } else {
    out_.push_back(marker::int64);
    put_be(bits, 8);
  }
}

void MsgpackWriter::write_f32(float value) {
  out_.push_back(marker::float32);
  // The bit pattern is kept, so negative zero and NaN bits survive.
  put_be(std::bit_cast<std::uint32_t>(value), 4);
}

void MsgpackWriter::write_text(std::string_view text) {
  const std::size_t n = text.size();
  // The length counts bytes, not characters. Up to 31 fits in the marker's low five bits.
  if (n < 32) {
    out_.push_back(static_cast<std::uint8_t>(marker::fixstr | n));
  } else if (n <= 0xFF) {
    out_.push_back(marker::str8);
    put_be(n, 1);
  } else if (n <= 0xFFFF) {
    out_.push_back(marker::str16);
    put_be(n, 2);
  } else {
    out_.push_back(marker::str32);
    put_be(n, 4);
  }
  // As bytes, so the copy is one block move rather than a conversion per character.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  out_.insert(out_.end(), bytes, bytes + n);
}

void MsgpackWriter::write_array_header(std::size_t count) {
  if (count < 16) {
    out_.push_back(static_cast<std::uint8_t>(marker::fixarray | count));
  } else if (count <= 0xFFFF) {
    out_.push_back(marker::array16);
    put_be(count, 2);
  } else {
    out_.push_back(marker::array32);
    put_be(count, 4);
  }
}

void MsgpackWriter::write_map_header(std::size_t count) {
  // Counts pairs, not items: a record writing three fields passes 3, though six items follow.
  if (count < 16) {
    out_.push_back(static_cast<std::uint8_t>(marker::fixmap | count));
  } else if (count <= 0xFFFF) {
    out_.push_back(marker::map16);
    put_be(count, 2);
  } else {
    out_.push_back(marker::map32);
    put_be(count, 4);
  }
}

}  // namespace tavlo::records::msgpack
