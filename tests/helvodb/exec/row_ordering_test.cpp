// ORDER BY over rows already produced, against a plain stable sort of the same rows under the
// payload value order (ties to the ascending point id, then to the rows' first order): seeded
// rows whose keys repeat and mix types, one or two items either way, whole and partial (LIMIT).

#include "helvodb/exec/row_ordering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "exec_fixture.h"
#include "helvodb/exec/value_order.h"
#include "support/temp_dir.h"

namespace helvodb::exec::testing {
namespace {

JsonValue random_value(std::mt19937& rng, bool numbers_only) {
  const int pick = std::uniform_int_distribution<int>(0, numbers_only ? 2 : 8)(rng);
  const int small = std::uniform_int_distribution<int>(-3, 3)(rng);
  switch (pick) {
    case 0:
      return JsonValue(small);
    case 1:
      return JsonValue(small * 0.5);
    case 2:
      return JsonValue(small == 0 ? -0.0 : small * 1e300);
    case 3:
      return JsonValue(std::string(1, static_cast<char>('a' + small + 3)));
    case 4:
      return JsonValue();
    case 5:
      return JsonValue(small > 0);
    case 6:
      return JsonValue(JsonArray{JsonValue(small)});
    default:
      return JsonValue(std::string("b") + std::to_string(small));
  }
}

TEST(RowOrdering, AgreesWithAStableSortOfTheValues) {
  const unsigned seed = std::random_device{}();
  std::printf("RowOrdering seed %u\n", seed);
  std::mt19937 rng(seed);
  tavlo::testing::TempDir dir{"row-order"};
  Collection c = make_collection(dir.path() / "c");
  for (int round = 0; round < 300; ++round) {
    const bool numbers_only = round % 2 == 0;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 120)(rng);
    std::vector<SearchResult> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Ids repeat too (rows of a join or a union), so the first order decides the last ties.
      rows[i].point.id = std::uniform_int_distribution<std::uint64_t>(0, n / 2 + 1)(rng);
      JsonObject payload;
      if (rng() % 8 != 0) payload.set("x", random_value(rng, numbers_only));
      if (rng() % 8 != 0) payload.set("y", random_value(rng, numbers_only));
      payload.set("i", JsonValue(static_cast<std::uint64_t>(i)));
      rows[i].point.payload = JsonValue(std::move(payload));
    }
    std::vector<helvoql::SelectOrderBy> items(1 + rng() % 2);
    const char* const fields[] = {"x", "y"};
    for (std::size_t k = 0; k < items.size(); ++k) {
      items[k].expr.node = helvoql::OrderByExpr::Field{fields[k]};
      items[k].descending = rng() % 2 == 0;
    }
    const std::size_t keep = rng() % 3 == 0 ? SIZE_MAX : rng() % (n + 2);

    std::vector<SearchResult> expected = rows;
    std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
      for (const auto& item : items) {
        const auto& name = std::get<helvoql::OrderByExpr::Field>(item.expr.node).name;
        auto t = compare_payload_values(a.point.payload->find(name), b.point.payload->find(name));
        if (t != 0) return item.descending ? t > 0 : t < 0;
      }
      return a.point.id < b.point.id;
    });
    if (keep < expected.size()) expected.resize(keep);

    ASSERT_TRUE(apply_order_by(c, rows, items, {}, {}, keep).has_value());
    ASSERT_EQ(rows.size(), expected.size()) << "seed " << seed << " round " << round;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(*rows[i].point.payload, *expected[i].point.payload)
          << "seed " << seed << " round " << round << " row " << i;
    }
  }
}

}  // namespace
}  // namespace helvodb::exec::testing
