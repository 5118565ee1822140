#pragma once
// encode_block: the bytes of a change block (block_meta.h gives the layout) for a run of
// consecutive changes of one peer.
//
// Indexes inside a block follow the order in which the encoder first meets each item, so they
// are part of the format:
//   peers       the block's own peer; then, in op order, the peers met in op values (deletion
//               starts, moved or set elements, tree targets and then their parents); then the
//               peers of normal containers in `cids` order; then the dependencies' peers
//   containers  in order of the first op on each
//   keys        in op order (a map op's key before anything in its value, then keys inside
//               values); after all ops, root container names in `cids` order
//   positions   the tree positions of the block's create and move ops, in ascending byte order
//
// Op rows by content (prop, value kind, atom length):
//   list insert          position, value (a list of the values), value count
//   text insert          position, str, length in code points
//   delete               start position, seq delete, |signed length|, and a delete_id_starts row
//   move                 target position, move value, 1
//   list set             0, set value, 1
//   style start / end    start, style start value, 1 / 0, null, 1
//   map set / delete     key index, value / map delete, 1
//   tree create, move, delete   0, tree move full, 1 (a delete is a move under the deleted
//                        root: parent peer PeerID max, counter 2^31 - 1, position 0)
//   counter increment    0, i64 when a whole number below 2^27 in size, else f64, 1
//   op of an unknown container type: its own prop, kind byte and payload, 1

#include <cstdint>
#include <span>
#include <vector>

#include "vimo/core/arena.h"
#include "vimo/core/change.h"
#include "vimo/encoding/log_sink.h"

namespace vimo {

// The block of `changes` (non-empty, one peer, consecutive counters), their containers and
// payloads looked up in `arena`. Breaking those invariants is an internal fault. After every
// encoding, nine information records on the block_encode target give the section sizes.
std::vector<std::uint8_t> encode_block(std::span<const Change> changes, SharedArena& arena,
                                       LogSink* log = nullptr);

}  // namespace vimo
