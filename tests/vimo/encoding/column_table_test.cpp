// Column tables: rows as far as the shortest column, the lazy reader that the op table uses, and
// the framing a table record must have.

#include "vimo/encoding/column_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "column_test_bytes.h"

namespace vimo {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::hex;

// The op table's shape: container, prop, value kind, length.
using OpTable = TableReader<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>, Rle<std::uint8_t>,
                            Rle<std::uint32_t>>;
using OpRow = OpTable::Row;

// Frames columns that are already encoded as one record: a field count of 1, then the column
// table. It takes raw bytes as they come, so a test can pass columns of unequal length or broken
// ones.
Bytes table_record(std::initializer_list<Bytes> columns) {
  Bytes out;
  write_field_count(out, 1);
  write_column_table(out, std::vector<Bytes>(columns));
  return out;
}

TEST(ColumnTable, RowsEndWithTheShortestColumn) {
  const Bytes record = table_record({encode_column<Rle<std::uint32_t>>({1, 2, 3}),
                                     encode_column<DeltaRle<std::int32_t>>({4, 5, 6, 7, 8}),
                                     encode_column<BoolRle>({true, false, true, false})});
  // The columns hold 3, 5 and 4 values, so the rows stop at 3 and the extra values are dropped
  // without an error.
  const auto rows =
      decode_table_record<Rle<std::uint32_t>, DeltaRle<std::int32_t>, BoolRle>(record, 100);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  // The last row takes the third value of each column: 3, 6 and true.
  EXPECT_EQ((*rows)[2], std::make_tuple(std::uint32_t{3}, std::int32_t{6}, true));

  // A run that stands for a billion values does not make a billion rows next to a short column.
  const Bytes huge_run = bytes({0x80, 0xA8, 0xD6, 0xB9, 0x07, 0x05});  // 10^9 times 5
  const Bytes mixed = table_record({huge_run, encode_column<Rle<std::uint32_t>>({9, 8})});
  // The limit of 10 applies to rows, not to the values a column claims: the shorter column allows
  // two rows, so 10^9 fives beside it are no fault.
  const auto two = decode_table_record<Rle<std::uint32_t>, Rle<std::uint32_t>>(mixed, 10);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
}

TEST(ColumnTable, WriterAndBothReadersAgree) {
  std::mt19937_64 random(21);
  std::vector<OpRow> rows;
  for (int i = 0; i < 500; ++i) {
    // i / 7 climbs by one every seven rows, up to 71, so the first delta column gets runs of step
    // 0 broken by a 1, while the prop jumps about between -4 and 4.
    rows.emplace_back(static_cast<std::uint32_t>(i / 7),
                      static_cast<std::int32_t>(random() % 9) - 4,
                      static_cast<std::uint8_t>(random() % 3 == 0 ? 5 : 11),
                      static_cast<std::uint32_t>(1 + random() % 2));
  }
  const Bytes record = encode_table_record<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>,
                                           Rle<std::uint8_t>, Rle<std::uint32_t>>(rows);
  const auto all = decode_table_record<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>,
                                       Rle<std::uint8_t>, Rle<std::uint32_t>>(record, rows.size());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, rows);

  auto lazy = OpTable::open_record(record);
  ASSERT_TRUE(lazy.has_value());
  // Counting comes before the first next() and must not use up rows, since the loop below still
  // expects all 500.
  EXPECT_EQ(lazy->count_rows(), rows.size());
  for (const OpRow& expected : rows) {
    const auto row = lazy->next();
    // The outer has_value() is false on a column error, the inner one at the end of the table.
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ(**row, expected);
  }
  const auto end = lazy->next();
  // After row 500 the reader reports the end as a success that holds no row, not as an error.
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  // One row fewer than the table holds is refused before any row is decoded.
  const auto capped =
      decode_table_record<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>, Rle<std::uint8_t>,
                          Rle<std::uint32_t>>(record, rows.size() - 1);
  // The limit is inclusive: 500 passed above and 499 fails here.
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error(), ColumnError::from_scalar(ScalarError::invalid_length));
}

TEST(ColumnTable, LazyReaderPassesColumnErrorsOnAndVectorReaderSaysInvalidLength) {
  // Column 0 ends after two rows; column 1 has a zero run header at its second row.
  const Bytes record =
      table_record({encode_column<Rle<std::uint32_t>>({1, 2, 3}), bytes({0x01, 0x02, 0x00, 0x02})});
  // In column 1, 0x01 is zigzag for -1, a literal run of one value, 2, so the first row reads
  // well. The next header, 0x00, is a run of no values, which is refused.
  auto lazy = TableReader<Rle<std::uint32_t>, Rle<std::uint32_t>>::open_record(record);
  ASSERT_TRUE(lazy.has_value());
  ASSERT_TRUE(lazy->next().has_value());
  const auto bad = lazy->next();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "`Invalid count` during rle decoding");

  // Read into a vector, the same fault loses the column's own message and shows only as
  // invalid_length.
  const auto whole = decode_table_record<Rle<std::uint32_t>, Rle<std::uint32_t>>(record, 10);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error(), ColumnError::from_scalar(ScalarError::invalid_length));
}

TEST(ColumnTable, FramingFaults) {
  struct Case {
    const char* name;
    Bytes record;
    ScalarError error;
  };
  // A record is the field count, the column count, then each column as a length and its bytes:
  // {01, 02, 05, 01} promises five bytes for column 0 and has one. A wrong count gives
  // invalid_length; bytes that run out give input_ended.
  const Case cases[] = {
      {"no field count", {}, ScalarError::input_ended},
      {"field count 0", bytes({0x00}), ScalarError::invalid_length},
      {"field count 2", bytes({0x02, 0x02, 0x00, 0x00}), ScalarError::invalid_length},
      {"one column of two", bytes({0x01, 0x01, 0x00}), ScalarError::invalid_length},
      {"three columns of two", bytes({0x01, 0x03, 0x00, 0x00, 0x00}), ScalarError::invalid_length},
      {"column longer than the bytes", bytes({0x01, 0x02, 0x05, 0x01}), ScalarError::input_ended},
      {"second column missing", bytes({0x01, 0x02, 0x00}), ScalarError::input_ended},
  };
  for (const Case& c : cases) {
    const auto rows = decode_table_record<Rle<std::uint32_t>, Rle<std::uint32_t>>(c.record, 10);
    ASSERT_FALSE(rows.has_value()) << c.name;
    EXPECT_EQ(rows.error(), ColumnError::from_scalar(c.error)) << c.name;
  }
  // Empty columns make an empty table.
  const auto empty = decode_table_record<Rle<std::uint32_t>, Rle<std::uint32_t>>(
      bytes({0x01, 0x02, 0x00, 0x00}), 10);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace vimo
