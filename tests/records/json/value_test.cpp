/*
 * Checks the sorted, one-per-key order of Object and the kind that Value gives to integers.
 */
#include "records/json/value.h"

#include <gtest/gtest.h>

namespace tavlo::records::json {
namespace {

TEST(JsonValue, ObjectKeysSortedAndLastWins) {
  Object o = Object::from_unsorted({{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}});
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.members()[0].first, "a");
  EXPECT_EQ(o.find("b")->as_unsigned(), 3u);
  o.set("0", Value(nullptr));
  EXPECT_EQ(o.members()[0].first, "0");
  EXPECT_EQ(Value(std::int64_t{-1}).type(), Value::Type::signed_integer);
  // The sign of the number decides the kind, not the type of the argument.
  EXPECT_EQ(Value(std::int64_t{1}).type(), Value::Type::unsigned_integer);
}

}  // namespace
}  // namespace tavlo::records::json
