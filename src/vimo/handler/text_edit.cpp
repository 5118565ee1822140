/*
 * Turns positions in a caller's unit into the entity and event positions that text edits are made
 * of, without changing the text. Insertions and deletions are planned separately, each from the
 * state as it stands, so a plan holds only until the next edit. The small helpers build the errors
 * and the overflow-proof end used by the checks made beforehand.
 */
#include "vimo/handler/text_edit.h"

#include <limits>
#include <string>

#include "vimo/core/fault.h"

namespace vimo {

VimoError out_of_bound(std::uint64_t pos, std::uint64_t len, std::string_view where) {
  return err::OutOfBound{.pos = pos, .len = len, .info = std::string(where)};
}

VimoError inside_character_error(std::uint64_t pos, PositionUnit unit) {
  if (unit == PositionUnit::bytes) return err::UTF8InUnicodeCodePoint{.pos = pos};
  return err::UTF16InUnicodeCodePoint{.pos = pos};
}

VimoError not_utf8_error() { return err::ArgErr{"The text is not valid UTF-8"}; }

std::uint64_t saturating_end(std::uint64_t pos, std::uint64_t len) {
  // Compares with the room left above `pos`, since the sum itself could wrap to a small number and
  // pass a bound check. With 2 left and a `len` of 5, the result is the maximum.
  return len > std::numeric_limits<std::uint64_t>::max() - pos
             ? std::numeric_limits<std::uint64_t>::max()
             : pos + len;
}

TextInsertPlan plan_insert(RichtextState& state, std::uint64_t pos, PositionUnit unit) {
  const EntityInsertPoint at = state.entity_index_for_insert(pos, unit);
  TextInsertPlan plan{.entity_index = at.entity_index, .event_index = 0, .styles = {}};
  // No cursor means an empty text, so the event index stays 0.
  if (!at.cursor) {
    check_invariant(at.entity_index == 0, "an empty text takes text at entity 0");
  } else if (unit == PositionUnit::event) {
    plan.event_index = pos;
  } else {
    plan.event_index = state.cursor_to_index(*at.cursor, PositionUnit::event);
  }
  const StyleRangeMap* marks = state.style_ranges();
  if (marks != nullptr && marks->has_style() && plan.entity_index != 0) {
    plan.styles = marks->styles_for_insert(plan.entity_index);
  }
  return plan;
}

TextDeletePlan plan_delete(RichtextState& state, std::uint64_t pos, std::uint64_t end,
                           PositionUnit unit) {
  TextDeletePlan plan;
  const StyleRangeMap* marks = state.style_ranges();
  const bool plain = marks == nullptr || !marks->has_style();
  // Without marks, Unicode and event positions coincide, so [2, 5) becomes start 2, length 3 with
  // no lookup.
  if (unit == PositionUnit::unicode && plain) {
    plan.event_start = pos;
    plan.event_len = end - pos;
  } else {
    plan.event_start = state.pos_to_event_index(pos, unit);
    plan.event_len = state.pos_to_event_index(end, unit) - plan.event_start;
  }
  // Queried in event units on both paths, so the runs cover the same span as `event_start` and
  // `event_len`; callers walk back from its end by run lengths.
  plan.ranges = state.text_entity_ranges(plan.event_start, plan.event_len, PositionUnit::event);
  return plan;
}

}  // namespace vimo
