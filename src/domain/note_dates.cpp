/*
 * Checks calendar dates, turns them into day counts and back with integer arithmetic alone, and
 * writes and reads them as text. Both conversions work on years that begin in March, which puts
 * the leap day at the very end of a year and lets one linear formula give the month offsets. The
 * reader accepts short fields but ends in the validity check, so a date it returns exists.
 */
#include "domain/note_dates.h"

#include <cstdio>

namespace tavlo::domain {

bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month 0 or 13 has no days, so no day number fits it, and the table is never read out of range.
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

bool is_valid_civil_date(const CivilDate& date) {
  return date.month >= 1 && date.month <= 12 && date.day >= 1 &&
         date.day <= days_in_month(date.year, date.month);
}

// Era-based conversion: 400-year eras of 146097 days, years starting in March.
std::int64_t days_from_civil(const CivilDate& date) {
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  // Integer division truncates toward zero, so a negative year is first moved down to reach the
  // era below: -1 becomes -400 / 400 = -1, which leaves yoe at 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (date.month + 9) % 12;
  // With March as month 0, (153 * mp + 2) / 5 is the number of days before the month: 31 for April
  // (mp 1), 61 for May (mp 2).
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year: the era's last
  // day, 146096, becomes 145999 and stays in year 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string format_civil_date(const CivilDate& date) {
  char buffer[48];
  if (date.year >= 0 && date.year <= 9999) {
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(date.year),
                  date.month, date.day);
  } else {
    std::snprintf(buffer, sizeof buffer, "%+05lld-%02u-%02u", static_cast<long long>(date.year),
                  date.month, date.day);
  }
  return buffer;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..max_digits digits at `pos`; limits the value so that it cannot overflow.
std::optional<std::int64_t> read_number(std::string_view text, std::size_t& pos,
                                        std::size_t max_digits) {
  std::size_t start = pos;
  std::int64_t value = 0;
  while (pos < text.size() && is_digit(text[pos]) && pos - start < max_digits) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

}  // namespace

std::optional<CivilDate> parse_civil_date(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // A tenth digit would stand where the '-' must follow, so a longer year fails the parse.
  auto year = read_number(text, pos, 9);
  if (!year || pos >= text.size() || text[pos] != '-') return std::nullopt;
  ++pos;
  auto month = read_number(text, pos, 2);
  if (!month || pos >= text.size() || text[pos] != '-') return std::nullopt;
  ++pos;
  auto day = read_number(text, pos, 2);
  if (!day || pos != text.size()) return std::nullopt;
  CivilDate date{negative ? -*year : *year, static_cast<unsigned>(*month),
                 static_cast<unsigned>(*day)};
  if (!is_valid_civil_date(date)) return std::nullopt;
  return date;
}

}  // namespace tavlo::domain
