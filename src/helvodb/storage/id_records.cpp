#include "helvodb/storage/id_records.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/hash.h"
#include "base/little_endian.h"

namespace helvodb {

void append_id_records(std::string& out, std::uint8_t tag, std::span<const std::uint64_t> ids) {
  const std::size_t base = out.size();
  out.resize(base + ids.size() * kIdRecordBytes);
  const auto write = [&](std::size_t begin, std::size_t end) {
    char* at = out.data() + base + begin * kIdRecordBytes;
    for (std::size_t i = begin; i < end; ++i, at += kIdRecordBytes) {
      at[0] = static_cast<char>(tag);
      tavlo::le::store<std::uint64_t>(at + 1, ids[i]);
      tavlo::le::store_u32(at + 9, tavlo::crc32(std::string_view(at, 9)));
    }
  };
  constexpr std::size_t kPiece = 16384;
  if (ids.size() <= kPiece) {
    write(0, ids.size());
    return;
  }
  // Isolated: a waiting thread picks up no unrelated work that could want a lock its caller
  // holds.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ids.size(), kPiece),
                      [&](const auto& r) { write(r.begin(), r.end()); });
  });
}

}  // namespace helvodb
