#pragma once
// One container of the container store. A container loaded from its record stays lazy: the
// header is read at once, the value section only when the value is first asked for (reads, text
// lengths), and the state section only when the container is about to change. An unchanged
// container is written back as the very bytes it was loaded from.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/core/arena.h"
#include "vimo/core/bytes.h"
#include "vimo/core/container_id.h"
#include "vimo/core/container_idx.h"
#include "vimo/core/errors.h"
#include "vimo/core/str_arena.h"
#include "vimo/core/value.h"

namespace vimo {

// The value of a lazy container, decoded from its value section; a text keeps its lengths so
// that length queries need no state. A text's value is read where it stands in the record
// (`text`, a view of the wrapper's record bytes) and made into a value only when one is asked
// for: reading, measuring or editing a long text then copies nothing.
struct CachedValue {
  VimoValue value;
  std::optional<std::string_view> text;
  std::size_t text_unicode_len = 0;
  std::size_t text_utf16_len = 0;

  bool is_text() const { return text.has_value() || value.as_string() != nullptr; }
  VimoValue get_cloned() const {
    if (text && value.as_string() == nullptr) return VimoValue::string(*text);
    return value;
  }
};

class ContainerWrapper {
 public:
  // A new container: parent and depth come from the arena (the depth must be known).
  static ContainerWrapper from_state(std::unique_ptr<ContainerState> state, SharedArena& arena);
  // A container known by its record; only the header is read. A malformed header is
  // DecodeError("Decode container state failed").
  static VimoResult<ContainerWrapper> from_bytes(Bytes record);

  ContainerWrapper(ContainerWrapper&&) noexcept = default;
  ContainerWrapper& operator=(ContainerWrapper&&) noexcept = default;
  // A deep copy, decoded state included.
  ContainerWrapper clone() const;

  ContainerType kind() const { return kind_; }
  std::uint64_t depth() const { return depth_; }
  const std::optional<ContainerID>& parent() const { return parent_; }
  bool is_decoded() const { return state_ != nullptr; }
  bool has_cached_value() const { return cached_.has_value(); }
  // The record length while lazy; none once decoded.
  std::optional<std::size_t> record_len() const;

  // Decodes the value section (a tree decodes its whole state instead). Nothing to do when
  // the value is cached or the state decoded.
  VimoResult<void> decode_value(ContainerIdx idx);
  // Decodes the state, replacing the record bytes. Nothing to do when already decoded.
  VimoResult<void> decode_state(ContainerIdx idx);
  // Whether decode_state would succeed (its error when not), leaving the wrapper as it is and
  // building no rich-text state.
  VimoResult<void> check_state() const;
  // check_state, with the same answers, that also hands out a text's content as decode_state
  // would build it from this record (none for the other kinds).
  VimoResult<std::optional<RichtextContainer>> check_state_building_text() const;
  // A text's content built from this very record (check_state_building_text): decode_state
  // takes it instead of decoding the record again. The wrapper stays lazy until then.
  void keep_built_text(RichtextContainer content) { built_text_ = std::move(content); }
  // The decoded state; the fault "internal error: entered unreachable code: ContainerWrapper
  // state should be decoded" when it is not.
  ContainerState& state();
  const ContainerState* decoded_state() const { return state_.get(); }

  // The value from the state, else from the cached value (decoding it first).
  VimoResult<VimoValue> get_value(ContainerIdx idx);
  // The same without changing the wrapper.
  VimoResult<VimoValue> get_value_readonly(ContainerIdx idx) const;
  // A text's content without a copy where it can be had so: the record's bytes while lazy, the
  // state's one contiguous run of text once decoded; otherwise a copy made here.
  VimoResult<TextHold> get_text(ContainerIdx idx);
  // A map container's entry under `key`.
  VimoResult<std::optional<VimoValue>> get_map_entry(ContainerIdx idx, std::string_view key);
  // Text lengths from the cached value; none when the container is not a text with a cached
  // string (a decoded text state belongs to the rich-text layer).
  std::optional<std::size_t> text_len_unicode(ContainerIdx idx);
  std::optional<std::size_t> text_len_utf16(ContainerIdx idx);
  std::optional<std::size_t> text_len_utf8(ContainerIdx idx);

  // The record. A lazy wrapper answers its bytes when flushed (the fault "lazy container should
  // be flushed" otherwise).
  Bytes encode() const;

  bool flushed = false;     // the key-value store holds this container's current record
  bool queued = false;      // the index is in the eviction queue
  bool referenced = false;  // the eviction queue's second chance

 private:
  ContainerWrapper() = default;
  VimoResult<std::unique_ptr<ContainerState>> decode_state_from_bytes(ContainerIdx idx) const;
  // What a text decoded from the record keeps alive in place of a copy of its text (none for a
  // short record).
  std::shared_ptr<const void> text_keeper() const;

  ContainerType kind_;
  std::uint64_t depth_ = 0;
  std::optional<ContainerID> parent_;
  std::unique_ptr<ContainerState> state_;
  // Lazy form: the record, where its value section begins, and once read the value and where
  // the state section begins.
  Bytes bytes_;
  std::size_t value_offset_ = 0;
  std::optional<std::size_t> state_offset_;
  std::optional<CachedValue> cached_;
  // Beside the record: its text's content, built already (keep_built_text).
  std::optional<RichtextContainer> built_text_;
};

// The full record of a state: header, value section and state section.
Bytes encode_record(const ContainerState& state, ContainerType kind, std::uint64_t depth,
                    const std::optional<ContainerID>& parent);

// Whether a container value counts as empty for drop_when_empty.
bool is_empty_container_value(ContainerType kind, const VimoValue& value);

}  // namespace vimo
