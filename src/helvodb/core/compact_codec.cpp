/*
 * Writes values as compact bytes appended to a string and reads them back through a cursor over a
 * borrowed buffer. Fixed-width fields, markers and the bytes of varints and strings all pass
 * through one bounds-checked step that advances the cursor, and the composite readers are built on
 * these. The first failure sticks, so a caller may chain reads and look at the error once at the
 * end. Counts and lengths are compared with the bytes left before memory is set aside for them.
 */
#include "helvodb/core/compact_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/little_endian.h"
#include "base/utf8.h"

namespace helvodb {

void write_varint_u64(std::string& out, std::uint64_t value) {
  // Ten groups of seven bits hold 64 bits. 300 becomes 0xAC 0x02: the low seven bits 0x2C with the
  // continuation bit, then 2. Zero still writes one byte.
  char buf[10];
  int n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<char>(value);
  out.append(buf, static_cast<std::size_t>(n));
}

void write_varint_i64(std::string& out, std::int64_t value) {
  // The right shift gives all ones for a negative value and zero otherwise, so small magnitudes of
  // either sign stay short: -1 becomes 1, 1 becomes 2 and -3 becomes 5. The left shift is done
  // unsigned so that the sign bit simply drops out.
  const std::uint64_t zigzag =
      (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
  write_varint_u64(out, zigzag);
}

void write_bytes(std::string& out, std::string_view bytes) {
  write_varint_u64(out, bytes.size());
  out.append(bytes);
}

void write_f32(std::string& out, float value) {
  tavlo::le::append_u32(out, std::bit_cast<std::uint32_t>(value));
}

void write_f64(std::string& out, double value) {
  tavlo::le::append_u64(out, std::bit_cast<std::uint64_t>(value));
}

// Later failures leave the first one in place, since they are mostly its consequences. Answering
// false lets a reader fail and return in one statement.
bool CompactReader::fail(DecodeFailure kind, std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = DecodeError{kind, std::move(message)};
  }
  return false;
}

bool CompactReader::take(std::size_t n, const char*& p) {
  if (failed_) return false;
  // Comparing with what is left, not adding n to the position, cannot overflow. On a shortage the
  // position stays where it was.
  if (remaining() < n) {
    return fail(DecodeFailure::input_ended, "input ended early at byte " + std::to_string(pos_) +
                                                ": " + std::to_string(n) + " more bytes needed, " +
                                                std::to_string(remaining()) + " left");
  }
  p = data_.data() + pos_;
  pos_ += n;
  return true;
}

bool CompactReader::varint(std::uint64_t& out, int max_bytes, std::uint8_t last_limit) {
  if (failed_) return false;
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    const char* p = nullptr;
    if (!take(1, p)) return false;
    const auto byte = static_cast<std::uint8_t>(*p);
    // The limit covers both excess value bits and a continuation bit, because both limits in use
    // are below 0x80. It must be checked before the byte is merged, or the excess bits would be
    // shifted out unnoticed.
    if (i == max_bytes - 1 && byte > last_limit) {
      return fail(DecodeFailure::varint_too_long,
                  "variable-length integer too long at byte " + std::to_string(pos_ - 1));
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      out = value;
      return true;
    }
  }
  return fail(DecodeFailure::varint_too_long, "variable-length integer too long");
}

// Nine bytes carry 63 bits, which leaves a single bit for the tenth.
bool CompactReader::u64(std::uint64_t& out) { return varint(out, 10, 0x01); }

bool CompactReader::u32(std::uint32_t& out) {
  std::uint64_t v = 0;
  // Four bytes carry 28 bits, which leaves four for the fifth, so the value fits the narrowing
  // below.
  if (!varint(v, 5, 0x0F)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool CompactReader::i64(std::int64_t& out) {
  std::uint64_t v = 0;
  if (!u64(v)) return false;
  // Undoes the zig-zag: the low bit becomes a mask of all ones or zero. For 5, 2 xor all ones is
  // -3.
  out = static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
  return true;
}

bool CompactReader::fixed_u32(std::uint32_t& out) {
  const char* p = nullptr;
  if (!take(4, p)) return false;
  out = tavlo::le::load_u32(p);
  return true;
}

bool CompactReader::f32(float& out) {
  const char* p = nullptr;
  if (!take(4, p)) return false;
  out = std::bit_cast<float>(tavlo::le::load_u32(p));
  return true;
}

bool CompactReader::f64(double& out) {
  const char* p = nullptr;
  if (!take(8, p)) return false;
  out = std::bit_cast<double>(tavlo::le::load_u64(p));
  return true;
}

bool CompactReader::boolean(bool& out) {
  const char* p = nullptr;
  if (!take(1, p)) return false;
  if (*p != 0 && *p != 1) {
    // The byte is already consumed, so its own position is one back.
    return fail(DecodeFailure::invalid_marker,
                "invalid boolean byte at " + std::to_string(pos_ - 1));
  }
  out = *p == 1;
  return true;
}

bool CompactReader::optional_marker(bool& present) {
  const char* p = nullptr;
  if (!take(1, p)) return false;
  if (*p != 0 && *p != 1) {
    return fail(DecodeFailure::invalid_marker,
                "invalid optional marker at " + std::to_string(pos_ - 1));
  }
  present = *p == 1;
  return true;
}

bool CompactReader::bytes(std::string_view& out) {
  std::uint64_t n = 0;
  if (!u64(n)) return false;
  // Checked in 64 bits before the length is narrowed to size_t; after it the take below cannot
  // fail, which is why its answer is not looked at. The resulting view is valid only as long as
  // the input buffer.
  if (n > remaining()) {
    return fail(DecodeFailure::input_ended, "input ended early: a length of " + std::to_string(n) +
                                                " with " + std::to_string(remaining()) +
                                                " bytes left");
  }
  const char* p = nullptr;
  take(static_cast<std::size_t>(n), p);
  out = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

bool CompactReader::text(std::string& out) {
  std::string_view b;
  if (!bytes(b)) return false;
  // Checked on the view before copying, so a failure leaves the caller's string unchanged, though
  // the position is already past the text.
  if (!tavlo::is_valid_utf8(b)) {
    return fail(DecodeFailure::invalid_utf8,
                "invalid UTF-8 in a text ending at byte " + std::to_string(pos_));
  }
  out.assign(b);
  return true;
}

bool CompactReader::count(std::uint64_t& out, std::size_t min_element_bytes) {
  if (!u64(out)) return false;
  // Dividing what is left avoids the overflow that multiplying a huge count could cause. With 10
  // bytes left and 4 per element the limit is 2, so a count of 3 fails at once.
  if (min_element_bytes != 0 && out > remaining() / min_element_bytes) {
    return fail(DecodeFailure::input_ended, "input ended early: a count of " + std::to_string(out) +
                                                " with " + std::to_string(remaining()) +
                                                " bytes left");
  }
  return true;
}

std::size_t CompactReader::reserve_for(std::uint64_t count, std::size_t element_size) {
  // This caps only the reservation, not the list: a container with more elements grows as they are
  // really read. An element of 32 bytes gives at most 32768 places, and a size of 0 is treated as
  // 1 to avoid dividing by zero.
  const std::size_t cap = kReserveLimitBytes / std::max<std::size_t>(element_size, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

void write_f32_list(std::string& out, const std::vector<float>& values) {
  write_length_prefix(out, values.size());
  for (float v : values) write_f32(out, v);
}

// The output is replaced, not appended to. A bad count leaves it as it was; a later failure can
// leave it partly filled.
bool decode_f32_list(CompactReader& reader, std::vector<float>& out) {
  std::uint64_t n = 0;
  if (!reader.count(n, 4)) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(n));  // bounded by the bytes left
  for (std::uint64_t i = 0; i < n; ++i) {
    float v = 0;
    if (!reader.f32(v)) return false;
    out.push_back(v);
  }
  return true;
}

void write_id_vector_list(std::string& out,
                          const std::vector<std::pair<std::uint64_t, std::vector<float>>>& list) {
  write_length_prefix(out, list.size());
  for (const auto& [id, vector] : list) {
    write_varint_u64(out, id);
    write_f32_list(out, vector);
  }
}

bool decode_id_vector_list(CompactReader& reader,
                           std::vector<std::pair<std::uint64_t, std::vector<float>>>& out) {
  std::uint64_t n = 0;
  // The smallest entry is two bytes, a one-byte id and the zero count of an empty vector.
  if (!reader.count(n, 2)) return false;
  out.clear();
  // An entry takes far more memory than its two-byte minimum in the input, so the count check
  // alone would not keep the reservation small.
  out.reserve(CompactReader::reserve_for(n, sizeof(out[0])));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t id = 0;
    std::vector<float> v;
    if (!reader.u64(id) || !decode_f32_list(reader, v)) return false;
    out.emplace_back(id, std::move(v));
  }
  return true;
}

}  // namespace helvodb
