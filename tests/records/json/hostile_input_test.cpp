// Input that must fail cleanly: deep nesting, truncation, random damage.
#include "support/hostile_input.h"

#include <gtest/gtest.h>

#include <string>

#include "records/json/record_json.h"

namespace tavlo::records::json {
namespace {

// Gives the reader three kinds of work on one document: typed fields, free JSON kept in `extra`,
// and unknown keys that are parsed only to be skipped.
struct Item {
  std::string name;
  std::vector<double> values;
  std::optional<Value> extra;
  static constexpr std::string_view record_name = "Item";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("name", &Item::name), required("values", &Item::values),
                           optional("extra", &Item::extra));
  }
};

// Packs the harder parts of the grammar together: a surrogate pair, raw UTF-8, an escaped quote,
// exponents, -0, empty containers and a 23-digit integer that no 64-bit type can hold.
const char* const kDocument =
    "{\"name\": \"caf\\u00e9 \\ud83d\\ude00 \xc3\xa9\",\n \"values\": [1, -2.5e-3, 0, 1e300],"
    " \"skipped\": {\"a\": [true, false, null, \"x\\\"\"]},\n"
    " \"extra\": {\"k\": [[], {}, -0, 12345678901234567890123]}}";

// The brackets are never closed, so a parser without a limit would either run out of stack or
// report the missing end. The same limit has to hold for parsed values, free JSON fields and
// skipped keys.
TEST(JsonHostileInput, HundredThousandNestedArraysFailWithTheDepthLimit) {
  std::string text(100000, '[');
  auto r = parse(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::depth_limit);
  // Reading stops at the 128th bracket, long before the end of the text.
  EXPECT_EQ(r.error().column, 128u);
  EXPECT_EQ(read_json<Item>("{\"extra\":" + text).error().kind, ReadErrorKind::depth_limit);
  // Skipped values are bounded as well.
  EXPECT_EQ(read_json<Item>("{\"unknown\":" + text).error().kind, ReadErrorKind::depth_limit);
  std::string objects;
  // Objects count towards the depth as arrays do.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().kind, ReadErrorKind::depth_limit);
}

// The outer brace closes on the very last character, so no shorter prefix can be complete. The
// whole document is read first, because otherwise the failures below would prove nothing.
TEST(JsonHostileInput, EveryTruncationFails) {
  ASSERT_TRUE(parse(kDocument)) << parse(kDocument).error().text();
  ASSERT_TRUE(read_json<Item>(kDocument)) << read_json<Item>(kDocument).error().text();
  tavlo::testing::for_each_truncation(kDocument, [](std::string_view prefix) {
    auto v = parse(prefix);
    ASSERT_FALSE(v) << prefix.size();
    // Lines count from 1 when reading text; 0 means that there is no position.
    EXPECT_NE(v.error().line, 0u);
    auto r = read_json<Item>(prefix);
    ASSERT_FALSE(r) << prefix.size();
    EXPECT_FALSE(r.error().message.empty());
  });
}

// Damage may leave valid JSON behind, so neither outcome is required. The two readers may also
// disagree, since sound JSON can still lack a field that Item needs.
TEST(JsonHostileInput, RandomDamageNeverCrashes) {
  using tavlo::testing::Edit;
  static constexpr char kNoise[] = {'"', '\\', '[',    ']',    '{', '}', ',',
                                    ':', '\0', '\x80', '\xff', 'u', '-', 'e'};
  const tavlo::testing::Damage damage{.edits = {Edit::replace, Edit::erase, Edit::insert},
                                      .alphabet = tavlo::testing::alphabet_of(kNoise),
                                      .max_erase = 1};
  tavlo::testing::for_each_mutation(std::string(kDocument), 5000, damage, 1234,
                                    [](const std::string& text) {
                                      auto v = parse(text);
                                      auto r = read_json<Item>(text);
                                      if (v) {
                                        // Whatever reads must write back to text that reads the
                                        // same.
                                        EXPECT_EQ(*parse(to_text(*v)), *v);
                                      } else {
                                        // A refusal must always explain itself.
                                        EXPECT_FALSE(v.error().message.empty());
                                      }
                                      if (!r) {
                                        EXPECT_FALSE(r.error().message.empty());
                                      }
                                    });
}

}  // namespace
}  // namespace tavlo::records::json
