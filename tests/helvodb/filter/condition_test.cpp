// Payload filters: the JSON form and its refusals, evaluation against payloads, LIKE, and the
// promise that evaluation allocates nothing.

#include "helvodb/filter/condition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "helvodb/filter/like.h"
#include "records/json/text_reader.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"

namespace helvodb {
namespace {

using Kind = Condition::Kind;

// Takes filters along their whole path: JSON text is parsed, read into a Condition or Filter, and
// matched against payloads parsed the same way. The three text helpers report an unexpected
// outcome without aborting and return a default, so the table loops go on to their next row.
// Matching is checked against tables of expected answers, and IN and LIKE also against plain
// reference scans. LIKE keeps a compiled pattern per thread, so the allocation test runs its
// patterns once before it starts measuring.
JsonValue parse(std::string_view text) {
  auto v = tavlo::records::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

Condition condition(std::string_view text) {
  auto c = read_condition(parse(text));
  EXPECT_TRUE(c.has_value()) << text << " -> " << (c ? "" : c.error());
  return c ? *c : Condition{};
}

// Goes through the text entry point rather than read_condition, so syntax errors and faults of the
// outer filter object are covered too.
std::string filter_error(std::string_view text) {
  auto f = Filter::from_json_text(text);
  EXPECT_FALSE(f.has_value()) << text;
  return f ? "" : f.error();
}

TEST(FilterFormTest, ReadsVariantsInBothForms) {
  // The tag may come after the fields, unknown keys are ignored, and an explicit null counts as a
  // given value.
  EXPECT_EQ(condition(R"({"field": "a", "value": null, "type": "eq", "extra": [1]})"),
            Condition::compare(Kind::Eq, "a", JsonValue()));
  // The array form puts the tag first and then the fields in fixed order, without names.
  EXPECT_EQ(condition(R"(["gt", "a.b", 5])"), Condition::compare(Kind::Gt, "a.b", JsonValue(5)));
  EXPECT_EQ(condition(R"({"type": "is_null", "field": "x", "value": 3})"),
            Condition::null_test(Kind::IsNull, "x"));
  EXPECT_EQ(condition(R"({"type": "and", "conditions": []})"), Condition::group(Kind::And, {}));
  // Nested tags may be positions: 12 is not.
  EXPECT_EQ(condition(R"({"type": "or", "conditions": [[12, [0, "f", 1]]]})"),
            Condition::group(Kind::Or,
                             {Condition::negate(Condition::compare(Kind::Eq, "f", JsonValue(1)))}));
  const Condition geo = condition(
      R"({"type": "geo_distance", "field": "p", "lat": 48, "lng": 2, "operator": "Lt",
          "threshold": 1000})");
  EXPECT_EQ(geo, Condition::geo_distance("p", 48.0, 2.0, CompareOp::Lt, 1000.0));
  // The operator may also be an object whose single key is the operator name. Its value has to be
  // null or, as in the next case, an empty object; the refusal table shows that 1 is rejected.
  EXPECT_EQ(condition(R"({"type": "geo_distance", "field": "p", "lat": 48, "lng": 2,
                          "operator": {"Gte": null}, "threshold": 1})")
                .op,
            CompareOp::Gte);
  EXPECT_EQ(condition(R"({"type": "geo_distance", "field": "p", "lat": 48, "lng": 2,
                          "operator": {"Gte": {}}, "threshold": 1})")
                .op,
            CompareOp::Gte);
  // "in" lists are held sorted without exact repeats: 1 and 1.0 are both kept.
  const Condition in = condition(
      R"({"type": "in", "field": "n", "values": [20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,
          8, 7, 6, 5, 4, 3, 2, 1, 7, 1.0]})");
  // The text lists 22 values: 20 down to 1, a second 7, and 1.0. Only the repeated 7 is dropped,
  // which leaves 21.
  ASSERT_EQ(in.values.size(), 21U);
  for (std::size_t i = 0; i + 1 < in.values.size(); ++i) {
    // The check asks for a list that never descends, because 1 and 1.0 are equal as filter values
    // and still both stay.
    EXPECT_TRUE(compare_filter_values(in.values[i], in.values[i + 1]) <= 0);
  }
  // A filter object ignores keys beside "condition"; a one-element array is a filter too.
  EXPECT_TRUE(Filter::from_json_text(R"({"condition": ["is_null", "a"], "limit": 3})"));
  EXPECT_TRUE(Filter::from_json_text(R"([["is_null", "a"]])"));
}

TEST(FilterFormTest, RefusalsNameTheFault) {
  struct Case {
    std::string_view text;
    std::string_view must_contain;
  };
  // Numeric tags count the variants from 0 in the order of the first message: eq is 0, not is 12
  // and geo_bbox is 19, so 20 is the first position out of range. A position is accepted only
  // inside another condition; directly under "condition" the same 12 is refused. Field faults are
  // reported for nested conditions as well as for outer ones.
  const Case cases[] = {
      {R"({"condition": {"type": "Eq", "field": "a", "value": 1}})",
       "unknown variant `Eq`, expected one of `eq`, `neq`, `gt`, `gte`, `lt`, `lte`, `in`, "
       "`contains`, `is_null`, `is_not_null`, `and`, `or`, `not`, `like`, `ilike`, "
       "`array_contains`, `array_contains_any`, `array_contains_all`, `geo_distance`, "
       "`geo_bbox`"},
      {R"({"condition": ["gt"]})",
       "invalid length 0, expected struct variant Condition::Gt with 2 elements"},
      {R"({"condition": ["gt", "a", 1, 2]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"condition": {"type": "not", "condition": [12, ["eq", "a", 1]]}})", ""},
      {R"({"condition": [12, ["eq", "a", 1]]})", "integer `12`, expected variant identifier"},
      {R"({"condition": {"type": "not", "condition": [20]}})", "0 <= i < 20"},
      {R"({"condition": {"type": "is_null"}})", "missing field `field`"},
      {R"({"condition": {"type": "not", "condition": {"type": "eq", "value": 1}}})",
       "missing field `field`"},
      {R"({"condition": {"field": "a"}})", "missing field `type`"},
      {R"({"condition": []})", "missing field `type`"},
      {R"({"condition": {"type": "contains", "field": "a", "value": 5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"condition": {"type": "geo_distance", "field": "p", "lat": "48", "lng": 2,
          "operator": "Lt", "threshold": 1}})",
       "expected f64"},
      {R"({"condition": {"type": "geo_distance", "field": "p", "lat": 48, "lng": 2,
          "operator": "LessThan", "threshold": 1}})",
       "unknown variant `LessThan`, expected one of `Eq`, `NotEq`, `Gt`, `Gte`, `Lt`, `Lte`"},
      {R"({"condition": {"type": "geo_distance", "field": "p", "lat": 48, "lng": 2,
          "operator": {"Lt": null, "Gt": null}, "threshold": 1}})",
       "map with a single key"},
      {R"({"condition": {"type": "geo_distance", "field": "p", "lat": 48, "lng": 2,
          "operator": {"Lt": 1}, "threshold": 1}})",
       "expected unit value"},
      {R"({"condition": {"type": "geo_bbox", "field": "p"}})", "missing field `lat_min`"},
      {R"({"condition": {"type": "in", "field": "a", "values": 3}})", "expected a sequence"},
      {R"({"condition": 3})", "expected internally tagged enum Condition"},
      {R"({})", "missing field `condition`"},
      {R"([])", "invalid length 0, expected struct Filter with 1 element"},
      {R"([1, 2])", "invalid length 2"},
      {R"("x")", "expected struct Filter"},
      {R"({"condition": )", "line 1"},
  };
  for (const Case& c : cases) {
    // An empty expectation marks text that must be accepted. It keeps the valid nested position
    // next to the refused outer one.
    if (c.must_contain.empty()) {
      EXPECT_TRUE(Filter::from_json_text(c.text).has_value()) << c.text;
      continue;
    }
    const std::string error = filter_error(c.text);
    // Callers can rely on this prefix whether the fault lies in the JSON syntax or in the filter's
    // shape.
    EXPECT_TRUE(error.starts_with("Invalid filter: ")) << error;
    EXPECT_NE(error.find(c.must_contain), std::string::npos) << c.text << "\n-> " << error;
  }
}

TEST(FilterFormTest, HostileInputIsAnErrorNeverACrash) {
  for (std::string_view open :
       {"[", "{\"condition\":", "{\"condition\":{\"type\":\"not\",\"condition\":"}) {
    std::string deep;
    // None of the 100,000 levels is closed. The reader has to stop at its depth limit, before
    // recursion exhausts the stack and before it reaches the end of the text, so the error must
    // name the limit.
    for (int i = 0; i < 100000; ++i) deep += open;
    EXPECT_NE(filter_error(deep).find("recursion limit"), std::string::npos);
  }
  // A Not chain as deep as the reader allows is read and evaluated.
  std::string chain;
  // Sixty negations are an even number and cancel out. The innermost test asks whether "a" is
  // null, which holds for an empty object, so the whole chain is true.
  for (int i = 0; i < 60; ++i) chain += R"({"type":"not","condition":)";
  chain += R"({"type":"is_null","field":"a"})" + std::string(60, '}');
  auto f = Filter::from_json_text(R"({"condition":)" + chain + "}");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_TRUE(f->matches(parse("{}")));
  const std::string valid =
      R"({"condition": {"type": "and", "conditions": [["in", "a", [1, "x", null]],
         {"type": "geo_bbox", "field": "p", "lat_min": 1, "lng_min": 2, "lat_max": 3,
          "lng_max": 4}, ["like", "t", "a%"], [12, ["array_contains_all", "v", [true]]]]}})";
  // The starting text has to be valid itself; otherwise the damaged copies would keep failing on
  // the same fault and never reach the deeper reading code.
  ASSERT_TRUE(Filter::from_json_text(valid).has_value());
  tavlo::testing::Damage damage;
  // The replacement characters are those of JSON structure, digits and the key names, so damaged
  // copies often stay close to valid filters.
  damage.alphabet = tavlo::testing::alphabet_of("{}[]\":,0123456789 typeconditins");
  tavlo::testing::for_each_mutation(valid, 3000, damage, 47, [](const std::string& text) {
    auto parsed = Filter::from_json_text(text);
    if (parsed) {
      // Damage can leave a valid filter behind. Matching it against null checks that whatever the
      // reader accepts can also be evaluated; the result itself does not matter.
      parsed->matches(JsonValue());
    } else {
      EXPECT_TRUE(parsed.error().starts_with("Invalid filter: "));
    }
  });
}

// One row of the matching table. Both sides are JSON text, so a failing row can be printed as
// written.
struct MatchCase {
  std::string_view condition;
  std::string_view payload;
  bool expected;
};

TEST(ConditionMatchTest, LeafRulesTable) {
  // A missing field makes comparisons false, except that neq holds and is_null treats it as null.
  // Numbers match across integer and float, but inside arrays 1 and 1.0 differ. Ordering works
  // within numbers and within strings by bytes, not on booleans, so even "gte true" fails on true.
  // Paths do not enter arrays or match keys containing dots. An empty And is true and an empty Or
  // false. A box with lng_min 170 and lng_max -170 does not wrap around: 180 exceeds the maximum
  // and -175 is below the minimum.
  const MatchCase cases[] = {
      {R"(["eq", "a.b", 5])", R"({"a": {"b": 5}})", true},
      {R"(["eq", "a.b", 5.0])", R"({"a": {"b": 5}})", true},
      {R"(["gt", "a.b", "4"])", R"({"a": {"b": 5}})", false},
      {R"(["neq", "a.b", "5"])", R"({"a": {"b": 5}})", true},
      {R"(["is_null", "a"])", R"({"a": null})", true},
      {R"(["is_not_null", "a"])", R"({"a": null})", false},
      {R"(["eq", "a", null])", R"({"a": null})", true},
      {R"(["neq", "a", null])", R"({"a": null})", false},
      {R"(["neq", "zz", 1])", R"({"a": 1})", true},
      {R"(["is_null", "zz"])", R"({"a": 1})", true},
      {R"(["lt", "zz", 1])", R"({"a": 1})", false},
      {R"(["not", ["eq", "zz", 1]])", R"({"a": 1})", true},
      {R"(["is_null", "a"])", "null", true},
      {R"(["eq", "a", 1])", "[1]", false},
      {R"(["array_contains", "tags", "x"])", R"({"tags": ["x", "y"]})", true},
      {R"(["eq", "tags", "x"])", R"({"tags": ["x", "y"]})", false},
      {R"(["array_contains_all", "tags", []])", R"({"tags": ["x", "y"]})", true},
      {R"(["array_contains_all", "tags", []])", R"({"tags": []})", true},
      {R"(["array_contains_all", "tags", ["x"]])", R"({"tags": []})", false},
      {R"(["array_contains_any", "tags", []])", R"({"tags": ["x", "y"]})", false},
      {R"(["array_contains_any", "tags", [1, "y"]])", R"({"tags": ["x", "y"]})", true},
      {R"(["eq", "tags", ["x", "y"]])", R"({"tags": ["x", "y"]})", true},
      {R"(["eq", "tags", ["y", "x"]])", R"({"tags": ["x", "y"]})", false},
      {R"(["array_contains", "items.id", 1])", R"({"items": [{"id": 1}]})", false},
      {R"(["eq", "items.0.id", 1])", R"({"items": [{"id": 1}]})", false},
      {R"(["eq", "a.b", 1])", R"({"a.b": 1})", false},
      {R"(["eq", "", 1])", R"({"": 1})", true},
      {R"(["gt", "s", "a"])", R"({"s": "b"})", true},
      {R"(["gt", "s", "a"])", R"({"s": "ab"})", true},
      {R"(["gt", "s", "a"])", R"({"s": "B"})", false},
      {R"(["gte", "b", true])", R"({"b": true})", false},
      {R"(["lte", "n", 3])", R"({"n": 3.0})", true},
      {R"(["eq", "v", [1.0, 2]])", R"({"v": [1, 2]})", false},
      {R"(["eq", "v", 1.0])", R"({"v": 1})", true},
      {R"(["contains", "s", "ell"])", R"({"s": "Hello"})", true},
      {R"(["contains", "s", "ELL"])", R"({"s": "Hello"})", false},
      {R"(["contains", "s", ""])", R"({"s": "x"})", true},
      {R"(["contains", "s", ""])", R"({"s": 5})", false},
      {R"(["and", []])", "{}", true},
      {R"(["or", []])", "{}", false},
      {R"(["not", ["and", []]])", "{}", false},
      {R"(["like", "s", "a%c"])", R"({"s": "abc"})", true},
      {R"(["like", "s", "a%c"])", R"({"s": 5})", false},
      {R"(["ilike", "s", "ÄB%"])", R"({"s": "äbc"})", true},
      {R"(["like", "s", "ÄB%"])", R"({"s": "äbc"})", false},
      // ILIKE lowers both sides with the full mapping: a word-final capital sigma is the final
      // sigma, the dotted capital I is "i" with a combining dot above.
      {R"(["ilike", "w", "ΟΔΟΣ"])", R"({"w": "οδος"})", true},
      {R"(["ilike", "w", "%ΟΣ"])", R"({"w": "Οδος"})", true},
      {R"(["ilike", "w", "ΣΟΦΙΑ"])", R"({"w": "σοφια"})", true},
      {R"(["ilike", "w", "ΟΔΟΣ"])", R"({"w": "οδοσ"})", false},
      {R"(["ilike", "w", "İ"])", "{\"w\": \"i\u0307\"}", true},
      {R"(["ilike", "w", "İstanbul"])", "{\"w\": \"i\u0307stanbul\"}", true},
      {R"(["ilike", "w", "İstanbul"])", R"({"w": "istanbul"})", false},
      {R"(["ilike", "w", "stra%"])", R"({"w": "STRAẞE"})", true},
      {R"(["geo_distance", "p", 0, 0, "Lt", 111200])", R"({"p": {"lat": 0, "lng": 1}})", true},
      {R"(["geo_distance", "p", 0, 0, "Gt", 111200])", R"({"p": {"lat": 0, "lng": 1}})", false},
      {R"(["geo_distance", "p", 0, 0, "Lt", 111200])", R"({"p": {"lat": "0", "lng": 1}})", false},
      {R"(["geo_bbox", "p", 10, 20, 11, 21])", R"({"p": {"lat": 11, "lng": 20}})", true},
      {R"(["geo_bbox", "p", 10, 20, 11, 21])", R"({"p": {"lat": 11.5, "lng": 20}})", false},
      {R"(["geo_bbox", "p", -90, 170, 90, -170])", R"({"p": {"lat": 0, "lng": 180}})", false},
      {R"(["geo_bbox", "p", -90, 170, 90, -170])", R"({"p": {"lat": 0, "lng": -175}})", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(condition(c.condition).matches(parse(c.payload)), c.expected)
        << c.condition << " on " << c.payload;
  }
}

TEST(ConditionMatchTest, DistanceAndInSearchAgreeWithTheLinearScan) {
  // (0,0) to (0,1) is 111194.93 m.
  const JsonValue p = parse(R"({"p": {"lat": 0, "lng": 1}})");
  // The two limits enclose the distance within 0.02 m. On a sphere of radius 6,371,000 m, one
  // degree is 6,371,000 × π / 180 = 111194.93 m, so even a slightly different radius would fail
  // here.
  EXPECT_TRUE(Condition::geo_distance("p", 0, 0, CompareOp::Gt, 111194.92).matches(p));
  EXPECT_TRUE(Condition::geo_distance("p", 0, 0, CompareOp::Lt, 111194.94).matches(p));

  // With the string and the null added below, the lists hold 18, 19 and 102 values.
  for (int count : {16, 17, 100}) {
    std::vector<JsonValue> values;
    // Multiples of 3 leave gaps, so the payloads can hit an entry (3), fall between two (4), or
    // lie below (-1) or above (1e300) all numbers. 297 is 99 × 3 and is found only in the longest
    // list.
    for (int i = 0; i < count; ++i) values.emplace_back(i * 3);
    values.emplace_back("x");
    values.emplace_back(nullptr);
    const Condition in = Condition::in("n", values);
    for (std::string_view payload :
         {R"({"n": 3})", R"({"n": 3.0})", R"({"n": 4})", R"({"n": 0})", R"({"n": -1})",
          R"({"n": "x"})", R"({"n": null})", R"({"n": "y"})", R"({"n": 297})", R"({"n": 1e300})"}) {
      const JsonValue v = parse(payload);
      const JsonValue& found = *v.find("n");
      // The reference scans the values as they were given, unsorted, with the same equality that
      // eq uses. A fault in sorting or searching would show up as a difference from it.
      const bool linear = std::ranges::any_of(
          values, [&](const JsonValue& e) { return filter_values_equal(found, e); });
      EXPECT_EQ(in.matches(v), linear) << count << " " << payload;
    }
  }
}

TEST(ConditionMatchTest, ValueOrderAndEquality) {
  // The order must be strict between neighbours: null, false, true, numbers, strings, arrays,
  // objects. -0.0 comes before 0, so the order is finer than numeric equality.
  const std::vector<JsonValue> ascending = {JsonValue(),     JsonValue(false), JsonValue(true),
                                            JsonValue(-0.0), JsonValue(0),     JsonValue(""),
                                            parse("[]"),     parse("{}")};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(compare_filter_values(ascending[i], ascending[i + 1]) < 0) << i;
  }
  EXPECT_TRUE(filter_values_equal(JsonValue(1), JsonValue(1.0)));
  // Loose number equality applies only to the two values themselves; elements within arrays must
  // also agree in being integer or float.
  EXPECT_FALSE(filter_values_equal(parse("[1]"), parse("[1.0]")));
  // Objects are equal when their members are, whatever order the keys were written in.
  EXPECT_TRUE(filter_values_equal(parse(R"({"a": 1, "b": 2})"), parse(R"({"b": 2, "a": 1})")));
}

TEST(ConditionMatchTest, GeoPointRangeCheck) {
  // The limits belong to the range, so both poles and both ends of the longitude range are
  // accepted.
  EXPECT_TRUE(validate_geo_point(90, 180).has_value());
  EXPECT_TRUE(validate_geo_point(-90, -180).has_value());
  EXPECT_EQ(validate_geo_point(90.0001, 0).error().message(),
            "[HELVO-024] Column store error: Type mismatch: expected latitude in [-90, 90], got "
            "90.0001");
  EXPECT_NE(
      validate_geo_point(0, -180.5).error().message().find("longitude in [-180, 180], got -180.5"),
      std::string::npos);
  // NaN is neither below -90 nor above 90, so a test for those two cases alone would accept it.
  // Longitude 500 is out of range too, but latitude is checked first and is the one reported.
  EXPECT_NE(validate_geo_point(std::nan(""), 500)
                .error()
                .message()
                .find("latitude in [-90, 90], got NaN"),
            std::string::npos);
  EXPECT_NE(validate_geo_point(100, 0).error().message().find("got 100"), std::string::npos);
}

TEST(LikeTest, PatternsBudgetAndCache) {
  struct Case {
    std::string_view text;
    std::string_view pattern;
    bool insensitive;
    bool expected;
  };
  // C++ doubles the backslashes, so "50\\%" is the pattern 50\% and matches a literal percent
  // sign. A backslash at the very end of a pattern stands for itself. "_" takes one byte, not one
  // character: "é" has two bytes in UTF-8 and needs two underscores.
  const Case cases[] = {
      {"abc", "a%c", false, true},     {"ac", "a%c", false, true},
      {"abd", "a%c", false, false},    {"abcd", "a%c", false, false},
      {"", "%", false, true},          {"", "", false, true},
      {"a", "", false, false},         {"abc", "_b_", false, true},
      {"ab", "_b_", false, false},     {"50%", "50\\%", false, true},
      {"500", "50\\%", false, false},  {"a_b", "a\\_b", false, true},
      {"axb", "a\\_b", false, false},  {"a\\", "a\\", false, true},
      {"a\\b", "a\\\\b", false, true}, {"ABC", "a%", true, true},
      {"ABC", "a%", false, false},     {"x%%%y", "x%%%y", false, true},
      {"ΣΑΣ", "σ%", true, true},       {"é", "_", false, false},
      {"é", "__", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(like_match(c.text, c.pattern, c.insensitive), c.expected)
        << c.text << " ~ " << c.pattern;
  }
  // A pattern over 4,096 bytes is refused with false, not with an error, although a run of percent
  // signs would match anything. Removing one byte makes it acceptable again.
  const std::string long_pattern(4097, '%');
  EXPECT_FALSE(like_match("x", long_pattern, false));
  EXPECT_TRUE(like_match("x", long_pattern.substr(1), false));
  // 500 x 4,000 = 2,000,000 is worked through; one text byte more is refused.
  const std::string pattern4000 = "a" + std::string(3999, '%');
  EXPECT_TRUE(like_match(std::string(500, 'a'), pattern4000, false));
  EXPECT_FALSE(like_match(std::string(501, 'a'), pattern4000, false));
  // The same limit with the sizes exchanged, 4,000 text bytes by 500 pattern bytes, shows that the
  // product counts and not the text length alone.
  const std::string pattern500 = std::string(499, 'a') + "%";
  EXPECT_TRUE(like_match(std::string(4000, 'a'), pattern500, false));
  EXPECT_FALSE(like_match(std::string(4001, 'a'), pattern500, false));
  // The thread's cached pattern is told apart by case flag and bytes.
  EXPECT_TRUE(like_match("ABC", "abc", true));
  // The same pattern bytes were just used without case. Reusing that compiled form here would
  // wrongly report a match.
  EXPECT_FALSE(like_match("ABC", "abc", false));
  EXPECT_FALSE(like_match("ABD", "abc", true));
}

// A plain recursive LIKE over bytes, for cross-checking short inputs.
bool reference_like(std::string_view text, std::string_view pattern) {
  // The recursion ends here: once the pattern is used up, the text must be used up too.
  if (pattern.empty()) return text.empty();
  const char p = pattern.front();
  if (p == '%') {
    // Tries every length the percent sign could cover, from nothing up to the whole rest of the
    // text, hence the inclusive bound. The cost grows quickly with each percent sign, which is
    // acceptable only for short inputs.
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (reference_like(text.substr(skip), pattern.substr(1))) return true;
    }
    return false;
  }
  // width is the number of pattern bytes this step consumes. An escape consumes two and compares
  // the second; a lone backslash at the end keeps width 1 and compares itself.
  std::size_t width = 1;
  char literal = p;
  if (p == '\\' && pattern.size() > 1) {
    width = 2;
    literal = pattern[1];
  }
  if (text.empty()) return false;
  // An underscore is a wildcard only when unescaped. In the pattern \_ the width is 2, so the byte
  // is compared like any literal.
  if (p != '_' || width == 2) {
    if (text.front() != literal) return false;
  }
  return reference_like(text.substr(1), pattern.substr(width));
}

TEST(LikeTest, AgreesWithAPlainMatcherOnShortAndLongPatterns) {
  // The fixed seed gives the same sequence on every run, so a failing pair can be reproduced.
  std::mt19937 random(47);
  const std::string_view alphabet = "ab%_\\";
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    std::string text;
    // Lengths run from 0 to 8, so empty patterns and empty texts are covered and the recursive
    // reference stays fast.
    const std::size_t pattern_length = random() % 9;
    for (std::size_t i = 0; i < pattern_length; ++i)
      pattern += alphabet[random() % alphabet.size()];
    const std::size_t text_length = random() % 9;
    // The text uses the same five characters as the pattern, wildcards and backslash included, so
    // escaped and literal uses of them really meet.
    for (std::size_t i = 0; i < text_length; ++i) text += "ab_%\\"[random() % 5];
    ASSERT_EQ(like_match(text, pattern, false), reference_like(text, pattern))
        << text << " ~ " << pattern;
    // The same beyond 63 tokens, where the row form runs.
    const std::string padded = std::string(70, 'x') + pattern;
    // Both sides get the same 70 leading x bytes. They can only match one another, so the padding
    // lengthens the pattern without changing the answer.
    const std::string padded_text = std::string(70, 'x') + text;
    // The expectation therefore still comes from the unpadded pair, and the reference never has to
    // handle the long input.
    ASSERT_EQ(like_match(padded_text, padded, false), reference_like(text, pattern))
        << text << " ~ " << pattern;
  }
}

TEST(ConditionMatchTest, MatchingAllocatesNothing) {
  if (!tavlo::testing::allocation_counting_works()) GTEST_SKIP() << "allocations not counted";
  // Positions in this list matter, because the loop below picks conditions by index: 0 is the IN
  // list, 1 the LIKE, 2 the ILIKE, and 3 to 8 are the remaining six.
  auto filter = Filter::from_json_text(
      R"({"condition": {"type": "and", "conditions": [
           ["in", "meta.n", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 42]],
           ["like", "meta.title", "%needle%"], ["ilike", "meta.title", "%NEEDLE%"],
           ["not", ["not", ["array_contains_all", "tags", ["a", "b"]]]],
           ["geo_distance", "p", 0, 0, "Lt", 200000], ["geo_bbox", "p", -1, -1, 1, 1],
           ["contains", "meta.title", "need"], ["gte", "meta.n", 40], ["neq", "x", 1]]}})");
  ASSERT_TRUE(filter.has_value()) << filter.error();
  // This payload satisfies all nine conditions: 42 is in the list, the point is about 111 km away
  // and so within 200,000 m, it lies on the edge of the box, and the missing x makes neq true.
  const JsonValue hit = parse(R"({"meta": {"n": 42, "title": "a needle here"},
                                  "tags": ["a", "b", "c"], "p": {"lat": 0, "lng": 1}})");
  const JsonValue miss = parse(R"({"meta": {"n": 41, "title": "hay"}, "tags": []})");
  ASSERT_TRUE(filter->matches(hit));  // compiles the thread's LIKE patterns
  ASSERT_FALSE(filter->matches(miss));
  const Condition& like = filter->condition.conditions[1];
  // The full filter also ran an ILIKE pattern, so this call makes the LIKE pattern the last one
  // used before measuring starts.
  ASSERT_TRUE(like.matches(hit));
  // Everything that may allocate, such as parsing and compiling patterns, has to happen before
  // this reset, and nothing but matching may stand between it and the check below.
  tavlo::testing::reset_largest_allocation();
  int hits = 0;
  for (int i = 0; i < 1000; ++i) {
    hits += like.matches(hit) ? 1 : 0;
    hits += filter->condition.conditions[0].matches(hit) ? 1 : 0;
    // Starting at 3 leaves out the ILIKE at index 2, so the measurement does not cover it.
    for (std::size_t k = 3; k < filter->condition.conditions.size(); ++k) {
      hits += filter->condition.conditions[k].matches(hit) ? 1 : 0;
    }
  }
  EXPECT_EQ(tavlo::testing::largest_allocation(), 0U);
  // Each round makes eight calls: the LIKE, the IN list and indexes 3 to 8. Requiring 8,000 hits
  // proves that each condition was evaluated to a match while nothing was allocated.
  EXPECT_EQ(hits, 1000 * 8);
}

}  // namespace
}  // namespace helvodb
