#pragma once
// UTC time stamps: their RFC 3339 text, calendar dates and Unix milliseconds. Callers take the
// current time with now_utc() and pass it in, so every formatter is a pure function.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// A UTC instant with nanosecond resolution over the whole range of 64-bit seconds (wider than a
// nanosecond std::chrono time point, which ends in 2262).
struct Timestamp {
  std::int64_t seconds = 0;       // since 1970-01-01T00:00:00Z; negative before
  std::uint32_t nanoseconds = 0;  // 0 ..= 999,999,999, always forward from `seconds`

  auto operator<=>(const Timestamp&) const = default;

  static Timestamp from_unix_ms(std::int64_t unix_ms);
  static Timestamp from_time_point(std::chrono::system_clock::time_point t);
  // Milliseconds since the epoch, rounded toward negative infinity.
  std::int64_t unix_ms() const;
};

Timestamp now_utc();
std::int64_t now_unix_ms();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": a fraction only when the sub-second part
// is not zero, in the shortest of 3, 6 or 9 digits that holds it exactly; years 0..9999 as four
// digits, other years with their sign and at least four digits ("+10000", "-0001"); never "Z".
std::string format_rfc3339(Timestamp t);
std::string format_rfc3339(std::chrono::system_clock::time_point t);

// Reads RFC 3339 date-time text: "T", "t" or one space between date and time, an optional
// fraction of any number of digits (digits past nanoseconds are dropped), and "Z", "z" or a
// "+HH:MM"/"-HH:MM" offset. A second of 60 (leap second) counts as the next minute's first.
// Answers the UTC instant, or nothing for any other text or an impossible date or time.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Calendar dates as "YYYY-MM-DD" (years 0..9999).
std::string format_date(std::chrono::year_month_day date);
// Exactly ten characters "YYYY-MM-DD" naming a real date; nothing otherwise.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);
// The UTC calendar date of an instant.
std::chrono::year_month_day utc_date(Timestamp t);

}  // namespace tavlo
