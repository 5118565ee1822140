/*
 * Builds, stores, reads back and walks the blocks of a sorted table. BlockBuilder takes entries in
 * ascending key order, finish() turns them into a Block, and sstable_encode_block appends its
 * payload and checksum to the output. sstable_decode_block reverses this and keeps the stored
 * bytes, so that the block can be written again without compressing. Entry 0 has no header in the
 * entry area: its key lives in first_key, against which later keys are rebuilt or compared.
 * BlockIter needs the strict key order for its binary searches and takes an empty key to mean no
 * entry.
 */
#include "vimo/kv_store/block.h"

#include <algorithm>
#include <utility>

#include "base/little_endian.h"
#include "vimo/kv_store/byte_fields.h"

namespace vimo {

namespace {

using kv_bytes::invalid_bytes;

// Offsets, suffix lengths and the entry count are stored in 16 bits and the prefix length in one
// byte, which sets these limits.
constexpr std::size_t kMaxEntryArea = 65535;
constexpr std::size_t kMaxEntries = 65535;
constexpr std::size_t kMaxPrefix = 255;
// Entry area, one offset per entry and the count: the most a normal block's body can hold.
constexpr std::size_t kMaxNormalBody = kMaxEntryArea + 2 * kMaxEntries + 2;

// The prefix stored for `key` against `first`: where they first differ, at most 255; 0 when the
// shorter one ends first (its whole length is then stored as the suffix).
std::size_t shared_prefix(ByteView first, ByteView key) {
  const std::size_t shorter = std::min(first.size(), key.size());
  const std::size_t limit = std::min(shorter, kMaxPrefix);
  for (std::size_t i = 0; i < limit; ++i) {
    if (first[i] != key[i]) return i;
  }
  // No difference was found within the limit. Against "abc", the key "abcd" gets prefix 0 and is
  // stored whole, while "abd" has already returned 2 above.
  return shorter <= kMaxPrefix ? 0 : kMaxPrefix;
}

// Compares the key made of `a_head` then `a_tail` with the one made of `b_head` then `b_tail`,
// without joining either.
std::strong_ordering compare_split(ByteView a_head, ByteView a_tail, ByteView b_head,
                                   ByteView b_tail) {
  // Once a head is used up its tail takes its place, so each pass compares the longest run that is
  // contiguous on both sides. For "ab"+"c" against "a"+"bd" the passes compare a with a, b with b,
  // then c with d, which gives less.
  for (;;) {
    if (a_head.empty()) std::swap(a_head, a_tail);
    if (b_head.empty()) std::swap(b_head, b_tail);
    if (a_head.empty() || b_head.empty()) break;
    const std::size_t n = std::min(a_head.size(), b_head.size());
    if (auto c = std::lexicographical_compare_three_way(a_head.begin(), a_head.begin() + n,
                                                        b_head.begin(), b_head.begin() + n);
        c != 0) {
      return c;
    }
    a_head = a_head.subspan(n);
    b_head = b_head.subspan(n);
  }
  // At least one key is used up here and all compared bytes were equal, so the key with bytes left
  // over is the greater one.
  return (a_head.size() + a_tail.size()) <=> (b_head.size() + b_tail.size());
}

std::strong_ordering compare_pieces(ByteView prefix, ByteView suffix, ByteView key) {
  return compare_split(prefix, suffix, key, {});
}

}  // namespace

std::pair<std::size_t, std::size_t> Block::value_range(std::size_t i) const {
  if (is_large) return {0, data.size()};
  const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : data.size();
  // Entry 0 is its value alone, with no header to skip.
  if (i == 0) return {0, end};
  const std::size_t start = offsets[i];
  // The header is one byte of prefix length and two of suffix length, followed by the suffix. An
  // entry at offset 10 with a 4-byte suffix has its value start at 10 + 3 + 4 = 17.
  return {start + 3 + tavlo::le::load_u16(data.data() + start + 1), end};
}

Bytes Block::key_at(std::size_t i) const {
  // This also serves a large block, which has no offsets to look up.
  if (i == 0) return first_key;
  const std::uint8_t* entry = data.data() + offsets[i];
  const std::size_t prefix = entry[0];
  const std::size_t suffix = tavlo::le::load_u16(entry + 1);
  // A key stored whole is a view of the block; only keys sharing a prefix are put together.
  if (prefix == 0) return data.slice(offsets[i] + 3, offsets[i] + 3 + suffix);
  std::vector<std::uint8_t> key(prefix + suffix);
  std::copy_n(first_key.data(), prefix, key.data());
  std::copy_n(entry + 3, suffix, key.data() + prefix);
  return Bytes(std::move(key));
}

std::strong_ordering Block::compare_key_at(std::size_t i, ByteView key) const {
  if (i == 0) return compare_pieces(first_key.span(), {}, key);
  const std::uint8_t* entry = data.data() + offsets[i];
  // The prefix is borrowed from first_key and the suffix from the entry, so a search step
  // allocates nothing. The stored prefix length must not exceed first_key, which
  // validate_normal_block checks.
  return compare_pieces(first_key.span().first(entry[0]),
                        {entry + 3, tavlo::le::load_u16(entry + 1)}, key);
}

bool BlockBuilder::add_entry(ByteView key, ByteView value, const Bytes* shared) {
  // An empty first_key_ marks a builder without entries, so an empty key cannot be stored.
  if (key.empty()) return false;
  if (first_key_.empty()) {
    first_key_.assign(key.begin(), key.end());
    // Only the first entry can make a block large. A value of exactly block_size_ bytes still
    // starts a normal block, and a first entry with a non-empty key is never refused.
    if (value.size() > kMaxEntryArea || value.size() > block_size_) {
      is_large_ = true;
      // A large block is its value alone: a shared one is kept rather than copied.
      if (shared != nullptr) {
        large_value_ = *shared;
        return true;
      }
    } else {
      offsets_.push_back(0);
    }
    data_.insert(data_.end(), value.begin(), value.end());
    return true;
  }
  // A large block holds its one entry (its value alone outgrows the limits checked below).
  if (is_large_ || offsets_.size() >= kMaxEntries) return false;
  const std::size_t prefix = shared_prefix(first_key_, key);
  const ByteView suffix = key.subspan(prefix);
  const std::size_t added = 3 + suffix.size() + value.size();
  // Keeping the area within 65535 bytes is what lets the offset and the suffix length below be
  // narrowed to 16 bits without loss.
  if (data_.size() + added > kMaxEntryArea) return false;
  if (current_size() + added > block_size_) return false;
  offsets_.push_back(static_cast<std::uint16_t>(data_.size()));
  data_.push_back(static_cast<std::uint8_t>(prefix));
  tavlo::le::append_u16(data_, static_cast<std::uint16_t>(suffix.size()));
  data_.insert(data_.end(), suffix.begin(), suffix.end());
  data_.insert(data_.end(), value.begin(), value.end());
  return true;
}

std::size_t BlockBuilder::current_size() const {
  if (is_large_) return data_.size() + large_value_.size();
  // The 6 is the two-byte entry count plus the four-byte checksum: 100 bytes of entries with 3
  // offsets come to 100 + 6 + 6 = 112.
  return data_.size() + 2 * offsets_.size() + 6;
}

Block BlockBuilder::finish() && {
  Block block;
  block.is_large = is_large_;
  block.offsets = std::move(offsets_);
  // A large value that came in a shared buffer never went through data_, so an empty data_ means
  // it is in large_value_.
  block.data = is_large_ && data_.empty() ? std::move(large_value_) : Bytes(std::move(data_));
  block.first_key = Bytes(std::move(first_key_));
  return block;
}

CompressionType sstable_encode_block(const Block& block, std::vector<std::uint8_t>& out,
                                     CompressionType requested, int hc_level) {
  // The stored bytes already end with their checksum, so they are appended as they are. A block
  // stored raw but now requested compressed does not match and is encoded afresh.
  if (block.stored && block.stored->type == requested) {
    const ByteView stored = block.stored->bytes.span();
    out.insert(out.end(), stored.begin(), stored.end());
    return requested;
  }
  std::vector<std::uint8_t> normal_body;
  ByteView body = block.data.span();
  if (!block.is_large) {
    normal_body.reserve(block.data.size() + 2 * block.offsets.size() + 2);
    normal_body.assign(body.begin(), body.end());
    for (std::uint16_t offset : block.offsets)
      tavlo::le::append_u16(normal_body, static_cast<std::uint16_t>(offset));
    tavlo::le::append_u16(normal_body, static_cast<std::uint16_t>(block.offsets.size()));
    body = normal_body;
  }
  // The output may already hold earlier blocks, so the size test, the rollback and the checksum
  // all work from this point on.
  const std::size_t start = out.size();
  CompressionType used = requested;
  sstable_compress(out, body, requested, hc_level);
  // Only a strictly larger result is rolled back and replaced by the raw body; one of equal size
  // stays compressed. The caller needs the returned type to decode the block later.
  if (requested != CompressionType::None && out.size() - start > body.size()) {
    out.resize(start);
    out.insert(out.end(), body.begin(), body.end());
    used = CompressionType::None;
  }
  // The checksum covers the payload in its stored form, after any compression.
  const std::uint32_t checksum = block_store_checksum({out.data() + start, out.size() - start});
  tavlo::le::append_u32(out, checksum);
  return used;
}

namespace {

VimoResult<void> validate_normal_block(const Block& block) {
  const std::vector<std::uint16_t>& offsets = block.offsets;
  const std::size_t data_len = block.data.size();
  const std::uint8_t* data = block.data.data();
  if (offsets.empty() || offsets[0] != 0) return std::unexpected(invalid_bytes());
  // Entry 0 is not visited by the loop, so the end of its value is checked here.
  if (offsets.size() >= 2 && data_len < offsets[1]) return std::unexpected(invalid_bytes());
  if (block.first_key.empty()) return std::unexpected(invalid_bytes());
  ByteView previous_prefix = block.first_key.span();
  ByteView previous_suffix;
  std::size_t previous_start = 0;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    const std::size_t start = offsets[i];
    const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : data_len;
    // The bounds come first: three header bytes must lie inside the entry before they are read
    // below.
    if (start < previous_start || end < start || end > data_len || start + 3 > end) {
      return std::unexpected(invalid_bytes());
    }
    const std::size_t prefix = data[start];
    const std::size_t suffix = tavlo::le::load_u16(data + start + 1);
    if (prefix > block.first_key.size() || start + 3 + suffix > end) {
      return std::unexpected(invalid_bytes());
    }
    const ByteView key_prefix = block.first_key.span().first(prefix);
    const ByteView key_suffix{data + start + 3, suffix};
    if (prefix + suffix == 0) return std::unexpected(invalid_bytes());
    // Equal keys are refused as well as descending ones, since seek_to_key stops at the first
    // match it meets.
    if (compare_split(previous_prefix, previous_suffix, key_prefix, key_suffix) >= 0) {
      return std::unexpected(invalid_bytes());
    }
    previous_prefix = key_prefix;
    previous_suffix = key_suffix;
    previous_start = start;
  }
  return {};
}

}  // namespace

VimoResult<BlockRef> sstable_decode_block(const Bytes& stored, bool is_large,
                                          const Bytes& first_key, CompressionType type,
                                          bool checked) {
  // The last four bytes hold the checksum, so anything shorter cannot be a stored block.
  if (first_key.empty() || stored.size() < 4) return std::unexpected(invalid_bytes());
  const Bytes payload = stored.slice(0, stored.size() - 4);
  // A raw payload is used in place; a compressed one is inflated into a buffer of its own.
  Bytes body = payload;
  if (type != CompressionType::None) {
    std::vector<std::uint8_t> inflated;
    // A large block's value has no upper size in this format, while a normal body is bounded by
    // its 16-bit fields.
    const std::size_t limit = is_large ? std::numeric_limits<std::size_t>::max() : kMaxNormalBody;
    if (auto done = sstable_decompress(inflated, payload.span(), type, limit); !done) {
      return std::unexpected(done.error());
    }
    // The inflater reserves what the frame's block headers allow, which for a frame without its
    // content size is far more than a block of a few KiB inflates to; a decoded block lives in
    // the table's cache as long as its document, so it keeps only what it holds.
    if (inflated.capacity() - inflated.size() > inflated.size() / 8) inflated.shrink_to_fit();
    body = Bytes(std::move(inflated));
  }
  auto block = std::make_shared<Block>();
  block->is_large = is_large;
  block->first_key = first_key;
  block->stored = StoredBlock{stored, type};
  if (is_large) {
    block->data = body;
    return block;
  }
  if (body.size() < 2) return std::unexpected(invalid_bytes());
  const std::size_t n = tavlo::le::load_u16(body.data() + body.size() - 2);
  // The count sits in the last two bytes, with the offsets just before it. A 20-byte body with n =
  // 3 has 12 bytes of entries, offsets from 12 to 17 and the count at 18.
  if (n == 0 || body.size() < 2 * n + 2) return std::unexpected(invalid_bytes());
  const std::size_t data_len = body.size() - 2 * n - 2;
  // The inflating limit does not apply to a raw payload, so the entry area is measured here for
  // both.
  if (data_len > kMaxEntryArea) return std::unexpected(invalid_bytes());
  block->offsets.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    block->offsets[i] = tavlo::le::load_u16(body.data() + data_len + 2 * i);
  block->data = body.slice(0, data_len);
  // The Block accessors read offsets and headers without bounds checks, so a block decoded with
  // checked false must have passed this walk before.
  if (checked) {
    if (auto valid = validate_normal_block(*block); !valid) return std::unexpected(valid.error());
  }
  return block;
}

Bytes sstable_block_last_key(const Block& block) {
  if (block.is_large) return block.first_key;
  // The block must hold at least one entry, or the index would wrap around; decoding refuses a
  // count of zero.
  return block.key_at(block.offsets.size() - 1);
}

BlockIter::BlockIter(BlockRef block) : block_(std::move(block)) {
  seek_to_idx(0);
  back_to_idx(static_cast<std::ptrdiff_t>(block_->entry_count()) - 1);
}

Bytes BlockIter::front_value() const {
  return block_->data.slice(front_value_.first, front_value_.second);
}

Bytes BlockIter::back_value() const {
  return block_->data.slice(back_value_.first, back_value_.second);
}

// An index outside the block is kept but leaves the key empty, which makes valid() false. The
// other end is not consulted here; valid() compares the two.
void BlockIter::seek_to_idx(std::ptrdiff_t i) {
  front_ = i;
  if (i >= 0 && static_cast<std::size_t>(i) < block_->entry_count()) {
    front_key_ = block_->key_at(static_cast<std::size_t>(i));
    front_value_ = block_->value_range(static_cast<std::size_t>(i));
  } else {
    front_key_ = Bytes();
    front_value_ = {};
  }
}

void BlockIter::back_to_idx(std::ptrdiff_t i) {
  back_ = i;
  if (i >= 0 && static_cast<std::size_t>(i) < block_->entry_count()) {
    back_key_ = block_->key_at(static_cast<std::size_t>(i));
    back_value_ = block_->value_range(static_cast<std::size_t>(i));
  } else {
    back_key_ = Bytes();
    back_value_ = {};
  }
}

void BlockIter::seek_to_key(ByteView key) {
  // The first entry whose key is at least `key`, found without rebuilding keys.
  std::size_t lo = 0;
  // With keys a, c, e and a search for b, c moves hi to 1 and a moves lo to 1, so the front lands
  // on c. If every key is smaller, lo reaches the entry count and the front is left empty.
  std::size_t hi = block_->entry_count();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto order = block_->compare_key_at(mid, key);
    if (order == 0) {
      lo = mid;
      break;
    }
    if (order < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  seek_to_idx(static_cast<std::ptrdiff_t>(lo));
}

void BlockIter::back_to_key(ByteView key) {
  // The last entry whose key is at most `key`, never before the front.
  std::size_t lo = static_cast<std::size_t>(std::max<std::ptrdiff_t>(front_, 0));
  std::size_t hi = block_->entry_count();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (block_->compare_key_at(mid, key) > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // lo is now one past the last match. With keys a, c, e, the front at 0 and a search for d, lo
  // ends at 2 and the back goes to c. If nothing from the front on matches, the back lands just
  // before the front and the cursor is exhausted.
  back_to_idx(static_cast<std::ptrdiff_t>(lo) - 1);
}

void BlockIter::step_front() {
  // The index still moves on when the ends cross, so front_ stays above back_ and both ends report
  // invalid.
  if (front_ + 1 > back_) {
    front_ += 1;
    front_key_ = Bytes();
    front_value_ = {};
  } else {
    seek_to_idx(front_ + 1);
  }
}

void BlockIter::step_back() {
  // The back may go down to -1 here, which is why the indices are signed.
  if (back_ - 1 < 0 || back_ - 1 < front_) {
    back_ -= 1;
    back_key_ = Bytes();
    back_value_ = {};
  } else {
    back_to_idx(back_ - 1);
  }
}

std::optional<std::pair<Bytes, Bytes>> BlockIter::next() {
  if (!valid()) return std::nullopt;
  // The key is handed over rather than shared: the step below replaces it anyway.
  std::pair<Bytes, Bytes> item{std::exchange(front_key_, {}), front_value()};
  // Taking the key left front_key_ empty, so this reload is needed for valid() to hold again. It
  // may load an entry beyond the back, but the index comparison in valid() then ends the walk.
  seek_to_idx(front_ + 1);
  return item;
}

}  // namespace vimo
