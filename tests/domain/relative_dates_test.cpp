/*
 * Checks how phrases such as "3 days ago" become a calendar date counted from a base date, and how
 * the count inside them is read. A single table covers spelling, calendar boundaries and phrases
 * that must give no date. The count parser is then tested directly at the edges of its range.
 */
#include "domain/relative_dates.h"

#include <gtest/gtest.h>

namespace tavlo::domain {
namespace {

struct Case {
  const char* query;
  const char* base;
  const char* expected;  // nullptr: nothing
};

TEST(ResolveRelativeDateQuery, Table) {
  // Case and outer blanks do not matter, and a run of spaces, U+3000 included, counts as one.
  // Dates outside the years 0000 to 9999 give nothing. The largest 64-bit count parses but leads
  // past that range, one more does not parse at all, and 3,000,000 days is over 8,200 years. "in
  // 52 weeks" is 364 days, so 2024-02-29 leads to 2025-02-27.
  const Case cases[] = {
      {"today", "2024-03-01", "2024-03-01"},
      {"TODAY", "2024-03-01", "2024-03-01"},
      {"this day", "2024-03-01", "2024-03-01"},
      {"  today \t", "2024-03-01", "2024-03-01"},
      {"tomorrow", "2024-03-01", "2024-03-02"},
      {"yesterday", "2024-03-01", "2024-02-29"},  // leap day
      {"day before yesterday", "2024-03-01", "2024-02-28"},
      {"next week", "2024-03-01", "2024-03-08"},
      {"last week", "2024-03-01", "2024-02-23"},
      {"Day   AFTER\u3000tomorrow", "2024-03-01", "2024-03-03"},
      {"3 days ago", "2024-03-01", "2024-02-27"},
      {"in 2 weeks", "2024-03-01", "2024-03-15"},
      {"a week from now", "2024-03-01", "2024-03-08"},
      {"an day ago", "2024-03-01", "2024-02-29"},
      {"ONE day ago", "2024-03-01", "2024-02-29"},
      {"in +3 days", "2024-03-01", "2024-03-04"},
      {"0 weeks ago", "2024-03-01", "2024-03-01"},
      {"in 007 days", "2024-03-01", "2024-03-08"},
      {"1 days ago", "2024-03-01", "2024-02-29"},
      {"1 day ago", "2024-03-01", "2024-02-29"},
      // Month ends, leap days and year ends.
      {"yesterday", "2023-03-01", "2023-02-28"},
      {"tomorrow", "2024-02-28", "2024-02-29"},
      {"tomorrow", "2023-02-28", "2023-03-01"},
      {"tomorrow", "2024-01-31", "2024-02-01"},
      {"tomorrow", "2024-04-30", "2024-05-01"},
      {"tomorrow", "2023-12-31", "2024-01-01"},
      {"yesterday", "2024-01-01", "2023-12-31"},
      {"next week", "2023-12-28", "2024-01-04"},
      {"in 52 weeks", "2024-02-29", "2025-02-27"},
      {"366 days ago", "2024-12-31", "2023-12-31"},
      {"tomorrow", "1900-02-28", "1900-03-01"},  // not a leap year
      {"tomorrow", "2000-02-28", "2000-02-29"},  // a leap year
      {"yesterday", "0000-01-01", nullptr},
      {"tomorrow", "9999-12-31", nullptr},
      // Not relative-date terms.
      {"two days ago", "2024-03-01", nullptr},
      {"-3 days ago", "2024-03-01", nullptr},
      {"3 months ago", "2024-03-01", nullptr},
      {"in 3 days from now", "2024-03-01", nullptr},
      {"3days ago", "2024-03-01", nullptr},
      {"this week", "2024-03-01", nullptr},
      {"in 1.5 days", "2024-03-01", nullptr},
      {"", "2024-03-01", nullptr},
      {"   ", "2024-03-01", nullptr},
      {"in 9223372036854775807 days", "2024-03-01", nullptr},
      {"in 9223372036854775808 days", "2024-03-01", nullptr},
      {"in 3000000 days", "2024-03-01", nullptr},
      {"today", "not a date", nullptr},
      {"today", "2024-02-30", nullptr},
  };
  for (const auto& c : cases) {
    const auto date = resolve_relative_date_query(c.query, c.base);
    if (c.expected) {
      // Has to be an ASSERT, since the next line dereferences the date.
      ASSERT_TRUE(date) << c.query << " from " << c.base;
      EXPECT_EQ(date->str(), c.expected) << c.query << " from " << c.base;
    } else {
      // The message is evaluated on failure alone, when a date is present, so date->str() never
      // reads an empty optional.
      EXPECT_FALSE(date) << c.query << " from " << c.base << " gave " << date->str();
    }
  }
}

TEST(ParseRelativeCount, Words) {
  // The word "a" counts as 1, while spelled-out numbers from "two" on are not read. A plus sign
  // and leading zeros are accepted, a minus sign is not.
  EXPECT_EQ(parse_relative_count("a"), 1);
  EXPECT_EQ(parse_relative_count("+0042"), 42);
  EXPECT_EQ(parse_relative_count("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"+", "-", "-1", "1.5", "1,000", "two", "", "9223372036854775808"})
    EXPECT_FALSE(parse_relative_count(bad)) << bad;
}

}  // namespace
}  // namespace tavlo::domain
