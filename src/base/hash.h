#pragma once
// Digests and checksums. Every hex form is lower case (base/hex.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace tavlo {

using Blake3Digest = std::array<std::uint8_t, 32>;

Blake3Digest blake3(std::span<const std::uint8_t> bytes);
Blake3Digest blake3(std::string_view bytes);
// 64 lower-case hex digits: the identity digest used throughout the system.
std::string blake3_hex(std::string_view bytes);

// Incremental BLAKE3 for inputs that arrive in pieces (files, multi-part keys).
class Blake3Hasher {
 public:
  static constexpr std::size_t kStateBytes = 1920;  // at least sizeof(blake3_hasher)

  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  void update(std::string_view bytes);
  Blake3Digest finalize() const;
  std::string finalize_hex() const;

 private:
  alignas(8) unsigned char state_[kStateBytes];  // holds the C library's hasher (size checked in
                                                 // the .cpp)
};

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::array<std::uint8_t, 16> md5(std::string_view bytes);
std::string md5_hex(std::string_view bytes);
std::uint32_t xxhash32(std::string_view bytes, std::uint32_t seed = 0);
// CRC-32 (IEEE 802.3), continuing `previous`. Inputs of 64 bytes and more are folded with
// carry-less multiplication where the CPU has it (checked at run time); the rest goes to zlib.
std::uint32_t crc32(std::string_view bytes, std::uint32_t previous = 0);
// The same CRC-32 of one byte followed by `value`'s eight bytes little-endian (a short fixed-size
// record), eight bytes at a time from tables: a call into zlib per nine bytes costs several times
// more than the rest of such a record's work.
std::uint32_t crc32_byte_u64(std::uint8_t first, std::uint64_t value);

// True for exactly 64 lower-case hex digits (the written form of a BLAKE3 or SHA-256 digest).
bool is_lower_hex_digest(std::string_view text);

}  // namespace tavlo
