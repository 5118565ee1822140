#pragma once
// The rich-text side of a text edit, shared by detached copies and attached containers: where an
// insertion lands and which marks it takes, which runs of characters a deletion removes, and the
// errors of the checks that run before any change.

#include <cstdint>
#include <string_view>
#include <vector>

#include "vimo/core/errors.h"
#include "vimo/handler/text_units.h"
#include "vimo/richtext/richtext_state.h"

namespace vimo {

VimoError out_of_bound(std::uint64_t pos, std::uint64_t len, std::string_view where);
// UTF8InUnicodeCodePoint for Bytes, UTF16InUnicodeCodePoint otherwise.
VimoError inside_character_error(std::uint64_t pos, PositionUnit unit);
VimoError not_utf8_error();
// pos + len, held at the largest value when the sum overflows.
std::uint64_t saturating_end(std::uint64_t pos, std::uint64_t len);

// Where text typed at a position goes: its entity index, its event index, and the marks in
// effect there (none at the very start, or when the text has no marks).
struct TextInsertPlan {
  std::uint64_t entity_index = 0;
  std::uint64_t event_index = 0;
  Styles styles;
};
TextInsertPlan plan_insert(RichtextState& state, std::uint64_t pos, PositionUnit unit);

// What deleting [pos, end) (in `unit`, both within the text and on character boundaries)
// removes: the range in event positions and its runs of characters in order.
struct TextDeletePlan {
  std::uint64_t event_start = 0;
  std::uint64_t event_len = 0;
  std::vector<TextEntitySpan> ranges;
};
TextDeletePlan plan_delete(RichtextState& state, std::uint64_t pos, std::uint64_t end,
                           PositionUnit unit);

}  // namespace vimo
