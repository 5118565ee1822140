/*
 * Compares the exact text produced by several ways of writing JSON: append functions for single
 * strings and numbers, to_text and to_text_indented for whole values, and JsonWriter for output
 * streamed piece by piece. Number texts are held against tables and, for doubles, also against a
 * second function that serves as reference. Some texts are parsed again to show that they read
 * back.
 */
#include "records/json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "records/json/text_reader.h"
#include "records/json/value.h"

namespace tavlo::records::json {
namespace {

TEST(JsonWriter, StringsEscapeOnlyWhatMust) {
  std::string out;
  // The literal is split after \x01 and \x7f because a hex escape would swallow the following d or
  // e as further digits. Quotes, backslashes and bytes below 0x20 get escaped; 0x7f, the slash and
  // UTF-8 pass unchanged.
  append_string(out,
                "q\"b\\n\nc\x01"
                "d\x7f"
                "e\xc3\xa9/\b\f\r\t\x1f");
  EXPECT_EQ(out,
            "\"q\\\"b\\\\n\\nc\\u0001d\x7f"
            "e\xc3\xa9/\\b\\f\\r\\t\\u001f\"");
  // Long runs go through the block-wise scan; escapes at every offset.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string text(n, 'a');
    text += '"';
    text += std::string(n, 'b');
    text += '\x02';
    std::string written;
    append_string(written, text);
    EXPECT_EQ(written, "\"" + std::string(n, 'a') + "\\\"" + std::string(n, 'b') + "\\u0002\"");
    EXPECT_EQ(parse(written)->as_string(), text);
  }
}

TEST(JsonWriter, FloatsUseShortestDigitsInTheirLayout) {
  // Nonzero magnitudes from 0.00001 to below 1e16 are written out in full, others with an
  // exponent. Whole numbers written in full get .0, so they read back as floating. NaN and
  // infinities become null, as JSON has no form for them.
  const std::pair<double, const char*> doubles[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [value, text] : doubles) {
    std::string out;
    append_f64(out, value);
    EXPECT_EQ(out, text) << text;
  }
  // Floats switch layout at other points: 1e12 and 1e-6 are still written in full, whereas 1e13
  // and 1e-7 take an exponent.
  const std::pair<float, const char*> floats[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (auto [value, text] : floats) {
    std::string out;
    append_f32(out, value);
    EXPECT_EQ(out, text) << text;
  }
}

// Doubles of few decimals take a quicker way than the shortest-digit search; a seeded
// differential over the families that meet it (cents, measures, integers, both ends of its
// range, arithmetic leftovers) and over arbitrary bit patterns, through every writer entry.
TEST(JsonWriter, FewDecimalDoublesWriteTheShortestDigitsText) {
  const std::uint64_t seed = 20261229;
  std::printf("double text differential: seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  std::vector<double> values = {0.1 + 0.2,     1e15,
                                1e15 - 1,      999999999999999.9,
                                1e-5,          9.99e-6,
                                1.5e-5,        0.1,
                                -0.0,          100.0,
                                123456.789012, 1e-7,
                                5e-324,        1.7976931348623157e308,
                                4.35,          0.30000000000000004};
  for (int i = 0; i < 200000; ++i) {
    const double scale = std::pow(10.0, static_cast<double>(rng() % 7));
    const double sign = rng() % 4 == 0 ? -1.0 : 1.0;
    switch (i % 5) {
      case 0:
        values.push_back(sign * static_cast<double>(rng() % 100000000) / 100.0);
        break;
      case 1:
        // At most 15 digits with up to six decimals, as 123456789012345 / 1000 gives
        // 123456789012.345.
        values.push_back(sign * static_cast<double>(rng() % 1000000000000000ULL) / scale);
        break;
      case 2:
        // Reaches down to 1 / 1000000 / 1000, about 1e-9, well under the point where the exponent
        // layout begins.
        values.push_back(sign * static_cast<double>(rng() % 1000) / scale / 1000.0);
        break;
      case 3:
        // May be NaN, infinite or subnormal; texts are compared, not numbers, so NaN needs no
        // special case.
        values.push_back(std::bit_cast<double>(rng()));
        break;
      default:
        // Sums of inexact products leave long tails: 3 * 0.1 is 0.30000000000000004, not 0.3.
        values.push_back(sign * (static_cast<double>(rng() % 1000) * 0.1 +
                                 static_cast<double>(rng() % 1000) * 0.01));
    }
  }
  for (const double v : values) {
    std::string want;
    append_f64_digits_found(want, v);
    std::string got;
    append_f64(got, v);
    ASSERT_EQ(got, want) << std::hexfloat << v;
    std::string through_value;
    append_value(through_value, Value(v));
    ASSERT_EQ(through_value, want) << std::hexfloat << v;
    std::string appended;
    {
      // The inner block ends the appender's life before the string is compared.
      TextAppender text(appended);
      text.f64(v);
    }
    ASSERT_EQ(appended, want) << std::hexfloat << v;
  }
}

TEST(JsonWriter, IntegersKeepAllDigits) {
  JsonWriter w;
  w.begin_array();
  w.value(std::numeric_limits<std::int64_t>::min());
  w.value(0);
  w.value(std::numeric_limits<std::uint64_t>::max());
  // std::int8_t is usually a character type, yet it must come out as a number.
  w.value(std::int8_t{-5});
  w.end_array();
  EXPECT_EQ(w.text(), "[-9223372036854775808,0,18446744073709551615,-5]");
}

// Keys stand in ascending order because objects sort them; in another order the text would not
// come back the same from to_text.
const char* const kDocument =
    R"({"a":[],"b":{},"c":[1,-2,2.5,"x",null,true,false,{"d":[[]]}],"e":"\u0001"})";

// Line breaks and spaces inside the raw literal are part of the expected text, so reformatting it
// breaks the test. Empty containers stay on one line.
const char* const kIndented = R"({
  "a": [],
  "b": {},
  "c": [
    1,
    -2,
    2.5,
    "x",
    null,
    true,
    false,
    {
      "d": [
        []
      ]
    }
  ],
  "e": "\u0001"
})";

TEST(JsonWriter, CompactAndIndentedLayouts) {
  auto v = parse(kDocument);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), kDocument);
  EXPECT_EQ(to_text_indented(*v), kIndented);
  EXPECT_EQ(*parse(kIndented), *v);
  EXPECT_EQ(to_text_indented(Value(Object())), "{}");
  EXPECT_EQ(to_text(Value("x")), "\"x\"");
}

TEST(JsonWriter, StreamsAnswersThatAreNotRecords) {
  JsonWriter w(JsonWriter::Layout::indented);
  w.begin_object();
  // Members keep the order of the calls, z before list, unlike those of Object, which are sorted.
  w.key("z");
  w.value("text");
  w.key("list");
  w.begin_array();
  w.value(1.0f);
  // Raw text goes in as it is, with no layout applied inside, while the writer still places the
  // comma and line break around it.
  w.raw("{\"pre\":1}");
  w.null();
  w.end_array();
  w.key("v");
  // A whole Value is laid out at the depth already open, so its element gets four spaces.
  w.value(Value(Array{Value(true)}));
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n  \"z\": \"text\",\n  \"list\": [\n    1.0,\n    {\"pre\":1},\n    null\n  ],\n"
            "  \"v\": [\n    true\n  ]\n}");
}

}  // namespace
}  // namespace tavlo::records::json
