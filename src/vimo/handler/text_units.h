#pragma once
// Text positions in the five units a caller may count in, and their conversions over the two
// forms a text's content takes: a rich-text state (detached copies, decoded containers) and a
// plain string (a container whose record was read but whose state was never decoded). Every
// conversion goes through the event index, which in this system is the Unicode index.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vimo/core/pos_unit.h"
#include "vimo/richtext/richtext_state.h"

namespace vimo {

// Position i in unit `from` (not Entity) as an event index; none past the end. A position inside
// a character rounds down to the character's start.
std::optional<std::uint64_t> state_pos_to_event(const RichtextState& state, std::uint64_t i,
                                                PositionUnit from);
// Event index e in unit `to` (not Entity); none past the end.
std::optional<std::uint64_t> state_pos_from_event(const RichtextState& state, std::uint64_t e,
                                                  PositionUnit to);

// Position i in unit `from` of a plain string as a Unicode index; none inside a character or
// past the end.
std::optional<std::uint64_t> text_value_pos_to_unicode(std::string_view text, std::uint64_t i,
                                                       PositionUnit from);
// Unicode index u of a plain string in unit `to`; none past the end.
std::optional<std::uint64_t> text_value_pos_from_unicode(std::string_view text, std::uint64_t u,
                                                         PositionUnit to);

}  // namespace vimo
