#include "helvodb/storage/id_records.h"

#include "base/hash.h"
#include "base/little_endian.h"
#include "helvodb/core/parallel_pieces.h"

namespace helvodb {

void append_id_records(std::string& out, std::uint8_t tag, std::span<const std::uint64_t> ids) {
  const std::size_t base = out.size();
  out.resize(base + ids.size() * kIdRecordBytes);
  const auto write = [&](std::size_t begin, std::size_t end) {
    char* at = out.data() + base + begin * kIdRecordBytes;
    for (std::size_t i = begin; i < end; ++i, at += kIdRecordBytes) {
      at[0] = static_cast<char>(tag);
      tavlo::le::store<std::uint64_t>(at + 1, ids[i]);
      tavlo::le::store_u32(at + 9, tavlo::crc32_byte_u64(tag, ids[i]));
    }
  };
  // All records are one size: a large batch is written in pieces side by side.
  parallel_pieces(ids.size(), 16384, write);
}

}  // namespace helvodb
