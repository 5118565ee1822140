/*
 * Writes and reads the peer table and the position arena, and turns rows of peer indexes and
 * deltas into full ids. The id resolvers look each index up in the peer list they are given, so
 * that list must exist before any row is resolved. Positions are decoded in two steps:
 * decode_position_table splits the record into rows that view the input, and decode_position_arena
 * rebuilds owned byte strings from them. The input bytes must therefore stay alive until the
 * second step is done. The first bad row ends a call with an error and no partial result.
 */
#include "vimo/encoding/encoding_arenas.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/column_table.h"

namespace vimo {
namespace {

std::unexpected<VimoError> failure(std::string_view context, std::string_view what) {
  std::string message(context);
  message += ": ";
  message += what;
  return std::unexpected(VimoError::decode(std::move(message)));
}

std::unexpected<VimoError> arena_failure(std::string_view what) {
  return std::unexpected(VimoError::decode("Decode position arena failed: " + std::string(what)));
}

}  // namespace

void write_peer_table(std::vector<std::uint8_t>& out, std::span<const std::uint64_t> peers) {
  write_uleb128(out, std::uint64_t{peers.size()});
  for (std::uint64_t peer : peers) {
    // Shifting puts the low byte first whatever the host's byte order: 513 (0x0201) becomes 01 02
    // and six zero bytes.
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(peer >> (8 * b)));
  }
}

VimoResult<std::vector<std::uint64_t>> read_peer_table(ByteCursor& in, std::string_view context) {
  const auto count = in.read_uleb64();
  if (!count) return failure(context, "invalid peer table length");
  // Below 2^61 the product count * 8 fits 64 bits. At 2^61 it would wrap to 0 and pass the check
  // against the remaining bytes.
  if (*count >= (std::uint64_t{1} << 61))
    return failure(context, "peer table byte length overflow");
  // Tested before the vector is allocated, so a short input with a huge count cannot ask for more
  // memory than its own bytes justify.
  if (*count * 8 > in.remaining()) return failure(context, "truncated peer table");
  const auto bytes = in.read_bytes(static_cast<std::size_t>(*count * 8));
  if (!bytes) return failure(context, "truncated peer table");
  std::vector<std::uint64_t> peers(static_cast<std::size_t>(*count));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    std::uint64_t peer = 0;
    for (int b = 7; b >= 0; --b) peer = (peer << 8) | (*bytes)[i * 8 + static_cast<std::size_t>(b)];
    peers[i] = peer;
  }
  return peers;
}

VimoResult<std::int32_t> derive_lamport(std::int32_t counter, std::int32_t delta,
                                        std::string_view context) {
  if (counter < 0) return failure(context, "negative counter");
  std::int32_t lamport;
  // The builtin reports overflow instead of running into undefined signed addition. Counter 5 with
  // delta -3 gives 2, while delta -6 gives -1, which the next check refuses.
  if (__builtin_add_overflow(counter, delta, &lamport)) return failure(context, "lamport overflow");
  if (lamport < 0) return failure(context, "negative lamport");
  return lamport;
}

VimoResult<std::vector<TreeID>> resolve_tree_ids(std::span<const TreeIdRow> rows,
                                                 std::span<const PeerID> peers,
                                                 std::string_view context) {
  std::vector<TreeID> ids;
  ids.reserve(rows.size());
  for (const auto& [peer_index, counter] : rows) {
    // Compared in 64 bits before the cast to size_t, so a large index cannot be cut down to one
    // that is in range.
    if (peer_index >= peers.size()) return failure(context, "peer index out of range");
    if (counter < 0) return failure(context, "negative counter");
    ids.push_back(TreeID{peers[static_cast<std::size_t>(peer_index)], counter});
  }
  return ids;
}

VimoResult<IdFull> resolve_full_id(const FullIdRow& row, std::span<const PeerID> peers,
                                   std::string_view context) {
  const auto& [peer_index, counter, delta] = row;
  if (peer_index >= peers.size()) return failure(context, "peer index out of range");
  const auto lamport = derive_lamport(counter, delta, context);
  // The message already starts with the context, so the error is passed on unchanged.
  if (!lamport) return std::unexpected(lamport.error());
  return IdFull{peers[static_cast<std::size_t>(peer_index)], counter,
                static_cast<Lamport>(*lamport)};
}

std::vector<std::uint8_t> encode_position_arena(
    std::span<const std::vector<std::uint8_t>> positions) {
  TableWriter<Rle<std::uint64_t>, Plain<std::span<const std::uint8_t>>> table;
  const std::vector<std::uint8_t>* previous = nullptr;
  for (const auto& position : positions) {
    std::size_t shared = 0;
    if (previous != nullptr) {
      // Stops at the end of the shorter string. For "abc" then "abd" the second row is (2, "d"); a
      // position equal to the one before it gets its full length and an empty rest.
      const auto [mine, theirs] =
          std::mismatch(position.begin(), position.end(), previous->begin(), previous->end());
      shared = static_cast<std::size_t>(mine - position.begin());
    }
    table.append(shared, std::span<const std::uint8_t>(position).subspan(shared));
    previous = &position;
  }
  return table.finish_record();
}

std::expected<std::vector<PositionRow>, ColumnError> decode_position_table(
    std::span<const std::uint8_t> bytes) {
  // Every row's rest takes at least its length byte, so the bytes bound the rows.
  return decode_table_record<Rle<std::uint64_t>, Plain<std::span<const std::uint8_t>>>(
      bytes, bytes.size());
}

VimoResult<std::vector<std::vector<std::uint8_t>>> decode_position_arena(
    std::span<const PositionRow> rows) {
  // First the lengths alone, so that nothing is built for an arena that breaks a rule or would
  // rebuild into more than the limit.
  std::size_t previous_length = 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [prefix, rest] = rows[i];
    if (i == 0 && prefix != 0) return arena_failure("first common prefix is nonzero");
    // The bound is the rebuilt length of the previous row, not the size of its rest: after rows of
    // (0, 3 bytes) and (2, 1 byte) the next prefix may be up to 3. It also means the cast to
    // size_t below loses nothing.
    if (i > 0 && prefix > previous_length) return arena_failure("common prefix out of range");
    std::size_t length;
    if (__builtin_add_overflow(static_cast<std::size_t>(prefix), rest.size(), &length) ||
        length == std::numeric_limits<std::size_t>::max()) {
      return arena_failure("position length overflow");
    }
    // The overflow test runs first, so the comparison sees a true sum. A total of exactly the
    // limit passes.
    if (__builtin_add_overflow(total, length, &total) || total > kMaxPositionArenaBytes) {
      return arena_failure("positions exceed 64 MiB");
    }
    previous_length = length;
  }
  std::vector<std::vector<std::uint8_t>> positions;
  positions.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [prefix, rest] = rows[i];
    std::vector<std::uint8_t> position;
    position.reserve(static_cast<std::size_t>(prefix) + rest.size());
    if (i > 0) {
      const auto& before = positions[i - 1];
      // The first pass showed that prefix is at most the size of the position before, so this
      // iterator stays in range. Row 0 needs no copy because its prefix is 0.
      position.assign(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(prefix));
    }
    position.insert(position.end(), rest.begin(), rest.end());
    positions.push_back(std::move(position));
  }
  return positions;
}

}  // namespace vimo
