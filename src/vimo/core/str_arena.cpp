#include "vimo/core/str_arena.h"

#include <algorithm>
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

// Inlined: the bulk store of short texts spends most of its time here. kChecked false: the
// caller made sure no total can overflow.
template <bool kChecked>
[[gnu::always_inline]] inline void StrArena::push_chunk(std::string_view chunk, std::uint32_t utf16,
                                                        std::uint32_t unicode) {
  const auto n = static_cast<std::uint32_t>(chunk.size());
  if constexpr (kChecked) {
    len_bytes_ = checked_add<std::uint32_t>(len_bytes_, n, "text arena length");
    len_utf16_ = checked_add<std::uint32_t>(len_utf16_, utf16, "text arena length");
    len_unicode_ = checked_add<std::uint32_t>(len_unicode_, unicode, "text arena length");
  } else {
    len_bytes_ += n;
    len_utf16_ += utf16;
    len_unicode_ += unicode;
  }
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

void StrArena::alloc_valid_many(std::span<const std::string_view> texts,
                                std::vector<StrAllocResult>& out) {
  out.reserve(out.size() + texts.size());
  // No total grows by more than a text's bytes (a character never takes more UTF-16 units or
  // characters than bytes): when all of them fit every total, the short texts' sums need no
  // check each. Otherwise each is checked where alloc checks it.
  std::uint64_t batch = 0;
  for (const std::string_view text : texts) batch += text.size();
  const std::uint64_t highest = std::max({len_bytes_, len_utf16_, len_unicode_});
  const bool fits = batch <= std::uint64_t{UINT32_MAX} - highest;
  for (const std::string_view text : texts) {
    // A text shorter than an index interval is one chunk of push_chunks (none when empty), and
    // push_chunk makes room for it as alloc's reserve would: stored here in one step. Longer
    // texts take alloc's own path.
    if (text.size() >= kStrIndexInterval) {
      out.push_back(alloc(text, true));
      continue;
    }
    const std::uint32_t start = len_bytes_;
    const std::size_t unicode_start = len_unicode_;
    const auto n = static_cast<std::uint32_t>(text.size());
    if (n > 0) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
      // Typed text is mostly ASCII, where every byte is a character and a UTF-16 unit.
      std::uint32_t utf16 = n;
      std::uint32_t unicode = n;
      if (!short_ascii(p, n)) {
        utf16 = 0;
        unicode = 0;
        for (std::uint32_t i = 0; i < n;) {
          const std::uint8_t lead = p[i];
          i += static_cast<std::uint32_t>(utf8::char_len(lead));
          utf16 += static_cast<std::uint32_t>(utf8::utf16_units(lead));
          ++unicode;
        }
      }
      if (fits) {
        push_chunk<false>(text, utf16, unicode);
      } else {
        push_chunk<true>(text, utf16, unicode);
      }
    }
    check_invariant(buffer_len_ >= start, "start <= end");
    out.emplace_back(ArenaSlice(storage_, start, buffer_len_), unicode_start, len_unicode_);
  }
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
        push_chunk<true>(text.substr(chunk_start, kStrIndexInterval), kStrIndexInterval,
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
      push_chunk<true>(text.substr(chunk_start, i - chunk_start), utf16, unicode);
      chunk_start = i;
      utf16 = unicode = 0;
    }
  }
  if (chunk_start < text.size()) push_chunk<true>(text.substr(chunk_start), utf16, unicode);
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
