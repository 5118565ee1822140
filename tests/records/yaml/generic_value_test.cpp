// Gathered values: conversion of nodes, kept keys, typed reads, alternative shapes.

#include <gtest/gtest.h>

#include <cmath>

#include "records/yaml/generic_read.h"
#include "records/yaml/test_records.h"

namespace tavlo::records::yaml {
namespace {

using namespace testing;
using Kind = GenericValue::Kind;

// Plain scalars take the narrowest fitting kind: null, boolean, integer, then floating point, and
// otherwise text. Quoted and block scalars stay text unless a tag such as !!int asks for a
// conversion.
TEST(GenericValues, ScalarConversion) {
  // Non-negative integers, "-0" included, are held as uint64 and negative ones as int64, so the
  // expected types matter as well as the numbers. "1e400" is too large for a double and stays
  // text, as do "007" and "-01" with their leading zeros. The 40-digit integer is beyond 128 bits
  // and becomes a double, while the 30-digit one in the failures table fits 128 bits and is
  // refused.
  const std::pair<std::string, GenericValue> cases[] = {
      {"~", nullptr},
      {"---\n", nullptr},
      {"Null", nullptr},
      {"True", true},
      {"FALSE", false},
      {"0x1F", std::uint64_t{31}},
      {"+7", std::uint64_t{7}},
      {"-0x10", std::int64_t{-16}},
      {"-0", std::uint64_t{0}},
      {"18446744073709551615", std::uint64_t{18446744073709551615u}},
      {"-9223372036854775808", std::int64_t{INT64_MIN}},
      {"1.5", 1.5},
      {"-2.0E-3", -0.002},
      {".5", 0.5},
      {"1e3", 1000.0},
      {".inf", HUGE_VAL},
      {"-.Inf", -HUGE_VAL},
      {"1e400", "1e400"},
      {"007", "007"},
      {"-01", "-01"},
      {"yes", "yes"},
      {"1_000", "1_000"},
      {"0X1F", "0X1F"},
      {"inf", "inf"},
      {"nan", "nan"},
      {"'5'", "5"},
      {"|\n  5\n", "5\n"},
      {"!!int '5'", std::uint64_t{5}},
      {"!!float 1", 1.0},
      {"!!bool \"true\"", true},
      {"!!null ''", "ignored"},  // replaced below: a misfit
      {"!!str 5", "5"},
      {"1234567890123456789012345678901234567890", 1.2345678901234568e39},
  };
  for (const auto& [text, expected] : cases) {
    // This text fails to read, so ASSERT_TRUE would end the test here. Its error is checked in the
    // failures table.
    if (text == "!!null ''") continue;
    auto read = read_yaml<GenericValue>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(*read, expected) << text;
  }
  // Text without any document still gives a value, the null one.
  EXPECT_TRUE(read_yaml<GenericValue>("")->is_none());
  auto nan = read_yaml<GenericValue>(".NaN");
  // NaN is unequal to itself, so it cannot go through the EXPECT_EQ table. The kind and isnan are
  // checked instead.
  ASSERT_TRUE(nan && nan->kind() == Kind::floating);
  EXPECT_TRUE(std::isnan(nan->as_double()));

  // An error at the root has neither path nor position in its text. Inside a list both appear: in
  // "[1, !x {}]" the tagged element has index 1 and starts at column 5.
  const std::pair<std::string, std::string> failures[] = {
      {"!!int x", "invalid value: string \"x\", expected an integer"},
      {"!!null ''", "invalid value: string \"\", expected null"},
      {"!!float abc", "invalid value: string \"abc\", expected a float"},
      {"!mark text", "invalid type: enum, expected any value"},
      {"[1, !x {}]", "[1]: invalid type: enum, expected any value at line 1 column 5"},
      {"123456789012345678901234567890",
       "invalid type: integer `123456789012345678901234567890` as u128, expected any value"},
      {"-99999999999999999999",
       "invalid type: integer `-99999999999999999999` as i128, expected "
       "any value"},
  };
  for (const auto& [text, error] : failures) {
    auto read = read_yaml<GenericValue>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), error) << text;
  }
}

TEST(GenericValues, MapsKeepEveryEntryInOrder) {
  auto read = read_yaml<GenericValue>("{b: 1, 1: a, b: 2, [x]: ~, ~: *n}\n");
  EXPECT_FALSE(read);  // unknown anchor
  read = read_yaml<GenericValue>("{b: &n 1, 1: a, b: 2, [x]: ~, ~: *n}\n");
  ASSERT_TRUE(read) << read.error().text();
  // Both b entries survive in their places, keys keep their own kinds (an integer, a list, null),
  // and the alias *n is replaced by the value 1 it refers to.
  GenericMap expected{{"b", std::uint64_t{1}},
                      {std::uint64_t{1}, "a"},
                      {"b", std::uint64_t{2}},
                      {GenericList{"x"}, nullptr},
                      {nullptr, std::uint64_t{1}}};
  EXPECT_EQ(*read, GenericValue(expected));
}

// Keys that the record does not declare are gathered in extra in text order, under their exact
// names. That makes tocDepth and toc_depth two entries, and a key called "extra" is an entry like
// the others.
TEST(GenericValues, KeptKeysOfARecord) {
  auto read = read_yaml<Metadata>(
      "id: n1\ntocDepth: 3\n'pinned': True\nextra: [1, {a: b}]\ntoc_depth: ~\nkind: daily\n");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->id, "n1");
  EXPECT_EQ(read->kind, NoteKind::daily);
  ASSERT_EQ(read->extra.size(), 4u);
  EXPECT_EQ(read->extra[0].first, "tocDepth");
  EXPECT_EQ(read->extra[1].first, "pinned");
  EXPECT_EQ(read->extra[2].first, "extra");
  EXPECT_EQ(read->extra[3].first, "toc_depth");
  using U8 = std::optional<std::uint8_t>;
  // value() takes the result apart first, so the comparison is with the optional inside it: 3 is
  // present, and the null under toc_depth is an empty optional rather than an error.
  EXPECT_EQ(read_generic<U8>(read->extra[0].second).value(), U8(3));
  EXPECT_EQ(read_generic<U8>(read->extra[3].second).value(), U8());
  EXPECT_EQ(read_generic<bool>(read->extra[1].second), true);

  // Kept values are converted in full even when nobody reads them.
  EXPECT_EQ(read_yaml<Metadata>("id: n\nextra: !mark text\n").error().text(),
            "extra: invalid type: enum, expected any value at line 2 column 8");
  // The 30-digit integer fits 128 bits but not 64 and is refused, even inside a list. The 40-digit
  // one on the next line becomes a double and is accepted.
  EXPECT_FALSE(read_yaml<Metadata>("extra: [123456789012345678901234567890]\n"));
  EXPECT_TRUE(read_yaml<Metadata>("extra: 1234567890123456789012345678901234567890\n"));
  EXPECT_EQ(read_yaml<Metadata>("[a]: 1\n").error().text(),
            "invalid type: sequence, expected field identifier");
  // An empty front matter has no entries.
  EXPECT_TRUE(read_yaml<Metadata>("")->extra.empty());
}

TEST(GenericValues, TypedReads) {
  // The result is dereferenced without a check, so texts passed here must be valid YAML.
  auto value = [](std::string_view text) { return *read_yaml<GenericValue>(text); };
  using U8 = std::optional<std::uint8_t>;
  EXPECT_EQ(read_generic<U8>(value("~")).value(), U8());
  EXPECT_EQ(read_generic<U8>(value("")).value(), U8());
  // These checks compare message, the bare wording. text(), used for the nested record further
  // down, adds the path and the position.
  EXPECT_EQ(read_generic<U8>(value("256")).error().message,
            "invalid value: integer `256`, expected u8");
  // A negative number is an invalid value here, whereas reading a u8 straight from the text calls
  // it an invalid type. The two wordings are separate expectations.
  EXPECT_EQ(read_generic<U8>(value("-1")).error().message,
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(read_generic<U8>(value("'3'")).error().message,
            "invalid type: string \"3\", expected u8");
  // A floating value is refused even when it is whole; 3.0 is not turned into 3.
  EXPECT_EQ(read_generic<U8>(value("3.0")).error().message,
            "invalid type: floating point `3.0`, expected u8");
  EXPECT_EQ(read_generic<bool>(value("True")), true);
  // The empty text and "~" both gather as null, which is refused rather than read as false.
  for (const char* refused : {"'true'", "yes", "", "~"}) {
    EXPECT_EQ(read_generic<bool>(value(refused)).error().kind, ReadErrorKind::invalid_type)
        << refused;
  }
  // A gathered number has lost its spelling, so it cannot serve as text. Reading a string straight
  // from YAML accepts 123 as "123".
  EXPECT_EQ(read_generic<std::string>(value("123")).error().message,
            "invalid type: integer `123`, expected a string");
  EXPECT_EQ(read_generic<NoteKind>(value("daily")), NoteKind::daily);
  EXPECT_EQ(read_generic<NoteKind>(value("weekly")).error().message,
            "unknown variant `weekly`, expected `daily` or `note`");
}

TEST(GenericValues, RecordsFromMapsAndLists) {
  auto value = [](std::string_view text) { return *read_yaml<GenericValue>(text); };
  TavloMeta expected{"keep", 3, true};
  // The undeclared key x is ignored.
  EXPECT_EQ(read_generic<TavloMeta>(value("{decision: keep, rank: 3, seen: true, x: 1}")),
            expected);
  // A list fills the fields by position: decision, rank, seen.
  EXPECT_EQ(read_generic<TavloMeta>(value("[keep, 3, true]")), expected);
  // The third element may be left out, and seen is then false. With one element the rank is
  // missing too, and the read fails with the length it found.
  EXPECT_EQ(read_generic<TavloMeta>(value("[keep, 3]"))->seen, false);
  EXPECT_EQ(read_generic<TavloMeta>(value("[keep]")).error().message,
            "invalid length 1, expected struct TavloMeta with 3 elements");
  EXPECT_EQ(read_generic<TavloMeta>(value("[keep, 3, true, 4]")).error().message,
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read_generic<TavloMeta>(value("{decision: a, decision: b}")).error().message,
            "duplicate field `decision`");
  EXPECT_EQ(read_generic<TavloMeta>(value("{rank: 1}")).error().message,
            "missing field `decision`");
  EXPECT_EQ(read_generic<TavloMeta>(value("keep")).error().message,
            "invalid type: string \"keep\", expected struct TavloMeta");
  // The second argument starts the error path, so a fault in rank is reported as tavlo.rank.
  // Gathered values remember where they came from: 300 stands on the fourth line after "  rank: ",
  // which is eight characters, hence column 9.
  auto nested = read_generic<TavloMeta>(
      value("x: 0\ntavlo:\n  decision: a\n  rank: 300\n").as_map()[1].second, "tavlo");
  EXPECT_EQ(nested.error().text(),
            "tavlo.rank: invalid value: integer `300`, expected u8 at line "
            "4 column 9");
}

TEST(GenericValues, AlternativeShapes) {
  constexpr std::string_view kNoMatch =
      "data did not match any variant of untagged enum StoredLocation";
  // The alternative that matched is the one held by the variant, so std::get with its type also
  // checks which shape was chosen.
  auto v2 = read_yaml_shapes<LocationV2, LegacyLocation>("version: 2\nlocator: x\n", kNoMatch);
  ASSERT_TRUE(v2);
  EXPECT_EQ(std::get<LocationV2>(*v2).locator, "x");
  auto legacy = read_yaml_shapes<LocationV2, LegacyLocation>("path: /p\n", kNoMatch);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(std::get<LegacyLocation>(*legacy).path, "/p");
  // None of these fits either shape. The last one shows that a legacy location accepts no
  // undeclared key: "path: /p" alone matches, and adding x makes it fail.
  for (const char* text : {"version: 3\nlocator: x\n", "", "---\n", "[1]", "path: /p\nx: 1\n"}) {
    auto read = read_yaml_shapes<LocationV2, LegacyLocation>(text, kNoMatch);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), kNoMatch) << text;
  }
  // Faults of the YAML itself are reported as they are.
  auto tagged = read_yaml_shapes<LocationV2, LegacyLocation>("path: !x p\n", kNoMatch);
  EXPECT_EQ(tagged.error().kind, ReadErrorKind::invalid_type);
  auto broken = read_yaml_shapes<LocationV2, LegacyLocation>("path: [\n", kNoMatch);
  EXPECT_EQ(broken.error().kind, ReadErrorKind::syntax);
}

}  // namespace
}  // namespace tavlo::records::yaml
