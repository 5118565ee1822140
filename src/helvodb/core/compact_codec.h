#pragma once
// The compact binary encoding of the engine's sidecar files: no header, no type tags, no field
// names, no padding. Unsigned integers (and every count and length) are LEB128 varints, at most 5
// bytes for 32 bits (the fifth byte at most 0x0F) and 10 for 64 bits (the tenth at most 0x01);
// signed integers are zig-zag mapped first; floats are little-endian IEEE 754; texts and byte
// strings are a length and the bytes; lists and maps a count and the elements; a record is its
// fields in order; an alternative its 32-bit index and then its fields; an optional value a byte 0
// or a byte 1 and the value.
//
// Writers append to a std::string and never fail. CompactReader reads from a byte buffer it does
// not own and keeps the first failure; after a failure every read answers false.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helvodb {

void write_varint_u64(std::string& out, std::uint64_t value);
inline void write_varint_u32(std::string& out, std::uint32_t value) {
  write_varint_u64(out, value);
}
void write_varint_i64(std::string& out, std::int64_t value);
// The element count before a list or map.
inline void write_length_prefix(std::string& out, std::uint64_t count) {
  write_varint_u64(out, count);
}
// A text or byte string: its length, then the bytes.
void write_bytes(std::string& out, std::string_view bytes);
void write_f32(std::string& out, float value);
void write_f64(std::string& out, double value);
inline void write_bool(std::string& out, bool value) { out.push_back(value ? '\1' : '\0'); }

// The ways a decode fails.
enum class DecodeFailure : std::uint8_t {
  input_ended,      // a field, length or bitmap needs more bytes than are left
  varint_too_long,  // does not end within its width, or its last byte exceeds the width's limit
  invalid_utf8,     // a text that is not UTF-8
  invalid_marker,   // a boolean or optional marker other than 0 or 1
  malformed,        // content that breaks its format's rules (a bitmap, an alternative index)
};

struct DecodeError {
  DecodeFailure kind = DecodeFailure::malformed;
  std::string message;
  bool operator==(const DecodeError&) const = default;
};

// Most bytes a reader reserves ahead for the entries of one list or map before they are read.
inline constexpr std::size_t kReserveLimitBytes = 1 << 20;

class CompactReader {
 public:
  explicit CompactReader(std::string_view bytes) : data_(bytes) {}

  bool u64(std::uint64_t& out);
  bool u32(std::uint32_t& out);
  bool i64(std::int64_t& out);
  bool f32(float& out);
  bool fixed_u32(std::uint32_t& out);  // four little-endian bytes, not a varint
  bool f64(double& out);
  bool boolean(bool& out);
  // An optional value's marker: true in `present` when a value follows.
  bool optional_marker(bool& present);
  bool bytes(std::string_view& out);  // a view into the input
  bool text(std::string& out);        // checked as UTF-8
  // A list or map count, checked against what is left when each element needs at least
  // `min_element_bytes` bytes (0: no check).
  bool count(std::uint64_t& out, std::size_t min_element_bytes = 1);
  // How many elements of `element_size` bytes a container may reserve for a declared count.
  static std::size_t reserve_for(std::uint64_t count, std::size_t element_size);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool ok() const { return !failed_; }
  bool fail(DecodeFailure kind, std::string message);
  const DecodeError& error() const { return error_; }
  DecodeError take_error() { return std::move(error_); }

 private:
  bool take(std::size_t n, const char*& p);
  bool varint(std::uint64_t& out, int max_bytes, std::uint8_t last_limit);

  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  DecodeError error_;
};

// The two vector-list shapes of the vector-index files: a list of f32, and a list of (id, list
// of f32). Each reads at `reader`'s position and advances it.
void write_f32_list(std::string& out, const std::vector<float>& values);
bool decode_f32_list(CompactReader& reader, std::vector<float>& out);
void write_id_vector_list(std::string& out,
                          const std::vector<std::pair<std::uint64_t, std::vector<float>>>& list);
bool decode_id_vector_list(CompactReader& reader,
                           std::vector<std::pair<std::uint64_t, std::vector<float>>>& out);

}  // namespace helvodb
