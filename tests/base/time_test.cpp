#include "base/time.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

std::int64_t unix_seconds(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  const auto days = std::chrono::sys_days(year_month_day{year{y}, month{m}, day{d}});
  return days.time_since_epoch().count() * 86'400 + hh * 3600 + mm * 60 + ss;
}

TEST(Rfc3339, FormatTable) {
  const struct {
    Timestamp time;
    const char* text;
  } cases[] = {
      {{unix_seconds(2026, 3, 1, 9, 5, 7), 0}, "2026-03-01T09:05:07+00:00"},
      {{unix_seconds(2026, 3, 1, 9, 5, 7), 120'000'000}, "2026-03-01T09:05:07.120+00:00"},
      {{unix_seconds(2026, 3, 1, 9, 5, 7), 123'000}, "2026-03-01T09:05:07.000123+00:00"},
      {{unix_seconds(2026, 3, 1, 9, 5, 7), 789}, "2026-03-01T09:05:07.000000789+00:00"},
      {{unix_seconds(2026, 3, 1, 9, 5, 7), 1'000}, "2026-03-01T09:05:07.000001+00:00"},
      {{unix_seconds(2026, 3, 1, 9, 5, 7), 999'999'999}, "2026-03-01T09:05:07.999999999+00:00"},
      {{unix_seconds(2026, 3, 2, 0, 0, 0), 0}, "2026-03-02T00:00:00+00:00"},  // midnight is 00
      {{unix_seconds(2024, 2, 29, 23, 59, 59), 0}, "2024-02-29T23:59:59+00:00"},
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500+00:00"},
      {{unix_seconds(10000, 1, 1, 0, 0, 0), 0}, "+10000-01-01T00:00:00+00:00"},
      {{unix_seconds(9999, 12, 31, 23, 59, 59), 0}, "9999-12-31T23:59:59+00:00"},
      {{unix_seconds(0, 1, 1, 0, 0, 0), 0}, "0000-01-01T00:00:00+00:00"},
      {{unix_seconds(-1, 12, 31, 0, 0, 0), 0}, "-0001-12-31T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.time), c.text);
  }
  EXPECT_EQ(format_rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'500))),
            "1970-01-01T00:00:01.500+00:00");
}

TEST(Rfc3339, ParseTable) {
  const std::int64_t base = unix_seconds(2026, 3, 1, 9, 5, 7);
  const struct {
    const char* text;
    Timestamp time;
  } cases[] = {
      {"2026-03-01T09:05:07+00:00", {base, 0}},
      {"2026-03-01T09:05:07Z", {base, 0}},
      {"2026-03-01t09:05:07z", {base, 0}},
      {"2026-03-01 09:05:07Z", {base, 0}},
      {"2026-03-01T09:05:07.1Z", {base, 100'000'000}},
      {"2026-03-01T09:05:07.000000789Z", {base, 789}},
      {"2026-03-01T09:05:07.0000007891Z", {base, 789}},  // past nanoseconds: dropped
      {"2026-03-01T11:05:07+02:00", {base, 0}},
      {"2026-03-01T03:35:07-05:30", {base, 0}},
      {"2026-03-01T00:30:00+01:00", {unix_seconds(2026, 2, 28, 23, 30, 0), 0}},
      {"2016-12-31T23:59:60Z", {unix_seconds(2017, 1, 1, 0, 0, 0), 0}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.time) << c.text;
  }
}

TEST(Rfc3339, ParseRefusals) {
  for (const char* text : {"",
                           "2026-03-01",
                           "2026-03-01T09:05:07",
                           "2026-03-01T09:05Z",
                           "2026-3-01T09:05:07Z",
                           "2026-02-29T09:05:07Z",
                           "2026-13-01T09:05:07Z",
                           "2026-00-01T09:05:07Z",
                           "2026-04-31T09:05:07Z",
                           "2026-03-01T24:00:00Z",
                           "2026-03-01T09:60:00Z",
                           "2026-03-01T09:05:61Z",
                           "2026-03-01T09:05:07.Z",
                           "2026-03-01T09:05:07+0100",
                           "2026-03-01T09:05:07+01",
                           "2026-03-01T09:05:07+24:00",
                           "2026-03-01T09:05:07Z ",
                           "2026-03-01X09:05:07Z",
                           "+2026-03-01T09:05:07Z",
                           "2026-03-01T09:05:07UTC"}) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

TEST(Rfc3339, WrittenTextReadsBack) {
  for (const Timestamp t : {Timestamp{0, 0}, Timestamp{1'772'355'907, 120'000'000},
                            Timestamp{1'772'355'907, 123'000}, Timestamp{1'772'355'907, 789},
                            Timestamp{-86'401, 1}, Timestamp{253'402'300'799, 999'999'999}}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t) << format_rfc3339(t);
  }
}

TEST(UnixMillis, ConversionsFloorTowardThePast) {
  EXPECT_EQ(Timestamp::from_unix_ms(1'500), (Timestamp{1, 500'000'000}));
  EXPECT_EQ(Timestamp::from_unix_ms(-1), (Timestamp{-1, 999'000'000}));
  EXPECT_EQ((Timestamp{-1, 999'999'999}).unix_ms(), -1);
  EXPECT_EQ((Timestamp{1, 999'999}).unix_ms(), 1'000);
  const std::int64_t now = now_unix_ms();
  EXPECT_GT(now, 1'700'000'000'000);  // after 2023
  EXPECT_LE(now - now_utc().unix_ms(), 0);
}

TEST(Dates, FormatAndStrictParse) {
  EXPECT_EQ(format_date(year_month_day{year{2026}, month{3}, day{1}}), "2026-03-01");
  EXPECT_EQ(format_date(year_month_day{year{987}, month{12}, day{31}}), "0987-12-31");
  EXPECT_EQ(parse_date("2024-02-29"), (year_month_day{year{2024}, month{2}, day{29}}));
  EXPECT_EQ(parse_date("2000-02-29"), (year_month_day{year{2000}, month{2}, day{29}}));
  for (const char* text : {"", "2026-3-01", "2026-03-1", "2026-02-29", "1900-02-29", "2026-00-10",
                           "2026-13-10", "2026-03-32", "2026/03/01", "2026-03-01T00:00:00Z",
                           " 2026-03-01", "2026-03-01 ", "+202-03-01"}) {
    EXPECT_FALSE(parse_date(text).has_value()) << text;
  }
  EXPECT_EQ(utc_date(Timestamp{unix_seconds(2026, 3, 1, 23, 59, 59), 999}),
            (year_month_day{year{2026}, month{3}, day{1}}));
  EXPECT_EQ(utc_date(Timestamp{-1, 0}), (year_month_day{year{1969}, month{12}, day{31}}));
}

}  // namespace
}  // namespace tavlo
