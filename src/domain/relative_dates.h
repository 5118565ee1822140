#pragma once
// Search queries that name a day relative to a base date: "today", "yesterday", "next week",
// "3 days ago", "in 2 weeks", "a week from now".

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/note_identity.h"

namespace tavlo::domain {

// The date the query names counted from `base_date` ("%Y-%m-%d"), or nothing when the query is
// not a relative-date term, the base date does not parse, or the result leaves 0000..9999.
std::optional<DailyDate> resolve_relative_date_query(std::string_view query,
                                                     std::string_view base_date);

// "a", "an", "one", or an optional "+" and decimal digits up to 2^63-1.
std::optional<std::int64_t> parse_relative_count(std::string_view word);

}  // namespace tavlo::domain
