/*
 * Writes, checks and reads sorted tables of key-value blocks. SsTableBuilder packs ascending
 * entries into blocks, appends them encoded to one buffer and closes it with a meta section.
 * sstable_import_all parses that section, then decodes every block and checks the key order, which
 * the later binary searches rely on. Reads find a block through the meta and fetch it through the
 * table's shared BlockCache. SsTableIter walks the blocks from both ends and merges its two
 * cursors into one when they reach the same block.
 */
#include "vimo/kv_store/sstable.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/little_endian.h"
#include "vimo/core/fault.h"
#include "vimo/core/parallel.h"
#include "vimo/kv_store/byte_fields.h"

namespace vimo {

namespace {

using kv_bytes::invalid_bytes;

// The four magic bytes and the version byte; no block may start before this offset.
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kMaxBlocks = 10'000'000;
constexpr std::size_t kCacheWeight = std::size_t{4} << 20;
// The top bit of a block's flags byte; the low seven bits hold the compression type, so 0x81 is a
// large block of type 1.
constexpr std::uint8_t kLargeFlag = 0x80;
// Tables from this size on check their blocks on several threads; below it the threads would
// cost more than they save.
constexpr std::size_t kParallelCheckBytes = std::size_t{256} << 10;

// The meta stores only start offsets: a block ends where the next one starts, and the last one
// ends where the meta section starts.
std::size_t block_end(const SsTable& table, std::size_t index) {
  return index + 1 < table.meta.size() ? table.meta[index + 1].offset : table.meta_offset;
}

VimoResult<BlockRef> decode_table_block(const SsTable& table, std::size_t index, bool checked) {
  const SsBlockMeta& meta = table.meta[index];
  return sstable_decode_block(table.data.slice(meta.offset, block_end(table, index)), meta.is_large,
                              meta.first_key, meta.compression_type, checked);
}

// The last block whose first key is at most `key`; block 0 when there is none.
std::size_t block_index_for(const SsTable& table, ByteView key) {
  // With first keys b, f, m, the key g finds m (index 2) and gives block 1, while a finds b and
  // gives block 0. The chosen block need not hold the key.
  const auto after = std::upper_bound(
      table.meta.begin(), table.meta.end(), key, [](ByteView k, const SsBlockMeta& meta) {
        return std::lexicographical_compare(k.begin(), k.end(), meta.first_key.span().begin(),
                                            meta.first_key.span().end());
      });
  return after == table.meta.begin() ? 0 : static_cast<std::size_t>(after - table.meta.begin()) - 1;
}

// How many blocks end at or before `key`, capped at the last block.
std::size_t back_block_index(const SsTable& table, ByteView key) {
  const auto after = std::upper_bound(
      table.meta.begin(), table.meta.end(), key, [](ByteView k, const SsBlockMeta& meta) {
        const ByteView last = meta.last().span();
        return std::lexicographical_compare(k.begin(), k.end(), last.begin(), last.end());
      });
  // With last keys d, k, p, the key d gives block 1, since a last key equal to `key` counts as
  // passed, and z gives 3, capped to 2. A cursor opened there may find no key in range and has to
  // step back a block. The table must have at least one block, or `size() - 1` would wrap.
  return std::min(table.meta.size() - 1, static_cast<std::size_t>(after - table.meta.begin()));
}

// Binary search over the half-open range `lo` to `hi`; it needs the block's keys in ascending
// order, and an empty block gives nullopt.
std::optional<std::size_t> find_entry(const Block& block, ByteView key) {
  std::size_t lo = 0;
  std::size_t hi = block.entry_count();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto order = block.compare_key_at(mid, key);
    if (order == 0) return mid;
    if (order < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

bool less(ByteView a, ByteView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// The caller holds `mutex_` and has already found that `index` is not cached, so the list and the
// map gain one matching entry each.
void BlockCache::insert_locked(std::size_t index, BlockRef block) {
  if (block->data.size() > kCacheWeight) {
    oversized_.emplace(index, std::move(block));
    return;
  }
  order_.push_front(index);
  // A block counts as at least 1, so blocks without data also add weight. Eviction below must
  // subtract by the same formula, or `weight_` would drift from what the cache holds.
  weight_ += std::max<std::size_t>(1, block->data.size());
  entries_.emplace(index, std::pair{std::move(block), order_.begin()});
  while (weight_ > kCacheWeight && order_.size() > 1) {
    const std::size_t oldest = order_.back();
    order_.pop_back();
    auto found = entries_.find(oldest);
    weight_ -= std::max<std::size_t>(1, found->second.first->data.size());
    entries_.erase(found);
  }
}

VimoResult<SsTableRef> sstable_import_all(Bytes bytes, bool verify_block_checksums) {
  const std::size_t len = bytes.size();
  const std::uint8_t* p = bytes.data();
  // Nine bytes are the least that hold the magic, the version byte and the trailing meta offset,
  // so the fixed reads below stay in range.
  if (len <= 8) return std::unexpected(VimoError::decode("Invalid sstable bytes"));
  if (std::memcmp(p, "VIMO", 4) != 0) {
    return std::unexpected(VimoError::decode("Invalid magic number"));
  }
  if (p[4] != 0) {
    return std::unexpected(VimoError::decode("Invalid schema version " + std::to_string(p[4]) +
                                             ", current support max version is 0"));
  }
  const std::size_t meta_offset = tavlo::le::load_u32(p + len - 4);
  if (meta_offset >= len - 4) return std::unexpected(invalid_bytes());
  const std::size_t meta_len = len - 4 - meta_offset;
  if (meta_len < 4) return std::unexpected(invalid_bytes());
  const std::size_t n = tavlo::le::load_u32(p + meta_offset);
  // A meta entry takes at least 7 bytes (offset 4, key length 2, flags 1), and the count and
  // checksum take 8 more, so 3 blocks need a section of 29 bytes or more. This bounds `n` by the
  // real input before memory is reserved for it.
  if (n > kMaxBlocks || meta_len < 8 || 7 * n > meta_len - 8) {
    return std::unexpected(invalid_bytes());
  }
  // The hash covers the entries alone, from after the block count up to the stored checksum;
  // build() hashes the same span.
  const std::uint32_t meta_hash =
      block_store_checksum({p + meta_offset + 4, len - 8 - (meta_offset + 4)});

  auto table = std::make_shared<SsTable>();
  table->meta.reserve(n);
  std::size_t at = meta_offset + 4;
  // This still includes the four checksum bytes, which is why the loop is followed by a check that
  // four bytes are left.
  const std::size_t end = len - 4;
  // Moves the cursor past `count` bytes, or leaves it and returns false. Fields are thus read
  // backwards from `at`: after take(6) the offset is at `at - 6` and the key length at `at - 2`.
  const auto take = [&](std::size_t count) {
    if (end - at < count) return false;
    at += count;
    return true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    SsBlockMeta meta;
    if (!take(6)) return std::unexpected(invalid_bytes());
    meta.offset = tavlo::le::load_u32(p + at - 6);
    const std::size_t key_len = tavlo::le::load_u16(p + at - 2);
    if (!take(key_len)) return std::unexpected(invalid_bytes());
    meta.first_key = bytes.slice(at - key_len, at);
    if (!take(1)) return std::unexpected(invalid_bytes());
    const std::uint8_t flags = p[at - 1];
    meta.is_large = (flags & kLargeFlag) != 0;
    const std::uint8_t type = flags & 0x7F;
    if (!meta.is_large) {
      if (!take(2)) return std::unexpected(invalid_bytes());
      const std::size_t last_len = tavlo::le::load_u16(p + at - 2);
      if (!take(last_len)) return std::unexpected(invalid_bytes());
      meta.last_key = bytes.slice(at - last_len, at);
    }
    if (type > 1) {
      return std::unexpected(
          VimoError::decode("Invalid compression type: " + std::to_string(type)));
    }
    meta.compression_type = static_cast<CompressionType>(type);
    table->meta.push_back(std::move(meta));
  }
  if (end - at < 4) return std::unexpected(invalid_bytes());
  if (tavlo::le::load_u32(p + at) != meta_hash) {
    return std::unexpected(VimoError(err::DecodeChecksumMismatchError{}));
  }

  table->data = std::move(bytes);
  table->meta_offset = static_cast<std::uint32_t>(meta_offset);
  // An imported table therefore has at least one block, which front(), back() and back_block_index
  // rely on.
  if (n == 0) return std::unexpected(invalid_bytes());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t start = table->meta[i].offset;
    const std::size_t stop = block_end(*table, i);
    // Each block must hold at least its four checksum bytes and lie between the header and the
    // meta section. Since a block's stop is the next one's start, this also forces ascending
    // offsets: 5 and 40 with the meta at 90 give 5 to 40 and 40 to 90.
    if (start < kHeaderSize || stop <= start || stop - start < 4 || stop > meta_offset) {
      return std::unexpected(invalid_bytes());
    }
  }
  // Every block is checked here (its checksum when asked, then decoded whole), so a block that
  // passed its checksum but is malformed is refused now rather than found by a later read that
  // has no way to fail. Blocks do not depend on each other: a large table checks them on a few
  // threads, and the answer is the one a serial pass gives (a checksum failure anywhere first,
  // then the first block in order that fails).
  std::vector<std::uint8_t> checksum_ok(n, 1);
  // Each piece writes only its own slot in the two vectors, so the threads need no lock for them.
  // The checksum flags are whole bytes because vector<bool> packs neighbours together, which
  // threads could not write independently.
  std::vector<std::optional<VimoResult<BlockRef>>> decoded(n);
  run_pieces(n, len >= kParallelCheckBytes, [&](std::size_t i) {
    if (verify_block_checksums) {
      const std::size_t start = table->meta[i].offset;
      const std::size_t stop = block_end(*table, i);
      checksum_ok[i] =
          block_store_checksum({p + start, stop - 4 - start}) == tavlo::le::load_u32(p + stop - 4);
    }
    decoded[i] = catch_internal_faults([&] { return decode_table_block(*table, i, true); });
  });
  if (std::ranges::find(checksum_ok, 0) != checksum_ok.end()) {
    return std::unexpected(VimoError(err::DecodeChecksumMismatchError{}));
  }
  const Bytes* previous_last = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    VimoResult<BlockRef>& block = *decoded[i];
    if (!block) return std::unexpected(std::move(block.error()));
    const SsBlockMeta& meta = table->meta[i];
    const Bytes last = sstable_block_last_key(**block);
    // The meta's last key must match the decoded one, and a block must start strictly after the
    // previous block's last key. A block ending at k followed by one starting at k is refused, so
    // a key lies in at most one block and searching the meta is enough to find it.
    if (last != meta.last() || meta.first_key > last ||
        (previous_last != nullptr && !(*previous_last < meta.first_key))) {
      return std::unexpected(invalid_bytes());
    }
    previous_last = &meta.last();
  }
  for (std::size_t i = 0; i < n; ++i) table->block_cache->hold_unread(i, **decoded[i]);
  table->first_key = table->meta.front().first_key;
  table->last_key = table->meta.back().last();
  return table;
}

BlockRef sstable_read_block(const SsTable& table, std::size_t index) {
  // The loader runs while the cache's lock is held, so it must not read another block through the
  // same cache.
  return table.block_cache->get_or_load(index, [&] {
    // Import decoded and checked every block of this table already, and its bytes cannot change.
    auto block = decode_table_block(table, index, false);
    check_invariant(block.has_value(), "block decoded at import decodes again");
    return *block;
  });
}

// The range test rejects keys outside the table before a block is decoded; otherwise one block is
// searched. An entry stored with an empty value is still found, so a removal marker differs from
// an absent key, and sstable_contains_key returns true for it.
std::optional<Bytes> sstable_get(const SsTable& table, ByteView key) {
  if (table.meta.empty() || less(key, table.first_key.span()) || less(table.last_key.span(), key)) {
    return std::nullopt;
  }
  const BlockRef block = sstable_read_block(table, block_index_for(table, key));
  const std::optional<std::size_t> found = find_entry(*block, key);
  if (!found) return std::nullopt;
  const auto [from, to] = block->value_range(*found);
  return block->data.slice(from, to);
}

bool sstable_contains_key(const SsTable& table, ByteView key) {
  return sstable_get(table, key).has_value();
}

// The buffer starts with the header, so `data_.size()` is at once the file offset of the next
// block.
SsTableBuilder::SsTableBuilder(std::size_t block_size, CompressionType compression,
                               bool should_encode_none, int hc_level)
    : block_builder_(block_size),
      data_{'V', 'I', 'M', 'O', 0},
      block_size_(block_size),
      compression_(compression),
      should_encode_none_(should_encode_none),
      hc_level_(hc_level) {}

template <class Value>
void SsTableBuilder::add_entry(ByteView key, const Value& value) {
  // Empty keys are skipped, which lets an empty `first_key_` mean that no block has been started.
  if (key.empty() || (value.empty() && !should_encode_none_)) return;
  if (first_key_.empty()) first_key_.assign(key.begin(), key.end());
  // A refused entry closes the current block and opens the next one. `last_key_` is set only after
  // this step, so the closed block gets the right range: if a and b fit and c does not, the block
  // is recorded as a to b and c becomes the new first key.
  if (!block_builder_.add(key, value)) {
    finish_block();
    check_invariant(block_builder_.add(key, value), "self.block_builder.add(&key, &value)");
    first_key_.assign(key.begin(), key.end());
  }
  last_key_.assign(key.begin(), key.end());
}

void SsTableBuilder::add(ByteView key, ByteView value) { add_entry(key, value); }
void SsTableBuilder::add(ByteView key, const Bytes& value) { add_entry(key, value); }

void SsTableBuilder::add_block(const BlockRef& block) {
  // Estimates the size if the entries joined the open block, with 8 bytes of overhead each. For a
  // block size of 4096, 1000 bytes open plus 2000 bytes in 50 entries give 3400, so they are added
  // one by one and small blocks do not pile up.
  const std::size_t estimate =
      block_builder_.current_size() + block->data.size() + 8 * block->entry_count();
  bool one_by_one = estimate < block_size_;
  // One empty value is enough to rule out taking the block whole when markers are to be dropped;
  // add() then leaves them out.
  for (std::size_t i = 0; !one_by_one && !should_encode_none_ && i < block->entry_count(); ++i) {
    const auto [from, to] = block->value_range(i);
    one_by_one = from == to;
  }
  if (one_by_one) {
    BlockIter entries(block);
    while (auto entry = entries.next()) add(entry->first.span(), entry->second);
    return;
  }
  // The open block holds smaller keys and must be written first. It also uses up `first_key_` and
  // `last_key_`, so they are set for the incoming block only afterwards.
  finish_block();
  first_key_.assign(block->first_key.span().begin(), block->first_key.span().end());
  const Bytes last = sstable_block_last_key(*block);
  last_key_.assign(last.span().begin(), last.span().end());
  push_block(*block);
}

void SsTableBuilder::finish_block() {
  if (block_builder_.empty()) return;
  // The exchange leaves a fresh builder behind, as push_block insists on an empty one.
  Block block = std::exchange(block_builder_, BlockBuilder(block_size_)).finish();
  push_block(block);
}

void SsTableBuilder::push_block(const Block& block) {
  check_invariant(block_builder_.empty(), "self.block_builder.is_empty()");
  SsBlockMeta meta;
  // The offset is taken before the encoder appends the block to `data_`.
  meta.offset = data_.size();
  meta.is_large = block.is_large;
  // The meta records the type the encoder returns, which is what decoding is later given, rather
  // than the requested `compression_`.
  meta.compression_type = sstable_encode_block(block, data_, compression_, hc_level_);
  meta.first_key = Bytes(std::exchange(first_key_, {}));
  if (!block.is_large) meta.last_key = Bytes(std::exchange(last_key_, {}));
  meta_.push_back(std::move(meta));
}

SsTable SsTableBuilder::build() && {
  finish_block();
  const std::size_t meta_offset = data_.size();
  // The 12 bytes are the count, the checksum and the meta offset, four each. One block with a
  // 3-byte first key and a 5-byte last key brings the total to 12 + 7 + 3 + 2 + 5 = 29.
  std::size_t meta_size = 12;
  for (const SsBlockMeta& meta : meta_) {
    meta_size += 7 + meta.first_key.size() + (meta.last_key ? 2 + meta.last_key->size() : 0);
  }
  data_.reserve(data_.size() + meta_size);
  tavlo::le::append_u32(data_, static_cast<std::uint32_t>(meta_.size()));
  for (const SsBlockMeta& meta : meta_) {
    tavlo::le::append_u32(data_, static_cast<std::uint32_t>(meta.offset));
    tavlo::le::append_u16(data_, static_cast<std::uint16_t>(meta.first_key.size()));
    data_.insert(data_.end(), meta.first_key.span().begin(), meta.first_key.span().end());
    data_.push_back(static_cast<std::uint8_t>((meta.is_large ? kLargeFlag : 0) |
                                              static_cast<std::uint8_t>(meta.compression_type)));
    if (meta.last_key) {
      tavlo::le::append_u16(data_, static_cast<std::uint16_t>(meta.last_key->size()));
      data_.insert(data_.end(), meta.last_key->span().begin(), meta.last_key->span().end());
    }
  }
  tavlo::le::append_u32(data_,
                        static_cast<std::uint32_t>(block_store_checksum(
                            {data_.data() + meta_offset + 4, data_.size() - meta_offset - 4})));
  tavlo::le::append_u32(data_, static_cast<std::uint32_t>(meta_offset));
  SsTable table;
  table.data = Bytes(std::move(data_));
  // Without blocks both keys stay empty, and sstable_get answers nullopt for such a table.
  if (!meta_.empty()) {
    table.first_key = meta_.front().first_key;
    table.last_key = meta_.back().last();
  }
  table.meta = std::move(meta_);
  table.meta_offset = static_cast<std::uint32_t>(meta_offset);
  return table;
}

// Opens the block at each bound, seeks inside it, moves past blocks with no key in range, and last
// drops a key equal to an excluded bound. With blocks b to d and h to k, a start at e opens the
// first block, finds nothing there and moves on to h.
SsTableIter::SsTableIter(SsTableRef table, Bound start, Bound end)
    : table_(std::move(table)),
      front_(sstable_read_block(*table_, start.kind == Bound::Kind::unbounded
                                             ? 0
                                             : block_index_for(*table_, start.key))) {
  const SsTable& t = *table_;
  front_block_ = start.kind == Bound::Kind::unbounded
                     ? 0
                     : static_cast<std::ptrdiff_t>(block_index_for(t, start.key));
  if (start.kind != Bound::Kind::unbounded) front_.seek_to_key(start.key);
  back_block_ = end.kind == Bound::Kind::unbounded
                    ? static_cast<std::ptrdiff_t>(t.meta.size()) - 1
                    : static_cast<std::ptrdiff_t>(back_block_index(t, end.key));
  // When both bounds fall into one block, `back_` stays absent and both ends shrink the same
  // iterator, so they cannot return an entry twice.
  if (back_block_ != front_block_) {
    back_.emplace(sstable_read_block(t, static_cast<std::size_t>(back_block_)));
  }
  if (end.kind != Bound::Kind::unbounded) back_iter().back_to_key(end.key);
  while (!front_iter().valid() && front_block_ < back_block_) advance_front();
  while (!back_iter().back_valid() && front_block_ < back_block_) advance_back();
  if (start.kind == Bound::Kind::excluded && front_iter().valid() &&
      front_iter().front_key().span().size() == start.key.size() &&
      std::ranges::equal(front_iter().front_key().span(), start.key)) {
    advance_front();
  }
  if (end.kind == Bound::Kind::excluded && back_iter().back_valid() &&
      std::ranges::equal(back_iter().back_key().span(), end.key)) {
    advance_back();
  }
}

bool SsTableIter::has_front() const { return front_iter().valid(); }
bool SsTableIter::has_back() const { return back_iter().back_valid(); }

// The pointer refers to a key inside the block iterator, so it is good only until this iterator
// moves.
const Bytes* SsTableIter::front_key() const {
  return has_front() ? &front_iter().front_key() : nullptr;
}

const Bytes* SsTableIter::back_key() const {
  return has_back() ? &back_iter().back_key() : nullptr;
}

std::optional<std::pair<Bytes, Bytes>> SsTableIter::next() {
  if (!has_front()) return std::nullopt;
  // Value and key are fetched before the step, which may replace the block iterator they come
  // from.
  Bytes value = front_iter().front_value();
  std::pair<Bytes, Bytes> item{front_iter().take_front_key(), std::move(value)};
  advance_front();
  return item;
}

std::optional<std::pair<Bytes, Bytes>> SsTableIter::next_back() {
  if (!has_back()) return std::nullopt;
  Bytes value = back_iter().back_value();
  std::pair<Bytes, Bytes> item{back_iter().take_back_key(), std::move(value)};
  advance_back();
  return item;
}

void SsTableIter::advance_front() {
  front_.step_front();
  if (front_.valid()) return;
  ++front_block_;
  // `front_` is left without a valid entry here, which is how has_front() reports the end.
  if (front_block_ > back_block_) return;
  if (front_block_ == back_block_ && back_) {
    // The front has reached the back's block and takes over its iterator, which knows what
    // next_back() has already returned. Opening the block afresh would hand those entries out
    // again.
    front_ = std::move(*back_);
    back_.reset();
    return;
  }
  front_ = BlockIter(sstable_read_block(*table_, static_cast<std::size_t>(front_block_)));
  while (!front_.valid() && front_block_ < back_block_) advance_front();
}

void SsTableIter::advance_back() {
  back_iter().step_back();
  if (back_iter().back_valid()) return;
  // From block 0 this gives -1, so the block numbers have to be signed.
  --back_block_;
  if (back_block_ < front_block_) return;
  if (back_block_ == front_block_ && back_) {
    // With `back_` gone, back_iter() resolves to `front_`, whose position already leaves out what
    // next() has returned.
    back_.reset();
    return;
  }
  back_.emplace(sstable_read_block(*table_, static_cast<std::size_t>(back_block_)));
  while (!back_->back_valid() && front_block_ < back_block_) advance_back();
}

}  // namespace vimo
