// Values, statement -> compact value or error: integers at the 64-bit edges, strings, booleans,
// parameters, INTERVAL and temporal sums, and the WITH options of a SELECT.

#include <gtest/gtest.h>

#include <string>

#include "tree_dump.h"

namespace helvodb::helvoql {
namespace {

// The literal is pasted in as the right side of the only predicate, so the root must be a
// Comparison. Input that added AND or OR would change the root and leave get_if with null. Errors
// also show the fragment in brackets, which tells the tests which part was blamed.
std::string value_of(const std::string& literal) {
  const auto query = parse_query("SELECT * FROM docs WHERE x = " + literal);
  if (!query) return "error: " + query.error().message + " [" + query.error().fragment + "]";
  return helvoql_tests::dump(query->select.where_clause->get_if<Comparison>()->value);
}

TEST(ValueBuilder, Literals) {
  // Integers stay signed up to 2^63 - 1, turn unsigned from 2^63 to 2^64 - 1 (printed with "u")
  // and are refused from 2^64 on. Below zero the limit is -2^63. A doubled quote inside a string
  // stands for one: '''' holds a single quote, which the dump prints as '''.
  const std::pair<const char*, const char*> cases[] = {
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "u9223372036854775808"},
      {"18446744073709551615", "u18446744073709551615"},
      {"18446744073709551616", "error: Invalid integer [18446744073709551616]"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "error: Invalid integer [-9223372036854775809]"},
      {"'it''s'", "'it's'"},
      {"''", "''"},
      {"''''", "'''"},
      {"'a''''b'", "'a''b'"},
      {"TRUE", "true"},
      {"True", "true"},
      {"FALSE", "false"},
      {"NULL", "null"},
      {"$limit", "$limit"},
      {"-2.5", "f-2.5"},
  };
  for (const auto& [literal, expect] : cases) EXPECT_EQ(value_of(literal), expect) << literal;
}

TEST(ValueBuilder, IntervalsAndTemporalSums) {
  // The text must split into exactly two words, so 7days and 7 days ago both fail on format, while
  // extra spaces and upper case are accepted. The short form m means minutes; months has none, and
  // mo is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"INTERVAL '7 days'", "7 days"},
      {"INTERVAL '7 DAYS'", "7 days"},
      {"INTERVAL ' 7   d '", "7 days"},
      {"INTERVAL '-3 hours'", "-3 hours"},
      {"INTERVAL '+3 hours'", "3 hours"},
      {"INTERVAL '1 m'", "1 minutes"},
      {"INTERVAL '1 month'", "1 months"},
      {"INTERVAL '7days'", "error: INTERVAL format: '<number> <unit>' (e.g., '7 days') [7days]"},
      {"INTERVAL '7 days ago'",
       "error: INTERVAL format: '<number> <unit>' (e.g., '7 days') [7 days ago]"},
      {"INTERVAL 'seven days'", "error: Invalid interval magnitude [seven]"},
      {"INTERVAL '1 mo'",
       "error: Unknown interval unit (use: seconds, minutes, hours, days, weeks, months) [mo]"},
      {"INTERVAL '1 y'",
       "error: Unknown interval unit (use: seconds, minutes, hours, days, weeks, months) [y]"},
      {"NOW() + INTERVAL '1 h'", "NOW() + 1 hours"},
      {"NOW() - INTERVAL '1 h'", "NOW() - 1 hours"},
      {"NOW()", "NOW()"},
  };
  for (const auto& [literal, expect] : cases) EXPECT_EQ(value_of(literal), expect) << literal;

  const auto month = parse_query("SELECT * FROM d WHERE x = INTERVAL '1 month'");
  ASSERT_TRUE(month);
  // A month counts as a fixed 30 days, in seconds: 30 * 86400 = 2592000.
  EXPECT_EQ(month->select.where_clause->get_if<Comparison>()
                ->value.get_if<Value::Temporal>()
                ->expr.evaluate(),
            2592000);
}

TEST(ValueBuilder, WithOptions) {
  // Prints each option's key with the tag of its value instead of the value: 0 for a quoted
  // string, 1 integer, 2 float, 3 boolean, 4 bare name.
  const auto with_of = [](const std::string& options) -> std::string {
    const auto query = parse_query("SELECT * FROM docs WITH (" + options + ")");
    if (!query) return "error: " + query.error().message;
    std::string out;
    for (const WithOption& o : query->select.with_clause->options) {
      out += o.key + "=" + std::to_string(o.value.tag()) + ";";
    }
    return out;
  };
  // Keys are lowered, and a repeated key is kept twice in written order, not merged.
  EXPECT_EQ(with_of("Mode = 'fast', MODE = 'slow'"), "mode=0;mode=0;");
  // Backticks remain part of the key, unlike those around a collection name, though the letters
  // inside are lowered too.
  EXPECT_EQ(with_of("`Ef` = 128"), "`ef`=1;");
  // One above the signed maximum is refused here, while the same number in a WHERE becomes
  // unsigned.
  EXPECT_EQ(with_of("x = 9223372036854775808"), "error: WITH value exceeds i64::MAX");
  // NULL reads as a bare name here: WITH values are literals or names.
  EXPECT_EQ(with_of("x = NULL"), "x=4;");
  EXPECT_EQ(with_of("mode = hnsw, on = TRUE, f = 0.5"), "mode=4;on=3;f=2;");
}

}  // namespace
}  // namespace helvodb::helvoql
