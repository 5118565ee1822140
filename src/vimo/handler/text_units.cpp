/*
 * Converts text positions between counting units, through the event index for a rich-text state
 * and the Unicode index for a plain string. The state functions check the range first, pass event
 * and Unicode positions through unchanged and leave the other units to the state's own lookups.
 * The string functions lean on the utf8 helpers and pass their empty answers on as none.
 */
#include "vimo/handler/text_units.h"

#include "vimo/core/utf8.h"

namespace vimo {

std::optional<std::uint64_t> state_pos_to_event(const RichtextState& state, std::uint64_t i,
                                                PositionUnit from) {
  // The length itself is a valid position, the end of the text, so only a larger i is refused.
  if (i > state.len(from)) return std::nullopt;
  if (from == PositionUnit::event || from == PositionUnit::unicode) return i;
  return state.pos_to_event_index(i, from);
}

std::optional<std::uint64_t> state_pos_from_event(const RichtextState& state, std::uint64_t e,
                                                  PositionUnit to) {
  if (e > state.len(PositionUnit::unicode)) return std::nullopt;
  if (to == PositionUnit::event || to == PositionUnit::unicode) return e;
  // The end of the text has no character to find; its position is the total.
  if (e == state.len(PositionUnit::unicode)) return state.len(to);
  return state.event_index_to_pos(e, to);
}

std::optional<std::uint64_t> text_value_pos_to_unicode(std::string_view text, std::uint64_t i,
                                                       PositionUnit from) {
  switch (from) {
    case PositionUnit::bytes: {
      const auto hit = utf8::byte_to_unicode(text, i);
      // In bytes, a two-byte character at the start of the text makes 1 fall inside it and give
      // none, while 2 gives Unicode index 1.
      if (!hit || !hit->on_boundary) return std::nullopt;
      return hit->chars_before;
    }
    case PositionUnit::utf16: {
      const auto hit = utf8::utf16_to_unicode(text, i);
      if (!hit || !hit->on_boundary) return std::nullopt;
      return hit->chars_before;
    }
    case PositionUnit::unicode:
    case PositionUnit::event:
      // The byte offset is dropped; the lookup serves only to refuse an index past the end.
      if (!utf8::unicode_to_byte(text, i)) return std::nullopt;
      return i;
    case PositionUnit::entity:
      break;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> text_value_pos_from_unicode(std::string_view text, std::uint64_t u,
                                                         PositionUnit to) {
  switch (to) {
    case PositionUnit::bytes:
      return utf8::unicode_to_byte(text, u);
    case PositionUnit::utf16:
      return utf8::unicode_to_utf16(text, u);
    case PositionUnit::unicode:
    case PositionUnit::event:
      if (!utf8::unicode_to_byte(text, u)) return std::nullopt;
      return u;
    case PositionUnit::entity:
      break;
  }
  return std::nullopt;
}

}  // namespace vimo
