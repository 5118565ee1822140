// Peer tables, lamports derived from id rows, and the prefix-compressed position arena.

#include "vimo/encoding/encoding_arenas.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "column_test_bytes.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"
#include "vimo/encoding/column_table.h"

namespace vimo {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::hex;

// Callers' text that the readers put before ": " and the fault, so the expected messages below all
// begin with it.
constexpr std::string_view kContext = "Decode tree state failed";

TEST(PeerTable, ReadsWhatWasWrittenAndStopsAfterIt) {
  const std::vector<std::uint64_t> peers = {1, 0x0102030405060708, UINT64_MAX};
  Bytes table;
  write_peer_table(table, peers);
  // One byte of count, then each peer as eight little-endian bytes: 03, peer 1 as 01 and seven
  // zeros, then 08, the lowest byte of the second peer.
  EXPECT_EQ(hex(std::span(table).first(10)), "03 01 00 00 00 00 00 00 00 08");
  table.push_back(0xAA);
  ByteCursor in(table);
  EXPECT_EQ(read_peer_table(in, kContext), peers);
  // The table's size follows from its count, so the 0xAA after it must stay unread for whatever
  // comes next.
  EXPECT_EQ(in.remaining(), 1u);

  const Bytes empty = bytes({0x00});
  ByteCursor none(empty);
  // A count of 0 is a valid table and gives an empty vector, not an error.
  EXPECT_EQ(read_peer_table(none, kContext), std::vector<std::uint64_t>{});
  EXPECT_TRUE(none.at_end());
}

TEST(PeerTable, Faults) {
  // A count of 3 needs 3 * 8 = 24 bytes after it; 23 is one byte short.
  Bytes three_short = bytes({0x03});
  three_short.resize(1 + 23);
  struct Case {
    Bytes input;
    std::string message;
  };
  // The first three inputs fail in the count itself: no byte at all, a continuation bit with
  // nothing after it, and a tenth byte of 02, which would set bit 64 of a 64-bit number. With 2^61
  // the count reads well, but 2^61 * 8 = 2^64 no longer fits, so the size must be checked before
  // it is compared with the bytes left.
  const Case cases[] = {
      {{}, "Decode tree state failed: invalid peer table length"},
      {bytes({0x80}), "Decode tree state failed: invalid peer table length"},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       "Decode tree state failed: invalid peer table length"},
      // 2^61
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20}),
       "Decode tree state failed: peer table byte length overflow"},
      {three_short, "Decode tree state failed: truncated peer table"},
      // 2^28 peers with three bytes left: refused before anything is sized by the count.
      {bytes({0x80, 0x80, 0x80, 0x80, 0x01, 0x00, 0x00, 0x00}),
       "Decode tree state failed: truncated peer table"},
  };
  for (const Case& c : cases) {
    ByteCursor in(c.input);
    const auto peers = read_peer_table(in, kContext);
    ASSERT_FALSE(peers.has_value()) << hex(c.input);
    EXPECT_EQ(peers.error(), VimoError::decode(c.message));
  }
}

TEST(DeriveLamport, Table) {
  struct Case {
    std::int32_t counter;
    std::int32_t delta;
    std::int32_t lamport;  // -1: fails with `message`
    std::string message;
  };
  // The lamport is counter + delta and must lie in 0..INT32_MAX: 5 - 5 = 0 passes, 5 - 6 = -1 does
  // not. A negative counter is a fault of its own: -1 + 5 = 4 would look like a good lamport.
  const Case cases[] = {
      {5, -5, 0, ""},
      {5, 3, 8, ""},
      {0, INT32_MAX, INT32_MAX, ""},
      {5, -6, -1, "Decode tree state failed: negative lamport"},
      {-1, 5, -1, "Decode tree state failed: negative counter"},
      {INT32_MAX, 1, -1, "Decode tree state failed: lamport overflow"},
  };
  for (const Case& c : cases) {
    const auto lamport = derive_lamport(c.counter, c.delta, kContext);
    // Zero is a real result, so only a negative value can mark a row that must fail.
    if (c.lamport >= 0) {
      EXPECT_EQ(lamport, c.lamport);
    } else {
      ASSERT_FALSE(lamport.has_value());
      EXPECT_EQ(lamport.error(), VimoError::decode(c.message));
    }
  }
}

TEST(IdTables, ResolveRowsAgainstThePeerTable) {
  const std::vector<PeerID> peers = {7, 9};
  // A row is an index into the peer table and a counter: {0, 3} takes peers[0] and becomes {7, 3}.
  const std::vector<TreeIdRow> rows = {{0, 3}, {1, 0}, {1, INT32_MAX}};
  EXPECT_EQ(*resolve_tree_ids(rows, peers, kContext),
            (std::vector<TreeID>{{7, 3}, {9, 0}, {9, INT32_MAX}}));
  EXPECT_TRUE(resolve_tree_ids({}, peers, kContext)->empty());
  // Index 2 is the first one past a table of two peers. The good row before it does not help: one
  // bad row fails the whole call.
  const std::vector<TreeIdRow> out_of_range = {{0, 1}, {2, 1}};
  EXPECT_EQ(resolve_tree_ids(out_of_range, peers, kContext).error(),
            VimoError::decode("Decode tree state failed: peer index out of range"));
  const std::vector<TreeIdRow> negative = {{0, -1}};
  EXPECT_EQ(resolve_tree_ids(negative, peers, kContext).error(),
            VimoError::decode("Decode tree state failed: negative counter"));

  // The third number is the lamport's distance from the counter: peers[1] is 9 and 5 + 3 gives
  // lamport 8.
  EXPECT_EQ(*resolve_full_id({1, 5, 3}, peers, kContext), (IdFull{9, 5, 8}));
  EXPECT_EQ(resolve_full_id({2, 5, 3}, peers, kContext).error(),
            VimoError::decode("Decode tree state failed: peer index out of range"));
  EXPECT_EQ(resolve_full_id({0, INT32_MAX, 1}, peers, kContext).error(),
            VimoError::decode("Decode tree state failed: lamport overflow"));
}

std::vector<Bytes> positions_of(std::initializer_list<std::string> texts) {
  std::vector<Bytes> out;
  for (const std::string& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}

TEST(PositionArena, GoldenAndRoundTrip) {
  // After field count 01 and column count 02 comes the prefix column, 03 bytes long: 03 is zigzag
  // for -2, two literals, 0 and 2. The suffix column is 06 bytes long: a count of 02, then "ab"
  // and "c", each behind its length. "abc" shares two bytes with the "ab" before it, so only "c"
  // is stored.
  const Bytes golden =
      bytes({0x01, 0x02, 0x03, 0x03, 0x00, 0x02, 0x06, 0x02, 0x02, 0x61, 0x62, 0x01, 0x63});
  EXPECT_EQ(hex(encode_position_arena(positions_of({"ab", "abc"}))), hex(golden));

  // The cases cover no positions at all, a position that is a prefix of the one before it ("a"
  // after "ab", with an empty suffix), an empty first position, an exact repeat, a drop to no
  // shared bytes, and a byte above 0x7F.
  const std::vector<std::vector<Bytes>> cases = {
      {},
      positions_of({"ab", "abc"}),
      positions_of({"ab", "a"}),
      positions_of({"", "x", "xy", "xy", "b", "ba\x80"}),
  };
  for (const auto& positions : cases) {
    const Bytes record = encode_position_arena(positions);
    const auto rows = decode_position_table(record);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(decode_position_arena(*rows), positions) << hex(record);
  }
}

TEST(PositionArena, RowFaults) {
  const Bytes ab = bytes({0x61, 0x62});
  const Bytes c = bytes({0x63});
  const Bytes none;
  struct Case {
    std::vector<PositionRow> rows;
    std::string message;  // empty: valid
  };
  // A prefix may be as long as the previous position, but no longer, and the first row has no
  // position to share with. The length that counts is that of the rebuilt position, not of its
  // stored suffix: {0, ab}, {2, c} rebuilds "abc", so a following prefix of 4 is out of range
  // although 3 would pass. UINT64_MAX must fail too, without wrapping in any sum.
  const Case cases[] = {
      {{{1, ab}}, "Decode position arena failed: first common prefix is nonzero"},
      {{{0, ab}, {3, none}}, "Decode position arena failed: common prefix out of range"},
      {{{0, ab}, {2, c}, {4, c}}, "Decode position arena failed: common prefix out of range"},
      {{{0, ab}, {UINT64_MAX, c}}, "Decode position arena failed: common prefix out of range"},
      {{{0, ab}, {2, c}}, ""},
      {{{0, ab}, {1, none}}, ""},
  };
  for (const Case& k : cases) {
    const auto positions = decode_position_arena(k.rows);
    if (k.message.empty()) {
      EXPECT_TRUE(positions.has_value());
    } else {
      ASSERT_FALSE(positions.has_value());
      EXPECT_EQ(positions.error(), VimoError::decode(k.message));
    }
  }
  // A row with an empty suffix still yields a position: one byte of "ab" and nothing more, which
  // is "a".
  const auto prefix_only = decode_position_arena(std::vector<PositionRow>{{0, ab}, {1, none}});
  ASSERT_TRUE(prefix_only.has_value());
  EXPECT_EQ((*prefix_only)[1], bytes({0x61}));
}

TEST(PositionArena, RowsThatRepeatALongPositionCannotRebuildGigabytes) {
  // One 64 KiB position, then 2,000 rows that each repeat all of it: 16 KB of table that would
  // rebuild into 128 MiB.
  const Bytes first(64 * 1024, 0x41);
  TableWriter<Rle<std::uint64_t>, Plain<std::span<const std::uint8_t>>> table;
  table.append(0, first);
  // The equal prefixes fold into one run and each empty suffix costs only its length byte. 1,024
  // copies of 64 KiB already make 64 MiB, so these 2,001 rows claim almost twice the bound.
  for (int i = 0; i < 2000; ++i) table.append(first.size(), std::span<const std::uint8_t>());
  const Bytes record = table.finish_record();
  const auto rows = decode_position_table(record);
  ASSERT_TRUE(rows.has_value());
  const bool counting = tavlo::testing::allocation_counting_works();
  // Reset after the table is decoded, so that only the rebuilding of positions is measured.
  tavlo::testing::reset_largest_allocation();
  const auto start = std::chrono::steady_clock::now();
  const auto positions = decode_position_arena(*rows);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(positions.has_value());
  EXPECT_EQ(positions.error(),
            VimoError::decode("Decode position arena failed: positions exceed 64 MiB"));
  if (counting) {
    // This bounds the largest single allocation, not the sum: one position takes 64 KiB, while a
    // buffer sized by the claimed total would show here.
    EXPECT_LE(tavlo::testing::largest_allocation(), std::size_t{1} << 20);
  }
}

TEST(PositionArena, DamagedTablesEndInAnErrorOrPositions) {
  const Bytes record = encode_position_arena(positions_of({"a", "ab", "abc", "b", "bcd", "c"}));
  // The outcome is not checked, since damage may leave a valid table. Rows are rebuilt only when
  // the table itself could be read, as the arena decoder needs them.
  const auto read_all = [](std::span<const std::uint8_t> input) {
    const auto rows = decode_position_table(input);
    if (rows) (void)decode_position_arena(*rows);
  };
  tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(record), read_all);
  tavlo::testing::Damage damage;
  tavlo::testing::for_each_mutation(record, 2000, damage, 5,
                                    [&](const Bytes& damaged) { read_all(damaged); });
}

}  // namespace
}  // namespace vimo
