/*
 * Checks the value type's behaviour through its public calls: tags, equality, sharing between
 * copies, taking contents out, nesting depth and the defaults per container type. The tests are
 * independent and build their own values; the deep ones get theirs from one shared helper.
 * Equality underlies much of the rest, since sharing, deep nesting and defaults are all checked
 * partly with ==.
 */
#include "vimo/core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vimo/core/numberings.h"

namespace vimo {
namespace {

// A list nested `depth` levels deep, built without recursion.
VimoValue nested_list(std::size_t depth) {
  VimoValue value = VimoValue::from_i64(1);
  // Each pass makes the value so far the sole element of a new list: depth 0 gives the bare I64 1,
  // depth 2 gives [[1]].
  for (std::size_t i = 0; i < depth; ++i) value = VimoValue::list({std::move(value)});
  return value;
}

TEST(VimoValue, TagsFollowTheDeclarationOrder) {
  EXPECT_EQ(VimoValue().tag(), value_tag::kNull);
  EXPECT_EQ(VimoValue::from_bool(true).tag(), value_tag::kBool);
  EXPECT_EQ(VimoValue::from_double(1).tag(), value_tag::kDouble);
  EXPECT_EQ(VimoValue::from_i64(1).tag(), value_tag::kI64);
  EXPECT_EQ(VimoValue::binary({1}).tag(), value_tag::kBinary);
  EXPECT_EQ(VimoValue::string(std::string("s")).tag(), value_tag::kString);
  EXPECT_EQ(VimoValue::list({}).tag(), value_tag::kList);
  EXPECT_EQ(VimoValue::map({}).tag(), value_tag::kMap);
  EXPECT_EQ(VimoValue::container(ContainerID::new_root("r", ContainerType::map())).tag(),
            value_tag::kContainer);
}

TEST(VimoValue, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    VimoValue a, b;
    bool equal;
    const char* what;
  };
  // Equality here is not plain IEEE comparison: NaN must equal itself, while 0.0 and -0.0 still
  // match. Numbers of different tags stay unequal even when they denote the same number.
  const Case cases[] = {
      {VimoValue::from_double(nan), VimoValue::from_double(nan), true, "NaN equals NaN"},
      {VimoValue::from_double(0.0), VimoValue::from_double(-0.0), true, "0.0 equals -0.0"},
      {VimoValue::from_i64(1), VimoValue::from_double(1.0), false, "I64 1 is not Double 1.0"},
      {VimoValue::from_bool(true), VimoValue::from_bool(false), false, "bools"},
      {VimoValue::string(std::string("ab")), VimoValue::string(std::string("ab")), true,
       "strings by bytes"},
      {VimoValue::binary({1, 2}), VimoValue::binary({1, 3}), false, "binaries by bytes"},
      {VimoValue::list({VimoValue::from_i64(1), VimoValue()}),
       VimoValue::list({VimoValue::from_i64(1), VimoValue()}), true, "lists by elements"},
      {VimoValue::list({VimoValue::from_i64(1)}),
       VimoValue::list({VimoValue::from_i64(1), VimoValue()}), false, "list lengths"},
      {VimoValue::map({{"a", VimoValue::from_i64(1)}, {"b", VimoValue::from_i64(2)}}),
       VimoValue::map({{"b", VimoValue::from_i64(2)}, {"a", VimoValue::from_i64(1)}}), true,
       "maps ignore order"},
      {VimoValue::map({{"a", VimoValue::from_i64(1)}}),
       VimoValue::map({{"b", VimoValue::from_i64(1)}}), false, "map keys"},
      {VimoValue::container(ContainerID::normal(1, 2, ContainerType::text())),
       VimoValue::container(ContainerID::normal(1, 2, ContainerType::list())), false,
       "container types"},
      {VimoValue(), VimoValue::from_bool(false), false, "variants"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.what;
}

TEST(VimoValue, CopiesShareTheirRecords) {
  const VimoValue list = VimoValue::list({VimoValue::string(std::string("x"))});
  const VimoValue copy = list;
  // Compares what as_list() returns for the two values; the check after it compares them by
  // content.
  EXPECT_EQ(copy.as_list(), list.as_list());
  EXPECT_EQ(copy, list);
}

TEST(VimoValue, TakingMovesTheOnlyHolderAndCopiesShared) {
  // A hundred characters are too many for a small-string buffer, so the text sits on the heap and
  // a move keeps its address. A short string could change address even when moved.
  VimoValue only = VimoValue::string(std::string(100, 'a'));
  const char* data = only.as_string()->data();
  const std::string taken = only.take_string();
  EXPECT_EQ(taken.data(), data);  // moved, not copied
  EXPECT_TRUE(only.is_null());

  VimoValue shared = VimoValue::list({VimoValue::from_i64(4)});
  const VimoValue other = shared;
  const VimoList items = shared.take_list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(other.as_list()->size(), 1u);  // the other holder keeps its list
  // Taking a list from a value of another kind yields an empty list.
  EXPECT_TRUE(VimoValue::from_i64(1).take_list().empty());
}

TEST(VimoValue, DeepNestingNeedsNoStack) {
  // Far deeper than any call stack could follow.
  const VimoValue a = nested_list(300'000);
  // Built separately from the first, so == cannot succeed by finding one shared record at the top.
  // Both are also destroyed when the test ends, so destruction has to cope with this depth too.
  const VimoValue b = nested_list(300'000);
  EXPECT_TRUE(a == b);
  // With the default limit the count stops one past it, however deep the value goes.
  EXPECT_EQ(nesting_depth(a), kMaxValueDepth + 1);
  VimoValue map = VimoValue::from_i64(0);
  for (int i = 0; i < 200'000; ++i) map = VimoValue::map({{"k", std::move(map)}});
  // A limit above the real depth gives the exact count.
  EXPECT_EQ(nesting_depth(map, 1'000'000), 200'000u);
}

TEST(VimoValue, NestingDepth) {
  EXPECT_EQ(nesting_depth(VimoValue::from_i64(1)), 0u);
  EXPECT_EQ(nesting_depth(VimoValue::list({})), 1u);
  EXPECT_EQ(nesting_depth(nested_list(kMaxValueDepth)), kMaxValueDepth);
  EXPECT_EQ(nesting_depth(nested_list(kMaxValueDepth + 1)), kMaxValueDepth + 1);
  // The deepest branch decides: the outer list, the map and three lists make 5, while the other
  // branch reaches only 3.
  const VimoValue mixed = VimoValue::list(
      {VimoValue::from_i64(1), VimoValue::map({{"a", nested_list(3)}}), nested_list(2)});
  EXPECT_EQ(nesting_depth(mixed), 5u);
}

TEST(VimoValue, DefaultValues) {
  EXPECT_EQ(default_value(ContainerType::text()), VimoValue::string(std::string()));
  EXPECT_EQ(default_value(ContainerType::map()), VimoValue::map({}));
  EXPECT_EQ(default_value(ContainerType::list()), VimoValue::list({}));
  EXPECT_EQ(default_value(ContainerType::movable_list()), VimoValue::list({}));
  EXPECT_EQ(default_value(ContainerType::tree()), VimoValue::list({}));
  // The tag matters here: an I64 zero would not compare equal to this Double.
  EXPECT_EQ(default_value(ContainerType::counter()), VimoValue::from_double(0.0));
  EXPECT_TRUE(default_value(ContainerType::from_u8(6)).is_null());
}

}  // namespace
}  // namespace vimo
