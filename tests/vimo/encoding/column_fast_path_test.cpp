// The run-length readers' fast paths (try_next, whole-column reads) against the plain one (next()
// alone): over seeded columns, valid, cut short and mutated, every row reader and column reader
// gives the same values, the same end and the same error as reading each value through next().

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "column_test_bytes.h"
#include "support/hostile_input.h"
#include "support/test_seed.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/column_table.h"

namespace vimo {
namespace {

using testing::Bytes;

// What one read gave, comparable across readers.
template <class T>
struct Outcome {
  std::vector<T> values;
  std::optional<std::string> error;  // the message, when the read failed
  bool operator==(const Outcome&) const = default;
};

// Values that give repeat runs, literal runs, long numbers and, for deltas, sums near a width's
// edge.
template <class T>
std::vector<T> random_values(std::mt19937& rng) {
  std::vector<T> out;
  if constexpr (std::is_same_v<T, bool>) {
    const int n = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < n; ++i) out.push_back(rng() % 3 == 0);
    return out;
  }
  const int n = std::uniform_int_distribution<int>(0, 60)(rng);
  T held{};
  for (int i = 0; i < n; ++i) {
    const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
    if (kind == 0 && !out.empty()) {
      out.push_back(held);  // a repeat
      continue;
    }
    if (kind == 1) {
      held = static_cast<T>(std::numeric_limits<T>::max() - static_cast<T>(rng() % 3));
    } else if (kind == 2 && std::is_signed_v<T>) {
      held = static_cast<T>(std::numeric_limits<T>::min() + static_cast<T>(rng() % 3));
    } else if (kind == 3) {
      held = static_cast<T>(rng());  // a number of several bytes
    } else {
      held = static_cast<T>(rng() % 200);
    }
    out.push_back(held);
  }
  return out;
}

// Reads stop here: a few mutated bytes can claim a run of a billion values.
constexpr std::size_t kCap = 4096;

// The plain reader: next() until the end, an error or kCap values.
template <class Column>
Outcome<typename Column::value_type> plain_read(std::span<const std::uint8_t> column) {
  Outcome<typename Column::value_type> out;
  typename Column::Decoder decoder(column);
  while (out.values.size() < kCap) {
    auto value = decoder.next();
    if (!value) {
      out.error = value.error().message();
      return out;
    }
    if (!value->has_value()) return out;
    out.values.push_back(**value);
  }
  return out;
}

// decode_column as it reads with next() alone: the count first, then the values.
template <class Column>
Outcome<typename Column::value_type> plain_column(std::span<const std::uint8_t> column) {
  Outcome<typename Column::value_type> out;
  const auto count = Column::Decoder::count_values(column);
  if (!count) {
    out.error = count.error().message();
    return out;
  }
  if (*count > kCap) {
    out.error = ColumnError::overflow().message();
    return out;
  }
  typename Column::Decoder decoder(column);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto value = decoder.next();
    if (!value) {
      out.error = value.error().message();
      out.values.clear();  // a failed read hands out nothing
      return out;
    }
    if (!value->has_value()) break;
    out.values.push_back(**value);
  }
  return out;
}

template <class Column>
Outcome<typename Column::value_type> column_read(std::span<const std::uint8_t> column) {
  Outcome<typename Column::value_type> out;
  auto got = decode_column<Column>(column, kCap);
  if (!got) {
    out.error = got.error().message();
  } else {
    out.values = std::move(*got);
  }
  return out;
}

// decode_exact_with_rest against next() n times, with the rest compared too.
template <class Column>
void expect_exact_agrees(std::span<const std::uint8_t> column, std::uint64_t n,
                         const std::string& where) {
  auto fast = decode_exact_with_rest<Column>(column, n);
  typename Column::Decoder decoder(column);
  std::vector<typename Column::value_type> plain;
  std::optional<std::string> error;
  for (std::uint64_t i = 0; i < n && !error; ++i) {
    auto value = decoder.next();
    if (!value) {
      error = value.error().message();
    } else if (!value->has_value()) {
      error = too_few_values_error(n).message();
    } else {
      plain.push_back(**value);
    }
  }
  ASSERT_EQ(fast.has_value(), !error.has_value()) << where;
  if (!fast) {
    EXPECT_EQ(fast.error().message(), *error) << where;
    return;
  }
  EXPECT_EQ(fast->values, plain) << where;
  EXPECT_EQ(fast->rest.data(), decoder.rest().data()) << where;
  EXPECT_EQ(fast->rest.size(), decoder.rest().size()) << where;
}

template <class Column>
void check_column(std::mt19937& rng, int rounds, const std::string& name) {
  using T = typename Column::value_type;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<T> values = random_values<T>(rng);
    Bytes column = encode_column<Column>(values);
    std::vector<Bytes> inputs = {column};
    tavlo::testing::for_each_mutation(column, 6, tavlo::testing::Damage{},
                                      static_cast<std::uint32_t>(rng()),
                                      [&](const Bytes& d) { inputs.push_back(d); });
    for (const Bytes& input : inputs) {
      const std::string where = name + " round " + std::to_string(round) + " input " +
                                std::to_string(&input - inputs.data());
      const auto plain = plain_read<Column>(input);
      if (&input == inputs.data()) {
        EXPECT_EQ(plain.values, values) << where;
        EXPECT_FALSE(plain.error) << where;
      }
      EXPECT_EQ(column_read<Column>(input), plain_column<Column>(input)) << where;
      expect_exact_agrees<Column>(input, plain.values.size(), where);
      expect_exact_agrees<Column>(input, plain.values.size() + 1, where);
      if (!plain.values.empty()) {
        expect_exact_agrees<Column>(input, plain.values.size() / 2, where);
      }
    }
  }
}

TEST(ColumnFastPath, ColumnReadersAgreeWithNextAlone) {
  std::mt19937 rng(tavlo::testing::test_seed("ColumnFastPath.ColumnReadersAgreeWithNextAlone"));
  check_column<Rle<std::uint8_t>>(rng, 150, "rle u8");
  check_column<Rle<std::uint32_t>>(rng, 150, "rle u32");
  check_column<Rle<std::uint64_t>>(rng, 150, "rle u64");
  check_column<Rle<std::int32_t>>(rng, 150, "rle i32");
  check_column<Rle<std::int64_t>>(rng, 150, "rle i64");
  check_column<DeltaRle<std::uint32_t>>(rng, 150, "delta u32");
  check_column<DeltaRle<std::int32_t>>(rng, 150, "delta i32");
  check_column<DeltaRle<std::uint64_t>>(rng, 150, "delta u64");
  check_column<DeltaRle<std::int64_t>>(rng, 150, "delta i64");
}

// A delta column whose running sum leaves the width: the fast path leaves the value to next(),
// which names the sum.
TEST(ColumnFastPath, SumOutsideTheWidthFailsAsBefore) {
  const Bytes column = encode_column<DeltaRle<std::int64_t>>(
      {1, static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1});
  DeltaRleDecoder<std::int32_t> decoder(column);
  std::int32_t v = 0;
  EXPECT_FALSE(decoder.try_next(v));  // a run header is next()'s to read
  const auto first = decoder.next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, 1);
  EXPECT_FALSE(decoder.try_next(v));
  EXPECT_FALSE(decoder.try_next(v));  // refused twice, nothing consumed
  const auto next = decoder.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), plain_read<DeltaRle<std::int32_t>>(column).error);
}

// Delta-of-delta columns read their bit codes several bits at a time: seeded values of every code
// width (steps of 0, small, mid-sized, 32-bit and full 64-bit) at every bit alignment come back
// exactly, whole and as exact reads that leave the right rest.
TEST(ColumnFastPath, DeltaOfDeltaBitCodesRoundTrip) {
  std::mt19937_64 rng(tavlo::testing::test_seed("ColumnFastPath.DeltaOfDeltaBitCodesRoundTrip"));
  for (int round = 0; round < 400; ++round) {
    std::vector<std::int64_t> values;
    std::int64_t v = static_cast<std::int64_t>(rng() % 1000);
    const int n = static_cast<int>(rng() % 90);
    for (int i = 0; i < n; ++i) {
      const int width = static_cast<int>(rng() % 6);
      const std::int64_t jumps[] = {0, 1, 60, 3000, 1LL << 30, 1LL << 50};
      const std::int64_t jump = jumps[width];
      v += jump == 0
               ? 0
               : static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(jump)) - jump / 2;
      if (rng() % 40 == 0) v = static_cast<std::int64_t>(rng());  // a step only 64 bits hold
      values.push_back(v);
    }
    DeltaOfDeltaEncoder encoder;
    std::vector<std::int64_t> written;
    for (std::int64_t x : values) {
      if (!encoder.append(x)) break;  // a step beyond the code's range ends the column here
      written.push_back(x);
    }
    Bytes column = encoder.finish();
    const auto whole = decode_column<DeltaOfDelta<>>(column, kCap);
    ASSERT_TRUE(whole) << "round " << round;
    EXPECT_EQ(*whole, written) << "round " << round;
    column.push_back(0xA5);  // a byte of the next column
    const auto exact = decode_exact_with_rest<DeltaOfDelta<>>(column, written.size());
    ASSERT_TRUE(exact) << "round " << round;
    EXPECT_EQ(exact->values, written) << "round " << round;
    ASSERT_EQ(exact->rest.size(), 1u) << "round " << round;
    EXPECT_EQ(exact->rest.back(), 0xA5) << "round " << round;
  }
}

// The span rows of a rich-text state and the op rows of a change block, read as rows.
using SpanRows = TableReader<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>,
                             DeltaRle<std::int32_t>, DeltaRle<std::int32_t>>;
using OpRows = TableReader<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>, Rle<std::uint8_t>,
                           Rle<std::uint32_t>, BoolRle>;
using OpTableRows = TableReader<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>, Rle<std::uint8_t>,
                                Rle<std::uint32_t>>;
using DeleteRows =
    TableReader<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>, DeltaRle<std::int64_t>>;

// Rows through next() of every column, in column order, stopping at the first column that ends
// or fails: what a table reader promises.
template <class Reader, class... Columns>
std::vector<std::string> plain_rows(
    const std::array<std::span<const std::uint8_t>, sizeof...(Columns)>& cols) {
  std::vector<std::string> out;
  std::tuple<typename Columns::Decoder...> decoders = [&]<std::size_t... I>(
      std::index_sequence<I...>) {
    return std::tuple<typename Columns::Decoder...>(typename Columns::Decoder(cols[I])...);
  }
  (std::index_sequence_for<Columns...>{});
  while (out.size() < kCap) {
    std::string row;
    bool stop = false;
    std::optional<std::string> error;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(([&] {
               auto value = std::get<I>(decoders).next();
               if (!value) {
                 error = value.error().message();
                 return false;
               }
               if (!value->has_value()) {
                 stop = true;
                 return false;
               }
               row += std::to_string(static_cast<long long>(**value)) + ",";
               return true;
             }()) &&
             ...);
    }
    (std::index_sequence_for<Columns...>{});
    if (error) {
      out.push_back("error " + *error);
      return out;
    }
    if (stop) return out;
    out.push_back(row);
  }
  return out;
}

// A row as the readers below write it: its values, each followed by a comma.
template <class Row>
std::string row_text(const Row& row) {
  std::string text;
  std::apply(
      [&](const auto&... v) { ((text += std::to_string(static_cast<long long>(v)) + ","), ...); },
      row);
  return text;
}

template <class Reader>
std::vector<std::string> fast_rows(const Bytes& table) {
  std::vector<std::string> out;
  ByteCursor in(table);
  auto reader = Reader::open(in);
  if (!reader) return {"open " + reader.error().message()};
  while (out.size() < kCap) {
    auto row = reader->next();
    if (!row) {
      out.push_back("error " + row.error().message());
      return out;
    }
    if (!*row) return out;
    out.push_back(row_text(**row));
  }
  return out;
}

// The rows a whole-table read gives, as fast_rows writes them; nothing when it leaves the table to
// the row reader.
template <class Reader, class... Columns>
std::optional<std::vector<std::string>> whole_rows(const Bytes& table) {
  ByteCursor in(table);
  auto reader = Reader::open(in);
  if (!reader) return std::nullopt;
  std::tuple<std::vector<typename Columns::value_type>...> values;
  const auto rows = reader->read_whole_short(values, kCap);
  if (!rows) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t r = 0; r < *rows; ++r) {
    std::string text;
    std::apply(
        [&](const auto&... v) {
          ((text += std::to_string(static_cast<long long>(v[r])) + ","), ...);
        },
        values);
    out.push_back(text);
  }
  return out;
}

// decode_table as it reads row by row: the rows counted first (more than `max_rows` fail), then
// read through next_into; any failure inside a column is the invalid-length kind. The rows as
// fast_rows writes them, or the error's message.
template <class... Columns>
std::vector<std::string> counted_rows(const Bytes& table, std::uint64_t max_rows) {
  ByteCursor in(table);
  auto reader = TableReader<Columns...>::open(in);
  if (!reader) return {"error " + reader.error().message()};
  const auto rows = reader->count_rows();
  if (!rows || *rows > max_rows) return {"error " + invalid_length_error().message()};
  std::vector<std::string> out;
  typename TableReader<Columns...>::Row row;
  std::optional<ColumnError> error;
  for (std::uint64_t i = 0; i < *rows; ++i) {
    if (!reader->next_into(row, error)) return {"error " + invalid_length_error().message()};
    out.push_back(row_text(row));
  }
  return out;
}

// decode_table's answer written as counted_rows writes it.
template <class... Columns>
std::vector<std::string> decoded_rows(const Bytes& table, std::uint64_t max_rows) {
  ByteCursor in(table);
  const auto rows = decode_table<Columns...>(in, max_rows);
  if (!rows) return {"error " + rows.error().message()};
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    out.push_back(row_text(row));
  }
  return out;
}

template <class Reader, class... Columns>
void check_table(std::mt19937& rng, int rounds, const std::string& name,
                 int* whole_reads = nullptr) {
  for (int round = 0; round < rounds; ++round) {
    TableWriter<Columns...> writer;
    const int rows = std::uniform_int_distribution<int>(0, 40)(rng);
    std::tuple<std::vector<typename Columns::value_type>...> cols{
        random_values<typename Columns::value_type>(rng)...};
    for (int r = 0; r < rows; ++r) {
      std::apply(
          [&](auto&... c) {
            writer.append((c.empty() ? typename std::decay_t<decltype(c)>::value_type{}
                                     : c[static_cast<std::size_t>(r) % c.size()])...);
          },
          cols);
    }
    Bytes table;
    writer.finish_into(table);
    std::vector<Bytes> inputs = {table};
    tavlo::testing::for_each_mutation(table, 8, tavlo::testing::Damage{},
                                      static_cast<std::uint32_t>(rng()),
                                      [&](const Bytes& d) { inputs.push_back(d); });
    for (const Bytes& input : inputs) {
      const std::string where = name + " round " + std::to_string(round) + " input " +
                                std::to_string(&input - inputs.data());
      ByteCursor in(input);
      auto framing = read_column_table<sizeof...(Columns)>(in);
      const auto fast = fast_rows<Reader>(input);
      if (!framing) {
        ASSERT_EQ(fast.size(), 1u) << where;
        continue;
      }
      EXPECT_EQ(fast, (plain_rows<Reader, Columns...>(*framing))) << where;
      // The whole-table decode (read whole where it can) against counting and reading rows.
      const std::uint64_t max_rows = std::uniform_int_distribution<std::uint64_t>(0, 50)(rng);
      EXPECT_EQ((decoded_rows<Columns...>(input, max_rows)),
                (counted_rows<Columns...>(input, max_rows)))
          << where << " max rows " << max_rows;
      if (const auto whole = whole_rows<Reader, Columns...>(input)) {
        // Taken only where the rows end without an error, and then the same rows.
        EXPECT_EQ(*whole, fast) << where;
        if (whole_reads != nullptr) ++*whole_reads;
      }
      if (&input == inputs.data()) {
        EXPECT_EQ(fast.size(), static_cast<std::size_t>(rows)) << where;
      }
    }
  }
}

TEST(ColumnFastPath, TableRowsAgreeWithNextAlone) {
  std::mt19937 rng(tavlo::testing::test_seed("ColumnFastPath.TableRowsAgreeWithNextAlone"));
  int whole_reads = 0;
  check_table<SpanRows, DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>, DeltaRle<std::int32_t>,
              DeltaRle<std::int32_t>>(rng, 300, "span rows", &whole_reads);
  EXPECT_GT(whole_reads, 30);  // the whole-table read was checked, not only refused
  check_table<OpRows, DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>, Rle<std::uint8_t>,
              Rle<std::uint32_t>, BoolRle>(rng, 300, "op rows");
  // A change block's op table, whose columns all read whole.
  int op_whole_reads = 0;
  check_table<OpTableRows, DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>, Rle<std::uint8_t>,
              Rle<std::uint32_t>>(rng, 300, "block op rows", &op_whole_reads);
  // About 40 of the 300 rounds' inputs read whole (27 to 65 over 40 seeds); the bound only has to
  // show the whole read was taken, and one near the mean failed one seed in twenty.
  EXPECT_GT(op_whole_reads, 10);
  // A change block's deletion starts, decoded as a table.
  check_table<DeleteRows, DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>, DeltaRle<std::int64_t>>(
      rng, 300, "deletion starts");
}

// A whole-column read against next(): over seeded delta and run-length columns, valid, cut
// short and mutated, whatever it takes holds the values next() gives, to the column's end
// without an error; what it refuses (long numbers, sums outside the width, bad headers, more
// than the limit) next() reads instead.
template <class Column>
void check_whole_column(std::mt19937& rng, int rounds, const std::string& name) {
  using T = typename Column::value_type;
  int taken = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<T> values = random_values<T>(rng);
    Bytes column = encode_column<Column>(values);
    std::vector<Bytes> inputs = {column};
    tavlo::testing::for_each_mutation(column, 6, tavlo::testing::Damage{},
                                      static_cast<std::uint32_t>(rng()),
                                      [&](const Bytes& d) { inputs.push_back(d); });
    for (const Bytes& input : inputs) {
      const std::string where = name + " round " + std::to_string(round) + " input " +
                                std::to_string(&input - inputs.data());
      const auto plain = plain_read<Column>(input);
      const std::size_t most = std::uniform_int_distribution<std::size_t>(0, 80)(rng);
      std::vector<T> whole = {T{7}};  // values are appended to what is there
      if (!Column::Decoder::read_whole_short(input, most, whole)) continue;
      ++taken;
      ASSERT_FALSE(plain.error) << where;
      ASSERT_LE(plain.values.size(), most) << where;
      whole.erase(whole.begin());
      EXPECT_EQ(whole, plain.values) << where;
    }
  }
  EXPECT_GT(taken, rounds / 8) << name;
}

// Values stepping evenly, written as `Written` (wide enough for all of them): `count` steps of
// `step` from `first`.
template <class Written>
Bytes even_steps(Written first, Written step, int count) {
  std::vector<Written> values = {first};
  for (int i = 0; i < count; ++i) values.push_back(static_cast<Written>(values.back() + step));
  return encode_column<DeltaRle<Written>>(values);
}

// A delta column's repeat run (one difference for many values) read whole: runs whose sums reach
// the width's ends exactly are taken, with the values next() gives; a run whose last sum leaves
// the width, or passes 64 bits on the way, is left to next() (which then fails for a sum outside
// the width, and reads on for one that only passed 64 bits).
template <class T>
void check_even_run(const std::string& name, const Bytes& column, bool taken) {
  const auto plain = plain_read<DeltaRle<T>>(column);
  std::vector<T> whole;
  const bool read = DeltaRleDecoder<T>::read_whole_short(column, kCap, whole);
  ASSERT_EQ(read, taken) << name;
  if (read) {
    ASSERT_FALSE(plain.error) << name;
    EXPECT_EQ(whole, plain.values) << name;
  }
}

TEST(ColumnFastPath, RepeatRunsAtTheWidthsEnds) {
  using I64 = std::int64_t;
  using U64 = std::uint64_t;
  constexpr I64 kI32Max = std::numeric_limits<std::int32_t>::max();
  constexpr I64 kI32Min = std::numeric_limits<std::int32_t>::min();
  constexpr I64 kU32Max = std::numeric_limits<std::uint32_t>::max();
  check_even_run<std::int32_t>("i32 up to the max", even_steps<I64>(kI32Max - 15, 1, 15), true);
  check_even_run<std::int32_t>("i32 one past the max", even_steps<I64>(kI32Max - 15, 1, 16), false);
  check_even_run<std::int32_t>("i32 down to the min", even_steps<I64>(kI32Min + 12, -3, 4), true);
  check_even_run<std::int32_t>("i32 past the min", even_steps<I64>(kI32Min + 12, -3, 5), false);
  check_even_run<std::int32_t>("i32 long steps", even_steps<I64>(0, I64{1} << 27, 15), true);
  check_even_run<std::int32_t>("i32 long steps past", even_steps<I64>(0, I64{1} << 27, 16), false);
  check_even_run<std::uint32_t>("u32 up to the max", even_steps<I64>(kU32Max - 28, 7, 4), true);
  check_even_run<std::uint32_t>("u32 past the max", even_steps<I64>(kU32Max - 28, 7, 5), false);
  check_even_run<std::uint32_t>("u32 down to 0", even_steps<I64>(20, -5, 4), true);
  check_even_run<std::uint32_t>("u32 below 0", even_steps<I64>(20, -5, 5), false);
  check_even_run<std::uint64_t>("u64 below 2^63", even_steps<U64>(0, U64{1} << 60, 7), true);
  check_even_run<std::uint64_t>("u64 at 2^63", even_steps<U64>(0, U64{1} << 60, 8), false);
  check_even_run<std::int64_t>("i64 down to the min", even_steps<I64>(0, -(I64{1} << 60), 8), true);
  check_even_run<std::int64_t>("i64 up to the max",
                               even_steps<I64>((I64{1} << 62) - 1, I64{1} << 60, 4), true);
  check_even_run<std::int64_t>("i64 past 64 bits",
                               even_steps<U64>((U64{1} << 62) - 1, U64{1} << 60, 5), false);
  check_even_run<std::int64_t>("i64 long run of small steps", even_steps<I64>(-1000, 1, 2000),
                               true);
  check_even_run<std::int32_t>("i32 long run of two-byte steps", even_steps<I64>(0, 5000, 3000),
                               true);
}

TEST(ColumnFastPath, WholeColumnReadAgreesWithNext) {
  std::mt19937 rng(tavlo::testing::test_seed("ColumnFastPath.WholeColumnReadAgreesWithNext"));
  check_whole_column<DeltaRle<std::int32_t>>(rng, 300, "delta i32");
  check_whole_column<DeltaRle<std::uint32_t>>(rng, 300, "delta u32");
  check_whole_column<DeltaRle<std::uint64_t>>(rng, 300, "delta u64");
  check_whole_column<DeltaRle<std::int64_t>>(rng, 300, "delta i64");
  check_whole_column<Rle<std::uint8_t>>(rng, 300, "rle u8");
  check_whole_column<Rle<std::uint32_t>>(rng, 300, "rle u32");
  check_whole_column<Rle<std::uint64_t>>(rng, 300, "rle u64");
  check_whole_column<Rle<std::int32_t>>(rng, 300, "rle i32");
  check_whole_column<Rle<std::int64_t>>(rng, 300, "rle i64");
}

}  // namespace
}  // namespace vimo
