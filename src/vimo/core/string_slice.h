#pragma once
// Text values that are either a range of the document's text arena or an owned string, and the
// position conversions of rich-text elements. Arena text is never copied: splitting and joining
// arena slices only move offsets.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/str_arena.h"

namespace vimo {

// Byte offset of character k of `text`; the byte length for k equal to the character count.
// A k beyond that is the internal fault "unicode index should be valid".
std::size_t unicode_byte_offset(std::string_view text, std::size_t k);

class StringSlice {
 public:
  StringSlice() = default;  // empty owned text
  explicit StringSlice(ArenaSlice slice) : v_(std::move(slice)) {}
  explicit StringSlice(std::string text) : v_(Owned{std::move(text), 0}) {
    std::get<Owned>(v_).capacity = std::get<Owned>(v_).text.size();
  }

  bool is_arena() const { return v_.index() == 0; }
  const ArenaSlice* as_arena() const { return std::get_if<ArenaSlice>(&v_); }
  const std::string* as_owned() const;
  // Owned form only: room for `capacity` bytes, which try_insert fills without reallocating.
  // The capacity is this slice's own count, not the allocator's rounding.
  void reserve(std::size_t capacity);
  std::size_t capacity() const;

  std::string_view as_str() const;
  std::size_t len_bytes() const { return as_str().size(); }
  std::size_t len_unicode() const;
  std::size_t len_utf16() const;

  // Keeps the first k characters and returns the rest (same arena storage for an arena slice).
  StringSlice split_at_unicode(std::size_t k);
  // Inserts `other` before character k of an owned string that has the room, and answers
  // nothing; otherwise answers `other` back untouched (arena form, or too little capacity: this
  // never reallocates).
  std::optional<StringSlice> try_insert(std::size_t k, StringSlice other);
  // Becomes left + this. Two owned strings always join; two arena slices must be contiguous in
  // one storage (else the internal fault "MergeFailed"); mixed forms are left unchanged.
  void merge_left(const StringSlice& left);

  friend bool operator==(const StringSlice& a, const StringSlice& b) {
    return a.as_str() == b.as_str();
  }

 private:
  struct Owned {
    std::string text;
    std::size_t capacity = 0;
  };
  std::variant<ArenaSlice, Owned> v_;
};

// The units rich-text positions are counted in.
enum class PosType : std::uint8_t { bytes = 0, unicode = 1, utf16 = 2, event = 3, entity = 4 };

// A run of text in the rich-text state.
struct TextChunk {
  ArenaSlice text;
  IdFull id;
  std::uint32_t unicode_len = 0;
  std::uint32_t utf16_len = 0;

  // A chunk of `text` starting at `id`, with its lengths measured.
  static TextChunk from_slice(ArenaSlice text, IdFull id);
  // The same, for text that must be UTF-8 (anything else is an internal fault).
  static TextChunk make(ArenaSlice text, IdFull id);
  std::uint32_t byte_len() const { return text.len(); }
  // Whether `second` continues `first`: adjacent bytes of one storage, one peer, counters and
  // lamports running on.
  static bool can_merge(const TextChunk& first, const TextChunk& second);
  // Becomes left + this: both in one storage and contiguous (else the fault "MergeFailed").
  void merge_left(const TextChunk& left);
};

// A rich-text element is a text chunk or a style anchor (which holds no text); a null chunk
// stands for a style anchor.
//
// Length in `unit` of the element's first n items (1 <= n <= item count). An n beyond the chunk
// is an internal fault.
std::size_t richtext_elem_offset_to_pos(PosType unit, const TextChunk* chunk, std::size_t n);

// For an index in `unit` strictly inside a chunk: whether it falls between two characters, and
// the characters before it (before the character it cuts through when it does not).
struct ElemOffset {
  bool on_boundary = false;
  std::size_t offset = 0;
  friend bool operator==(const ElemOffset&, const ElemOffset&) = default;
};
// Answers for a style anchor, or an index at 0 or at or past the end, are unspecified: the
// cached-cursor lookup settles those itself.
ElemOffset richtext_elem_pos_to_offset(PosType unit, const TextChunk* chunk, std::size_t index);

// Applies the inserted runs of a character diff from old text to new text, tracking where old
// index i now sits in the text being edited. `insert` puts text at a Unicode position.
class CharUpdateInserter {
 public:
  using InsertFn = std::function<VimoResult<void>(std::size_t pos, std::string_view text)>;
  CharUpdateInserter(std::span<const std::uint32_t> new_text, InsertFn insert)
      : new_(new_text), insert_(std::move(insert)) {}

  // The run new[new_index .. new_index + count] inserted before old index old_index. A range
  // past the new text, a code point that is not a character, or a failed insert is an internal
  // fault.
  void on_insert(std::size_t old_index, std::size_t new_index, std::size_t count);
  // The run of count old characters at old index old_index was deleted by the caller at
  // position_of(old_index); deleted runs come in increasing old index.
  void on_delete(std::size_t old_index, std::size_t count);
  std::size_t position_of(std::size_t old_index) const {
    return offset_ + (old_index - last_old_index_);
  }
  std::size_t offset() const { return offset_; }
  std::size_t last_old_index() const { return last_old_index_; }

 private:
  std::span<const std::uint32_t> new_;
  InsertFn insert_;
  std::size_t last_old_index_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace vimo
