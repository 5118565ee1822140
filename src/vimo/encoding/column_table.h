#pragma once
// Column tables and the counted records that hold them.
//
// A counted record is a LEB128 number of fields, then the fields in order. A column table (one
// such field) is a LEB128 number of columns C, then C columns in the row type's field order, each
// as a byte string (LEB128 byte length, then the column in its encoding). The row count is not
// stored: a table has as many rows as its shortest column, and longer columns' extra values are
// ignored. Most tables are the only field of their record:
//
//   01  C  len(col 0) col 0  len(col 1) col 1 ...
//
// Readers: TableReader decodes rows lazily, one decoder per column advanced in step, and passes
// column errors on unchanged; decode_table collects rows into a vector, counting them first
// without expanding runs, and reports any failure inside a column as the scalar invalid-length
// kind.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vimo/encoding/column_common.h"
#include "vimo/encoding/column_error.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/scalar_codec.h"

namespace vimo {

inline ColumnError invalid_length_error() {
  return ColumnError::from_scalar(ScalarError::invalid_length);
}

// --- counted records ---

inline void write_field_count(std::vector<std::uint8_t>& out, std::size_t fields) {
  write_uleb128(out, std::uint64_t{fields});
}

// Reads a record's field count, which must be `fields`: fewer cannot hold the fields the reader
// needs, and writers never write more.
std::expected<void, ColumnError> read_field_count(ByteCursor& in, std::size_t fields);

// --- untyped column tables ---

// Writes a column table: the column count, then each column length-prefixed.
void write_column_table(std::vector<std::uint8_t>& out,
                        std::span<const std::vector<std::uint8_t>> columns);

// Reads a column table of exactly N columns; the columns are views into the input.
template <std::size_t N>
std::expected<std::array<std::span<const std::uint8_t>, N>, ColumnError> read_column_table(
    ByteCursor& in) {
  const auto count = in.read_uleb64();
  if (!count) return std::unexpected(ColumnError::from_scalar(count.error()));
  if (*count != N) return std::unexpected(invalid_length_error());
  std::array<std::span<const std::uint8_t>, N> columns;
  for (auto& column : columns) {
    const auto bytes = in.read_byte_string();
    if (!bytes) return std::unexpected(ColumnError::from_scalar(bytes.error()));
    column = *bytes;
  }
  return columns;
}

// --- typed tables ---

// Appends rows column by column; `Columns` name the encodings in field order (column_kinds.h).
template <class... Columns>
class TableWriter {
 public:
  void append(const typename Columns::value_type&... values) {
    append_each(std::index_sequence_for<Columns...>{}, values...);
  }

  // Appends the column table to `out`; the writer is spent afterwards.
  void finish_into(std::vector<std::uint8_t>& out) {
    const std::array<std::vector<std::uint8_t>, sizeof...(Columns)> columns =
        finish_each(std::index_sequence_for<Columns...>{});
    write_column_table(out, columns);
  }

  // The table as the only field of a counted record.
  std::vector<std::uint8_t> finish_record() {
    std::vector<std::uint8_t> out;
    write_field_count(out, 1);
    finish_into(out);
    return out;
  }

 private:
  template <std::size_t... I>
  void append_each(std::index_sequence<I...>, const typename Columns::value_type&... values) {
    (std::get<I>(encoders_).append(values), ...);
  }
  template <std::size_t... I>
  std::array<std::vector<std::uint8_t>, sizeof...(Columns)> finish_each(std::index_sequence<I...>) {
    return {std::get<I>(encoders_).finish()...};
  }

  std::tuple<typename Columns::Encoder...> encoders_;
};

// Reads rows of a column table lazily: each next() takes one value from every column, in
// column order, and the table ends with its shortest column.
template <class... Columns>
class TableReader {
 public:
  using Row = std::tuple<typename Columns::value_type...>;
  static constexpr std::size_t kColumns = sizeof...(Columns);

  // Reads the table's framing (column count and column lengths) from `in`, which moves past it.
  static std::expected<TableReader, ColumnError> open(ByteCursor& in) {
    auto columns = read_column_table<kColumns>(in);
    if (!columns) return std::unexpected(std::move(columns.error()));
    return TableReader(*columns, std::make_index_sequence<kColumns>{});
  }

  // Reads a counted record whose only field is the table.
  static std::expected<TableReader, ColumnError> open_record(std::span<const std::uint8_t> bytes) {
    ByteCursor in(bytes);
    if (auto fields = read_field_count(in, 1); !fields) return std::unexpected(fields.error());
    return open(in);
  }

  // The next row, or nothing once any column has ended. A column's own error is returned as it
  // is.
  std::expected<std::optional<Row>, ColumnError> next() {
    Row row;
    std::optional<ColumnError> error;
    if (next_into(row, error)) return std::optional<Row>(std::move(row));
    if (error) return std::unexpected(std::move(*error));
    return std::optional<Row>();
  }

  // next() without its result wrapping, for loops over many rows: true with the row in `row`;
  // false at the end (`error` left empty) or with the error next() would give in `error`.
  bool next_into(Row& row, std::optional<ColumnError>& error) {
    bool ended = false;
    next_each(std::make_index_sequence<kColumns>{}, row, error, ended);
    return !error && !ended;
  }

  // Every row at once when each column's decoder can read its whole column in its short forms
  // (read_whole_short) and no column holds more than `most` values: the row count, with the
  // columns' values in `values` (one vector per column, longer columns' extra values kept), as
  // next_into would give them row by row. Nothing when any column needs the general reader, which
  // then gives the same rows, the end or the error; the reader does not move either way.
  std::optional<std::size_t> read_whole_short(
      std::tuple<std::vector<typename Columns::value_type>...>& values, std::size_t most) const {
    return read_whole_each(std::make_index_sequence<kColumns>{}, values, most);
  }

  // The bytes of column `i`.
  std::span<const std::uint8_t> column(std::size_t i) const { return columns_[i]; }

  // The rows the table holds (its shortest column's count), found without expanding runs.
  std::expected<std::uint64_t, ColumnError> count_rows() const {
    return count_each(std::make_index_sequence<kColumns>{});
  }

 private:
  template <std::size_t... I>
  TableReader(const std::array<std::span<const std::uint8_t>, kColumns>& columns,
              std::index_sequence<I...>)
      : columns_(columns), decoders_(typename Columns::Decoder(columns[I])...) {}

  template <std::size_t... I>
  void next_each(std::index_sequence<I...>, Row& row, std::optional<ColumnError>& error,
                 bool& ended) {
    // Stops at the first column that fails or ends.
    (void)((next_one<I>(row, error, ended)) && ...);
  }
  template <std::size_t I>
  bool next_one(Row& row, std::optional<ColumnError>& error, bool& ended) {
    auto& decoder = std::get<I>(decoders_);
    if constexpr (kHasTryNext<std::remove_reference_t<decltype(decoder)>>) {
      if (decoder.try_next(std::get<I>(row))) return true;
    }
    auto value = decoder.next();
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    if (!value->has_value()) {
      ended = true;
      return false;
    }
    std::get<I>(row) = std::move(**value);
    return true;
  }

  template <std::size_t... I>
  std::optional<std::size_t> read_whole_each(
      std::index_sequence<I...>, std::tuple<std::vector<typename Columns::value_type>...>& values,
      std::size_t most) const {
    if constexpr ((kHasWholeShort<typename Columns::Decoder> && ...)) {
      (std::get<I>(values).clear(), ...);
      const bool read =
          (Columns::Decoder::read_whole_short(columns_[I], most, std::get<I>(values)) && ...);
      if (!read) return std::nullopt;
      return std::min({std::get<I>(values).size()...});
    } else {
      return std::nullopt;
    }
  }

  template <std::size_t... I>
  std::expected<std::uint64_t, ColumnError> count_each(std::index_sequence<I...>) const {
    std::uint64_t rows = UINT64_MAX;
    std::optional<ColumnError> error;
    const auto count_one = [&](auto decoder_tag, std::span<const std::uint8_t> bytes) {
      using Decoder = typename decltype(decoder_tag)::type;
      const auto count = Decoder::count_values(bytes);
      if (!count) {
        error = count.error();
        return false;
      }
      rows = std::min(rows, *count);
      return true;
    };
    (void)(count_one(std::type_identity<typename Columns::Decoder>{}, columns_[I]) && ...);
    if (error) return std::unexpected(std::move(*error));
    return rows;
  }

  std::array<std::span<const std::uint8_t>, kColumns> columns_;
  std::tuple<typename Columns::Decoder...> decoders_;
};

// Every row of the column table at `in` (which moves past it). Rows are counted before any is
// decoded; a table of more than `max_rows` rows fails before anything is allocated, so callers
// pass the most rows the table's owner can hold. Failures inside a column, and too many rows,
// are the scalar invalid-length kind; the table's framing fails with its own scalar kind.
template <class... Columns>
std::expected<std::vector<typename TableReader<Columns...>::Row>, ColumnError> decode_table(
    ByteCursor& in, std::uint64_t max_rows) {
  using Reader = TableReader<Columns...>;
  using Row = typename Reader::Row;
  auto reader = Reader::open(in);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if constexpr ((kHasWholeShort<typename Columns::Decoder> && ...)) {
    // Columns read whole hold at most `max_rows` values each and fail nowhere: the rows are
    // those counted and read one by one below.
    std::tuple<std::vector<typename Columns::value_type>...> values;
    const auto most = static_cast<std::size_t>(
        std::min<std::uint64_t>(max_rows, std::numeric_limits<std::size_t>::max()));
    if (const auto whole = reader->read_whole_short(values, most)) {
      std::vector<Row> out(*whole);
      for (std::size_t r = 0; r < *whole; ++r) {
        out[r] = std::apply([r](const auto&... column) { return Row(column[r]...); }, values);
      }
      return out;
    }
  }
  const auto rows = reader->count_rows();
  if (!rows || *rows > max_rows) return std::unexpected(invalid_length_error());
  std::vector<Row> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*rows, reserve_limit_for<Row>())));
  std::optional<ColumnError> error;
  for (std::uint64_t i = 0; i < *rows; ++i) {
    if (!reader->next_into(out.emplace_back(), error))
      return std::unexpected(invalid_length_error());
  }
  return out;
}

// The rows of a counted record whose only field is the table; bytes after the table are not
// looked at.
template <class... Columns>
std::expected<std::vector<typename TableReader<Columns...>::Row>, ColumnError> decode_table_record(
    std::span<const std::uint8_t> bytes, std::uint64_t max_rows) {
  ByteCursor in(bytes);
  if (auto fields = read_field_count(in, 1); !fields) return std::unexpected(fields.error());
  return decode_table<Columns...>(in, max_rows);
}

// The counted record of one field holding the table of `rows`.
template <class... Columns>
std::vector<std::uint8_t> encode_table_record(
    std::span<const std::tuple<typename Columns::value_type...>> rows) {
  TableWriter<Columns...> writer;
  for (const auto& row : rows) {
    std::apply([&](const auto&... values) { writer.append(values...); }, row);
  }
  return writer.finish_record();
}

}  // namespace vimo
