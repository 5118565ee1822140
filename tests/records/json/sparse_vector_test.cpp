/*
 * Checks the conversion of a parsed JSON object into a map from string keys to floats, and the
 * refusal of other shapes. The texts go through parse first, so a fault in the reader shows up
 * here too.
 */
#include "records/json/sparse_vector.h"

#include <gtest/gtest.h>

#include "records/json/text_reader.h"

namespace tavlo::records::json {
namespace {

TEST(SparseVector, ReadsWeightsAsSingleFloats) {
  auto v =
      sparse_vector_from_json(*parse(R"({"3": 0.5, "10": 2, "abc": -1e-3, "-1": -7, "x": 0.1})"));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->size(), 5u);
  EXPECT_EQ(v->at("3"), 0.5f);
  // An integer member is accepted and converted, not only one with a fraction.
  EXPECT_EQ(v->at("10"), 2.0f);
  EXPECT_EQ(v->at("abc"), -1e-3f);
  EXPECT_EQ(v->at("-1"), -7.0f);
  EXPECT_EQ(v->at("x"), 0.1f);
  EXPECT_TRUE(sparse_vector_from_json(Value(Object()))->empty());
}

TEST(SparseVector, RefusesWhatIsNotAMapOfNumbers) {
  // The messages name the kind that was found, and for strings and booleans the value too.
  const std::pair<const char*, const char*> cases[] = {
      {"[[\"3\", 0.5]]", "invalid type: sequence, expected a map"},
      {"null", "invalid type: null, expected a map"},
      {R"({"1": "0.5"})", "invalid type: string \"0.5\", expected f32"},
      {R"({"1": true})", "invalid type: boolean `true`, expected f32"},
      // Members are visited in ascending key order.
      {R"({"b": null, "a": false})", "invalid type: boolean `false`, expected f32"},
  };
  for (auto [text, message] : cases) {
    auto r = sparse_vector_from_json(*parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ReadErrorKind::invalid_type);
    EXPECT_EQ(r.error().text(), message);
  }
}

}  // namespace
}  // namespace tavlo::records::json
