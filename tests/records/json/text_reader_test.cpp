/*
 * Pins down what parse accepts, what it produces and how it reports a refusal. Faulty texts must
 * give an exact message, kind and position; good ones must give the right number kind, decoded
 * strings and sorted objects. Everything goes through parse and the accessors of its result, so
 * the reader's inner workings can change as long as these answers stay.
 */
#include "records/json/text_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tavlo::records::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string message;
  // Starts at 1 and grows with each newline the reader consumes.
  std::uint64_t line;
  // Counts bytes consumed on the current line, so it is 0 for empty input or right after a
  // newline.
  std::uint64_t column;
};

TEST(JsonTextReader, SyntaxErrorsNameTheFaultAndWhereTheReaderStopped) {
  // When input ends too early the column is that of the last byte, as in "[1" with column 2. For
  // an unexpected byte it is that byte's own, as in "[1 2]" with column 4, the digit 2.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1,]", "trailing comma", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[,1]", "expected value", 1, 2},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"tru", "EOF while parsing a value", 1, 3},
      {"trux", "expected ident", 1, 4},
      {"nul", "EOF while parsing a value", 1, 3},
      {"x", "expected value", 1, 1},
      {"\f1", "expected value", 1, 1},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"a\\x\"", "invalid escape", 1, 4},
      {"\"\\", "EOF while parsing a string", 1, 2},
      {"\"\\u12g4\"", "invalid escape", 1, 6},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD800x\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"\xc0\x80\"", "invalid unicode code point", 1, 2},      // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},  // surrogate
      {"\"\xc3", "EOF while parsing a string", 1, 2},
      {"01", "invalid number", 1, 2},
      {"-", "invalid number", 1, 1},
      {"-x", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"1 2", "trailing characters", 1, 3},
      {"[1]\n\n  x", "trailing characters", 3, 3},
      {"[\n1,\n]", "trailing comma", 3, 1},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
    EXPECT_TRUE(r.error().kind == ReadErrorKind::syntax ||
                r.error().kind == ReadErrorKind::trailing_characters)
        << c.text;
  }
  EXPECT_EQ(parse("1 2").error().kind, ReadErrorKind::trailing_characters);
  EXPECT_EQ(parse("[1,]").error().text(), "trailing comma at line 1 column 4");
}

TEST(JsonTextReader, NumbersKeepTheirKind) {
  // Integers that fit 64 bits, unsigned or signed, stay exact; one step past either limit the
  // number becomes a double.
  auto v = parse(
      "[0, 18446744073709551615, 18446744073709551616, -9223372036854775808,"
      " -9223372036854775809, -0, 1.5, 1e3, 1E-2, 1e-400, -1e-400, 0e999]");
  ASSERT_TRUE(v) << v.error().text();
  const Array& a = v->as_array();
  EXPECT_EQ(a[0], Value(std::uint64_t{0}));
  EXPECT_EQ(a[1].as_unsigned(), 18446744073709551615u);
  EXPECT_EQ(a[2].as_double(), 18446744073709551616.0);
  EXPECT_EQ(a[3].as_signed(), INT64_MIN);
  EXPECT_EQ(a[4].as_double(), -9223372036854775809.0);
  // -0 becomes a double because an integer cannot hold the sign of zero.
  EXPECT_TRUE(a[5].type() == Value::Type::floating && std::signbit(a[5].as_double()));
  EXPECT_EQ(a[6].as_double(), 1.5);
  EXPECT_EQ(a[7].as_double(), 1000.0);
  EXPECT_EQ(a[8].as_double(), 0.01);
  // A number too small for a double becomes zero and keeps its sign, whereas one too large, such
  // as 1e400, is an error.
  EXPECT_EQ(a[9].as_double(), 0.0);
  EXPECT_TRUE(std::signbit(a[10].as_double()));
  // With a zero mantissa the exponent does not matter: 0e999 is zero, not out of range.
  EXPECT_EQ(a[11].as_double(), 0.0);
  // Exact decimal-to-binary conversion.
  EXPECT_EQ(parse("0.1")->as_double(), 0.1);
  // This lies just below the midpoint between the largest subnormal and the smallest normal
  // double, so a conversion with too little precision can round to the wrong neighbour.
  EXPECT_EQ(parse("2.2250738585072011e-308")->as_double(), 2.2250738585072011e-308);
}

TEST(JsonTextReader, StringsDecodeEscapesAndKeepUtf8) {
  auto v = parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "é€😀", "\u0000"])");
  ASSERT_TRUE(v) << v.error().text();
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "é€😀");
  EXPECT_EQ(a[2].as_string(), "é€😀");
  // The length is given explicitly because a plain "\0" literal would compare as an empty string.
  EXPECT_EQ(a[3].as_string(), std::string(1, '\0'));
  // Long strings cross the block-wise scanner's boundaries at every offset.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string body(n, 'x');
    body += "\\n";
    body += std::string(n, 'y');
    body += "é";
    auto s = parse("\"" + body + "\"");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->as_string(), std::string(n, 'x') + "\n" + std::string(n, 'y') + "é");
  }
}

TEST(JsonTextReader, ObjectsSortKeysAndTheLastDuplicateWins) {
  auto v = parse(R"({"b": 1, "a": 2, "b": 3, "": null})");
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  // The empty string is a valid key and sorts first.
  EXPECT_EQ(o.members()[0].first, "");
  EXPECT_EQ(o.members()[1].first, "a");
  EXPECT_EQ(o.find("b")->as_unsigned(), 3u);
  EXPECT_EQ(parse(" \t\r\n{ } ")->as_object().size(), 0u);
}

TEST(JsonTextReader, NestingIsLimitedTo127Levels) {
  for (std::string open : {"[", "{\"k\":"}) {
    std::string ok, too_deep;
    for (int i = 0; i < 127; ++i) ok += open;
    too_deep = ok + open;
    std::string close = open == "[" ? "]" : "}";
    std::string ok_text = ok + "1";
    for (int i = 0; i < 127; ++i) ok_text += close;
    EXPECT_TRUE(parse(ok_text)) << open;
    // The text needs no closing brackets, as the reader stops at the 128th opener.
    auto r = parse(too_deep + "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReadErrorKind::depth_limit);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    // The column is that of the first byte of the 128th opener: 128 - 1 + 1 = 128 for arrays, 640
    // - 5 + 1 = 636 for objects.
    EXPECT_EQ(r.error().column, too_deep.size() - open.size() + 1);
  }
}

}  // namespace
}  // namespace tavlo::records::json
