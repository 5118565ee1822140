// Input that must fail cleanly: deep nesting, truncation, random damage.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "records/json/record_json.h"

namespace tavlo::records::json {
namespace {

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

const char* const kDocument =
    "{\"name\": \"caf\\u00e9 \\ud83d\\ude00 \xc3\xa9\",\n \"values\": [1, -2.5e-3, 0, 1e300],"
    " \"skipped\": {\"a\": [true, false, null, \"x\\\"\"]},\n"
    " \"extra\": {\"k\": [[], {}, -0, 12345678901234567890123]}}";

TEST(JsonHostileInput, HundredThousandNestedArraysFailWithTheDepthLimit) {
  std::string text(100000, '[');
  auto r = parse(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::depth_limit);
  EXPECT_EQ(r.error().column, 128u);
  EXPECT_EQ(read_json<Item>("{\"extra\":" + text).error().kind, ReadErrorKind::depth_limit);
  // Skipped values are bounded as well.
  EXPECT_EQ(read_json<Item>("{\"unknown\":" + text).error().kind, ReadErrorKind::depth_limit);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().kind, ReadErrorKind::depth_limit);
}

TEST(JsonHostileInput, EveryTruncationFails) {
  ASSERT_TRUE(parse(kDocument)) << parse(kDocument).error().text();
  ASSERT_TRUE(read_json<Item>(kDocument)) << read_json<Item>(kDocument).error().text();
  std::string_view full(kDocument);
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto prefix = full.substr(0, n);
    auto v = parse(prefix);
    ASSERT_FALSE(v) << n;
    EXPECT_NE(v.error().line, 0u);
    auto r = read_json<Item>(prefix);
    ASSERT_FALSE(r) << n;
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(JsonHostileInput, RandomDamageNeverCrashes) {
  std::mt19937 rng(1234);
  std::string full(kDocument);
  const char noise[] = {'"', '\\', '[',    ']',    '{', '}', ',',
                        ':', '\0', '\x80', '\xff', 'u', '-', 'e'};
  for (int round = 0; round < 5000; ++round) {
    std::string text = full;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = noise[rng() % sizeof noise];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, noise[rng() % sizeof noise]);
          break;
      }
    }
    auto v = parse(text);
    auto r = read_json<Item>(text);
    if (v) {
      // Whatever reads must write back to text that reads the same.
      EXPECT_EQ(*parse(to_text(*v)), *v);
    } else {
      EXPECT_FALSE(v.error().message.empty());
    }
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace tavlo::records::json
