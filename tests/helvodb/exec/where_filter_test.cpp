// WHERE trees as payload filters: every translated variant, the pass-all form of vector and
// graph predicates, IN lists sorted without repeats, BETWEEN bounds, and an unbound parameter.

#include "helvodb/exec/where_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "exec_fixture.h"
#include "helvodb/helvoql/parser/parse_query.h"

namespace helvodb::exec {
namespace {

using F = helvodb::Condition;
using K = helvodb::Condition::Kind;

using testing::where_of;

F pass_all() { return F::group(K::And, {}); }

TEST(WhereFilterTest, TranslatesEachVariant) {
  struct Case {
    const char* where;
    F want;
  };
  const std::vector<Case> cases = {
      {"price >= 10", F::compare(K::Gte, "price", JsonValue(10))},
      {"a != 'x'", F::compare(K::Neq, "a", JsonValue("x"))},
      {"x NOT IN (3, 1, 3)", F::negate(F::in("x", {JsonValue(1), JsonValue(3)}))},
      {"x BETWEEN 10 AND 20", F::group(K::And, {F::compare(K::Gte, "x", JsonValue(10)),
                                                F::compare(K::Lte, "x", JsonValue(20))})},
      {"x BETWEEN 'a' AND 'b'", F::group(K::And, {F::compare(K::Gte, "x", JsonValue()),
                                                  F::compare(K::Lte, "x", JsonValue())})},
      {"meta.size < $p", F::compare(K::Lt, "meta.size", JsonValue())},
      {"t IS NULL", F::null_test(K::IsNull, "t")},
      {"t IS NOT NULL", F::null_test(K::IsNotNull, "t")},
      {"vector NEAR [1, 0]", pass_all()},
      {"vector NEAR [1, 0] AND a = 1",
       F::group(K::And, {pass_all(), F::compare(K::Eq, "a", JsonValue(1))})},
      {"(a = 1 OR NOT (b = 2))",
       F::group(K::Or, {F::compare(K::Eq, "a", JsonValue(1)),
                        F::negate(F::compare(K::Eq, "b", JsonValue(2)))})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_filter_condition(where_of(c.where)), c.want) << c.where;
  }
}

TEST(WhereFilterTest, TranslatedFiltersSelectPayloads) {
  JsonObject hit;
  hit.set("price", JsonValue(15));
  hit.set("name", JsonValue("Alpha"));
  const JsonValue payload(hit);
  struct Case {
    const char* where;
    bool want;
  };
  const std::vector<Case> cases = {
      {"price BETWEEN 10 AND 20", true},
      {"price BETWEEN 16 AND 20", false},
      {"name LIKE 'Al%'", true},
      {"name ILIKE 'al%'", true},
      {"name LIKE 'al%'", false},
      {"price IN (15, 16) AND NOT (name = 'Beta')", true},
      {"similarity(embedding, [1, 0]) > 0.5", true},
      {"missing IS NULL", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_filter_condition(where_of(c.where)).matches(payload), c.want) << c.where;
  }
}

// A search command's filter goes to the planner's estimate as a WHERE tree: translated back,
// it is the same filter, so the estimate prices what the search filters by.
TEST(WhereFilterTest, FiltersRoundTripThroughTheWhereTree) {
  const F eq = F::compare(K::Eq, "a", JsonValue(3));
  const std::vector<F> filters = {
      eq,
      F::compare(K::Neq, "a", JsonValue("x")),
      F::compare(K::Gt, "a", JsonValue(-2)),
      F::compare(K::Gte, "a", JsonValue(2.5)),
      F::compare(K::Lt, "a", JsonValue(true)),
      F::compare(K::Lte, "a.b", JsonValue()),
      F::in("a", {JsonValue(1), JsonValue("z")}),
      F::negate(F::in("a", {JsonValue(1)})),
      F::with_text(K::Contains, "t", "needle"),
      F::with_text(K::Like, "t", "ab%"),
      F::with_text(K::ILike, "t", "%É"),
      F::null_test(K::IsNull, "t"),
      F::null_test(K::IsNotNull, "t"),
      F::compare(K::ArrayContains, "tags", JsonValue("x")),
      F::array(K::ArrayContainsAny, "tags", {JsonValue("x"), JsonValue("y")}),
      F::array(K::ArrayContainsAll, "tags", {JsonValue("x")}),
      F::geo_distance("at", 1.5, 2.5, helvodb::CompareOp::Lt, 1000),
      F::geo_bbox("at", 1, 2, 3, 4),
      F::group(K::And, {eq, F::group(K::Or, {F::null_test(K::IsNull, "t"), F::negate(eq)})}),
  };
  for (const F& filter : filters) {
    const auto where = query_condition_of(filter);
    ASSERT_TRUE(where.has_value()) << static_cast<int>(filter.kind);
    EXPECT_EQ(to_filter_condition(*where), filter) << static_cast<int>(filter.kind);
  }
  // An And of nothing passes every point: no condition to estimate. Members that pass every
  // point drop out of an And and make an Or pass every point.
  EXPECT_FALSE(query_condition_of(pass_all()).has_value());
  EXPECT_EQ(to_filter_condition(*query_condition_of(F::group(K::And, {pass_all(), eq}))), eq);
  EXPECT_FALSE(query_condition_of(F::group(K::Or, {pass_all(), eq})).has_value());
}

}  // namespace
}  // namespace helvodb::exec
