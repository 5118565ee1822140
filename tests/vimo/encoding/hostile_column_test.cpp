// Columns written by an attacker: cut short, mutated, or built so that a few bytes claim billions
// of values. Every read ends with values or an error, quickly, and no stored count or run length
// sizes an allocation.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "column_test_bytes.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/column_table.h"

namespace vimo {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::hex;
using Clock = std::chrono::steady_clock;
using ByteString = std::span<const std::uint8_t>;

// Upper bound for any single allocation while a small input is read.
constexpr std::size_t kOneMiB = std::size_t{1} << 20;

// Valid columns of every kind, with runs, literals, steps and the 64-bit code.
struct Samples {
  // The sizes of these samples are repeated wherever a column is read exactly: 9 values here, 7 in
  // delta_rle, 8 in bools and 8 in delta_of_delta. Change them together, or the whole samples fail
  // to read or their cut copies still hold enough values.
  Bytes rle = encode_column<Rle<std::uint32_t>>({7, 7, 7, 1, 2, 3, 300, 300, 9});
  Bytes delta_rle = encode_column<DeltaRle<std::int64_t>>({10, 11, 12, 13, -5, 1LL << 40, 0});
  Bytes bools = encode_column<BoolRle>({true, true, false, true, false, false, false, true});
  Bytes delta_of_delta;
  Bytes op_table;
  Bytes position_table;

  Samples() {
    DeltaOfDeltaEncoder dod;
    // After the head, 100, the second differences are 10, 0, 0, -9, 4868 and two so large that
    // only the 64-bit code holds them, so short and long codes share one stream.
    for (std::int64_t v : {100LL, 110LL, 120LL, 130LL, 131LL, 5000LL, 1LL << 50, -3LL}) {
      // A constructor cannot use the ASSERT macros, which return from the function, so a failed
      // append is recorded and the loop goes on.
      EXPECT_TRUE(dod.append(v).has_value());
    }
    delta_of_delta = dod.finish();
    TableWriter<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>, Rle<std::uint8_t>,
                Rle<std::uint32_t>>
        ops;
    // Twelve rows that mix runs (i / 4), a repeating -1, 0, 1, a kind that is 11 in every fifth
    // row, and lengths that alternate between 1 and 2.
    for (std::uint32_t i = 0; i < 12; ++i) {
      ops.append(i / 4, static_cast<std::int32_t>(i % 3) - 1, i % 5 == 0 ? 11 : 5, 1 + i % 2);
    }
    op_table = ops.finish_record();
    const Bytes ab = bytes({0x61, 0x62}), c = bytes({0x63});
    TableWriter<Rle<std::uint64_t>, Plain<ByteString>> positions;
    positions.append(0, ab);
    // Shares both bytes of "ab" and adds "c", so the second position stands for "abc".
    positions.append(2, c);
    position_table = positions.finish_record();
  }
};

// Every reader the column codec has, over one input; the outcome is only whether it erred.
const std::vector<std::pair<std::string, std::function<bool(ByteString)>>>& readers() {
  // Being constexpr, it can be named in the lambdas below without a capture.
  constexpr std::uint64_t kLimit = 10'000;
  // Built once and kept, because read_everything walks the list for each damaged input.
  static const std::vector<std::pair<std::string, std::function<bool(ByteString)>>> all = {
      {"rle",
       [](ByteString b) { return decode_column<Rle<std::uint32_t>>(b, kLimit).has_value(); }},
      {"rle exact 9",
       [](ByteString b) { return decode_exact_with_rest<Rle<std::uint32_t>>(b, 9).has_value(); }},
      {"delta rle",
       [](ByteString b) { return decode_column<DeltaRle<std::int64_t>>(b, kLimit).has_value(); }},
      {"delta rle exact 7",
       [](ByteString b) {
         return decode_exact_with_rest<DeltaRle<std::int64_t>>(b, 7).has_value();
       }},
      {"bool rle", [](ByteString b) { return decode_column<BoolRle>(b, kLimit).has_value(); }},
      {"bool rle exact 8",
       [](ByteString b) { return decode_exact_with_rest<BoolRle>(b, 8).has_value(); }},
      {"delta of delta",
       [](ByteString b) { return decode_column<DeltaOfDelta<>>(b, kLimit).has_value(); }},
      {"delta of delta exact 8",
       [](ByteString b) { return decode_exact_with_rest<DeltaOfDelta<>>(b, 8).has_value(); }},
      {"plain bytes",
       [](ByteString b) { return decode_column<Plain<ByteString>>(b, kLimit).has_value(); }},
      {"op table",
       [](ByteString b) {
         return decode_table_record<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>,
                                    Rle<std::uint8_t>, Rle<std::uint32_t>>(b, kLimit)
             .has_value();
       }},
      {"op table lazy",
       [](ByteString b) {
         auto table = TableReader<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>,
                                  Rle<std::uint8_t>, Rle<std::uint32_t>>::open_record(b);
         // A fault in the framing shows here, before any row is read.
         if (!table) return false;
         // The caller's own bound on rows (an op takes at least one counter).
         for (std::uint64_t rows = 0; rows < kLimit; ++rows) {
           auto row = table->next();
           if (!row) return false;
           // An empty row marks a proper end, the only way this reader counts as a success.
           if (!row->has_value()) return true;
         }
         // Too many rows count as a refusal. The end must be seen within 10,000 calls, so a table
         // of exactly 10,000 rows fails here although the vector reader's limit would admit it.
         return false;
       }},
      {"position table",
       [](ByteString b) {
         return decode_table_record<Rle<std::uint64_t>, Plain<ByteString>>(b, kLimit).has_value();
       }},
  };
  return all;
}

// Runs every reader over `input`: each must end within a second and allocate no more than 1 MiB
// at once. Returns how many succeeded.
int read_everything(ByteString input, bool check_allocations) {
  int ok = 0;
  for (const auto& [name, read] : readers()) {
    // Reset for each reader, so that one reader's large allocation is not charged to the next.
    tavlo::testing::reset_largest_allocation();
    const auto start = Clock::now();
    ok += read(input) ? 1 : 0;
    // Taken before the checks, so that reporting a failure is not counted as reading time.
    const auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1)) << name << " on " << hex(input);
    // Where the counting operator new is not in use, the recorded size says nothing, so only the
    // time is checked.
    if (check_allocations) {
      EXPECT_LE(tavlo::testing::largest_allocation(), kOneMiB) << name << " on " << hex(input);
    }
  }
  return ok;
}

TEST(HostileColumns, EveryTruncationOfAnExactReadFails) {
  const Samples s;
  struct Case {
    const char* name;
    const Bytes* whole;
    std::function<bool(ByteString)> read;
  };
  // Plain columns are read for an exact number of values, because a column cut between two runs is
  // itself a valid, shorter column. The tables need no exact count: they store the length of each
  // column, so a cut leaves too few bytes, and 100 is just a limit above their row counts.
  const Case cases[] = {
      {"rle", &s.rle,
       [](ByteString b) { return decode_exact_with_rest<Rle<std::uint32_t>>(b, 9).has_value(); }},
      {"delta rle", &s.delta_rle,
       [](ByteString b) {
         return decode_exact_with_rest<DeltaRle<std::int64_t>>(b, 7).has_value();
       }},
      {"bool rle", &s.bools,
       [](ByteString b) { return decode_exact_with_rest<BoolRle>(b, 8).has_value(); }},
      {"delta of delta", &s.delta_of_delta,
       [](ByteString b) { return decode_exact_with_rest<DeltaOfDelta<>>(b, 8).has_value(); }},
      {"op table", &s.op_table,
       [](ByteString b) {
         return decode_table_record<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>,
                                    Rle<std::uint8_t>, Rle<std::uint32_t>>(b, 100)
             .has_value();
       }},
      {"position table", &s.position_table,
       [](ByteString b) {
         return decode_table_record<Rle<std::uint64_t>, Plain<ByteString>>(b, 100).has_value();
       }},
  };
  for (const Case& c : cases) {
    // The whole sample must read first; otherwise a reader that refuses everything would pass the
    // truncation check.
    EXPECT_TRUE(c.read(*c.whole)) << c.name;
    tavlo::testing::for_each_truncation(
        std::span<const std::uint8_t>(*c.whole), [&](std::span<const std::uint8_t> prefix) {
          EXPECT_FALSE(c.read(prefix)) << c.name << " cut to " << prefix.size();
        });
  }
}

TEST(HostileColumns, TruncatedAndMutatedColumnsEndQuickly) {
  const bool counting = tavlo::testing::allocation_counting_works();
  const Samples s;
  const Bytes* valid[] = {&s.rle,      &s.delta_rle,     &s.bools, &s.delta_of_delta,
                          &s.op_table, &s.position_table};
  for (const Bytes* whole : valid) {
    // At least one reader must accept each undamaged sample, or the damage below would start from
    // bytes that none of them understands.
    EXPECT_GT(read_everything(*whole, counting), 0);
    // The number of successes is ignored here: a cut or damaged column may still be valid, and
    // only time and allocation size are bounded.
    tavlo::testing::for_each_truncation(
        std::span<const std::uint8_t>(*whole),
        [&](std::span<const std::uint8_t> prefix) { read_everything(prefix, counting); });
  }
  tavlo::testing::Damage damage;
  damage.edits = {tavlo::testing::Edit::replace, tavlo::testing::Edit::insert,
                  tavlo::testing::Edit::erase,   tavlo::testing::Edit::cut,
                  tavlo::testing::Edit::splice,  tavlo::testing::Edit::flip_bit};
  // Bytes that mean something to the codec: run headers of every sign, the continuation bit,
  // huge and zero counts, tags.
  static constexpr char kAlphabet[] = {'\x00', '\x01', '\x02', '\x03', '\x05', '\x06', '\x7f',
                                       '\x80', '\x81', '\xff', '\xa8', '\xd6', '\xb9', '\x07'};
  // The list includes 80, A8, D6, B9 and 07, the bytes of the 10^9 run header used in a later
  // test, so edits can build up huge counts as well as break small ones.
  damage.alphabet = tavlo::testing::alphabet_of(kAlphabet);
  damage.any_byte_too = true;
  // Fixed seeds, one per sample, make a failure repeatable. A new sample at the end of the list
  // leaves the seeds of the others as they are.
  std::uint32_t seed = 1;
  for (const Bytes* whole : valid) {
    tavlo::testing::for_each_mutation(*whole, 2000, damage, seed++, [&](const Bytes& damaged) {
      read_everything(damaged, counting);
    });
  }
}

// A fast, small-allocation failure of `read`, or a test failure naming `what`.
void expect_quick_refusal(const char* what, const std::function<bool()>& read) {
  const bool counting = tavlo::testing::allocation_counting_works();
  tavlo::testing::reset_largest_allocation();
  const auto start = Clock::now();
  // `read` returns true when decoding succeeded, so true is the failure here.
  EXPECT_FALSE(read()) << what;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << what;
  if (counting) {
    EXPECT_LE(tavlo::testing::largest_allocation(), kOneMiB) << what;
  }
}

TEST(HostileColumns, ABillionValueRunIsNeverExpanded) {
  // A run header of 10^9 (zigzag 2 * 10^9) and its value: six bytes.
  const Bytes run = bytes({0x80, 0xA8, 0xD6, 0xB9, 0x07, 0x05});
  // Boolean runs have no literal form and so no sign: the length is stored as 10^9 itself, not as
  // the zigzag 2 * 10^9 used above.
  const Bytes bool_run = bytes({0x80, 0x94, 0xEB, 0xDC, 0x03});  // 10^9 false values
  constexpr std::uint64_t kManyRows = 1'000'000;                 // a generous owner's bound
  // The run claims a thousand times the limit, so it must be refused by its length, before its
  // values are written out.
  expect_quick_refusal(
      "rle", [&] { return decode_column<Rle<std::uint64_t>>(run, kManyRows).has_value(); });
  expect_quick_refusal("delta rle", [&] {
    return decode_column<DeltaRle<std::int64_t>>(run, kManyRows).has_value();
  });
  expect_quick_refusal("bool rle",
                       [&] { return decode_column<BoolRle>(bool_run, kManyRows).has_value(); });
  // Every column of the op table a billion-value run: the table holds 10^9 rows.
  Bytes table;
  write_field_count(table, 1);
  write_column_table(table, std::vector<Bytes>{run, run, run, run});
  expect_quick_refusal("op table", [&] {
    return decode_table_record<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>, Rle<std::uint8_t>,
                               Rle<std::uint32_t>>(table, kManyRows)
        .has_value();
  });
  const auto counted = TableReader<DeltaRle<std::uint32_t>, DeltaRle<std::int32_t>,
                                   Rle<std::uint8_t>, Rle<std::uint32_t>>::open_record(table);
  ASSERT_TRUE(counted.has_value());
  // The reader reports the claimed number of rows as it stands; it is the caller's limit that
  // turns such a table away, as in the refusal just above.
  EXPECT_EQ(counted->count_rows(), 1'000'000'000u);
  // A literal run of 10^9 values backed by three bytes.
  const Bytes literal = bytes({0xFF, 0xA7, 0xD6, 0xB9, 0x07, 0x01, 0x02, 0x03});
  // With UINT64_MAX as the limit, the count cannot be what refuses the column; only the missing
  // bytes can.
  expect_quick_refusal("literal", [&] {
    return decode_column<Rle<std::uint64_t>>(literal, UINT64_MAX).has_value();
  });
  // The number asked for equals the number claimed, so here too the refusal has to come from the
  // bytes.
  expect_quick_refusal("literal exact", [&] {
    return decode_exact_with_rest<Rle<std::uint64_t>>(literal, 1'000'000'000).has_value();
  });
}

TEST(HostileColumns, AListCountBeyondTheBytesIsRefusedUpFront) {
  // A count of 2^28 with three bytes left.
  const Bytes list = bytes({0x80, 0x80, 0x80, 0x80, 0x01, 0x00, 0x00, 0x00});
  // 2^28 values of eight bytes would need 2 GiB, and three bytes are left.
  expect_quick_refusal("plain u64", [&] {
    return decode_column<Plain<std::uint64_t>>(list, UINT64_MAX).has_value();
  });
  // Even an empty byte string takes one byte for its length, so 2^28 strings cannot fit in three
  // bytes either.
  expect_quick_refusal("plain byte strings", [&] {
    return decode_column<Plain<ByteString>>(list, UINT64_MAX).has_value();
  });
  Bytes table;
  write_field_count(table, 1);
  // The first column is valid, a literal run of one value, 0, so the refusal must come from the
  // list in the second.
  write_column_table(table, std::vector<Bytes>{bytes({0x01, 0x00}), list});
  expect_quick_refusal("position table", [&] {
    return decode_table_record<Rle<std::uint64_t>, Plain<ByteString>>(table, UINT64_MAX)
        .has_value();
  });
  auto lazy = TableReader<Rle<std::uint64_t>, Plain<ByteString>>::open_record(table);
  // Opening checks the framing, and both column lengths are right, so the false count comes to
  // light only when the first row is asked for.
  ASSERT_TRUE(lazy.has_value());
  // The end of a table would count as a value here, so a refusal means that next() returned an
  // error.
  expect_quick_refusal("position table, lazily", [&] { return lazy->next().has_value(); });
}

TEST(HostileColumns, AllocationsAreCounted) {
  if (!tavlo::testing::allocation_counting_works()) {
    GTEST_SKIP() << "operator new is not this program's counting one (a sanitizer runtime "
                    "replaced it); the allocation-size checks above were skipped, their time "
                    "and error checks ran";
  }
  tavlo::testing::reset_largest_allocation();
  // An allocation of known size has to show up in the counter; if it did not, the 1 MiB checks
  // above would pass without measuring anything.
  std::vector<std::uint8_t> big(2 * kOneMiB);
  EXPECT_GE(tavlo::testing::largest_allocation(), 2 * kOneMiB);
}

}  // namespace
}  // namespace vimo
