#pragma once
// Proleptic-Gregorian calendar arithmetic on day counts (days since 1970-01-01).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo::domain {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..days_in_month

  bool operator==(const CivilDate&) const = default;
};

bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);
bool is_valid_civil_date(const CivilDate& date);

// Days since 1970-01-01 (negative before). Valid for |year| well beyond 10^9.
std::int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(std::int64_t days);

// "YYYY-MM-DD" with a four-digit zero-padded year for 0..9999; other years get a sign and
// at least four digits ("+10000", "-0001"), so they never look canonical.
std::string format_civil_date(const CivilDate& date);

// Reads "%Y-%m-%d" leniently: an optionally signed year of 1 or more digits, a month and a
// day of 1 or 2 digits, nothing after. Fails for dates that do not exist.
std::optional<CivilDate> parse_civil_date(std::string_view text);

}  // namespace tavlo::domain
