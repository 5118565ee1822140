#pragma once
// The block: the unit of a sorted table. A normal block holds entries in ascending key order,
// each key stored as a prefix length against the block's first key plus a suffix, so any key can
// be rebuilt from the offset table alone; a large block holds one entry whose value is too big
// for a normal one. Stored blocks end with a checksum; the compression used lives in the table's
// meta, not in the block.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vimo/core/bytes.h"
#include "vimo/core/errors.h"
#include "vimo/kv_store/compression.h"

namespace vimo {

using ByteView = std::span<const std::uint8_t>;

struct StoredBlock {
  Bytes bytes;  // as read, checksum included
  CompressionType type = CompressionType::None;
};

struct Block {
  bool is_large = false;
  std::vector<std::uint16_t> offsets;  // normal blocks: start of each entry in `data`
  Bytes data;                          // normal: the entry area; large: the value
  Bytes first_key;                     // normal: the first entry's key; large: the key
  std::optional<StoredBlock> stored;   // present on blocks decoded from a table

  std::size_t entry_count() const { return is_large ? 1 : offsets.size(); }
  // Where entry i's value lies in `data`.
  std::pair<std::size_t, std::size_t> value_range(std::size_t i) const;
  // Entry i's key, rebuilt into a buffer of its own.
  Bytes key_at(std::size_t i) const;
  // Entry i's key compared with `key`, without rebuilding it.
  std::strong_ordering compare_key_at(std::size_t i, ByteView key) const;
};

using BlockRef = std::shared_ptr<const Block>;

class BlockBuilder {
 public:
  explicit BlockBuilder(std::size_t block_size) : block_size_(block_size) {}

  // Appends an entry, or answers false when the block cannot take it (the caller then starts a
  // new block). Keys must arrive in ascending order; that is not checked here.
  bool add(ByteView key, ByteView value) { return add_entry(key, value, nullptr); }
  // The same for a value held in a shared buffer: a value that makes a large block on its own
  // (a long text's record) becomes the block's data as it is, where a copy would double it.
  bool add(ByteView key, const Bytes& value) { return add_entry(key, value.span(), &value); }
  bool empty() const { return !is_large_ && offsets_.empty(); }
  // Bytes the block would occupy stored raw, checksum included.
  std::size_t current_size() const;
  Block finish() &&;

 private:
  bool add_entry(ByteView key, ByteView value, const Bytes* shared);

  std::vector<std::uint8_t> data_;
  Bytes large_value_;  // a large block's value, when it came in a shared buffer
  std::vector<std::uint16_t> offsets_;
  std::vector<std::uint8_t> first_key_;
  std::size_t block_size_;
  bool is_large_ = false;
};

// Appends the stored form of `block` (payload and checksum) to `out`; answers the compression
// actually used, None when compressing did not pay. `hc_level` as for sstable_compress.
CompressionType sstable_encode_block(const Block& block, std::vector<std::uint8_t>& out,
                                     CompressionType requested, int hc_level = 0);

// Decodes a stored block and checks its structure: keys rebuilt from valid headers and strictly
// ascending after `first_key`. `checked` false skips the entry walk, for blocks whose bytes
// passed it before (a table re-reading a block it checked at import).
VimoResult<BlockRef> sstable_decode_block(const Bytes& stored, bool is_large,
                                          const Bytes& first_key, CompressionType type,
                                          bool checked = true);

Bytes sstable_block_last_key(const Block& block);

// A two-ended cursor over one block. Indices are signed: the back may stand before entry 0.
class BlockIter {
 public:
  explicit BlockIter(BlockRef block);

  const BlockRef& block() const { return block_; }
  bool valid() const { return !front_key_.empty() && front_ <= back_; }
  bool back_valid() const { return !back_key_.empty() && front_ <= back_; }
  const Bytes& front_key() const { return front_key_; }
  const Bytes& back_key() const { return back_key_; }
  // The front (back) key, handed over; the end must be moved on before it is read again.
  Bytes take_front_key() { return std::exchange(front_key_, {}); }
  Bytes take_back_key() { return std::exchange(back_key_, {}); }
  Bytes front_value() const;
  Bytes back_value() const;
  std::ptrdiff_t front_index() const { return front_; }
  std::ptrdiff_t back_index() const { return back_; }

  void seek_to_idx(std::ptrdiff_t i);
  void back_to_idx(std::ptrdiff_t i);
  void seek_to_key(ByteView key);
  void back_to_key(ByteView key);
  // Moves an end one entry inwards; an end that passes the other is left empty.
  void step_front();
  void step_back();
  // Takes the front entry and moves the front on; none once the ends have crossed.
  std::optional<std::pair<Bytes, Bytes>> next();

 private:
  BlockRef block_;
  Bytes front_key_;
  Bytes back_key_;
  std::pair<std::size_t, std::size_t> front_value_{};
  std::pair<std::size_t, std::size_t> back_value_{};
  std::ptrdiff_t front_ = 0;
  std::ptrdiff_t back_ = -1;
};

}  // namespace vimo
