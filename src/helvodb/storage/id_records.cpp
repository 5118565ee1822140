#include "helvodb/storage/id_records.h"

#include <array>

#include "base/little_endian.h"
#include "helvodb/core/parallel_pieces.h"

namespace helvodb {
namespace {

// CRC-32 (reflected 0xEDB88320, the checksum of base/hash.h) eight bytes at a time: the record's
// checksum is over the tag and the id's eight bytes, and a library call per 9 bytes costs more
// than the record's other work several times over. table[k][b] is byte b's remainder followed
// by k zero bytes.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  }
  return t;
}

constexpr CrcTables kCrcTables = make_crc_tables();

// The checksum of the tag byte followed by `id` little-endian, from `after_tag` (the register
// once the tag went in).
inline std::uint32_t record_crc(std::uint32_t after_tag, std::uint64_t id) {
  const std::uint64_t x = id ^ after_tag;
  const auto& t = kCrcTables;
  const std::uint32_t c = t[7][x & 0xff] ^ t[6][(x >> 8) & 0xff] ^ t[5][(x >> 16) & 0xff] ^
                          t[4][(x >> 24) & 0xff] ^ t[3][(x >> 32) & 0xff] ^ t[2][(x >> 40) & 0xff] ^
                          t[1][(x >> 48) & 0xff] ^ t[0][x >> 56];
  return ~c;
}

}  // namespace

void append_id_records(std::string& out, std::uint8_t tag, std::span<const std::uint64_t> ids) {
  const std::size_t base = out.size();
  out.resize(base + ids.size() * kIdRecordBytes);
  const std::uint32_t after_tag = (0xFFFFFFFFu >> 8) ^ kCrcTables[0][(0xFFu ^ tag) & 0xff];
  const auto write = [&](std::size_t begin, std::size_t end) {
    char* at = out.data() + base + begin * kIdRecordBytes;
    for (std::size_t i = begin; i < end; ++i, at += kIdRecordBytes) {
      at[0] = static_cast<char>(tag);
      tavlo::le::store<std::uint64_t>(at + 1, ids[i]);
      tavlo::le::store_u32(at + 9, record_crc(after_tag, ids[i]));
    }
  };
  // All records are one size: a large batch is written in pieces side by side.
  parallel_pieces(ids.size(), 16384, write);
}

}  // namespace helvodb
