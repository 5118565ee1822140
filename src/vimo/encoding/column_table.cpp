/*
 * Handles the framing of counted records and column tables: the reader accepts only the exact
 * field count expected, the writer puts each column behind its length.
 */
#include "vimo/encoding/column_table.h"

namespace vimo {

std::expected<void, ColumnError> read_field_count(ByteCursor& in, std::size_t fields) {
  const auto count = in.read_uleb64();
  if (!count) return std::unexpected(ColumnError::from_scalar(count.error()));
  if (*count != fields) return std::unexpected(invalid_length_error());
  return {};
}

void write_column_table(std::vector<std::uint8_t>& out,
                        std::span<const std::vector<std::uint8_t>> columns) {
  // With no columns the table is just this count, one 0 byte.
  write_uleb128(out, std::uint64_t{columns.size()});
  for (const auto& column : columns) write_byte_string(out, column);
}

}  // namespace vimo
