#include "vimo/kv_store/compression.h"

#include <lz4.h>
#include <lz4hc.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/little_endian.h"
#include "vimo/kv_store/byte_fields.h"

namespace vimo {

namespace {

constexpr std::uint32_t kFrameMagic = 0x184D2204;
constexpr std::uint32_t kSkippableMagicMask = 0xFFFFFFF0;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50;
constexpr std::uint32_t kUncompressedBit = 0x80000000;
constexpr std::size_t kWindow = 65536;

std::uint8_t header_checksum(const std::uint8_t* descriptor, std::size_t size) {
  return static_cast<std::uint8_t>((XXH32(descriptor, size, 0) >> 8) & 0xFF);
}

VimoError lz4_fault(const char* what) { return VimoError::decode(std::string("LZ4: ") + what); }

// The frames the high-compression search made lately, by body. Exports pack a document's whole
// history at that effort every time, and most of their blocks hold the same entries as in the
// last export (of this document, or of another branch of the same history): such a block gets
// the frame it got then. A frame is served only when it decodes to the very body asked for, so
// the result is always the frame the search itself would write, a hash collision included.
class FrameCache {
 public:
  static FrameCache& instance() {
    static FrameCache cache;
    return cache;
  }

  // Appends the frame held for `body` at `level` to `out`; false when none is held.
  bool append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body, int level) {
    const std::uint64_t key = key_of(body, level);
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    Entry& entry = *found->second;
    if (entry.level != level || entry.body_size != body.size() || !decodes_to(entry.frame, body)) {
      return false;
    }
    order_.splice(order_.begin(), order_, found->second);
    out.insert(out.end(), entry.frame.begin(), entry.frame.end());
    return true;
  }

  void keep(std::span<const std::uint8_t> body, int level, std::span<const std::uint8_t> frame) {
    if (frame.size() > kCapacity / 4) return;
    const std::uint64_t key = key_of(body, level);
    std::lock_guard lock(mutex_);
    if (auto found = index_.find(key); found != index_.end()) drop(found->second);
    order_.push_front(Entry{key, level, body.size(), {frame.begin(), frame.end()}});
    index_.emplace(key, order_.begin());
    weight_ += frame.size();
    while (weight_ > kCapacity) drop(std::prev(order_.end()));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    order_.clear();
    index_.clear();
    weight_ = 0;
  }

 private:
  // A few exports' worth of the blocks of a note's history; more held few more hits.
  static constexpr std::size_t kCapacity = std::size_t{512} << 10;

  struct Entry {
    std::uint64_t key = 0;
    int level = 0;
    std::size_t body_size = 0;
    std::vector<std::uint8_t> frame;
  };

  static std::uint64_t key_of(std::span<const std::uint8_t> body, int level) {
    return XXH3_64bits_withSeed(body.data(), body.size(), static_cast<XXH64_hash_t>(level));
  }

  bool decodes_to(const std::vector<std::uint8_t>& frame, std::span<const std::uint8_t> body) {
    scratch_.clear();
    if (!sstable_decompress(scratch_, frame, CompressionType::LZ4, body.size())) return false;
    return scratch_.size() == body.size() &&
           std::memcmp(scratch_.data(), body.data(), body.size()) == 0;
  }

  void drop(std::list<Entry>::iterator it) {
    weight_ -= it->frame.size();
    index_.erase(it->key);
    order_.erase(it);
  }

  std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
  std::size_t weight_ = 0;
  std::vector<std::uint8_t> scratch_;
};

// Bodies this small take the search little time; they are packed again.
constexpr std::size_t kCachedBodyMin = 4096;

void compress_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body,
                    int hc_level);

}  // namespace

void sstable_compress_cache_clear() { FrameCache::instance().clear(); }

std::uint32_t block_store_checksum(std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kSeed = 0x4F4D4956;  // "VIMO" little-endian
  return XXH32(bytes.data(), bytes.size(), kSeed);
}

void sstable_compress(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body,
                      CompressionType type, int hc_level) {
  if (type == CompressionType::None) {
    out.insert(out.end(), body.begin(), body.end());
    return;
  }
  if (hc_level <= 0 || body.size() < kCachedBodyMin) return compress_frame(out, body, hc_level);
  FrameCache& cache = FrameCache::instance();
  if (cache.append(out, body, hc_level)) return;
  const std::size_t start = out.size();
  compress_frame(out, body, hc_level);
  cache.keep(body, hc_level, {out.data() + start, out.size() - start});
}

namespace {

// The room of the per-thread buffer blocks inflate into (the largest block a small frame holds).
constexpr std::size_t kScratchRoom = 65536;

std::uint8_t* inflate_scratch() {
  thread_local const std::unique_ptr<std::uint8_t[]> buffer =
      std::make_unique_for_overwrite<std::uint8_t[]>(kScratchRoom);
  return buffer.get();
}

// The high-compression search's state, one per thread: LZ4_compress_HC allocates and frees its
// quarter-megabyte state on every call, and an export packs one frame per block. The state is
// initialised in full on every call, as LZ4_compress_HC does its own, so the packed bytes are the
// same.
LZ4_streamHC_t* hc_state() {
  thread_local const std::unique_ptr<LZ4_streamHC_t> state = std::make_unique<LZ4_streamHC_t>();
  return state.get();
}

void compress_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body,
                    int hc_level) {
  // The frame's block size follows the body, so a block's body is one frame block.
  std::uint8_t code = 7;
  std::size_t block_max = std::size_t{4} << 20;
  if (body.size() <= 65536) {
    code = 4;
    block_max = 65536;
  } else if (body.size() <= 262144) {
    code = 5;
    block_max = 262144;
  }
  tavlo::le::append_u32(out, static_cast<std::uint32_t>(kFrameMagic));
  const std::uint8_t descriptor[2] = {0x60, static_cast<std::uint8_t>(code << 4)};
  out.insert(out.end(), std::begin(descriptor), std::end(descriptor));
  out.push_back(header_checksum(descriptor, 2));

  LZ4_stream_t state;
  // The compressor needs room for its worst case, but writes only what it packs: it packs into
  // an untouched scratch buffer (its pages are only mapped in where written), and the packed
  // bytes are appended. A large, compressible body (a long text's record) then costs neither a
  // zeroed nor a faulted-in buffer of its own size.
  const std::size_t first_chunk = std::min(block_max, body.size());
  const int scratch_size = LZ4_compressBound(static_cast<int>(first_chunk));
  const auto scratch =
      std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(std::max(scratch_size, 1)));
  for (std::size_t at = 0; at < body.size(); at += block_max) {
    const std::size_t chunk = std::min(block_max, body.size() - at);
    const int bound = LZ4_compressBound(static_cast<int>(chunk));
    const auto* from = reinterpret_cast<const char*>(body.data() + at);
    const int packed = hc_level > 0
                           ? LZ4_compress_HC_extStateHC(hc_state(), from, scratch.get(),
                                                        static_cast<int>(chunk), bound, hc_level)
                           : LZ4_compress_fast_extState(&state, from, scratch.get(),
                                                        static_cast<int>(chunk), bound, 1);
    if (packed > 0 && static_cast<std::size_t>(packed) < chunk) {
      tavlo::le::append_u32(out, static_cast<std::uint32_t>(packed));
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(scratch.get());
      out.insert(out.end(), bytes, bytes + packed);
    } else {
      tavlo::le::append_u32(out, static_cast<std::uint32_t>(chunk) | kUncompressedBit);
      out.insert(out.end(), body.data() + at, body.data() + at + chunk);
    }
  }
  tavlo::le::append_u32(out, static_cast<std::uint32_t>(0));
}

}  // namespace

VimoResult<void> sstable_decompress(std::vector<std::uint8_t>& out,
                                    std::span<const std::uint8_t> payload, CompressionType type,
                                    std::size_t max_body) {
  if (type == CompressionType::None) {
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
  }
  const std::uint8_t* p = payload.data();
  std::size_t left = payload.size();
  if (left < 4) return std::unexpected(lz4_fault("frame header is truncated"));
  const std::uint32_t magic = tavlo::le::load_u32(p);
  if ((magic & kSkippableMagicMask) == kSkippableMagic) {
    return std::unexpected(lz4_fault("skippable frames are not supported"));
  }
  if (magic != kFrameMagic) return std::unexpected(lz4_fault("unknown frame magic number"));
  if (left < 7) return std::unexpected(lz4_fault("frame header is truncated"));
  const std::uint8_t flags = p[4];
  const std::uint8_t block_descriptor = p[5];
  if ((flags >> 6) != 1) return std::unexpected(lz4_fault("unsupported frame version"));
  if ((flags & 0x02) != 0 || (block_descriptor & 0x8F) != 0) {
    return std::unexpected(lz4_fault("reserved bits are set"));
  }
  if ((flags & 0x01) != 0) return std::unexpected(lz4_fault("dictionaries are not supported"));
  const bool independent = (flags & 0x20) != 0;
  const bool block_checksums = (flags & 0x10) != 0;
  const bool has_content_size = (flags & 0x08) != 0;
  const bool content_checksum = (flags & 0x04) != 0;
  const int code = block_descriptor >> 4;
  if (code < 4) return std::unexpected(lz4_fault("unsupported block maximum size"));
  const std::size_t block_max = std::size_t{1} << (8 + 2 * code);
  const std::size_t descriptor_size = 2 + (has_content_size ? 8 : 0);
  if (left < 4 + descriptor_size + 1)
    return std::unexpected(lz4_fault("frame header is truncated"));
  if (header_checksum(p + 4, descriptor_size) != p[4 + descriptor_size]) {
    return std::unexpected(lz4_fault("header checksum mismatch"));
  }
  const std::uint64_t content_size = has_content_size ? tavlo::le::load_u64(p + 6) : 0;
  p += 4 + descriptor_size + 1;
  left -= 4 + descriptor_size + 1;

  const std::size_t base = out.size();
  // The room the frame's blocks can take, read from their headers, is reserved at once: a large
  // body then grows in place instead of being copied at every doubling. Only a hint: a frame
  // whose headers do not add up is refused by the loop below, which checks every one.
  {
    std::size_t bound = 0;
    const std::uint8_t* q = p;
    std::size_t rest = left;
    while (rest >= 4) {
      const std::uint32_t header = tavlo::le::load_u32(q);
      if (header == 0) break;
      const std::size_t size = header & ~kUncompressedBit;
      const std::size_t step = 4 + size + (block_checksums ? 4 : 0);
      if (size > block_max || step > rest) break;
      bound += (header & kUncompressedBit) != 0 ? size : std::min(block_max, size * 255 + 64);
      q += step;
      rest -= step;
    }
    if (has_content_size) bound = std::min<std::uint64_t>(bound, content_size);
    out.reserve(base + std::min(bound, max_body));
  }
  for (;;) {
    if (left < 4) return std::unexpected(lz4_fault("frame is truncated"));
    const std::uint32_t header = tavlo::le::load_u32(p);
    p += 4;
    left -= 4;
    if (header == 0) break;
    const std::size_t size = header & ~kUncompressedBit;
    if (size > block_max) return std::unexpected(lz4_fault("block is larger than the maximum"));
    if (left < size + (block_checksums ? 4 : 0)) {
      return std::unexpected(lz4_fault("frame is truncated"));
    }
    if (block_checksums && XXH32(p, size, 0) != tavlo::le::load_u32(p + size)) {
      return std::unexpected(lz4_fault("block checksum mismatch"));
    }
    const std::size_t produced = out.size() - base;
    if ((header & kUncompressedBit) != 0) {
      if (size > max_body - produced) return std::unexpected(lz4_fault("content is too large"));
      out.insert(out.end(), p, p + size);
    } else {
      // A compressed byte decodes to at most 255 bytes, so the room never outgrows the input.
      // The block is decoded in place at the end of `out`, right after the bytes it may refer
      // back to, and the room it did not fill is cut off again.
      const std::size_t room = std::min({block_max, max_body - produced, size * 255 + 64});
      const std::size_t at = out.size();
      const std::size_t window = independent ? 0 : std::min(produced, kWindow);
      if (room <= kScratchRoom) {
        // Without its content size in the frame, a block's room is the block maximum (64 KiB)
        // where a stored table's block mostly inflates to a few KiB: it inflates into a buffer
        // kept per thread and is appended from there, instead of into zero-filled room at the
        // end of `out`. The bytes before it, which it may refer back to, stay where they are.
        std::uint8_t* scratch = inflate_scratch();
        const int n = LZ4_decompress_safe_usingDict(
            reinterpret_cast<const char*>(p), reinterpret_cast<char*>(scratch),
            static_cast<int>(size), static_cast<int>(room),
            reinterpret_cast<const char*>(out.data() + at - window), static_cast<int>(window));
        if (n < 0) return std::unexpected(lz4_fault("corrupted block"));
        out.insert(out.end(), scratch, scratch + n);
        p += size + (block_checksums ? 4 : 0);
        left -= size + (block_checksums ? 4 : 0);
        continue;
      }
      out.resize(at + std::max<std::size_t>(room, 1));
      const int n = LZ4_decompress_safe_usingDict(
          reinterpret_cast<const char*>(p), reinterpret_cast<char*>(out.data() + at),
          static_cast<int>(size), static_cast<int>(room),
          reinterpret_cast<const char*>(out.data() + at - window), static_cast<int>(window));
      if (n < 0) {
        out.resize(at);
        return std::unexpected(lz4_fault("corrupted block"));
      }
      out.resize(at + static_cast<std::size_t>(n));
    }
    p += size + (block_checksums ? 4 : 0);
    left -= size + (block_checksums ? 4 : 0);
  }
  if (content_checksum) {
    if (left < 4) return std::unexpected(lz4_fault("frame is truncated"));
    if (XXH32(out.data() + base, out.size() - base, 0) != tavlo::le::load_u32(p)) {
      return std::unexpected(lz4_fault("content checksum mismatch"));
    }
    left -= 4;
  }
  if (has_content_size && content_size != out.size() - base) {
    return std::unexpected(lz4_fault("content size mismatch"));
  }
  if (left != 0) return std::unexpected(lz4_fault("bytes after the end of the frame"));
  return {};
}

}  // namespace vimo
