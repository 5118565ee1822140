/*
 * Holds one container either as its encoded record or as a decoded state, and moves it from the
 * first form to the second on demand. A wrapper made from bytes reads the header, then caches the
 * value section when a read needs it, and drops both record and cache once the state is decoded.
 * Reads therefore look at the state first, then the cache, then the bytes. A cached text is a view
 * into the record, so the record must live as long as that view is used. Encoding returns the held
 * bytes while there is no state, and otherwise writes header, value and state anew.
 */
#include "vimo/state/container_wrapper.h"

#include <cmath>
#include <utility>

#include "base/error.h"
#include "vimo/containers/richtext_container_state.h"
#include "vimo/core/fault.h"
#include "vimo/core/mergeable.h"
#include "vimo/core/utf8.h"
#include "vimo/core/value_forms.h"
#include "vimo/state/record.h"

namespace vimo {

namespace {

constexpr std::string_view kNotDecoded =
    "internal error: entered unreachable code: ContainerWrapper state should be decoded";

// A text this long that is decoded into a state keeps its bytes where the record holds them
// (a decoded block, or the record's own buffer) instead of a copy; a shorter one is copied, so
// that a small text never keeps a whole block of other records alive.
constexpr std::size_t kTextUsedInPlace = std::size_t{64} << 10;

// Measures a string once, so later length queries need no scan; for any other value both lengths
// stay 0 and is_text() is false.
CachedValue make_cached(VimoValue value) {
  CachedValue cached;
  cached.value = std::move(value);
  if (const std::string* text = cached.value.as_string()) {
    const utf8::Lengths lengths = utf8::measure(*text);
    cached.text_unicode_len = lengths.unicode;
    cached.text_utf16_len = lengths.utf16;
  }
  return cached;
}

}  // namespace

ContainerWrapper ContainerWrapper::from_state(std::unique_ptr<ContainerState> state,
                                              SharedArena& arena) {
  ContainerWrapper w;
  const ContainerIdx idx = state->idx();
  w.kind_ = idx.get_type();
  // A non-root container takes its parent from the arena. A root has none unless its id is
  // mergeable, in which case the arena is asked as well.
  if (const auto id = arena.idx_to_id(idx); id && !id->is_root()) {
    if (const auto parent = arena.get_parent(idx)) w.parent_ = arena.idx_to_id(*parent);
  } else if (id && is_mergeable(*id)) {
    if (const auto parent = arena.get_parent(idx)) w.parent_ = arena.idx_to_id(*parent);
  }
  w.depth_ = arena.get_depth(idx);
  check_invariant(w.depth_ != 0, "depth != 0");
  w.state_ = std::move(state);
  return w;
}

// The wrapper starts out flushed because it holds the record itself; encode() faults on a lazy
// wrapper without that flag.
VimoResult<ContainerWrapper> ContainerWrapper::from_bytes(Bytes record) {
  auto header = read_record_header(record.span());
  if (!header) return std::unexpected(std::move(header.error()));
  ContainerWrapper w;
  w.kind_ = header->kind;
  w.depth_ = header->depth;
  w.parent_ = std::move(header->parent);
  w.value_offset_ = header->value_offset;
  w.bytes_ = std::move(record);
  w.flushed = true;
  return w;
}

ContainerWrapper ContainerWrapper::clone() const {
  ContainerWrapper w;
  w.kind_ = kind_;
  w.depth_ = depth_;
  w.parent_ = parent_;
  if (state_) w.state_ = state_->clone();
  w.bytes_ = bytes_;
  w.value_offset_ = value_offset_;
  w.state_offset_ = state_offset_;
  // The copied cache may contain a view into the record, so it is usable only together with the
  // bytes copied above.
  w.cached_ = cached_;
  // The copy decodes its record when it has to: the built text stays with this wrapper.
  w.flushed = flushed;
  w.queued = queued;
  w.referenced = referenced;
  return w;
}

std::optional<std::size_t> ContainerWrapper::record_len() const {
  if (state_) return std::nullopt;
  return bytes_.size();
}

// On success either the cache or, for a tree, the state is filled, so callers must test the state
// before they touch the cache. On failure neither is set and the record stays in place.
VimoResult<void> ContainerWrapper::decode_value(ContainerIdx idx) {
  if (state_ || cached_) return {};
  if (kind_.kind() == ContainerKind::tree) {
    // A tree's value is its state's: the record has no value section.
    return decode_state(idx);
  }
  std::span<const std::uint8_t> input = bytes_.span().subspan(value_offset_);
  if (kind_.kind() == ContainerKind::text) {
    // Read where it stands (its UTF-8 checked); a value is made of it only when asked for.
    auto text = read_portable_string_view(input);
    if (!text) return std::unexpected(VimoError::decode("Decode list value failed"));
    // The reader has moved `input` past the value, so what is left is the state section. With a
    // 100-byte record, a value offset of 12 and a 30-byte value, 58 bytes remain and the state
    // begins at 42.
    state_offset_ = bytes_.size() - input.size();
    CachedValue cached;
    cached.text = *text;
    const utf8::Lengths lengths = utf8::measure(*text);
    cached.text_unicode_len = lengths.unicode;
    cached.text_utf16_len = lengths.utf16;
    cached_ = std::move(cached);
    return {};
  }
  auto value = decode_container_value(kind_, input);
  if (!value) return std::unexpected(std::move(value.error()));
  state_offset_ = bytes_.size() - input.size();
  cached_ = make_cached(std::move(*value));
  return {};
}

std::shared_ptr<const void> ContainerWrapper::text_keeper() const {
  // The length compared is that of the whole record, header and state section included: at 65536
  // bytes the buffer is kept alive, at 65535 the answer is null.
  if (bytes_.size() >= kTextUsedInPlace) return bytes_.owner();
  return nullptr;
}

VimoResult<std::unique_ptr<ContainerState>> ContainerWrapper::decode_state_from_bytes(
    ContainerIdx idx) const {
  std::shared_ptr<const void> keeper = text_keeper();
  // With the value cached, only the state section is left to decode; otherwise decoding starts at
  // the value section. A lazy tree always takes the second way, as its value is never cached.
  if (cached_ && state_offset_) {
    const std::span<const std::uint8_t> state = bytes_.span().subspan(*state_offset_);
    if (cached_->text) {
      return TAVLO_TRY(
          decode_richtext_container_state_of_text(idx, *cached_->text, state, std::move(keeper)));
    }
    return decode_container_state(idx, kind_, cached_->value, state);
  }
  return decode_container_record(idx, kind_, bytes_.span().subspan(value_offset_),
                                 std::move(keeper));
}

VimoResult<void> ContainerWrapper::check_state() const {
  if (state_) return {};
  return check_container_record(kind_, bytes_.span().subspan(value_offset_));
}

VimoResult<std::optional<RichtextContainer>> ContainerWrapper::check_state_building_text() const {
  if (state_) return std::nullopt;
  // Hands over the same keeper as decode_state_from_bytes, so a content built here holds its text
  // under the same size rule.
  return check_container_record_building_text(kind_, bytes_.span().subspan(value_offset_),
                                              text_keeper());
}

VimoResult<void> ContainerWrapper::decode_state(ContainerIdx idx) {
  if (state_) return {};
  if (built_text_) {
    state_ = std::make_unique<RichtextContainerState>(idx, *std::move(built_text_));
    // Moving out of an optional leaves it engaged, so it is emptied explicitly.
    built_text_.reset();
  } else {
    auto state = decode_state_from_bytes(idx);
    // Returning before the record is dropped leaves the wrapper lazy and intact after a failed
    // decode.
    if (!state) return std::unexpected(std::move(state.error()));
    state_ = std::move(*state);
  }
  // The offset and the cache describe the record, and a cached text points into it, so all three
  // go together.
  bytes_ = Bytes();
  state_offset_.reset();
  cached_.reset();
  return {};
}

ContainerState& ContainerWrapper::state() {
  if (!state_) internal_fault(kNotDecoded);
  return *state_;
}

VimoResult<VimoValue> ContainerWrapper::get_value(ContainerIdx idx) {
  if (!state_ && !cached_) TAVLO_TRY(decode_value(idx));
  if (state_) return state_->get_value();
  // A text asked for as a value keeps it, as every other kind does.
  if (cached_->text && cached_->value.as_string() == nullptr) {
    // The view is turned into a string once and stored, so later calls clone that value instead of
    // building it again.
    cached_->value = VimoValue::string(*cached_->text);
  }
  return cached_->get_cloned();
}

VimoResult<TextHold> ContainerWrapper::get_text(ContainerIdx idx) {
  if (!state_ && !cached_) TAVLO_TRY(decode_value(idx));
  // The view travels with the buffer's owner, so it outlives a later decode_state that drops this
  // wrapper's record.
  if (!state_ && cached_->text) return TextHold{bytes_.owner(), *cached_->text};
  if (state_) {
    if (const auto* text = dynamic_cast<const RichtextContainerState*>(state_.get())) {
      return text->content().text_hold();
    }
  }
  // Any other value: held by a copy of it (its string is shared, not copied).
  auto value = std::make_shared<const VimoValue>(TAVLO_TRY(get_value(idx)));
  const std::string* text = value->as_string();
  if (text == nullptr) return TextHold{};
  // The view points into the string inside `value`, which the hold keeps alive.
  return TextHold{value, *text};
}

VimoResult<VimoValue> ContainerWrapper::get_value_readonly(ContainerIdx idx) const {
  if (state_) return state_->get_value();
  if (cached_) return cached_->get_cloned();
  if (kind_.kind() == ContainerKind::tree) {
    // The decoded state is temporary, so each call on a lazy tree decodes the record again.
    auto state = decode_state_from_bytes(idx);
    if (!state) return std::unexpected(std::move(state.error()));
    return (*state)->get_value();
  }
  std::span<const std::uint8_t> input = bytes_.span().subspan(value_offset_);
  return decode_container_value(kind_, input);
}

VimoResult<std::optional<VimoValue>> ContainerWrapper::get_map_entry(ContainerIdx idx,
                                                                     std::string_view key) {
  // A missing key and a value that is not a map both answer none; only a failed decode is an
  // error.
  const VimoValue value = TAVLO_TRY(get_value(idx));
  const VimoMap* map = value.as_map();
  if (!map) return std::optional<VimoValue>();
  const auto it = map->find(std::string(key));
  if (it == map->end()) return std::optional<VimoValue>();
  return std::optional<VimoValue>(it->second);
}

std::optional<std::size_t> ContainerWrapper::text_len_unicode(ContainerIdx idx) {
  // A decode error also answers none here. The cache is tested after decoding because a tree fills
  // the state instead.
  if (state_ || !decode_value(idx) || !cached_ || !cached_->is_text()) return std::nullopt;
  return cached_->text_unicode_len;
}

std::optional<std::size_t> ContainerWrapper::text_len_utf16(ContainerIdx idx) {
  if (state_ || !decode_value(idx) || !cached_ || !cached_->is_text()) return std::nullopt;
  return cached_->text_utf16_len;
}

std::optional<std::size_t> ContainerWrapper::text_len_utf8(ContainerIdx idx) {
  if (state_ || !decode_value(idx) || !cached_) return std::nullopt;
  // UTF-8 length is the byte count, so it needs no measuring: one emoji outside the basic plane
  // counts 1 in Unicode, 2 in UTF-16 and 4 here.
  if (cached_->text) return cached_->text->size();
  const std::string* text = cached_->value.as_string();
  if (!text) return std::nullopt;
  return text->size();
}

Bytes ContainerWrapper::encode() const {
  if (!state_) {
    if (!flushed) internal_fault("lazy container should be flushed");
    return bytes_;
  }
  return encode_record(*state_, kind_, depth_, parent_);
}

Bytes encode_record(const ContainerState& state, ContainerType kind, std::uint64_t depth,
                    const std::optional<ContainerID>& parent) {
  std::vector<std::uint8_t> out;
  // The order is fixed by the readers: the value is read from where the header ends, and the state
  // from where the value ends.
  write_record_header(out, kind, depth, parent);
  state.encode_value(out);
  state.encode_state(out);
  return Bytes(std::move(out));
}

bool is_empty_container_value(ContainerType kind, const VimoValue& value) {
  switch (kind.kind()) {
    case ContainerKind::text:
    case ContainerKind::map:
    case ContainerKind::list:
    case ContainerKind::movable_list:
      // The value's own type decides, whichever of the four kinds it belongs to; a value of
      // another type, such as a number, is not empty.
      if (const auto* list = value.as_list()) return list->empty();
      if (const auto* text = value.as_string()) return text->empty();
      if (const auto* binary = value.as_binary()) return binary->empty();
      if (const auto* map = value.as_map()) return map->empty();
      return false;
    case ContainerKind::tree:
      if (const auto* list = value.as_list()) return list->empty();
      return false;
    case ContainerKind::counter:
      // Negative zero compares equal to 0.0 and so counts as empty too, while NaN does not.
      if (const double* number = value.as_double()) return *number == 0.0;
      return false;
    case ContainerKind::unknown:
      return false;
  }
  return false;
}

}  // namespace vimo
