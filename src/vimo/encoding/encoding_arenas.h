#pragma once
// The shared tables that container states and change blocks refer into by index, so that no row
// repeats a peer id or a fractional-index position:
//
//   peer table       LEB128 count n, then n peer ids, 8 bytes little-endian each
//   position arena   a column table record of (shared-prefix length: Rle u64, rest: plain byte
//                    strings); each position is the first k bytes of the one before it, then rest
//
// Readers take a context text ("Decode tree state failed") that their messages start with; the
// position arena's messages carry none. Their failures are VimoError's DecodeError with the
// message.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/encoding/column_error.h"
#include "vimo/encoding/scalar_codec.h"

namespace vimo {

// --- peer table ---

void write_peer_table(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> peers);

// Reads a peer table from `in`, which moves past it. Fails with "{context}: invalid peer table
// length" (count cut short or malformed), "{context}: peer table byte length overflow" (count of
// 2^61 or more) or "{context}: truncated peer table".
VimoResult<std::vector<std::uint64_t>> read_peer_table(ByteCursor& in, std::string_view context);

// --- lamports of id rows ---

// The lamport of an element stored as its counter and (lamport - counter). Fails with
// "{context}: negative counter", "{context}: lamport overflow" (the i32 sum overflows) or
// "{context}: negative lamport".
VimoResult<std::int32_t> derive_lamport(std::int32_t counter, std::int32_t delta,
                                        std::string_view context);

// --- id tables ---

// A tree-id table row: (peer index, counter).
using TreeIdRow = std::tuple<std::uint64_t, std::int32_t>;
// A full-id table row: (peer index, counter, lamport - counter).
using FullIdRow = std::tuple<std::uint64_t, std::int32_t, std::int32_t>;

// The TreeID of every row, in row order. Fails at the first bad row with "{context}: peer index
// out of range" or "{context}: negative counter".
VimoResult<std::vector<TreeID>> resolve_tree_ids(std::span<const TreeIdRow> rows,
                                                 std::span<const PeerID> peers,
                                                 std::string_view context);

// The IdFull of one row. Fails with "{context}: peer index out of range" or a derive_lamport
// failure.
VimoResult<IdFull> resolve_full_id(const FullIdRow& row, std::span<const PeerID> peers,
                                   std::string_view context);

// --- position arena ---

// One stored position: how many leading bytes it shares with the one before, and the rest.
using PositionRow = std::tuple<std::uint64_t, std::span<const std::uint8_t>>;

// The most bytes the positions of one arena may add up to once rebuilt. Each row may repeat the
// whole of the position before it, so without a bound a few kilobytes of rows could rebuild into
// gigabytes; real fractional indexes are a few dozen bytes each.
inline constexpr std::size_t kMaxPositionArenaBytes = std::size_t{64} << 20;

// The arena record of `positions`, in order: each row stores the longest prefix it shares with
// the position before it (0 for the first).
std::vector<std::uint8_t> encode_position_arena(
    std::span<const std::vector<std::uint8_t>> positions);

// The rows of an arena record; the rests are views into `bytes`. Column failures are the column
// table's (column_table.h).
std::expected<std::vector<PositionRow>, ColumnError> decode_position_table(
    std::span<const std::uint8_t> bytes);

// The full positions of `rows`, in row order. Fails with "Decode position arena failed: first
// common prefix is nonzero", "... common prefix out of range", "... position length overflow", or
// "Decode position arena failed: positions exceed 64 MiB" when they would add up to more than
// kMaxPositionArenaBytes.
VimoResult<std::vector<std::vector<std::uint8_t>>> decode_position_arena(
    std::span<const PositionRow> rows);

}  // namespace vimo
