#pragma once
// Reading change blocks back into changes (the layout is in block_meta.h, the op rows in
// block_encode.h). A block is decoded all or nothing: any failure abandons it, though containers
// already registered in the arena stay registered.

#include <cstdint>
#include <optional>
#include <span>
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

// The deletion-start rows of a block and how many delete ops have taken theirs.
struct DeleteStartCursor {
  std::span<const DeleteStartRow> rows;
  std::size_t next = 0;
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
                                        ID op_id, SharedArena& arena);

// The changes of a block, in order, their containers registered in `arena`. `meta` is the
// block's cached meta: decoded (with its key and container lists) when empty, and kept for the
// next call. Failures: the meta's errors unchanged; DecodeError "Decode block error {text}" for
// an unreadable layout; Unknown(text) for position or deletion tables that cannot be read or an
// op table that cannot be opened; DecodeError "Failed to decode Columnar: {text}" for a column
// failure while walking the op rows; the op value reader's errors; DecodeDataCorruptionError for
// everything else (metadata columns, messages, indexes, op rows of length 0 or of a length their
// content does not have, ops past a change or the block's counter span).
VimoResult<std::vector<Change>> decode_change_block(std::span<const std::uint8_t> block,
                                                    std::optional<BlockMeta>& meta,
                                                    SharedArena& arena, LogSink* log = nullptr);

// Every check of decode_change_block, without keeping what it decodes: text inserts are
// measured instead of stored in `arena` (list values and containers still go there). A block
// that passes decodes with decode_change_block into an arena as fresh. Same failures.
VimoResult<void> check_change_block(std::span<const std::uint8_t> block,
                                    std::optional<BlockMeta>& meta, SharedArena& arena);

// The same without a meta cache.
VimoResult<std::vector<Change>> decode_change_block(std::span<const std::uint8_t> block,
                                                    SharedArena& arena, LogSink* log = nullptr);

}  // namespace vimo
