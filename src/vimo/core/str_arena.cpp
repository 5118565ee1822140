#include "vimo/core/str_arena.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vimo/core/counter_math.h"
#include "vimo/core/fault.h"
#include "vimo/core/utf8.h"

namespace vimo {

std::span<const std::uint8_t> ArenaSlice::bytes() const {
  if (storage_ == nullptr) return {};
  return {storage_->bytes() + start_, len()};
}

std::string_view ArenaSlice::as_str() const {
  const auto b = bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void ArenaSlice::join(const ArenaSlice& next) {
  if (!can_join(next)) internal_fault("MergeFailed");
  end_ = next.end_;
}

namespace {

// memcpy, with the few bytes of a keystroke copied inline rather than through a call: two
// fixed-size copies that overlap cover every length up to twice their size.
[[gnu::always_inline]] inline void copy_bytes(std::uint8_t* to, const char* from, std::uint32_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    for (std::uint32_t i = 0; i < n; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
  } else {
    std::memcpy(to, from, n);
  }
}

}  // namespace

// Inlined: every text stored one at a time passes here, once per chunk.
[[gnu::always_inline]] inline void StrArena::push_chunk(std::string_view chunk, std::uint32_t utf16,
                                                        std::uint32_t unicode) {
  const auto n = static_cast<std::uint32_t>(chunk.size());
  len_bytes_ = checked_add<std::uint32_t>(len_bytes_, n, "text arena length");
  len_utf16_ = checked_add<std::uint32_t>(len_utf16_, utf16, "text arena length");
  len_unicode_ = checked_add<std::uint32_t>(len_unicode_, unicode, "text arena length");
  if (storage_ == nullptr || storage_->capacity - buffer_len_ < n) reserve(n);
  copy_bytes(storage_->data.get() + buffer_len_, chunk.data(), n);
  buffer_len_ += n;
  if (index_.empty()) index_.push_back({});
  if (len_bytes_ - index_.back().bytes >= kStrIndexInterval) {
    index_.push_back({len_bytes_, len_utf16_, len_unicode_});
  }
}

StrAllocResult StrArena::alloc(std::string_view text, bool known_valid) {
  if (!known_valid && !utf8::is_valid(text)) internal_fault("text is not valid UTF-8");
  const std::uint32_t start = len_bytes_;
  const std::size_t unicode_start = len_unicode_;
  reserve(checked_cast<std::uint32_t>(text.size(), "text arena length"));
  push_chunks(text);
  check_invariant(buffer_len_ >= start, "start <= end");
  return StrAllocResult{slice_bytes(start, buffer_len_), unicode_start, len_unicode_};
}

namespace {

// Whether the short text is all ASCII: one test of the OR of its bytes, read in words that
// overlap at the end rather than byte by byte.
bool short_ascii(const std::uint8_t* p, std::uint32_t n) {
  if (n >= 8) {
    std::uint64_t bits = 0;
    std::uint64_t word;
    for (std::uint32_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, sizeof word);
      bits |= word;
    }
    std::memcpy(&word, p + n - 8, sizeof word);
    return ((bits | word) & 0x8080808080808080ull) == 0;
  }
  if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + n - 4, sizeof b);
    return ((a | b) & 0x80808080u) == 0;
  }
  std::uint32_t bits = 0;
  for (std::uint32_t i = 0; i < n; ++i) bits |= p[i];
  return (bits & 0x80u) == 0;
}

}  // namespace

std::size_t valid_utf8_char_count(std::string_view text) {
  // A continuation byte (10xxxxxx) has its top bit set and the next one clear, which the word
  // shifted by one lines up in each byte's top bit: eight bytes are counted at a time. Bytes the
  // word does not hold are zero, which counts as no continuation.
  constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;
  const auto continuations = [](std::uint64_t word) {
    return static_cast<std::size_t>(std::popcount(word & ~(word << 1) & kTopBits));
  };
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  if (n < 8) {
    // The text's bytes at their places in one word, from loads that overlap (an overlapped
    // byte lands on itself).
    std::uint64_t word = 0;
    if (n >= 4) {
      std::uint32_t lo;
      std::uint32_t hi;
      std::memcpy(&lo, p, sizeof lo);
      std::memcpy(&hi, p + n - 4, sizeof hi);
      word = std::uint64_t{lo} | (std::uint64_t{hi} << (8 * (n - 4)));
    } else if (n > 0) {
      word = std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) |
             (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
    }
    return n - continuations(word);
  }
  std::size_t count = 0;
  std::size_t at = 0;
  std::uint64_t word;
  for (; at + 8 <= n; at += 8) {
    std::memcpy(&word, p + at, 8);
    count += continuations(word);
  }
  if (at < n) {
    // The last eight bytes, of which only the top n - at are new.
    std::memcpy(&word, p + n - 8, 8);
    count += continuations(word & (~std::uint64_t{0} << (8 * (8 - (n - at)))));
  }
  return n - count;
}

StrBatch StrArena::alloc_valid_pieces(std::string_view buffer,
                                      std::span<const BufferPiece> pieces) {
  StrBatch out;
  out.start = len_bytes_;
  out.unicode_start = len_unicode_;
  out.count = pieces.size();
  if (pieces.empty()) return out;
  // No total grows by more than a text's bytes (a character never takes more UTF-16 units or
  // characters than bytes): when all of them fit every total, the short texts' sums need no
  // check each. Otherwise each is checked where alloc checks it.
  std::uint64_t batch = 0;
  for (const auto& [offset, len] : pieces) {
    check_invariant(std::size_t{offset} + len <= buffer.size(), "a piece lies in its buffer");
    batch += len;
  }
  const std::uint64_t highest = std::max({len_bytes_, len_utf16_, len_unicode_});
  const bool fits = batch <= std::uint64_t{UINT32_MAX} - highest;
  // The totals and the storage's fill are kept in locals through the loop (stores through the
  // storage's bytes would make the compiler reload members after every copy), and written back
  // around the calls that read or move them.
  std::uint32_t bytes = len_bytes_;
  std::uint32_t utf16s = len_utf16_;
  std::uint32_t chars = len_unicode_;
  std::uint32_t used = buffer_len_;
  std::uint8_t* data = storage_ != nullptr ? storage_->data.get() : nullptr;
  std::uint32_t capacity = storage_ != nullptr ? storage_->capacity : 0;
  std::uint32_t checkpoint = index_.empty() ? 0 : index_.back().bytes;
  const auto store = [&] {
    len_bytes_ = bytes;
    len_utf16_ = utf16s;
    len_unicode_ = chars;
    buffer_len_ = used;
  };
  const auto load = [&] {
    bytes = len_bytes_;
    utf16s = len_utf16_;
    chars = len_unicode_;
    used = buffer_len_;
    data = storage_->data.get();
    capacity = storage_->capacity;
    checkpoint = index_.back().bytes;
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Each text's slice lies in the storage current once it is stored.
    bool moved = i == 0;
    const auto [offset, n] = pieces[i];
    if (n >= kStrIndexInterval) {
      // Longer texts take alloc's own path.
      store();
      (void)alloc(std::string_view(buffer.data() + offset, n), true);
      load();
      moved = true;
    } else if (n > 0) {
      // A text shorter than an index interval is one chunk of push_chunks, stored here as
      // push_chunk stores it: the totals, room made as alloc's reserve would, the bytes, the
      // index. Typed text is mostly ASCII, where every byte is a character and a UTF-16 unit.
      const auto* p = reinterpret_cast<const std::uint8_t*>(buffer.data()) + offset;
      std::uint32_t utf16 = n;
      std::uint32_t unicode = n;
      if (!short_ascii(p, n)) {
        utf16 = 0;
        unicode = 0;
        for (std::uint32_t at = 0; at < n;) {
          const std::uint8_t lead = p[at];
          at += static_cast<std::uint32_t>(utf8::char_len(lead));
          utf16 += static_cast<std::uint32_t>(utf8::utf16_units(lead));
          ++unicode;
        }
      }
      if (!fits) {
        // Near the totals' limit each text takes push_chunk's checked steps, as alloc's would
        // (a failing one leaves the texts before it stored).
        store();
        push_chunk(std::string_view(reinterpret_cast<const char*>(p), n), utf16, unicode);
        load();
        moved = true;
      } else {
        bytes += n;
        utf16s += utf16;
        chars += unicode;
        if (capacity - used < n) {
          store();
          reserve(n);
          data = storage_->data.get();
          capacity = storage_->capacity;
          moved = true;
        }
        copy_bytes(data + used, reinterpret_cast<const char*>(p), n);
        used += n;
        if (index_.empty()) index_.push_back({});
        if (bytes - checkpoint >= kStrIndexInterval) {
          index_.push_back({bytes, utf16s, chars});
          checkpoint = bytes;
        }
      }
    }
    if (moved && (out.storages.empty() || out.storages.back().second != storage_)) {
      out.storages.emplace_back(i, storage_);
    }
  }
  store();
  // The texts lie one after another: each starts where the one before it ends.
  check_invariant(buffer_len_ == len_bytes_ && len_bytes_ - out.start == batch,
                  "a batch's texts lie one after another");
  return out;
}

void StrArena::push_chunks(std::string_view text) {
  // Chunks of at least kStrIndexInterval bytes, each ending on a character boundary, so that
  // every checkpoint of the index lies on one.
  std::size_t chunk_start = 0;
  std::uint32_t utf16 = 0, unicode = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == chunk_start) {
      // An ASCII stretch counts one unit a byte: its whole chunks are taken without a walk.
      const std::size_t ascii = utf8::ascii_prefix(text.substr(i));
      for (std::size_t end = i + kStrIndexInterval; end <= i + ascii; end += kStrIndexInterval) {
        push_chunk(text.substr(chunk_start, kStrIndexInterval), kStrIndexInterval,
                   kStrIndexInterval);
        chunk_start = end;
      }
      if (chunk_start != i) {
        i = chunk_start;
        continue;
      }
    }
    const auto lead = static_cast<std::uint8_t>(text[i]);
    i += utf8::char_len(lead);
    utf16 += static_cast<std::uint32_t>(utf8::utf16_units(lead));
    ++unicode;
    if (i - chunk_start >= kStrIndexInterval) {
      push_chunk(text.substr(chunk_start, i - chunk_start), utf16, unicode);
      chunk_start = i;
      utf16 = unicode = 0;
    }
  }
  if (chunk_start < text.size()) push_chunk(text.substr(chunk_start), utf16, unicode);
}

void StrArena::reserve(std::uint32_t extra) {
  const std::uint32_t needed = checked_add<std::uint32_t>(buffer_len_, extra, "text arena length");
  const std::uint32_t capacity = storage_ ? storage_->capacity : 0;
  if (needed <= capacity) return;
  const std::uint64_t doubled = std::uint64_t{capacity} * 2;
  const auto grown = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>({doubled, needed, 256}), UINT32_MAX));
  auto next = std::make_shared<TextStorage>(grown);
  if (buffer_len_ > 0) std::memcpy(next->data.get(), storage_->bytes(), buffer_len_);
  storage_ = std::move(next);
}

std::uint32_t StrArena::unicode_to_byte(std::uint32_t u) const {
  if (index_.empty()) {
    if (u == 0) return 0;
    internal_fault("unicode index out of range");
  }
  const auto after = std::upper_bound(
      index_.begin(), index_.end(), u,
      [](std::uint32_t value, const StrIndexEntry& e) { return value < e.unicode; });
  const StrIndexEntry& from = *std::prev(after);  // index_[0] has unicode 0 <= u
  if (from.unicode == u) return from.bytes;
  std::uint32_t byte = from.bytes;
  for (std::uint32_t steps = u - from.unicode; steps > 0; --steps) {
    if (byte >= buffer_len_) internal_fault("unicode index out of range");
    byte += static_cast<std::uint32_t>(utf8::char_len(storage_->bytes()[byte]));
  }
  if (byte > buffer_len_) internal_fault("unicode index out of range");
  return byte;
}

ArenaSlice StrArena::slice_bytes(std::uint32_t start, std::uint32_t end) const {
  check_invariant(start <= end, "start <= end");
  check_invariant(end <= buffer_len_, "end <= max_len");
  return ArenaSlice(storage_, start, end);
}

void StrArena::truncate(std::uint32_t buffer_len, std::size_t index_len, std::uint32_t len_bytes,
                        std::uint32_t len_utf16, std::uint32_t len_unicode) {
  if (buffer_len == 0) {
    *this = StrArena();
    return;
  }
  if (buffer_len_ > buffer_len) {
    // A fresh storage: bytes past the checkpoint stay readable through the old one, which earlier
    // slices still hold, and new text never lands under them.
    auto kept = std::make_shared<TextStorage>(buffer_len);
    std::memcpy(kept->data.get(), storage_->bytes(), buffer_len);
    storage_ = std::move(kept);
    buffer_len_ = buffer_len;
  }
  if (index_.size() > index_len) index_.resize(index_len);
  len_bytes_ = len_bytes;
  len_utf16_ = len_utf16;
  len_unicode_ = len_unicode;
}

}  // namespace vimo
