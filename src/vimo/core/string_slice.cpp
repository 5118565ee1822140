/*
 * Positions given in characters are turned into byte offsets by scanning the UTF-8 text, and the
 * edits of StringSlice then work on bytes. TextChunk keeps its character and UTF-16 counts beside
 * an arena slice, so merging adds counts without rescanning, and the rich-text conversions can
 * skip the scan when two units agree. CharUpdateInserter holds one pair, an old index and its
 * place in the edited text, which must be fed a diff's runs in order.
 */
#include "vimo/core/string_slice.h"

#include <algorithm>

#include "vimo/core/counter_math.h"
#include "vimo/core/fault.h"
#include "vimo/core/utf8.h"

namespace vimo {

std::size_t unicode_byte_offset(std::string_view text, std::size_t k) {
  const auto offset = utf8::unicode_to_byte(text, k);
  if (!offset) internal_fault("unicode index should be valid");
  return *offset;
}

const std::string* StringSlice::as_owned() const {
  const auto* owned = std::get_if<Owned>(&v_);
  return owned ? &owned->text : nullptr;
}

// Requests at or below the recorded capacity change nothing, so the count never shrinks here.
void StringSlice::reserve(std::size_t capacity) {
  auto* owned = std::get_if<Owned>(&v_);
  if (owned == nullptr || capacity <= owned->capacity) return;
  owned->text.reserve(capacity);
  owned->capacity = capacity;
}

std::size_t StringSlice::capacity() const {
  const auto* owned = std::get_if<Owned>(&v_);
  return owned ? owned->capacity : len_bytes();
}

std::string_view StringSlice::as_str() const {
  if (const auto* arena = as_arena()) return arena->as_str();
  return std::get<Owned>(v_).text;
}

// Nothing is cached: each call measures the whole text again.
std::size_t StringSlice::len_unicode() const { return utf8::measure(as_str()).unicode; }
std::size_t StringSlice::len_utf16() const { return utf8::measure(as_str()).utf16; }

StringSlice StringSlice::split_at_unicode(std::size_t k) {
  const std::size_t b = unicode_byte_offset(as_str(), k);
  if (auto* arena = std::get_if<ArenaSlice>(&v_)) {
    const auto cut = static_cast<std::uint32_t>(b);
    // The tail is taken first, because shortening this slice would put the bytes after the cut out
    // of its range.
    StringSlice rest(arena->slice(cut, arena->len()));
    *arena = arena->slice(0, cut);
    return rest;
  }
  auto& owned = std::get<Owned>(v_);
  StringSlice rest(owned.text.substr(b));
  // The kept part retains its recorded capacity, while the rest gets only its own size: "hello"
  // with capacity 10 split at 2 leaves "he" with 10 and "llo" with 3.
  owned.text.resize(b);
  return rest;
}

std::optional<StringSlice> StringSlice::try_insert(std::size_t k, StringSlice other) {
  auto* owned = std::get_if<Owned>(&v_);
  if (owned == nullptr) return other;
  const std::string_view add = other.as_str();
  // Room is counted in bytes and tested before k is resolved, so a full string hands `other` back
  // even for a k out of range.
  if (owned->capacity < owned->text.size() + add.size()) return other;
  const std::size_t b = unicode_byte_offset(owned->text, k);
  const bool boundary =
      b == owned->text.size() || (static_cast<std::uint8_t>(owned->text[b]) & 0xC0) != 0x80;
  check_invariant(boundary, "self.is_char_boundary(idx)");
  owned->text.insert(b, add);
  return std::nullopt;
}

void StringSlice::merge_left(const StringSlice& left) {
  auto* arena = std::get_if<ArenaSlice>(&v_);
  const auto* left_arena = left.as_arena();
  if (arena != nullptr && left_arena != nullptr) {
    ArenaSlice joined = *left_arena;
    joined.join(*arena);
    *arena = joined;
    return;
  }
  auto* owned = std::get_if<Owned>(&v_);
  const auto* left_owned = left.as_owned();
  if (owned != nullptr && left_owned != nullptr) {
    owned->text.insert(0, *left_owned);
    // Room reserved earlier survives: "cd" with capacity 8 after "ab" has 4 bytes used and still
    // 8. The left capacity is not added.
    owned->capacity = std::max(owned->capacity, owned->text.size());
  }
}

TextChunk TextChunk::from_slice(ArenaSlice text, IdFull id) {
  const auto lengths = utf8::measure(text.as_str());
  TextChunk chunk{std::move(text), id, 0, 0};
  chunk.unicode_len = checked_cast<std::uint32_t>(lengths.unicode, "text chunk length");
  chunk.utf16_len = checked_cast<std::uint32_t>(lengths.utf16, "text chunk length");
  return chunk;
}

TextChunk TextChunk::make(ArenaSlice text, IdFull id) {
  const std::string_view s = text.as_str();
  if (!utf8::is_valid(s)) internal_fault("called `Result::unwrap()` on an `Err` value");
  const utf8::Lengths l = utf8::measure(s);
  // Plain casts cannot truncate: valid UTF-8 has at least one byte per character and per UTF-16
  // unit, and the slice's byte length is 32-bit.
  return {std::move(text), id, static_cast<std::uint32_t>(l.unicode),
          static_cast<std::uint32_t>(l.utf16)};
}

// Ids advance by one per character, not per byte: a first chunk of 3 characters at counter 10,
// lamport 20 needs a second at 13 and 23. The sums are 64-bit so that they cannot wrap into a
// false match.
bool TextChunk::can_merge(const TextChunk& first, const TextChunk& second) {
  return first.text.can_join(second.text) && first.id.peer == second.id.peer &&
         static_cast<std::int64_t>(second.id.counter) ==
             static_cast<std::int64_t>(first.id.counter) + first.unicode_len &&
         static_cast<std::uint64_t>(second.id.lamport) ==
             static_cast<std::uint64_t>(first.id.lamport) + first.unicode_len;
}

void TextChunk::merge_left(const TextChunk& left) {
  ArenaSlice joined = left.text;
  joined.join(text);
  text = joined;
  id = left.id;
  unicode_len = checked_add<std::uint32_t>(left.unicode_len, unicode_len, "text chunk length");
  utf16_len = checked_add<std::uint32_t>(left.utf16_len, utf16_len, "text chunk length");
}

std::size_t richtext_elem_offset_to_pos(PosType unit, const TextChunk* chunk, std::size_t n) {
  // An anchor counts as one entity and has no length in the text units.
  if (chunk == nullptr) return unit == PosType::entity ? n : 0;
  check_invariant(n <= chunk->unicode_len, "n <= self.unicode_len");
  switch (unit) {
    case PosType::unicode:
    case PosType::event:
    case PosType::entity:
      return n;
    case PosType::bytes:
      // Equal byte and character counts mean pure ASCII, where both offsets coincide. Otherwise
      // the text is walked: in "a😀b", n = 2 gives byte 5.
      if (chunk->text.len() == chunk->unicode_len) return n;
      return unicode_byte_offset(chunk->text.as_str(), n);
    case PosType::utf16: {
      // Equal counts mean no character needs a surrogate pair.
      if (chunk->utf16_len == chunk->unicode_len) return n;
      const auto units = utf8::unicode_to_utf16(chunk->text.as_str(), n);
      if (!units) internal_fault("unicode index should be valid");
      return *units;
    }
  }
  internal_fault("internal error: entered unreachable code");
}

ElemOffset richtext_elem_pos_to_offset(PosType unit, const TextChunk* chunk, std::size_t index) {
  if (chunk == nullptr) return {unit == PosType::entity, index};
  std::optional<utf8::UnitHit> hit;
  switch (unit) {
    case PosType::unicode:
    case PosType::event:
    case PosType::entity:
      return {true, index};
    case PosType::bytes:
      if (chunk->text.len() == chunk->unicode_len) return {true, index};
      hit = utf8::byte_to_unicode(chunk->text.as_str(), index);
      break;
    case PosType::utf16:
      if (chunk->utf16_len == chunk->unicode_len) return {true, index};
      hit = utf8::utf16_to_unicode(chunk->text.as_str(), index);
      break;
  }
  // Past the chunk: a miss, which sends the caller to a search of the whole tree.
  if (!hit) return {false, chunk->unicode_len};
  // In "a😀b", UTF-16 index 2 cuts the pair and gives {false, 1}; index 3 gives {true, 2}.
  return {hit->on_boundary, hit->chars_before};
}

void CharUpdateInserter::on_insert(std::size_t old_index, std::size_t new_index,
                                   std::size_t count) {
  // Steps over the unchanged characters since the last run. After a deletion old_index may lie
  // behind last_old_index_; the insert then goes where the deleted run was.
  if (old_index > last_old_index_) {
    offset_ += old_index - last_old_index_;
    last_old_index_ = old_index;
  }
  check_invariant(new_index <= new_.size() && count <= new_.size() - new_index,
                  "new_index + count <= new.len()");
  std::string text;
  for (std::size_t i = new_index; i < new_index + count; ++i) {
    if (!utf8::append_char(text, new_[i])) internal_fault("invalid char");
  }
  if (!insert_(offset_, text)) internal_fault("insert failed");
  // last_old_index_ stays, so a second insert at the same old index lands after this one.
  offset_ += count;
}

void CharUpdateInserter::on_delete(std::size_t old_index, std::size_t count) {
  check_invariant(old_index >= last_old_index_, "old_index >= last_old_index");
  // Computed before last_old_index_ moves, since position_of subtracts it. With "abcd", deleting 2
  // at index 1 gives offset 1 and last index 3; inserting 2 there moves the offset to 3, where "d"
  // now sits.
  offset_ = position_of(old_index);
  last_old_index_ = old_index + count;
}

}  // namespace vimo
