#pragma once
// Change blocks: the stored and transmitted form of a run of consecutive changes of one peer.
// This file holds the block's outer layout, its two sections about the changes themselves
// (`header` and `change_meta`) and the lists the op sections refer into (keys, containers).
//
// Outer layout, fields back to back, no magic, version or checksum:
//
//   first_counter  counter_span  first_lamport  lamport_span  change_count   LEB128, 32-bit each
//   header  change_meta  cids  keys  positions  ops  delete_id_starts  values
//                                                    LEB128 byte length, then the bytes, each
//
// header: LEB128 peer count P and P peers (8 bytes little-endian, the block's own peer first);
// the LEB128 lengths of every change but the last; then, back to back, a BoolRle column of
// self-dependency flags, an Rle u64 column of other-dependency counts, an Rle u64 column of
// their peer indexes, a delta-of-delta column of their counters and a delta-of-delta column of
// the lamports of every change but the last.
//
// change_meta: a delta-of-delta column of timestamps, an Rle u32 column of commit message byte
// lengths (0: none), then the messages' UTF-8 bytes back to back.
//
// A change's self-dependency (its own peer, its counter - 1) is a flag; every other dependency
// is a peer index and a counter.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/core/container_id.h"
#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/version.h"
#include "vimo/encoding/log_sink.h"
#include "vimo/encoding/registers.h"

namespace vimo {

// The outer layout of a block; the sections are views into the block's bytes.
struct EncodedBlock {
  std::uint32_t first_counter = 0;
  std::uint32_t counter_span = 0;
  std::uint32_t first_lamport = 0;
  std::uint32_t lamport_span = 0;
  std::uint32_t change_count = 0;
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> change_meta;
  std::span<const std::uint8_t> cids;
  std::span<const std::uint8_t> keys;
  std::span<const std::uint8_t> positions;
  std::span<const std::uint8_t> ops;
  std::span<const std::uint8_t> delete_id_starts;
  std::span<const std::uint8_t> values;
};

// Appends the layout of `block` to `out`.
void write_encoded_block(std::vector<std::uint8_t>& out, const EncodedBlock& block);

// Reads the outer layout; bytes after `values` are not looked at. Fails with DecodeError "Decode
// block error {text}": "Hit the end of buffer, expected more data" for a field or section cut
// short, "Found a varint that didn't terminate. Is the usize too big for this platform?" for a
// number too long for its width.
VimoResult<EncodedBlock> parse_encoded_block(std::span<const std::uint8_t> bytes);

// --- writing header and change_meta ---

// What the header and change_meta sections say of one change.
struct ChangeHeaderInput {
  Counter counter = 0;
  Counter len = 0;  // in counters: the sum of its ops' atom lengths
  Lamport lamport = 0;
  std::int64_t timestamp = 0;
  const Frontiers* deps = nullptr;  // none: no dependencies
  std::string_view message;         // empty: none
};

struct BlockHeaderSections {
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> change_meta;
};

// Writes both sections for `changes` (block order, one peer, consecutive counters). `peers`
// holds the block's own peer at position 0 and every peer the op sections met; the
// dependencies register theirs before the peer table is written.
BlockHeaderSections encode_block_header(std::span<const ChangeHeaderInput> changes,
                                        PeerRegister& peers);

// --- reading ---

struct BlockMeta {
  PeerID peer = 0;            // the block's peer: peers[0]
  std::vector<PeerID> peers;  // the peer table
  std::uint32_t change_count = 0;
  Counter first_counter = 0;
  std::vector<Counter> counters;  // start of every change, then the block's end: n + 1 entries
  std::vector<Lamport> lamports;  // of every change
  std::vector<Frontiers> deps;    // of every change
  // Decoded from `keys` and `cids` on first use (load_block_meta), then kept.
  std::optional<std::vector<InternalString>> keys;
  std::optional<std::vector<ContainerID>> containers;
};

// The meta of a block from its fields and `header`, fully checked. Failures are DecodeError
// "Decode block error: {what}" (empty change block, peer length overflow, invalid peer table,
// counter length overflow, invalid counter length, invalid deps, invalid self dependency,
// invalid peer index, counter overflow, invalid lamport), or "Decode block error {text}" with
// "failed to fill whole buffer" or "The number being read is larger than can be represented"
// for the peer count and the change lengths.
VimoResult<BlockMeta> decode_block_meta(const EncodedBlock& block);

// parse_encoded_block, then decode_block_meta.
VimoResult<BlockMeta> decode_block_meta_bytes(std::span<const std::uint8_t> bytes);

// The key list of `keys`: LEB128 length and UTF-8 bytes per key, up to the end. Any failure is
// DecodeDataCorruptionError.
VimoResult<std::vector<InternalString>> decode_key_list(std::span<const std::uint8_t> bytes);

// The `cids` section: LEB128 entry count, then per entry the field count 4, is_root (0 or 1),
// the type code, LEB128 peer index (0 for a root) and zigzag i32 counter or name key index.
void write_container_list(std::vector<std::uint8_t>& out,
                          std::span<const EncodedContainerRef> entries);

// The containers of `cids`, resolved against the block's tables. Any failure is
// DecodeDataCorruptionError.
VimoResult<std::vector<ContainerID>> decode_container_list(std::span<const std::uint8_t> bytes,
                                                           std::span<const PeerID> peers,
                                                           std::span<const InternalString> keys);

// The meta of a block with its key and container lists filled: `meta` when given (it is
// decoded from the bytes otherwise), its lists decoded where they are still empty. A list is
// stored only once complete.
VimoResult<BlockMeta> load_block_meta(std::span<const std::uint8_t> bytes,
                                      std::optional<BlockMeta> meta);

// The timestamps and commit messages of `change_meta` for n changes. Any failure, a message
// that runs past the section or one that is not UTF-8 (logged as the warning "Invalid UTF8
// String" first), is DecodeDataCorruptionError.
struct ChangeMetaColumns {
  std::vector<std::int64_t> timestamps;
  std::vector<std::shared_ptr<const std::string>> messages;  // null: none
};
VimoResult<ChangeMetaColumns> decode_change_meta(std::span<const std::uint8_t> bytes,
                                                 std::uint32_t n, LogSink* log = nullptr);

}  // namespace vimo
