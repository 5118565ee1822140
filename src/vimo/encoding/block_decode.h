#pragma once
// Reading change blocks back into changes (the layout is in block_meta.h, the op rows in
// block_encode.h). A block is decoded all or nothing: any failure abandons it, though containers
// already registered in the arena stay registered.

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "vimo/core/arena.h"
#include "vimo/core/change.h"
#include "vimo/core/errors.h"
#include "vimo/encoding/block_columns.h"
#include "vimo/encoding/block_meta.h"
#include "vimo/encoding/log_sink.h"
#include "vimo/encoding/op_value.h"

namespace vimo {

// The most ops one block may decode into. The change store closes a block at an estimated 4,096
// bytes and every op is estimated at one byte or more, so real blocks stay far below this; a
// header may claim a span of 2^31 counters, which six-byte runs of payload-free ops could
// otherwise fill with that many ops.
inline constexpr std::uint64_t kMaxBlockOps = std::uint64_t{1} << 16;

// The deletion-start rows of a block, as its three columns of equal length (peer index,
// counter, signed length of each row), and how many delete ops have taken theirs.
struct DeleteStartCursor {
  std::span<const std::uint64_t> peer_indexes;
  std::span<const std::int32_t> counters;
  std::span<const std::int64_t> signed_lens;
  std::size_t next = 0;
};

// What decoding a block stores in a document's arena, learnt while checking it: where the text
// of every text insert lies in the block's bytes (offset, byte length), in op order, and the
// containers in the order the ops first name them. Made only for a block whose ops store nothing
// else in the arena (no list values) and cover its counters without a gap, so that its DAG nodes
// follow from the meta alone. Reserving these entries (reserve_block_arena) and parsing the block
// later with them leaves the arena exactly as a parse at the reservation would have: the arena's
// order and its storages decide which texts can join, and so what is saved.
struct BlockArenaPlan {
  std::vector<BufferPiece> texts;
  std::vector<ContainerID> containers;
};

// The column buffers a parse reads a block's op table and deletion starts into, kept from one
// parse to the next so that each parse does without allocating them. One room serves one parse
// at a time; what it holds between parses means nothing.
struct BlockDecodeRoom {
  std::tuple<std::vector<std::uint32_t>, std::vector<std::int32_t>, std::vector<std::uint8_t>,
             std::vector<std::uint32_t>>
      ops;
  std::tuple<std::vector<std::uint64_t>, std::vector<std::int32_t>, std::vector<std::int64_t>>
      delete_starts;
};

// The texts a reservation stored, handed to the parse one text insert after another.
struct ReservedTexts {
  StrBatchReader texts;
};

// What an op refers into: the block's tables.
struct BlockTables {
  std::span<const PeerID> peers;
  std::span<const InternalString> keys;
  std::span<const std::vector<std::uint8_t>> positions;
};

// The content of one op row: its container's type and its value kind select the content, and
// every pair the block format does not write is refused. `raw_kind` and `raw_payload` are the
// kind byte and the payload bytes the value was read from, kept by ops of unknown containers.
// Text and list values are stored in `arena` only after every check has passed. Every refusal is
// DecodeDataCorruptionError.
VimoResult<OpContent> decode_op_content(const ContainerID& container, OpValue value,
                                        std::int32_t prop, std::uint8_t raw_kind,
                                        std::span<const std::uint8_t> raw_payload,
                                        DeleteStartCursor& deletions, const BlockTables& tables,
                                        ID op_id, SharedArena& arena,
                                        ReservedTexts* reserved = nullptr);

// The changes of a block, in order, their containers registered in `arena`. `meta` is the
// block's cached meta: decoded (with its key and container lists) when empty, and kept for the
// next call. Failures: the meta's errors unchanged; DecodeError "Decode block error {text}" for
// an unreadable layout; Unknown(text) for position or deletion tables that cannot be read or an
// op table that cannot be opened; DecodeError "Failed to decode Columnar: {text}" for a column
// failure while walking the op rows; the op value reader's errors; DecodeDataCorruptionError for
// everything else (metadata columns, messages, indexes, op rows of length 0 or of a length their
// content does not have, ops past a change or the block's counter span). With `reserved` (the
// answer of reserve_block_arena for this block) the text inserts take those entries instead of
// new ones. `header`, a meta of the block decoded before (a stored block's shared header), is
// read in place when it holds its key and container lists; otherwise an empty `meta` starts as
// its copy. `room`, when given, lends the parse its column buffers.
VimoResult<std::vector<Change>> decode_change_block(std::span<const std::uint8_t> block,
                                                    std::optional<BlockMeta>& meta,
                                                    SharedArena& arena, LogSink* log = nullptr,
                                                    const StrBatch* reserved = nullptr,
                                                    const BlockMeta* header = nullptr,
                                                    BlockDecodeRoom* room = nullptr);

// Every check of decode_change_block, without keeping what it decodes: text inserts are
// measured instead of stored in `arena` (list values and containers still go there). A block
// that passes decodes with decode_change_block into an arena as fresh. Same failures. `plan`, when
// given, gets the block's BlockArenaPlan when it can have one (it is left empty otherwise).
VimoResult<void> check_change_block(std::span<const std::uint8_t> block,
                                    std::optional<BlockMeta>& meta, SharedArena& arena,
                                    std::optional<BlockArenaPlan>* plan = nullptr);

// Stores in `arena` what parsing `block` would (its containers, then its texts, each in its
// parse order) and answers where the texts went, for decode_change_block's `reserved`.
StrBatch reserve_block_arena(std::span<const std::uint8_t> block, const BlockArenaPlan& plan,
                             SharedArena& arena);

// The same without a meta cache.
VimoResult<std::vector<Change>> decode_change_block(std::span<const std::uint8_t> block,
                                                    SharedArena& arena, LogSink* log = nullptr,
                                                    BlockDecodeRoom* room = nullptr);

}  // namespace vimo
