#pragma once
// The column tables of a change block's op sections, each the only field of its record:
//
//   ops               container index (DeltaRle u32), prop (DeltaRle i32), value kind byte
//                     (Rle u8), atom length (Rle u32); one row per op in counter order
//   delete_id_starts  peer index (DeltaRle u64), counter (DeltaRle i32), signed length
//                     (DeltaRle i64) of the first deleted id; one row per sequence deletion

#include <cstdint>

#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/column_table.h"

namespace vimo {

using OpTableReader = TableReader<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>,
                                  Rle<std::uint8_t>, Rle<std::uint32_t>>;
using OpTableWriter = TableWriter<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>,
                                  Rle<std::uint8_t>, Rle<std::uint32_t>>;
using DeleteStartRow = std::tuple<std::uint64_t, std::int32_t, std::int64_t>;
using DeleteStartReader =
    TableReader<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>, DeltaRle<std::int64_t>>;
using DeleteStartWriter =
    TableWriter<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>, DeltaRle<std::int64_t>>;

// The rows of a `delete_id_starts` record; more than `max_rows` fails before anything is
// allocated.
inline std::expected<std::vector<DeleteStartRow>, ColumnError> decode_delete_starts(
    std::span<const std::uint8_t> bytes, std::uint64_t max_rows) {
  return decode_table_record<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>,
                             DeltaRle<std::int64_t>>(bytes, max_rows);
}

}  // namespace vimo
