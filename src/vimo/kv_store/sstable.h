#pragma once
// The sorted table file: "VIMO", a version byte, the stored blocks, then a meta section listing
// every block with its key range and compression, its checksum and its offset. Tables are
// immutable; blocks are decoded on first use and kept in a cache bounded by decoded size.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vimo/kv_store/block.h"

namespace vimo {

struct SsBlockMeta {
  std::size_t offset = 0;
  bool is_large = false;
  CompressionType compression_type = CompressionType::None;
  Bytes first_key;
  std::optional<Bytes> last_key;  // absent for a large block, whose only key is first_key

  const Bytes& last() const { return last_key ? *last_key : first_key; }
};

// Decoded blocks by index, least recently used first out once their data passes 4 MiB; the last
// block read that is larger than that on its own is kept apart, until another such block takes
// its place. One lock covers lookups and loads, so a block is decoded at most once at a time.
//
// Blocks decoded by the import's checks are held apart until their first read, which moves them
// into the bounded part: the scan that usually follows an import (every entry checked or
// copied, in order) then finds each block decoded, where an LRU of 4 MiB over a larger table
// would have dropped every block before the scan came to it.
class BlockCache {
 public:
  template <class Load>
  BlockRef get_or_load(std::size_t index, Load&& load) {
    std::lock_guard lock(mutex_);
    if (oversized_ && oversized_->first == index) return oversized_->second;
    if (auto found = entries_.find(index); found != entries_.end()) {
      order_.splice(order_.begin(), order_, found->second.second);
      return found->second.first;
    }
    BlockRef block;
    if (auto held = unread_.find(index); held != unread_.end()) {
      block = std::move(held->second);
      unread_.erase(held);
    } else {
      block = load();
    }
    insert_locked(index, block);
    return block;
  }

  // Holds a block decoded before any read, until that read.
  void hold_unread(std::size_t index, BlockRef block) {
    std::lock_guard lock(mutex_);
    unread_.insert_or_assign(index, std::move(block));
  }

 private:
  void insert_locked(std::size_t index, BlockRef block);

  std::mutex mutex_;
  std::unordered_map<std::size_t, BlockRef> unread_;
  std::list<std::size_t> order_;
  std::unordered_map<std::size_t, std::pair<BlockRef, std::list<std::size_t>::iterator>> entries_;
  std::size_t weight_ = 0;
  // The last block read that alone outweighs the bounded part (a large value, such as a long
  // text's record): kept beside it, since any other read would drop it from there, and every
  // scan over the table would then decode it again.
  std::optional<std::pair<std::size_t, BlockRef>> oversized_;
};

struct SsTable {
  Bytes data;
  Bytes first_key;
  Bytes last_key;
  std::vector<SsBlockMeta> meta;
  std::uint32_t meta_offset = 0;
  // Shared by the copies of the table a store's clone makes: they hold the same bytes, so a block
  // one of them decoded serves them all.
  std::shared_ptr<BlockCache> block_cache = std::make_shared<BlockCache>();
};

using SsTableRef = std::shared_ptr<const SsTable>;

// Reads table bytes. Besides the meta checks (and, when asked, every block's checksum), every
// block is decoded and its keys checked against the meta, so a table that imports can always
// be read.
VimoResult<SsTableRef> sstable_import_all(Bytes bytes, bool verify_block_checksums);

BlockRef sstable_read_block(const SsTable& table, std::size_t index);
std::optional<Bytes> sstable_get(const SsTable& table, ByteView key);
bool sstable_contains_key(const SsTable& table, ByteView key);

class SsTableBuilder {
 public:
  // `hc_level`: the LZ4 effort of new blocks (sstable_compress); exports spend more for size.
  SsTableBuilder(std::size_t block_size, CompressionType compression, bool should_encode_none,
                 int hc_level = 0);

  // Keys must be strictly ascending across entries and whole blocks.
  void add(ByteView key, ByteView value);
  // The same; a value large enough for a block of its own is kept in its buffer, not copied.
  void add(ByteView key, const Bytes& value);
  // Takes over a decoded block of an earlier table: its stored bytes when they can be copied,
  // its entries one by one when it is small or carries removal markers to drop.
  void add_block(const BlockRef& block);
  bool empty() const { return meta_.empty() && block_builder_.empty(); }
  void reserve(std::size_t bytes) { data_.reserve(bytes); }
  SsTable build() &&;

 private:
  template <class Value>
  void add_entry(ByteView key, const Value& value);
  void finish_block();
  void push_block(const Block& block);

  BlockBuilder block_builder_;
  std::vector<std::uint8_t> data_;
  std::vector<SsBlockMeta> meta_;
  std::vector<std::uint8_t> first_key_;
  std::vector<std::uint8_t> last_key_;
  std::size_t block_size_;
  CompressionType compression_;
  bool should_encode_none_;
  int hc_level_;
};

// One bound of a range: included key, excluded key or unbounded.
struct Bound {
  enum class Kind : std::uint8_t { included, excluded, unbounded };
  Kind kind = Kind::unbounded;
  ByteView key;
};

// A two-ended iterator over a key range of one table; while both ends stand in one block they
// share one BlockIter. Callers pass a start that does not sort after the end.
class SsTableIter {
 public:
  SsTableIter(SsTableRef table, Bound start, Bound end);

  bool has_front() const;
  bool has_back() const;
  std::optional<std::pair<Bytes, Bytes>> next();
  std::optional<std::pair<Bytes, Bytes>> next_back();
  const Bytes* front_key() const;
  const Bytes* back_key() const;

 private:
  BlockIter& front_iter() { return front_; }
  BlockIter& back_iter() { return back_ ? *back_ : front_; }
  const BlockIter& front_iter() const { return front_; }
  const BlockIter& back_iter() const { return back_ ? *back_ : front_; }
  void advance_front();
  void advance_back();

  SsTableRef table_;
  BlockIter front_;
  std::optional<BlockIter> back_;  // absent in the shared form
  std::ptrdiff_t front_block_ = 0;
  std::ptrdiff_t back_block_ = 0;
};

}  // namespace vimo
