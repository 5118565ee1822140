/*
 * Converts between instants, RFC 3339 text and calendar dates by integer arithmetic on days since
 * 1970. Formatting splits the seconds into a day number and a second of the day, turns the day
 * number into year, month and day, and appends padded fields; parsing runs the other way and
 * subtracts the offset last. Splits that may meet negative values use floor_div, so instants
 * before 1970 keep a remainder that counts forward. Current time comes from the reproducible run
 * when there is one, otherwise from the system clock.
 */
#include "base/time.h"

#include <cstdio>

#include "base/reproducible_run.h"

namespace tavlo {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerMilli = 1'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any 64-bit year that fits).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so a leap day falls at the end of its year and needs no
  // special case; January and February belong to the year before.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down, keeping `yoe` within 0..399:
  // year -1 gives era -1 and `yoe` 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 becomes year 1969, era 4, `yoe` 369, `doy` 306 and `doe` 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. On an era's last day, 146096 - 100 + 4 - 1 =
  // 145999 gives year 399, where a bare division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year: January and February move on to the next civil year.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with unlike signs is
  // one too high: -1 / 1000 gives 0, corrected to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void append_year(std::string& out, std::int64_t year) {
  char buf[32];
  if (year >= 0 && year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  } else {
    // Sign always shown, at least four digits: "+10000", "-0001".
    std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(year));
  }
  out += buf;
}

// `v` must be below 100, or the first character is no longer a digit.
void append_two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// Reads "YYYY-MM-DD" at the start of `s`.
bool read_date(std::string_view s, unsigned& y, unsigned& m, unsigned& d) {
  // The size test comes first because it makes the two index reads valid.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!read_digits(s, 0, 4, y) || !read_digits(s, 5, 2, m) || !read_digits(s, 8, 2, d)) {
    return false;
  }
  // The month is checked before days_in_month uses it as a table index.
  return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

}  // namespace

Timestamp Timestamp::from_unix_ms(std::int64_t unix_ms) {
  // -1 ms becomes second -1 with 999,000,000 nanoseconds.
  const std::int64_t s = floor_div(unix_ms, 1000);
  return {s, static_cast<std::uint32_t>((unix_ms - s * 1000) * kNanosPerMilli)};
}

Timestamp Timestamp::from_time_point(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t s = floor_div(ns, 1'000'000'000);
  return {s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
}

std::int64_t Timestamp::unix_ms() const {
  // Dropping the spare nanoseconds rounds down even before 1970, since they count forward from
  // `seconds`.
  return seconds * 1000 + static_cast<std::int64_t>(nanoseconds / kNanosPerMilli);
}

Timestamp now_utc() {
  if (const std::optional<ReproducibleRun> run = reproducible_run()) {
    return Timestamp::from_unix_ms(run->now_ms);
  }
  return Timestamp::from_time_point(std::chrono::system_clock::now());
}

std::int64_t now_unix_ms() { return now_utc().unix_ms(); }

std::string format_rfc3339(Timestamp t) {
  if (t.nanoseconds >= 1'000'000'000) {  // tolerate an unnormalised value
    t.seconds += t.nanoseconds / 1'000'000'000;
    t.nanoseconds %= 1'000'000'000;
  }
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  // Stays within 0..86399: second -1 is day -1, second 86399, printed as 1969-12-31T23:59:59.
  const auto secs_of_day = static_cast<unsigned>(t.seconds - days * kSecondsPerDay);
  const Civil c = civil_from_days(days);

  std::string out;
  out.reserve(36);
  append_year(out, c.year);
  out.push_back('-');
  append_two(out, c.month);
  out.push_back('-');
  append_two(out, c.day);
  out.push_back('T');
  append_two(out, secs_of_day / 3600);
  out.push_back(':');
  append_two(out, secs_of_day / 60 % 60);
  out.push_back(':');
  append_two(out, secs_of_day % 60);
  if (t.nanoseconds != 0) {
    char buf[16];
    if (t.nanoseconds % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03u", t.nanoseconds / 1'000'000);
    } else if (t.nanoseconds % 1'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06u", t.nanoseconds / 1'000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09u", t.nanoseconds);
    }
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  return format_rfc3339(Timestamp::from_time_point(t));
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  if (!read_date(s, year, month, day)) return std::nullopt;
  if (s.size() < 19 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  if (!read_digits(s, 11, 2, hour) || s[13] != ':' || !read_digits(s, 14, 2, minute) ||
      s[16] != ':' || !read_digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Worth of the next digit: ".5" adds 500,000,000. After nine digits it reaches 0, so further
    // digits are consumed but add nothing and cannot overflow `nanos`.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  std::int64_t offset_seconds = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    // read_digits checks its own bounds, but the colon's index needs a separate test before it is
    // read.
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_seconds = static_cast<std::int64_t>(oh) * 3600 + static_cast<std::int64_t>(om) * 60;
    if (s[pos] == '-') offset_seconds = -offset_seconds;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left after the offset makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;

  // A second of 60 carries over by plain addition, so 23:59:60 lands on the next midnight.
  // 01:00:00+01:00 on 1970-01-01 gives 3600 - 3600 = 0.
  const std::int64_t local =
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Timestamp{local - offset_seconds, nanos};
}

std::string format_date(std::chrono::year_month_day date) {
  std::string out;
  out.reserve(10);
  append_year(out, static_cast<int>(date.year()));
  out.push_back('-');
  append_two(out, static_cast<unsigned>(date.month()));
  out.push_back('-');
  append_two(out, static_cast<unsigned>(date.day()));
  return out;
}

std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
  unsigned y, m, d;
  // read_date accepts longer text, so the exact length is enforced here.
  if (text.size() != 10 || !read_date(text, y, m, d)) return std::nullopt;
  return std::chrono::year_month_day{std::chrono::year{static_cast<int>(y)}, std::chrono::month{m},
                                     std::chrono::day{d}};
}

std::chrono::year_month_day utc_date(Timestamp t) {
  // Flooring puts instants before 1970 on the right day: second -1 is 1969-12-31.
  const Civil c = civil_from_days(floor_div(t.seconds, kSecondsPerDay));
  return std::chrono::year_month_day{std::chrono::year{static_cast<int>(c.year)},
                                     std::chrono::month{c.month}, std::chrono::day{c.day}};
}

}  // namespace tavlo
