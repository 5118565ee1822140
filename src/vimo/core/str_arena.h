#pragma once
// The text arena of a document: every inserted text is appended once to one growing byte buffer,
// and operations, text chunks and deltas refer to it by byte ranges (ArenaSlice) instead of
// owning copies.
//
// The buffer is a run of fixed-capacity storages. Appending writes past the bytes any slice can
// see, so handed-out slices stay valid; when a storage is full the arena moves to a larger one
// holding a copy of everything so far, and older slices keep the old storage alive. Two slices
// join only when they lie in the same storage, so joining never copies text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vimo/core/fault.h"

namespace vimo {

// One fixed-capacity piece of the text buffer; bytes below the arena's length never change.
// Either its own bytes, or text that another buffer holds (kept alive by `keeper`): a long text
// loaded from a record is used where its decoded record lies instead of being copied. Such a
// storage belongs to no arena, so nothing is ever written into it.
struct TextStorage {
  // Bytes are written before any slice can see them, so the storage starts unfilled.
  explicit TextStorage(std::uint32_t capacity)
      : data(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity(capacity) {}
  TextStorage(std::string_view held, std::shared_ptr<const void> keeper)
      : keeper(std::move(keeper)),
        held(reinterpret_cast<const std::uint8_t*>(held.data())),
        capacity(static_cast<std::uint32_t>(held.size())) {}

  const std::uint8_t* bytes() const { return held != nullptr ? held : data.get(); }

  std::unique_ptr<std::uint8_t[]> data;  // own bytes; empty for held text
  std::shared_ptr<const void> keeper;
  const std::uint8_t* held = nullptr;
  std::uint32_t capacity;
};

// Bytes [start, end) of one storage of a text arena. Copies share the storage.
class ArenaSlice {
 public:
  ArenaSlice() = default;  // empty, in no arena
  // Inline, with slice(): every decoded text chunk and op makes one.
  ArenaSlice(std::shared_ptr<const TextStorage> storage, std::uint32_t start, std::uint32_t end)
      : storage_(std::move(storage)), start_(start), end_(end) {
    check_invariant(start_ <= end_, "start <= end");
    check_invariant(end_ == 0 || (storage_ != nullptr && end_ <= storage_->capacity),
                    "end <= max_len");
  }

  std::uint32_t start() const { return start_; }
  std::uint32_t end() const { return end_; }
  std::uint32_t len() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  std::span<const std::uint8_t> bytes() const;
  std::string_view as_str() const;

  // The sub-range [from, to) counted from this slice's start, in the same storage; from > to or
  // to beyond the length is an internal fault.
  ArenaSlice slice(std::uint32_t from, std::uint32_t to) const {
    check_invariant(from <= to, "from <= to");
    check_invariant(to <= len(), "to <= self.len()");
    ArenaSlice out(*this);  // one count taken on the storage, nothing moved
    out.end_ = start_ + to;
    out.start_ = start_ + from;
    return out;
  }
  bool same_storage(const ArenaSlice& other) const { return storage_ == other.storage_; }
  // Whether `next` lies in the same storage and begins where this slice ends.
  bool can_join(const ArenaSlice& next) const { return same_storage(next) && end_ == next.start_; }
  // Extends this slice over `next`; anything but can_join is the internal fault "MergeFailed".
  void join(const ArenaSlice& next);

  const TextStorage* storage_for_testing() const { return storage_.get(); }
  // What keeps the slice's bytes alive, for a view of them that outlives the slice.
  std::shared_ptr<const void> owner() const { return storage_; }

  // The same text, wherever it is stored.
  friend bool operator==(const ArenaSlice& a, const ArenaSlice& b) {
    return a.as_str() == b.as_str();
  }

 private:
  std::shared_ptr<const TextStorage> storage_;
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
};

// A text's content where it is held, for reading it without a copy: `owner` keeps the bytes of
// `text` alive.
struct TextHold {
  std::shared_ptr<const void> owner;
  std::string_view text;
};

// A checkpoint of the offset index: the three lengths of all text before a character boundary.
struct StrIndexEntry {
  std::uint32_t bytes = 0;
  std::uint32_t utf16 = 0;
  std::uint32_t unicode = 0;
  friend bool operator==(const StrIndexEntry&, const StrIndexEntry&) = default;
};

struct StrAllocResult {
  ArenaSlice slice;
  std::size_t unicode_start = 0;
  std::size_t unicode_end = 0;
};

// A new index checkpoint follows at least this many bytes after the previous one.
inline constexpr std::uint32_t kStrIndexInterval = 129;

// The characters of valid UTF-8 text: its bytes that are not continuation bytes.
std::size_t valid_utf8_char_count(std::string_view text);

// A byte range [offset, offset + len) of a buffer.
using BufferPiece = std::pair<std::uint32_t, std::uint32_t>;

// Where a batch of texts stored one right after another went (StrArena::alloc_valid_pieces):
// the first at `start`, every other one where the one before it ends, each in the storage of the
// last entry of `storages` at or below its position in the batch. Far smaller than an answer per
// text, which StrBatchReader gives back one text at a time.
struct StrBatch {
  std::uint32_t start = 0;        // byte offset of the first text
  std::size_t unicode_start = 0;  // characters before the first text
  std::size_t count = 0;          // texts stored
  // (position of a text in the batch, its storage) for the first text and wherever the storage
  // changed, in order.
  std::vector<std::pair<std::size_t, std::shared_ptr<const TextStorage>>> storages;
};

// The answers alloc would have given each text of a batch, in the batch's order.
class StrBatchReader {
 public:
  StrBatchReader() = default;
  explicit StrBatchReader(const StrBatch& batch)
      : batch_(&batch), byte_(batch.start), unicode_(batch.unicode_start) {}

  // The next text's answer, from its length in bytes and in characters (which the caller knows
  // from the text). Past the batch's end, an internal fault. Inline: a parse takes one per text.
  StrAllocResult next(std::uint32_t bytes, std::size_t chars) {
    check_invariant(batch_ != nullptr && next_ < batch_->count, "a batch answers its own texts");
    const auto& storages = batch_->storages;
    while (storage_ + 1 < storages.size() && storages[storage_ + 1].first <= next_) ++storage_;
    const std::size_t unicode_start = unicode_;
    unicode_ += chars;
    StrAllocResult out{ArenaSlice(storages[storage_].second, byte_, byte_ + bytes), unicode_start,
                       unicode_};
    byte_ += bytes;
    ++next_;
    return out;
  }
  // Whether every text of the batch was handed out.
  bool done() const { return batch_ == nullptr || next_ == batch_->count; }

 private:
  const StrBatch* batch_ = nullptr;
  std::size_t next_ = 0;     // position of the next text in the batch
  std::size_t storage_ = 0;  // entry of batch_->storages that holds it
  std::uint32_t byte_ = 0;   // where it starts
  std::size_t unicode_ = 0;  // characters before it
};

class StrArena {
 public:
  // Appends valid UTF-8 text (an internal fault otherwise) and answers where it went.
  // `known_valid`: the caller validated these very bytes before, which skips the check.
  StrAllocResult alloc(std::string_view text, bool known_valid = false);
  // alloc(piece, true) for each piece of `buffer` in order (each must lie inside it): the same
  // bytes, storages and checkpoints, without a call, a re-check and an answer per text; where
  // they went is answered for the whole batch. A block's texts are stored this way when a lazy
  // load reserves them.
  StrBatch alloc_valid_pieces(std::string_view buffer, std::span<const BufferPiece> pieces);

  // Byte offset of character u: a binary search of the index and a walk of at most one interval.
  // Beyond the text is an internal fault.
  std::uint32_t unicode_to_byte(std::uint32_t u) const;
  // Bytes [start, end) of the buffer as a slice of its current storage.
  ArenaSlice slice_bytes(std::uint32_t start, std::uint32_t end) const;

  std::uint32_t len_bytes() const { return len_bytes_; }
  std::uint32_t len_utf16() const { return len_utf16_; }
  std::uint32_t len_unicode() const { return len_unicode_; }
  std::uint32_t buffer_len() const { return buffer_len_; }
  const std::vector<StrIndexEntry>& index() const { return index_; }

  // Rollback: keeps the first `buffer_len` bytes in a storage of exactly that size (slices of the
  // old storage stay valid), the first `index_len` checkpoints and the given totals. Never grows.
  void truncate(std::uint32_t buffer_len, std::size_t index_len, std::uint32_t len_bytes,
                std::uint32_t len_utf16, std::uint32_t len_unicode);

 private:
  void push_chunk(std::string_view chunk, std::uint32_t utf16, std::uint32_t unicode);
  // Splits `text` into the index's chunks (each ending on a character boundary) for push_chunk.
  void push_chunks(std::string_view text);
  void reserve(std::uint32_t extra);

  std::vector<StrIndexEntry> index_;
  std::shared_ptr<TextStorage> storage_;
  std::uint32_t buffer_len_ = 0;
  std::uint32_t len_bytes_ = 0;
  std::uint32_t len_utf16_ = 0;
  std::uint32_t len_unicode_ = 0;
};

}  // namespace vimo
